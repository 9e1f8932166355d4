#pragma once
// Re-expresses the grid tensors of one stage on a common grid: per feature, the union of all
// their split values. Each union interval inherits the backbone and tilt of the input
// interval that contains it, so a grid predicts the same on the union grid as before for
// every value strictly inside one of its own intervals. A grid that names the interval of
// missing values names, on the union grid, the first union interval inside it, so that it
// predicts the same for missing values too. The grids of one stage share their category
// orders (a categorical feature's splits are positions in them), which the union grid keeps.
#include <vector>

#include "grid_tensor/grid_tensor.hpp"

namespace kav::stage_predictor {

// Split values closer than this to the last kept union split are dropped.
inline constexpr double UNION_SPLIT_TOLERANCE = 1e-12;

// Output grid g is input grid g on the union grid (identical splits and intervals for all,
// zero interval counts, scaling 1.0, lambdas copied, missing intervals as above). The number of
// features is the first grid's. Throws InternalError for a NaN split value, a grid with fewer
// features (or value lists shorter than its intervals) than the first grid, or grids whose
// category orders differ.
std::vector<grid_tensor::GridTensor> refine_grids_to_union_two_tensor(
    const std::vector<grid_tensor::GridTensor>& grids);

}  // namespace kav::stage_predictor
