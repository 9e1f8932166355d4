/*
 * Checks a decoded model against what the fit writes, throwing DecodeError on the first violation.
 * check_model takes stage 0's combined grid as the reference: its number of split lists is the
 * feature count, and whether it has missing-value intervals or category orders decides what every
 * other grid must have. Each stage goes through check_stage, which runs check_grid on every tree
 * and on the combined grid. check_grid checks list lengths first, then per feature the counts,
 * splits, intervals, category constraints and value ranges. The location text grows on the way
 * down, e.g. "stage 2, tree 0, feature 3", and prefixes every message.
 */
#include "model_file/model_check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/float_format.hpp"
#include "model_file/codec.hpp"
#include "stage_predictor/aggregate_bagged.hpp"

namespace kav::model_file {
namespace {

using grid_tensor::GridTensor;
using stage_predictor::StagePredictor;

// The outer bounds of the first and last interval of every feature, as check_intervals expects
// them.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fit keeps backbone values in [1e-10, 1e10] (the reducer's clamp, and the aggregation's
// floor and log-factor limit); identification then divides a feature's values by their root
// mean square, itself between the smallest value and max(largest value, 1e-12). That gives
// [1e-20, 1e22]; a decade on either side covers rounding.
constexpr double kMinBackbone = 1e-21;
// check_in_range keeps both ends inclusive, so a backbone value of exactly 1e23 still passes.
constexpr double kMaxBackbone = 1e23;
// Tilts stay within 10 (the reducer) or ln(1e10) / 2 (the aggregation); identification
// subtracts their count-weighted mean, which at most doubles that: LOG_FACTOR_LIMIT.
constexpr double kMaxTilt = stage_predictor::LOG_FACTOR_LIMIT + 1.0;

// Never returns, so a check may call it in any branch without a return after it; every refusal in
// this file goes through here.
[[noreturn]] void invalid(const std::string& where, const std::string& what) {
    throw DecodeError("invalid model: " + where + ": " + what);
}

std::string str(std::size_t value) { return std::to_string(value); }

// Compares a grid's number of per-feature lists with the feature count: 3 split lists in a
// 4-feature model give "3 split lists for 4 features".
void check_length(const std::string& where, std::size_t got, std::size_t expected, const char* what,
                  const char* per) {
    if (got != expected)
        invalid(where, str(got) + " " + what + " lists for " + str(expected) + " " + per);
}

// Compares one feature's list with its interval count: with 2 splits there are 3 intervals, so 2
// interval counts give "2 interval counts for 3 intervals".
void check_count(const std::string& where, std::size_t got, std::size_t intervals,
                 const char* what) {
    if (got != intervals)
        invalid(where, str(got) + " " + what + " for " + str(intervals) + " intervals");
}

// Each split is tested for NaN before it serves as `before` in the next step, so the comparison
// below never meets a NaN.
void check_splits(const std::string& where, const std::vector<double>& splits) {
    for (std::size_t k = 0; k < splits.size(); ++k) {
        if (std::isnan(splits[k])) invalid(where, "split " + str(k) + " is NaN");
        if (k == 0) continue;
        const double before = splits[k - 1];
        // Strictly ascending, except that an infinite split may repeat: [-inf, -inf, 0.5] passes,
        // while [1.0, 1.0] and [2.0, 1.0] fail.
        const bool ascending = before < splits[k] || (before == splits[k] && std::isinf(before));
        if (!ascending)
            invalid(where, "splits are not ascending: split " + str(k) + " is " +
                               format_debug(splits[k]) + " after " + format_debug(before));
    }
}

// Interval k must run from split k-1 to split k, with infinities at the ends: splits [0.5, 2]
// require (-inf, 0.5), (0.5, 2) and (2, inf). check_grid has already matched the interval count to
// splits + 1, so the split indices stay in range.
void check_intervals(const std::string& where, const std::vector<double>& splits,
                     const std::vector<grid_tensor::IntervalBounds>& intervals) {
    for (std::size_t k = 0; k < intervals.size(); ++k) {
        const double lo = k == 0 ? -kInf : splits[k - 1];
        const double hi = k == splits.size() ? kInf : splits[k];
        // Written as a negation so that a NaN bound fails too; == lets -0.0 stand for a split of
        // 0.0.
        if (!(intervals[k].first == lo && intervals[k].second == hi))
            invalid(where, "interval " + str(k) + " is not bounded by its splits");
    }
}

void check_in_range(const std::string& where, const char* what, std::size_t k, double value,
                    double lo, double hi) {
    // Negated so that NaN fails; both ends are inclusive.
    if (!(value >= lo && value <= hi))
        invalid(where, std::string(what) + " " + str(k) + " is " + format_debug(value) +
                           ", outside [" + format_debug(lo) + ", " + format_debug(hi) + "]");
}

void check_finite(const std::string& where, const char* what, double value) {
    if (!std::isfinite(value)) invalid(where, std::string(what) + " is " + format_debug(value));
}

// A categorical feature's splits are positions in its category order of `categories`
// categories: integers in [1, categories - 1].
void check_category_splits(const std::string& where, const std::vector<double>& splits,
                           std::size_t categories) {
    // With 4 categories the positions 1, 2 and 3 pass, while 0, 4 and 1.5 fail. With a single
    // category the range is empty and every split fails; a NaN fails the negated comparison.
    for (std::size_t k = 0; k < splits.size(); ++k) {
        const double split = splits[k];
        if (!(split >= 1.0 && split <= static_cast<double>(categories) - 1.0) ||
            split != std::floor(split))
            invalid(where, "split " + str(k) + " is " + format_debug(split) +
                               ", no position between the " + str(categories) +
                               " categories of its order");
    }
}

// A category order holds distinct category codes.
void check_category_order(const std::string& where, const std::vector<std::uint64_t>& order) {
    // One flag per possible code; larger codes are refused on the next line before they can index
    // it.
    std::vector<std::uint8_t> seen(grid_tensor::kMaxCategoryCode + 1, 0);
    for (const std::uint64_t code : order) {
        if (code > grid_tensor::kMaxCategoryCode)
            invalid(where, "category code " + std::to_string(code) + " is above " +
                               std::to_string(grid_tensor::kMaxCategoryCode));
        // Post-increment: a nonzero flag means the code appeared earlier, and the throw comes on
        // the second occurrence.
        if (seen[code]++ != 0)
            invalid(where, "category " + std::to_string(code) + " twice in the category order");
    }
}

// The same categories in another order, as every stage orders its categorical features anew.
void check_same_categories(const std::string& where, std::vector<std::uint64_t> order,
                           std::vector<std::uint64_t> first) {
    // Both parameters are copies, so sorting leaves the model untouched. check_category_order has
    // made each order distinct, so equal sorted lists mean equal sets. An empty order (a numeric
    // feature) matches only an empty one.
    std::ranges::sort(order);
    std::ranges::sort(first);
    if (order != first) invalid(where, "the category order holds other categories than stage 0's");
}

// Every grid of a model has missing-value intervals, or none has; the same for category orders.
void check_grid(const GridTensor& grid, std::size_t n_features, bool with_missing,
                bool with_categories, const std::string& where) {
    // All outer lengths are checked before the per-feature loop, which indexes every list by f and
    // would read past a short one.
    check_length(where, grid.splits.size(), n_features, "split", "features");
    check_length(where, grid.interval_counts.size(), n_features, "interval count", "features");
    check_length(where, grid.intervals.size(), n_features, "interval", "features");
    check_length(where, grid.backbone_values.size(), n_features, "backbone", "features");
    check_length(where, grid.tilt_values.size(), n_features, "tilt", "features");
    if (with_missing) {
        check_length(where, grid.missing_intervals.size(), n_features, "missing-value interval",
                     "features");
    } else if (!grid.missing_intervals.empty()) {
        // Presence is decided by the first grid: a later grid with these lists fails here, and one
        // without them fails the length check above.
        invalid(where, "missing-value intervals in a model whose first grid has none");
    }
    if (with_categories) {
        check_length(where, grid.category_orders.size(), n_features, "category order", "features");
    } else if (!grid.category_orders.empty()) {
        invalid(where, "category orders in a model whose first grid has none");
    }
    for (std::size_t f = 0; f < n_features; ++f) {
        const std::string feature = where + ", feature " + str(f);
        const std::size_t intervals = grid.splits[f].size() + 1;
        check_count(feature, grid.interval_counts[f].size(), intervals, "interval counts");
        check_count(feature, grid.intervals[f].size(), intervals, "interval bounds");
        check_count(feature, grid.backbone_values[f].size(), intervals, "backbone values");
        check_count(feature, grid.tilt_values[f].size(), intervals, "tilt values");
        check_splits(feature, grid.splits[f]);
        check_intervals(feature, grid.splits[f], grid.intervals[f]);
        // An empty order marks a numeric feature, which gets no category checks; its splits were
        // still checked for order above.
        if (with_categories && !grid.category_orders[f].empty()) {
            check_category_order(feature, grid.category_orders[f]);
            check_category_splits(feature, grid.splits[f], grid.category_orders[f].size());
        }
        for (std::size_t k = 0; k < intervals; ++k) {
            check_in_range(feature, "backbone value", k, grid.backbone_values[f][k], kMinBackbone,
                           kMaxBackbone);
            check_in_range(feature, "tilt value", k, grid.tilt_values[f][k], -kMaxTilt, kMaxTilt);
        }
        // An index into the feature's intervals: with 3 intervals, 0 to 2 pass and 3 fails.
        if (with_missing && grid.missing_intervals[f] >= intervals)
            invalid(feature, "missing-value interval " + str(grid.missing_intervals[f]) + " of " +
                                 str(intervals) + " intervals");
    }
    check_finite(where, "the scaling", grid.scaling);
    check_finite(where, "lambda_plus", grid.lambda_plus);
    check_finite(where, "lambda_minus", grid.lambda_minus);
    // -0.0 passes, since it does not compare below 0.0; check_finite has already refused NaN.
    if (grid.lambda_plus < 0.0 || grid.lambda_minus < 0.0) invalid(where, "a lambda is negative");
}

// Every tree and the combined grid are checked against the same feature count and presence flags;
// locations read "stage i, tree t" or "stage i, combined grid".
void check_stage(const StagePredictor& stage, std::size_t index, std::size_t n_features,
                 bool with_missing, bool with_categories) {
    const std::string where = "stage " + str(index);
    for (std::size_t t = 0; t < stage.grid_tensors.size(); ++t)
        check_grid(stage.grid_tensors[t], n_features, with_missing, with_categories,
                   where + ", tree " + str(t));
    check_grid(stage.primary_grid_tensor, n_features, with_missing, with_categories,
               where + ", combined grid");
    // Optional fields are checked only when present.
    if (stage.candidate_indices) {
        for (const std::uint64_t candidate : *stage.candidate_indices) {
            if (candidate >= stage.grid_tensors.size())
                invalid(where, "candidate index " + std::to_string(candidate) + " of " +
                                   str(stage.grid_tensors.size()) + " trees");
        }
    }
    if (stage.scaling_plus) check_finite(where, "scaling_plus", *stage.scaling_plus);
    if (stage.scaling_minus) check_finite(where, "scaling_minus", *stage.scaling_minus);
    // Negated so that a NaN energy fails; zero passes.
    if (stage.energy && !(*stage.energy >= 0.0))
        invalid(where, "the energy is " + format_debug(*stage.energy));
}

}  // namespace

// A model with no stages is accepted without checks. Stage 0's combined grid is the reference even
// for itself: its own lists are checked in iteration 0 against the feature count it defines.
void check_model(const boosting::KAV& model) {
    const auto& stages = model.stage_predictors;
    if (stages.empty()) return;
    const GridTensor& first = stages.front().primary_grid_tensor;
    const bool with_missing = !first.missing_intervals.empty();
    const bool with_categories = !first.category_orders.empty();
    for (std::size_t i = 0; i < stages.size(); ++i) {
        check_stage(stages[i], i, first.splits.size(), with_missing, with_categories);
        if (!with_categories) continue;
        // Only the combined grids' orders are compared with stage 0's. check_stage has given each
        // of them n_features orders, so first.category_orders[f] is in range; stage 0 compares
        // with itself and passes.
        const auto& orders = stages[i].primary_grid_tensor.category_orders;
        for (std::size_t f = 0; f < orders.size(); ++f)
            check_same_categories("stage " + str(i) + ", combined grid, feature " + str(f),
                                  orders[f], first.category_orders[f]);
    }
}

}  // namespace kav::model_file
