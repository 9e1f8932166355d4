#pragma once
// The checks a boosted fit makes before any work: data and parameters the training code
// cannot carry out, or whose result would be meaningless, are refused with a ValueError that
// names the argument (a NaN or negative penalty among them). Odd values that have a defined
// meaning (a negative or NaN decay, a colsample_bytree <= 0, zero epochs, an infinite
// penalty) pass.
#include <span>

#include "boosting/params.hpp"
#include "common/views.hpp"
#include "grid_tensor/sorted_columns.hpp"

namespace kav::boosting {

void validate_boosted_fit(const MatrixView& x, const VectorView& y, const KAVBoostedParams& params);

// The fit's fixed floors (1e-10 for the factors, lambdas and weights) decide the outcome of
// some fits whatever else is asked: warns (common/warnings) once per fit when y's root mean
// square lies outside the range where the fit still follows the target. Changes nothing else.
void warn_where_floors_decide(const VectorView& y);

// The exact engine's absolute tie threshold: warns naming every feature of `sorted` whose
// distinct values all lie closer than it (no split is possible on them), and once more naming
// every other feature where it merges some neighbouring values that differ.
void warn_about_tied_features(const MatrixView& x, const grid_tensor::SortedColumns& sorted);

// A fit whose singular update systems all gave the zero update predicts one value everywhere:
// warns when the training prediction `y_hat` is constant while y varies, naming the penalties
// that would keep the systems regular when they are (nearly) zero.
void warn_about_constant_model(std::span<const double> y, std::span<const double> y_hat,
                               const KAVBoostedParams& params);

}  // namespace kav::boosting
