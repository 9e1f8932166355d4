#pragma once
// Canonical form of a grid tensor: per feature, count-weighted mean-square backbone 1 and
// count-weighted mean tilt 0, with the scales moved into the two lambdas.
#include <cstdint>
#include <vector>

namespace kav::grid_tensor {

void l2_identify(std::vector<std::vector<double>>& backbone_values,
                 std::vector<std::vector<double>>& tilt_values,
                 const std::vector<std::vector<std::uint64_t>>& interval_counts,
                 double& lambda_plus, double& lambda_minus);

}  // namespace kav::grid_tensor
