#pragma once
// The checks a boosted fit makes before any work: data and parameters the training code
// cannot carry out, or whose result would be meaningless, are refused with a ValueError that
// names the argument (a NaN or negative penalty among them). Odd values that have a defined
// meaning (a negative or NaN decay, a colsample_bytree <= 0, zero epochs, an infinite
// penalty) pass.
#include "boosting/params.hpp"
#include "common/views.hpp"
#include "grid_tensor/sorted_columns.hpp"

namespace kav::boosting {

void validate_boosted_fit(const MatrixView& x, const VectorView& y, const KAVBoostedParams& params);

// The fit's fixed floors (1e-10 for the factors, lambdas and weights) decide the outcome of
// some fits whatever else is asked: warns (common/warnings) once per fit when y's root mean
// square lies outside the range where the fit still follows the target. Changes nothing else.
void warn_where_floors_decide(const VectorView& y);

// The exact engine's absolute tie threshold: warns once naming every feature of `sorted` whose
// distinct values all lie closer than it (no split is possible on them).
void warn_about_tied_features(const MatrixView& x, const grid_tensor::SortedColumns& sorted);

}  // namespace kav::boosting
