#include "grid_tensor/binned_columns.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/memory_hints.hpp"
#include "common/rng.hpp"

namespace kav::grid_tensor {
namespace {

// The thresholds of one feature from its sorted sample values: every distinct value but the
// smallest when there are at most max_bins of them, else the values at the max_bins-quantiles
// (the k-th at position quantile(k) of the sorted values), each kept only when it differs from
// the value below it and lies above the previous threshold. Any two different values can go
// into two bins, however close: a bin's threshold is a value itself, with no tolerance, so the
// bins do not depend on x's scale.
template <class Quantile>
std::vector<double> feature_thresholds(const std::vector<double>& sorted, std::size_t max_bins,
                                       const Quantile& quantile) {
    std::vector<double> distinct_starts;
    for (std::size_t p = 1; p < sorted.size(); ++p) {
        if (sorted[p] != sorted[p - 1]) {
            distinct_starts.push_back(sorted[p]);
            if (distinct_starts.size() >= max_bins) break;
        }
    }
    if (distinct_starts.size() < max_bins) return distinct_starts;
    std::vector<double> thresholds;
    for (std::size_t k = 1; k < max_bins; ++k) {
        std::size_t p = quantile(k);
        // The first of a run of equal values, so that the threshold opens its bin.
        while (p > 0 && sorted[p] == sorted[p - 1]) --p;
        if (p == 0) continue;
        if (!thresholds.empty() && !(sorted[p] > thresholds.back())) continue;
        thresholds.push_back(sorted[p]);
    }
    return thresholds;
}

// Unweighted: the k-th quantile is the value at position k * s / max_bins of s values.
std::vector<double> feature_thresholds(const std::vector<double>& sorted, std::size_t max_bins) {
    const std::size_t s = sorted.size();
    return feature_thresholds(sorted, max_bins, [&](std::size_t k) { return k * s / max_bins; });
}

// Weighted: the k-th quantile is the last value whose preceding weight `before` (ascending, one
// entry per sorted value) is at most k / max_bins of the total, so that a row of integer weight
// w stands for w rows.
std::vector<double> weighted_feature_thresholds(const std::vector<double>& sorted,
                                                const std::vector<double>& before, double total,
                                                std::size_t max_bins) {
    return feature_thresholds(sorted, max_bins, [&](std::size_t k) {
        const double share = static_cast<double>(k) * total / static_cast<double>(max_bins);
        const auto after = std::upper_bound(before.begin(), before.end(), share);
        return static_cast<std::size_t>(after - before.begin()) - 1;
    });
}

}  // namespace

BinnedColumns BinnedColumns::build(const MatrixView& x, std::uint16_t max_bins, std::uint64_t seed,
                                   std::span<const double> sample_weight, bool with_order) {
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
    if (!sample_weight.empty() && sample_weight.size() != n)
        internal_error(std::to_string(sample_weight.size()) + " sample weights for " +
                       std::to_string(n) + " rows to bin");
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
    if (with_order) b.order_.resize(n * m);
    b.starts_.assign(257 * m, 0);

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
        std::vector<std::pair<double, double>> weighted;  // (value, weight)
        std::vector<double> before;
        std::vector<std::uint32_t> counts;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t column = 0; column < columns; ++column) {
            const auto c = static_cast<std::size_t>(column);
            values.clear();
            // The thresholds come from the values present: a missing value has its own code.
            const auto each_present = [&](auto&& take) {
                const auto row = [&](std::size_t i) {
                    if (const double v = x(i, c); !std::isnan(v)) take(i, v);
                };
                if (sample.empty()) {
                    for (std::size_t i = 0; i < n; ++i) row(i);
                } else {
                    for (const std::uint64_t i : sample) row(i);
                }
            };
            if (sample_weight.empty()) {
                each_present([&](std::size_t, double v) { values.push_back(v); });
                std::sort(values.begin(), values.end());
                b.thresholds_[c] = feature_thresholds(values, max_bins);
            } else {
                weighted.clear();
                each_present(
                    [&](std::size_t i, double v) { weighted.emplace_back(v, sample_weight[i]); });
                std::sort(weighted.begin(), weighted.end());
                before.clear();
                double total = 0.0;
                for (const auto& [value, weight] : weighted) {
                    values.push_back(value);
                    before.push_back(total);
                    total += weight;
                }
                b.thresholds_[c] = weighted_feature_thresholds(values, before, total, max_bins);
            }
            const std::vector<double>& thresholds = b.thresholds_[c];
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
            // Counting sort: the rows of each bin in ascending order, the missing ones last.
            std::uint32_t* starts = b.starts_.data() + c * 257;
            for (std::size_t k = 0; k < bins; ++k) starts[k + 1] = starts[k] + counts[k];
            if (!with_order) continue;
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
    for (std::size_t c = 0; c < m && !b.has_missing_; ++c) b.has_missing_ = b.missing_rows(c) != 0;
    return b;
}

void BinnedColumns::assign_rows(const BinnedColumns& all, std::span<const std::uint32_t> rows) {
    const std::size_t n = rows.size();
    const std::size_t m = all.m_;
    if (!rows.empty() && rows.back() >= all.n_)
        internal_error("row " + std::to_string(rows.back()) + " of binned columns of " +
                       std::to_string(all.n_) + " rows");
    n_ = n;
    m_ = m;
    max_bins_ = all.max_bins_;
    seed_ = all.seed_;
    has_missing_ = all.has_missing_;
    constexpr std::size_t kCodes = std::size_t{kMissingCode} + 1;
    // Per feature and code of `all`: the rows that have it, then the code it has here.
    std::vector<std::uint32_t> counts(m * kCodes, 0);
    for (const std::uint32_t row : rows) {
        const std::uint8_t* codes = all.row_codes(row);
        for (std::size_t j = 0; j < m; ++j) ++counts[j * kCodes + codes[j]];
    }
    std::vector<std::uint8_t> code_here(m * kCodes, kMissingCode);
    thresholds_.resize(m);
    starts_.assign(257 * m, 0);
    for (std::size_t j = 0; j < m; ++j) {
        const std::uint32_t* count = counts.data() + j * kCodes;
        std::uint8_t* code = code_here.data() + j * kCodes;
        std::uint32_t* starts = starts_.data() + j * 257;
        auto& thresholds = thresholds_[j];
        thresholds.clear();
        std::size_t bin = 0;
        for (std::size_t b = 0; b < all.bins(j); ++b) {
            if (count[b] == 0) continue;
            // The first bin here opens at no threshold, as bin 0 of `all` does.
            if (bin > 0) thresholds.push_back(all.thresholds_[j][b - 1]);
            code[b] = static_cast<std::uint8_t>(bin);
            starts[bin + 1] = starts[bin] + count[b];
            ++bin;
        }
    }
    if (codes_.capacity() < n * m) {
        codes_.clear();
        codes_.shrink_to_fit();
        codes_.reserve(n * m);
        advise_huge_pages(codes_.data(), n * m);
    }
    codes_.resize(n * m);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* from = all.row_codes(rows[i]);
        std::uint8_t* to = codes_.data() + i * m;
        for (std::size_t j = 0; j < m; ++j) to[j] = code_here[j * kCodes + from[j]];
    }
    order_.resize(n * m);
    std::vector<std::uint32_t> next(kCodes);
    for (std::size_t j = 0; j < m; ++j) {
        const std::uint32_t* starts = starts_.data() + j * 257;
        std::copy(starts, starts + bins(j), next.begin());
        std::uint32_t missing_next = starts[bins(j)];
        std::uint32_t* order = order_.data() + j * n;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t code = codes_[i * m + j];
            order[code == kMissingCode ? missing_next++ : next[code]++] =
                static_cast<std::uint32_t>(i);
        }
    }
}

bool BinnedColumns::cuts_at_thresholds(const std::vector<std::vector<double>>& splits) const {
    if (splits.size() > m_) return false;
    for (std::size_t col = 0; col < splits.size(); ++col) {
        const std::vector<double>& thresholds = thresholds_[col];
        for (const double split : splits[col]) {
            if (split != std::numeric_limits<double>::infinity() &&
                !std::binary_search(thresholds.begin(), thresholds.end(), split))
                return false;
        }
    }
    return true;
}

double BinnedColumns::bin_value(std::size_t col, std::size_t bin) const {
    return bin == 0 ? -std::numeric_limits<double>::infinity() : thresholds_[col][bin - 1];
}

std::span<const std::uint32_t> BinnedColumns::order(std::size_t col) const {
    if (!has_order()) internal_error("the order of bins built without it");
    return {order_.data() + col * n_, n_};
}

std::size_t BinnedColumns::bin_of_position(std::size_t col, std::uint64_t position) const {
    const auto starts = bin_starts(col);
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end() - 1, position) -
                                    starts.begin() - 1);
}

}  // namespace kav::grid_tensor
