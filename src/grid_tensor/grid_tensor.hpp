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

// Per feature, the category codes of a categorical feature in an order (empty for a numeric
// feature); empty altogether without categorical features.
using CategoryOrders = std::vector<std::vector<std::uint64_t>>;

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
    // Per feature, the categories of a categorical feature (integer codes) in the order its
    // intervals cut: the category at position r of the list has the value r on the feature's
    // axis, so that its splits and intervals are positions in this order and an interval is a
    // run of adjacent categories. Empty for a numeric feature, and altogether for a grid
    // without categorical features. A value that is no category of the list (unseen in
    // training, or no code at all) goes where a missing value goes.
    CategoryOrders category_orders;

    // One prediction per row of x. Throws InternalError when x has more columns than the grid
    // has features, and ValueError when a value falls into an interval without a backbone or
    // tilt value (a malformed grid).
    std::vector<double> predict(const MatrixView& x) const;

    // b * cosh(t) per feature and interval (over the shorter of the two lists).
    std::vector<std::vector<double>> get_mean_factor() const;

    bool operator==(const GridTensor&) const = default;
};

// Index of the interval holding `value`: the number of splits <= value. A value equal to a
// split goes right; NaN goes to interval 0. Inline: every evaluation of a grid calls it once
// per value and feature.
inline std::size_t interval_index(const std::vector<double>& splits, double value) {
    // Counts the splits <= value. std::upper_bound tests !(value < split), which sends NaN to
    // the last interval; testing split <= value sends it to interval 0. The search is written
    // out so that any split list (unsorted or holding NaN, as a loaded file may) gives an index
    // in [0, len] without leaving the defined behaviour of the standard algorithms.
    const std::size_t len = splits.size();
    if (len == 0) return 0;
    const double* base = splits.data();
    std::size_t n = len;
    while (n > 1) {
        const std::size_t half = n / 2;
        base = base[half] <= value ? base + half : base;
        n -= half;
    }
    return static_cast<std::size_t>(base - splits.data()) + (*base <= value ? 1 : 0);
}

// Category codes are integers in [0, kMaxCategoryCode]: a categorical feature has at most
// kMaxCategoryCode + 1 categories, fewer than the codes of a bin (see BinnedColumns).
inline constexpr std::uint64_t kMaxCategoryCode = 253;

// Whether `value` is a category code: an integer in [0, kMaxCategoryCode].
bool is_category_code(double value);

// The interval of every category of a categorical feature: its position in the feature's
// category order, located among the feature's splits.
class CategoryIntervals {
  public:
    // Tables of `order` (a GridTensor's category_orders entry) cut at `splits`, reusing the
    // storage of the previous ones. Codes beyond kMaxCategoryCode are no category codes: no
    // value reaches them.
    void assign(const std::vector<std::uint64_t>& order, const std::vector<double>& splits);

    // The interval of the category `value`, or `otherwise` for a value that is no category of
    // the order (NaN, a code the order does not hold, or no category code at all).
    std::size_t interval(double value, std::size_t otherwise) const {
        // NaN fails the comparison.
        if (!(value < static_cast<double>(intervals_.size())) || !is_category_code(value))
            return otherwise;
        const std::size_t k = intervals_[static_cast<std::size_t>(value)];
        return k == kNone ? otherwise : k;
    }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> intervals_;  // per code; kNone for a code not in the order
};

}  // namespace kav::grid_tensor
