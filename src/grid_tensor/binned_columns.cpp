#include "grid_tensor/binned_columns.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/float_format.hpp"
#include "common/interrupt.hpp"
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

// The categorical features a binning names must be columns of x, ascending, and their values
// NaN or category codes below max_bins - 1.
void check_categorical(const MatrixView& x, const BinningSpec& spec) {
    const auto& features = spec.categorical;
    for (std::size_t k = 0; k < features.size(); ++k) {
        if (features[k] >= x.cols() || (k > 0 && features[k] <= features[k - 1]))
            throw ValueError(
                "categorical features must be distinct column indices of x in "
                "ascending order, below its " +
                std::to_string(x.cols()) + " columns; got " + std::to_string(features[k]) +
                (k > 0 ? " after " + std::to_string(features[k - 1]) : ""));
    }
    const double largest = static_cast<double>(spec.max_bins) - 2.0;
    for (const std::uint64_t c : features) {
        for (std::size_t i = 0; i < x.rows(); ++i) {
            const double v = x(i, c);
            if (std::isnan(v) || (is_category_code(v) && v <= largest)) continue;
            throw ValueError(
                "x[" + std::to_string(i) + ", " + std::to_string(c) + "] = " + format_display(v) +
                " is no category code: categorical feature " + std::to_string(c) +
                " takes NaN and the integers 0 to " + format_display(largest) +
                " (at most max_bins - 1 = " + std::to_string(spec.max_bins - 1) + " categories)");
        }
    }
}

// The code of a numeric value: the number of thresholds <= it, kMissingCode for NaN. A binary
// search whose step is a conditional move, not a branch: values in random order would mispredict
// every other step of std::upper_bound, and every value of x is binned.
std::uint8_t numeric_code(const std::vector<double>& thresholds, double v) {
    if (std::isnan(v)) return kMissingCode;
    if (thresholds.empty()) return 0;
    // Every threshold before `base` is <= v and every one from base + size on is > v.
    const double* base = thresholds.data();
    std::size_t size = thresholds.size();
    while (size > 1) {
        const std::size_t half = size / 2;
        base = base[half] <= v ? base + half : base;
        size -= half;
    }
    return static_cast<std::uint8_t>(base - thresholds.data() + (*base <= v ? 1 : 0));
}

}  // namespace

