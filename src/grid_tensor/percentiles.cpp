#include "grid_tensor/percentiles.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "common/errors.hpp"

namespace kav::grid_tensor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ascending with every NaN after every number: a strict weak order even with NaNs present
// (a plain `a < b` is not one, and sorting with it would be undefined).
bool nan_last_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// A rank rounded to an index: NaN and negative ranks give 0; ranks beyond the index range give
// the largest index value, which the bounds check then refuses.
std::size_t rank_to_index(double rank) {
    if (!(rank > 0.0)) return 0;
    if (rank >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(rank);
}

// The percentile p of n values whose sorted order `at` gives by position (it reads at most two
// positions, those of the ranks around p).
template <class At>
double percentile_at(std::size_t n, double p, const At& at) {
    if (n == 0) return kNaN;
    if (n == 1) return at(0);
    const double rank = p * static_cast<double>(n - 1);
    const std::size_t lo = rank_to_index(std::floor(rank));
    const std::size_t hi = rank_to_index(std::ceil(rank));
    if (lo == hi) return at(lo);
    const double w = rank - static_cast<double>(lo);
    return w * at(hi) + (1.0 - w) * at(lo);
}

std::array<double, 5> summary_of(std::size_t n, const auto& at) {
    std::array<double, 5> out{};
    for (std::size_t k = 0; k < out.size(); ++k)
        out[k] = percentile_at(n, kSummaryPercentiles[k], at);
    return out;
}

auto sorted_at(const std::vector<double>& sorted) {
    return [&sorted](std::size_t position) { return checked_at(sorted, position); };
}

// Puts into `values` the entries of their sorted order (by `less`) at every position the
// summary percentiles read: selections in ascending position order, each within what lies
// right of the previous one. Where a percentile reads two neighbouring positions, the second
// holds the smallest value right of the first, which a scan finds.
template <class Less>
void select_summary_positions(std::vector<double>& values, Less less) {
    const std::size_t n = values.size();
    auto from = values.begin();
    const auto select = [&](std::size_t position) {
        const auto at = values.begin() + static_cast<std::ptrdiff_t>(position);
        if (at < from) return;  // selected already
        if (at == from) {
            std::iter_swap(at, std::min_element(at, values.end(), less));
        } else {
            std::nth_element(from, at, values.end(), less);
        }
        from = at + 1;
    };
    for (const double p : kSummaryPercentiles) {
        const double rank = p * static_cast<double>(n - 1);
        select(rank_to_index(std::floor(rank)));
        select(rank_to_index(std::ceil(rank)));
    }
}

// The distinct values (by their bits) with their counts: an open-addressing table that starts
// small and doubles when half full, so that the few distinct values of a fit's f+ and f- (the
// samples of one cell of the grid so far share them bit for bit) take a table that stays in
// the cache. Gives up, false, past kMaxDistinct of them or at a NaN.
class DistinctCounter {
  public:
    explicit DistinctCounter(PercentileScratch& scratch)
        : keys_(scratch.keys), counts_(scratch.counts) {
        resize(kFirstSize);
    }

    bool add(double value) {
        if (std::isnan(value)) return false;
        const auto bits = std::bit_cast<std::uint64_t>(value);
        std::size_t slot = slot_of(bits);
        while (keys_[slot] != bits && keys_[slot] != kEmpty) slot = (slot + 1) & mask_;
        if (keys_[slot] == kEmpty) {
            if (distinct_ == kMaxDistinct) return false;
            ++distinct_;
            keys_[slot] = bits;
            if (2 * distinct_ > keys_.size()) {
                grow();
                slot = find(bits);
            }
        }
        ++counts_[slot];
        return true;
    }

    // The (value, count) pairs, ascending.
    void sorted(std::vector<std::pair<double, std::uint64_t>>& out) const {
        out.clear();
        for (std::size_t slot = 0; slot < keys_.size(); ++slot)
            if (keys_[slot] != kEmpty)
                out.emplace_back(std::bit_cast<double>(keys_[slot]), counts_[slot]);
        std::sort(out.begin(), out.end());
    }

  private:
    static constexpr std::uint64_t kEmpty = 0x7ff8'0000'0000'0001ULL;  // a NaN: never a key
    static constexpr std::size_t kFirstSize = 64;
    static constexpr std::size_t kMaxDistinct = 4096;

    std::size_t slot_of(std::uint64_t bits) const {
        return static_cast<std::size_t>((bits * 0x9e3779b97f4a7c15ULL) >> shift_);
    }
    std::size_t find(std::uint64_t bits) const {
        std::size_t slot = slot_of(bits);
        while (keys_[slot] != bits) slot = (slot + 1) & mask_;
        return slot;
    }
    void resize(std::size_t size) {
        keys_.assign(size, kEmpty);
        counts_.assign(size, 0);
        mask_ = size - 1;
        shift_ = 64 - std::countr_zero(size);
    }
    void grow() {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
        entries.reserve(distinct_);
        for (std::size_t slot = 0; slot < keys_.size(); ++slot)
            if (keys_[slot] != kEmpty) entries.emplace_back(keys_[slot], counts_[slot]);
        resize(2 * keys_.size());
        for (const auto& [bits, count] : entries) {
            std::size_t slot = slot_of(bits);
            while (keys_[slot] != kEmpty) slot = (slot + 1) & mask_;
            keys_[slot] = bits;
            counts_[slot] = count;
        }
    }

    std::vector<std::uint64_t>& keys_;
    std::vector<std::uint64_t>& counts_;
    std::size_t distinct_ = 0;
    std::size_t mask_ = 0;
    int shift_ = 0;
};

}  // namespace

