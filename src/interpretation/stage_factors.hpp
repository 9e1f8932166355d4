#pragma once
// How every explanation reads a stage's grid: the factors a+ = b*e^t and a- = b*e^-t, each
// formed once per interval, with the interval of a value found as in the stage's two-tensor
// evaluation (a value past the last interval takes the last one).
#include "grid_tensor/interval_factors.hpp"

namespace kav::interpretation {

using StageFactors = grid_tensor::IntervalFactors<grid_tensor::FactorOrder::Whole>;

// A table of a stage's factors, empty until filled.
inline StageFactors stage_factors() {
    return StageFactors(grid_tensor::BeyondLastValue::ClampToLast);
}

}  // namespace kav::interpretation