BinnedColumns BinnedColumns::build(const MatrixView& x, const BinningSpec& spec,
                                   std::span<const double> sample_weight, bool with_order) {
    const std::size_t n = x.rows();
    const std::size_t m = x.cols();
    const std::uint16_t max_bins = spec.max_bins;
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
    check_categorical(x, spec);
    auto base = std::make_shared<Base>();
    Base& b = *base;
    b.n = n;
    b.m = m;
    b.spec = spec;
    b.thresholds.resize(m);
    b.categories.resize(m);
    // Read at random rows by every action of every tree.
    b.codes.reserve(n * m);
    advise_huge_pages(b.codes.data(), n * m);
    b.codes.resize(n * m);
    if (with_order) b.order.resize(n * m);
    b.starts.assign(kBinBoundaries * m, 0);
    std::vector<std::uint8_t> is_categorical(m, 0);
    for (const std::uint64_t c : spec.categorical) is_categorical[c] = 1;

    // The rows the thresholds come from: all of them, or a seeded draw in ascending order.
    std::vector<std::uint64_t> sample;
    if (n > kBinningSubsample) {
        Rng rng(spec.seed);
        rng.sorted_sample_without_replacement(n, kBinningSubsample, sample);
    }
    const auto columns = static_cast<std::int64_t>(m);
#pragma omp parallel
    {
        std::vector<double> values;
        std::vector<std::pair<double, double>> weighted;  // (value, weight)
        std::vector<double> before;
        std::vector<std::uint32_t> counts;
        std::vector<std::uint8_t> bin_of_category;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t column = 0; column < columns; ++column) {
            const auto c = static_cast<std::size_t>(column);
            // Entry kMissingCode counts the missing values.
            counts.assign(kBinCodes, 0);
            if (is_categorical[c]) {
                // One bin per category present, in the order of their codes.
                bin_of_category.assign(kMaxCategoryCode + 1, 0);
                for (std::size_t i = 0; i < n; ++i) {
                    if (const double v = x(i, c); !std::isnan(v))
                        bin_of_category[static_cast<std::size_t>(v)] = 1;
                }
                auto& categories = b.categories[c];
                for (std::size_t code = 0; code <= kMaxCategoryCode; ++code) {
                    if (bin_of_category[code] == 0) continue;
                    bin_of_category[code] = static_cast<std::uint8_t>(categories.size());
                    categories.push_back(code);
                }
                for (std::size_t k = 1; k < categories.size(); ++k)
                    b.thresholds[c].push_back(static_cast<double>(k));
                for (std::size_t i = 0; i < n; ++i) {
                    const double v = x(i, c);
                    const std::uint8_t code =
                        std::isnan(v) ? kMissingCode : bin_of_category[static_cast<std::size_t>(v)];
                    b.codes[i * m + c] = code;
                    ++counts[code];
                }
            } else {
                values.clear();
                // The thresholds come from the values present: a missing value has its own
                // code.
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
                    b.thresholds[c] = feature_thresholds(values, max_bins);
                } else {
                    weighted.clear();
                    each_present([&](std::size_t i, double v) {
                        weighted.emplace_back(v, sample_weight[i]);
                    });
                    std::sort(weighted.begin(), weighted.end());
                    before.clear();
                    double total = 0.0;
                    for (const auto& [value, weight] : weighted) {
                        values.push_back(value);
                        before.push_back(total);
                        total += weight;
                    }
                    b.thresholds[c] = weighted_feature_thresholds(values, before, total, max_bins);
                }
                const std::vector<double>& thresholds = b.thresholds[c];
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint8_t code = numeric_code(thresholds, x(i, c));
                    b.codes[i * m + c] = code;
                    ++counts[code];
                }
            }
            // Counting sort: the rows of each bin in ascending order, the missing ones last.
            const std::size_t bins = b.thresholds[c].size() + 1;
            std::uint32_t* starts = b.starts.data() + c * kBinBoundaries;
            for (std::size_t k = 0; k < bins; ++k) starts[k + 1] = starts[k] + counts[k];
            if (!with_order) continue;
            std::uint32_t missing_next = starts[bins];
            for (std::size_t k = 0; k < bins; ++k) counts[k] = starts[k];
            std::uint32_t* order = b.order.data() + c * n;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t code = b.codes[i * m + c];
                order[code == kMissingCode ? missing_next++ : counts[code]++] =
                    static_cast<std::uint32_t>(i);
            }
        }
    }
    for (std::size_t c = 0; c < m && !b.has_missing; ++c)
        b.has_missing = b.starts[c * kBinBoundaries + b.thresholds[c].size() + 1] != n;

    BinnedColumns out;
    out.base_ = std::move(base);
    out.ordered_.resize(m);
    // The categorical features' bins in the order of their codes to begin with.
    CategoryOrders by_code(spec.categorical.empty() ? 0 : m);
    for (const std::uint64_t c : spec.categorical) by_code[c] = out.base_->categories[c];
    return out.in_category_order(by_code);
}

std::optional<BinnedColumns> BinnedColumns::bin_rows(const MatrixView& x) const {
    const Base& all = *base_;
    if (has_categorical()) internal_error("other rows binned by bins of categorical features");
    if (x.cols() != all.m)
        internal_error("rows of " + std::to_string(x.cols()) + " columns binned by bins of " +
                       std::to_string(all.m));
    const std::size_t n = x.rows();
    const std::size_t m = all.m;
    // Bins count their rows in 32 bits.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    auto base = std::make_shared<Base>();
    Base& b = *base;
    b.n = n;
    b.m = m;
    b.spec = all.spec;
    b.has_missing = all.has_missing;
    b.thresholds = all.thresholds;
    b.categories = all.categories;
    b.codes.resize(n * m);
    b.starts.assign(kBinBoundaries * m, 0);
    // Every code is its row's own, so the rows go to the pool in blocks; each block counts its
    // rows' bins apart, and the counts (integers) add up to the same in any order.
    const std::size_t blocks = (n + interrupt::kRowsPerBlock - 1) / interrupt::kRowsPerBlock;
    std::vector<std::uint32_t> block_counts(blocks * m * kBinCodes, 0);
    std::atomic<bool> has_inf{false};
    interrupt::parallel_row_blocks(n, [&](std::size_t begin, std::size_t end) {
        std::uint32_t* counts =
            block_counts.data() + begin / interrupt::kRowsPerBlock * m * kBinCodes;
        for (std::size_t i = begin; i < end; ++i) {
            for (std::size_t c = 0; c < m; ++c) {
                const double v = x(i, c);
                // A grid may cut past every value (at inf): +inf lies beyond that cut, every bin
                // before it.
                if (v == std::numeric_limits<double>::infinity()) {
                    has_inf = true;
                    return;
                }
                const std::uint8_t code = numeric_code(b.thresholds[c], v);
                b.codes[i * m + c] = code;
                ++counts[c * kBinCodes + code];
            }
        }
    });
    if (has_inf) return std::nullopt;
    for (std::size_t c = 0; c < m; ++c) {
        std::uint32_t* starts = b.starts.data() + c * kBinBoundaries;
        for (std::size_t k = 0; k < b.thresholds[c].size() + 1; ++k) {
            std::uint32_t count = 0;
            for (std::size_t block = 0; block < blocks; ++block)
                count += block_counts[(block * m + c) * kBinCodes + k];
            starts[k + 1] = starts[k] + count;
        }
    }
    BinnedColumns out;
    out.base_ = std::move(base);
    out.ordered_.resize(m);
    return out;
}

