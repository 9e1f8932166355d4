#pragma once
// Percentiles of per-sample values, as the fit diagnostics report them: linear interpolation
// between the closest ranks (NumPy's default method) of the values in the order a stable
// ascending sort gives them, NaNs after every number.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/views.hpp"

namespace kav::grid_tensor {

// NaN for no values; a negative p gives the smallest value. Throws InternalError for p above 1
// (the rank would fall outside the values).
double percentile(const VectorView& values, double p);

// Working space of summary_percentiles, kept between calls so that they allocate nothing once
// warmed up.
struct PercentileScratch {
    std::vector<double> values;
    std::vector<std::uint64_t> keys;    // a hash table of the values' bits ...
    std::vector<std::uint64_t> counts;  // ... and how often each occurs
    std::vector<std::pair<double, std::uint64_t>> distinct;
};

inline constexpr std::array<double, 5> kSummaryPercentiles{0.25, 0.5, 0.75, 0.95, 0.99};

// The kSummaryPercentiles of `values`, each exactly what percentile() gives, in linear time:
// the fit reports them for every iteration, where a sort of n values each time would cost more
// than the iteration itself.
std::array<double, 5> summary_percentiles(std::span<const double> values,
                                          PercentileScratch& scratch);

}  // namespace kav::grid_tensor
