#pragma once
// The checks a boosted fit makes before any work: data and parameters the training code
// cannot carry out, or whose result would be meaningless, are refused with a ValueError that
// names the argument (a NaN or negative penalty among them). Odd values that have a defined
// meaning (a negative or NaN decay, a colsample_bytree <= 0, zero epochs, an infinite
// penalty) pass.
#include "boosting/params.hpp"
#include "common/views.hpp"

namespace kav::boosting {

void validate_boosted_fit(const MatrixView& x, const VectorView& y, const KAVBoostedParams& params);

}  // namespace kav::boosting
