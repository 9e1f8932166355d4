#include "grid_tensor/binned_columns.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "common/memory_hints.hpp"
#include "common/rng.hpp"
#include "grid_tensor/sorted_columns.hpp"

namespace kav::grid_tensor {
namespace {

// Values closer than kTieEpsilon are one value to the fit: they never fall into two bins of
// the sample the thresholds come from.
bool tied(double a, double b) { return a == b || std::abs(a - b) < kTieEpsilon; }

// The thresholds of one feature from its sorted sample values: every distinct value but the
// smallest when there are at most max_bins of them, else the values at the max_bins-quantiles,
// each kept only when it is not tied with the value below it and above the previous threshold.
std::vector<double> feature_thresholds(const std::vector<double>& sorted, std::size_t max_bins) {
    std::vector<double> distinct_starts;
    for (std::size_t p = 1; p < sorted.size(); ++p) {
        if (!tied(sorted[p], sorted[p - 1])) {
            distinct_starts.push_back(sorted[p]);
            if (distinct_starts.size() >= max_bins) break;
        }
    }
    if (distinct_starts.size() < max_bins) return distinct_starts;
    std::vector<double> thresholds;
    const std::size_t s = sorted.size();
    for (std::size_t k = 1; k < max_bins; ++k) {
        std::size_t p = k * s / max_bins;
        // The first of a run of tied values, so that the threshold opens its bin.
        while (p > 0 && tied(sorted[p], sorted[p - 1])) --p;
        if (p == 0) continue;
        if (!thresholds.empty() && !(sorted[p] > thresholds.back())) continue;
        thresholds.push_back(sorted[p]);
    }
    return thresholds;
}

}  // namespace

BinnedColumns BinnedColumns::build(const MatrixView& x, std::uint16_t max_bins,
                                   std::uint64_t seed) {
    const std::size_t n = x.rows();
    const std::size_t m = x.cols();
    if (max_bins < 2 || max_bins > 255) {
        throw ValueError("max_bins must be in [2, 255] or None, got " + std::to_string(max_bins));
    }
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw ValueError("x has " + std::to_string(n) + " rows; at most " +
                         std::to_string(std::numeric_limits<std::uint32_t>::max()) +
                         " are supported");
    }
    BinnedColumns b;
    b.n_ = n;
    b.m_ = m;
    b.max_bins_ = max_bins;
    b.seed_ = seed;
    b.thresholds_.resize(m);
    // Read at random rows by every action of every tree.
    b.codes_.reserve(n * m);
    advise_huge_pages(b.codes_.data(), n * m);
    b.codes_.resize(n * m);
    b.order_.resize(n * m);
    b.starts_.assign(257 * m, 0);
    std::vector<std::uint8_t> column_has_missing(m, 0);

    // The rows the thresholds come from: all of them, or a seeded draw in ascending order.
    std::vector<std::uint64_t> sample;
    if (n > kBinningSubsample) {
        Rng rng(seed);
        rng.sample_without_replacement(n, kBinningSubsample, sample);
        std::sort(sample.begin(), sample.end());
    }
    const auto columns = static_cast<std::int64_t>(m);
#pragma omp parallel
    {
        std::vector<double> values;
        std::vector<std::uint32_t> counts;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t column = 0; column < columns; ++column) {
            const auto c = static_cast<std::size_t>(column);
            values.clear();
            const auto add_present = [&](std::size_t i) {
                if (const double v = x(i, c); !std::isnan(v)) values.push_back(v);
            };
            if (sample.empty()) {
                for (std::size_t i = 0; i < n; ++i) add_present(i);
            } else {
                for (const std::uint64_t i : sample) add_present(i);
            }
            std::sort(values.begin(), values.end());
            const std::vector<double>& thresholds = b.thresholds_[c] =
                feature_thresholds(values, max_bins);
            const std::size_t bins = thresholds.size() + 1;
            // Entry kMissingCode counts the missing values.
            counts.assign(std::size_t{kMissingCode} + 1, 0);
            for (std::size_t i = 0; i < n; ++i) {
                const double v = x(i, c);
                const auto code =
                    std::isnan(v) ? kMissingCode
                                  : static_cast<std::uint8_t>(
                                        std::upper_bound(thresholds.begin(), thresholds.end(), v) -
                                        thresholds.begin());
                b.codes_[i * m + c] = code;
                ++counts[code];
            }
            column_has_missing[c] = counts[kMissingCode] != 0 ? 1 : 0;
            // Counting sort: the rows of each bin in ascending order, the missing ones last.
            std::uint32_t* starts = b.starts_.data() + c * 257;
            for (std::size_t k = 0; k < bins; ++k) starts[k + 1] = starts[k] + counts[k];
            std::uint32_t missing_next = starts[bins];
            for (std::size_t k = 0; k < bins; ++k) counts[k] = starts[k];
            std::uint32_t* order = b.order_.data() + c * n;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t code = b.codes_[i * m + c];
                order[code == kMissingCode ? missing_next++ : counts[code]++] =
                    static_cast<std::uint32_t>(i);
            }
        }
    }
    b.has_missing_ = std::find(column_has_missing.begin(), column_has_missing.end(), 1) !=
                     column_has_missing.end();
    return b;
}

std::size_t BinnedColumns::bin_of_position(std::size_t col, std::uint64_t position) const {
    const auto starts = bin_starts(col);
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end() - 1, position) -
                                    starts.begin() - 1);
}

}  // namespace kav::grid_tensor
