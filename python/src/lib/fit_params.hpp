#pragma once
// The training parameters of a boosted fit from the arguments of KAV.fit's parameter table
// (kKavFit), shared by every entry point that trains with them.
#include "binding.hpp"
#include "boosting/params.hpp"

namespace kav::python {

// Throws ValueError for an unknown split or refinement strategy (the split strategy is
// checked first); the values themselves are checked by the fit.
boosting::KAVBoostedParams boosted_params(const Arguments& args);

}  // namespace kav::python