BinnedColumns BinnedColumns::in_category_order(const CategoryOrders& orders) const {
    const Base& b = *base_;
    if (orders.size() != (has_categorical() ? b.m : 0))
        throw ValueError("category orders of " + std::to_string(orders.size()) +
                         " features for bins of " + std::to_string(b.m));
    BinnedColumns out = *this;
    std::vector<std::uint8_t> bin_of_category(kMaxCategoryCode + 1);
    for (std::size_t c = 0; c < orders.size(); ++c) {
        const std::vector<std::uint64_t>& order = orders[c];
        const std::vector<std::uint64_t>& categories = b.categories[c];
        // An order of the feature's categories present: each of them once, nothing else.
        std::vector<std::uint64_t> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        if (sorted != categories)
            throw ValueError("the category order of feature " + std::to_string(c) +
                             " is not an order of its " + std::to_string(categories.size()) +
                             " categories in x");
        if (categories.empty()) continue;  // a numeric feature, or one without categories
        for (std::size_t k = 0; k < categories.size(); ++k)
            bin_of_category[categories[k]] = static_cast<std::uint8_t>(k);
        auto ordered = std::make_shared<Ordered>();
        ordered->starts.assign(order.size() + 1, 0);
        const bool with_order = has_order();
        if (with_order) ordered->order.resize(b.n);
        const std::uint32_t* starts = b.starts.data() + c * kBinBoundaries;
        const std::uint32_t* rows = with_order ? b.order.data() + c * b.n : nullptr;
        std::uint32_t* out_rows = ordered->order.data();
        // The rows of each bin are a block of the code order; the blocks move, the missing
        // rows stay last.
        for (std::size_t place = 0; place < order.size(); ++place) {
            const std::uint8_t code = bin_of_category[order[place]];
            ordered->bin_codes.push_back(code);
            const std::uint32_t length = starts[code + 1] - starts[code];
            if (with_order)
                std::copy_n(rows + starts[code], length, out_rows + ordered->starts[place]);
            ordered->starts[place + 1] = ordered->starts[place] + length;
        }
        if (with_order)
            std::copy(rows + starts[order.size()], rows + b.n, out_rows + ordered->starts.back());
        out.ordered_[c] = std::move(ordered);
    }
    return out;
}

std::span<const std::uint32_t> BinnedColumns::order(std::size_t col) const {
    if (!has_order()) internal_error("the order of bins built without it");
    if (const Ordered* ordered = ordered_[col].get()) return ordered->order;
    return {base_->order.data() + col * rows(), rows()};
}

std::span<const std::uint32_t> BinnedColumns::bin_starts(std::size_t col) const {
    if (const Ordered* ordered = ordered_[col].get()) return ordered->starts;
    return {base_->starts.data() + col * kBinBoundaries, bins(col) + 1};
}

std::span<const std::uint8_t> BinnedColumns::bin_codes(std::size_t col) const {
    if (const Ordered* ordered = ordered_[col].get()) return ordered->bin_codes;
    static constexpr auto kIdentity = [] {
        std::array<std::uint8_t, kBinCodes> codes{};
        for (std::size_t k = 0; k < kBinCodes; ++k) codes[k] = static_cast<std::uint8_t>(k);
        return codes;
    }();
    return {kIdentity.data(), bins(col)};
}

CategoryOrders BinnedColumns::category_orders() const {
    if (!has_categorical()) return {};
    if (!base_->whole_orders.empty()) return base_->whole_orders;
    CategoryOrders orders(cols());
    for (const std::uint64_t c : spec().categorical) {
        // A feature without categories has one bin of no category.
        if (categories(c).empty()) continue;
        for (const std::uint8_t code : bin_codes(c)) orders[c].push_back(categories(c)[code]);
    }
    return orders;
}

