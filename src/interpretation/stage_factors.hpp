#pragma once
// How every explanation reads a stage's grid: the factors a+ = b*e^t and a- = b*e^-t, each
// formed once per interval, with the interval of a value found as in the stage's two-tensor
// evaluation (a value past the last interval takes the last one).
#include <cstddef>
#include <span>

#include "grid_tensor/interval_factors.hpp"

namespace kav::interpretation {

using StageFactors = grid_tensor::IntervalFactors<grid_tensor::FactorOrder::Whole>;

// A table of a stage's factors, empty until filled.
inline StageFactors stage_factors() {
    return StageFactors(grid_tensor::BeyondLastValue::ClampToLast);
}

// The mean factors a+ and a- of feature j over rows of which the weight counts[slot] falls
// into each of its slots, `total` in all: the means of the marginal background.
struct MeanFactors {
    double plus = 0.0;
    double minus = 0.0;
};

inline MeanFactors mean_factors(const StageFactors& factors, std::size_t j,
                                std::span<const double> counts, double total) {
    MeanFactors means;
    const std::size_t first = factors.first_slot(j);
    for (std::size_t slot = first; slot < first + factors.slot_count(j); ++slot) {
        if (counts[slot] == 0.0) continue;
        const double share = counts[slot] / total;
        means.plus += share * factors.plus(slot);
        means.minus += share * factors.minus(slot);
    }
    return means;
}

}  // namespace kav::interpretation