double percentile(const VectorView& values, double p) {
    std::vector<double> sorted = values.to_vector();
    std::stable_sort(sorted.begin(), sorted.end(), nan_last_less);
    return percentile_at(sorted.size(), p, sorted_at(sorted));
}

std::array<double, 5> summary_percentiles(std::span<const double> values,
                                          PercentileScratch& scratch) {
    const std::size_t n = values.size();
    std::vector<double>& copy = scratch.values;
    const auto copy_values = [&] { copy.assign(values.begin(), values.end()); };
    // Where equal values are the same bits, any way to their sorted order gives it: counting
    // the distinct values, or selecting the positions the percentiles read.
    DistinctCounter counter(scratch);
    bool counted = true;
    for (std::size_t i = 0; i < n && counted; ++i) counted = counter.add(values[i]);
    if (counted) {
        counter.sorted(scratch.distinct);
        const auto& distinct = scratch.distinct;
        const bool both_zeros =
            std::adjacent_find(distinct.begin(), distinct.end(), [](const auto& a, const auto& b) {
                return a.first == b.first;
            }) != distinct.end();
        if (!both_zeros) {
            return summary_of(n, [&distinct](std::size_t position) {
                std::uint64_t before = 0;
                for (const auto& [value, count] : distinct) {
                    before += count;
                    if (position < before) return value;
                }
                internal_error("percentile position " + std::to_string(position) + " beyond " +
                               std::to_string(before) + " values");
            });
        }
    }
    copy_values();
    bool has_nan = false;
    bool positive_zero = false;
    bool negative_zero = false;
    for (const double v : copy) {
        has_nan = has_nan || std::isnan(v);
        if (v == 0.0) (std::signbit(v) ? negative_zero : positive_zero) = true;
    }
    // Values that compare equal without being the same bits (NaNs, zeros of both signs): which
    // of them stands at a position is what a stable sort makes it.
    if (has_nan || (positive_zero && negative_zero)) {
        std::stable_sort(copy.begin(), copy.end(), nan_last_less);
    } else if (n > 1) {
        select_summary_positions(copy, std::less<double>());
    }
    return summary_of(n, sorted_at(copy));
}

}  // namespace kav::grid_tensor