void BinnedColumns::assign_rows(const BinnedColumns& all, std::span<const std::uint32_t> rows) {
    const std::size_t n = rows.size();
    const std::size_t m = all.cols();
    if (!rows.empty() && rows.back() >= all.rows())
        internal_error("row " + std::to_string(rows.back()) + " of binned columns of " +
                       std::to_string(all.rows()) + " rows");
    // The storage of the rows assigned before, unless another object shares it.
    if (!base_ || base_.use_count() > 1) base_ = std::make_shared<Base>();
    Base& b = *base_;
    b.n = n;
    b.m = m;
    b.spec = all.spec();
    b.has_missing = all.has_missing();
    // The bins here lie in the order of their codes, the order of `all`'s bins: a categorical
    // feature's thresholds stay positions in `all`'s category order, which a grid fitted here
    // stores.
    b.whole_orders = all.category_orders();
    ordered_.assign(m, nullptr);
    constexpr std::size_t kCodes = std::size_t{kMissingCode} + 1;
    // Per feature and code of `all`: the rows that have it, then the code it has here.
    std::vector<std::uint32_t> counts(m * kCodes, 0);
    for (const std::uint32_t row : rows) {
        const std::uint8_t* codes = all.row_codes(row);
        for (std::size_t j = 0; j < m; ++j) ++counts[j * kCodes + codes[j]];
    }
    std::vector<std::uint8_t> code_here(m * kCodes, kMissingCode);
    b.thresholds.resize(m);
    b.categories.resize(m);
    b.starts.assign(kBinBoundaries * m, 0);
    for (std::size_t j = 0; j < m; ++j) {
        const std::uint32_t* count = counts.data() + j * kCodes;
        std::uint8_t* code = code_here.data() + j * kCodes;
        std::uint32_t* starts = b.starts.data() + j * kBinBoundaries;
        auto& thresholds = b.thresholds[j];
        auto& categories = b.categories[j];
        thresholds.clear();
        categories.clear();
        const auto codes_in_order = all.bin_codes(j);
        std::size_t bin = 0;
        for (std::size_t place = 0; place < codes_in_order.size(); ++place) {
            const std::uint8_t from = codes_in_order[place];
            if (count[from] == 0) continue;
            // The first bin here opens at no threshold, as the first of `all` does.
            if (bin > 0) thresholds.push_back(all.thresholds(j)[place - 1]);
            if (!all.categories(j).empty()) categories.push_back(all.categories(j)[from]);
            code[from] = static_cast<std::uint8_t>(bin);
            starts[bin + 1] = starts[bin] + count[from];
            ++bin;
        }
    }
    if (b.codes.capacity() < n * m) {
        b.codes.clear();
        b.codes.shrink_to_fit();
        b.codes.reserve(n * m);
        advise_huge_pages(b.codes.data(), n * m);
    }
    b.codes.resize(n * m);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* from = all.row_codes(rows[i]);
        std::uint8_t* to = b.codes.data() + i * m;
        for (std::size_t j = 0; j < m; ++j) to[j] = code_here[j * kCodes + from[j]];
    }
    b.order.resize(n * m);
    std::vector<std::uint32_t> next(kCodes);
    for (std::size_t j = 0; j < m; ++j) {
        const std::uint32_t* starts = b.starts.data() + j * kBinBoundaries;
        std::copy(starts, starts + bins(j), next.begin());
        std::uint32_t missing_next = starts[bins(j)];
        std::uint32_t* order = b.order.data() + j * n;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t code = b.codes[i * m + j];
            order[code == kMissingCode ? missing_next++ : next[code]++] =
                static_cast<std::uint32_t>(i);
        }
    }
}

bool BinnedColumns::cuts_at_thresholds(const std::vector<std::vector<double>>& splits) const {
    if (splits.size() > cols()) return false;
    for (std::size_t col = 0; col < splits.size(); ++col) {
        const std::vector<double>& thresholds = base_->thresholds[col];
        for (const double split : splits[col]) {
            if (split != std::numeric_limits<double>::infinity() &&
                !std::binary_search(thresholds.begin(), thresholds.end(), split))
                return false;
        }
    }
    return true;
}

double BinnedColumns::bin_value(std::size_t col, std::size_t bin) const {
    if (const auto& categories = base_->categories[col]; !categories.empty())
        return static_cast<double>(categories[bin]);
    return bin == 0 ? -std::numeric_limits<double>::infinity() : base_->thresholds[col][bin - 1];
}

std::size_t BinnedColumns::bin_of_position(std::size_t col, std::uint64_t position) const {
    const auto starts = bin_starts(col);
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end() - 1, position) -
                                    starts.begin() - 1);
}

}  // namespace kav::grid_tensor
