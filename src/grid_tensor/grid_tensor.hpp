#pragma once
// The fitted grid tensor: every feature cut into intervals, each interval carrying a backbone
// value b and a tilt t; the prediction is
//   lambda_plus * prod(b * e^t) - lambda_minus * prod(b * e^-t).
#include <cstdint>
#include <utility>
#include <vector>

#include "common/views.hpp"

namespace kav::grid_tensor {

using IntervalBounds = std::pair<double, double>;  // [lo, hi)

struct GridTensor {
    std::vector<std::vector<double>> splits;
    std::vector<std::vector<std::uint64_t>> interval_counts;
    std::vector<std::vector<IntervalBounds>> intervals;
    double scaling = 1.0;
    std::vector<std::vector<double>> backbone_values;
    std::vector<std::vector<double>> tilt_values;
    double lambda_plus = 0.0;
    double lambda_minus = 0.0;
    // Per feature, the interval that a missing value (NaN) goes to. Empty for a grid fitted
    // on data without missing values, which sends NaN to interval 0 (interval_index()).
    std::vector<std::uint64_t> missing_intervals;

    // One prediction per row of x. Throws InternalError when x has more columns than the grid
    // has features, and ValueError when a value falls into an interval without a backbone or
    // tilt value (a malformed grid).
    std::vector<double> predict(const MatrixView& x) const;

    // b * cosh(t) per feature and interval (over the shorter of the two lists).
    std::vector<std::vector<double>> get_mean_factor() const;

    bool operator==(const GridTensor&) const = default;
};

// Index of the interval holding `value`: the number of splits <= value. A value equal to a
// split goes right; NaN goes to interval 0.
std::size_t interval_index(const std::vector<double>& splits, double value);

}  // namespace kav::grid_tensor
