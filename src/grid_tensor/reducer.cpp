/*
 * Applies one split or resplit to a feature's per-interval backbone and tilt values, then carries
 * the change into the samples. fitting_reducer dispatches to apply_split or apply_resplit. Each of
 * these computes the new grid values, gets back two SampleRescale ranges, and multiplies the f+
 * and f- of the samples in those sorted positions while recomputing their residuals. Unless this
 * is the final action, the statistics and caches of the affected ranges are then refreshed, and
 * count_action updates the error and the counters. The affected-range and range-table buffers are
 * moved out of state.scratch and moved back after use, so their allocations are reused from one
 * action to the next.
 */
#include "grid_tensor/reducer.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/prefetch.hpp"
#include "grid_tensor/two_tensor_solver.hpp"

namespace kav::grid_tensor {
namespace {

// After every action the backbone is clamped to [1e-10, 1e10] and the tilt to [-10, 10], so the
// factor e^t stays between about e^-10 and e^10.
constexpr double kMinBackbone = 1e-10;
constexpr double kMaxBackbone = 1e10;
constexpr double kMaxTilt = 10.0;
// A sample factor is rescaled only when the old factor is large enough to divide by.
constexpr double kRatioGuard = 1e-12;

struct SideChange {
    double multiplier;  // of the backbone
    double tilt_shift;
};

// Single-tensor mode rescales f+ only; two-tensor mode multiplies the plus factor b*e^t by P and
// the minus factor b*e^-t by M, i.e. b by sqrt(P*M) and shifts t by ln(P/M)/2.
SideChange side_change(const UpdatePair& update, bool two_tensor) {
    // For example, with update.first = 0.2 and update.second = -0.2 in two-tensor mode, plus = 1.2
    // and minus = 0.8. The multiplier is sqrt(0.96) ≈ 0.98 and the shift is ln(1.5)/2 ≈ 0.203.
    // Then b·e^t scales by 0.98·1.225 ≈ 1.2 and b·e^-t scales by 0.98/1.225 ≈ 0.8.
    const double plus = clamp_value(1.0 + update.first, kMinUpdateFactor, kMaxUpdateFactor);
    if (!two_tensor) return {plus, 0.0};
    const double minus = clamp_value(1.0 + update.second, kMinUpdateFactor, kMaxUpdateFactor);
    return {std::sqrt(plus * minus), 0.5 * std::log(plus / minus)};
}

double new_backbone(double old, const SideChange& change) {
    return clamp_value(change.multiplier * old, kMinBackbone, kMaxBackbone);
}

double new_tilt(double old, const SideChange& change) {
    return clamp_value(old + change.tilt_shift, -kMaxTilt, kMaxTilt);
}

// An interval's value change from (b_old, t_old) to (b_new, t_new) as the ratios of its
// samples' f+ and f-.
SampleRescale rescale_of(std::uint64_t from, std::uint64_t to, double b_old, double t_old,
                         double b_new, double t_new) {
    // The ratios use the stored old and new values after clamping, not the requested SideChange.
    // This keeps the samples in step with the grid even when a clamp cut the change short. When an
    // old factor's magnitude is at most 1e-12, its ratio stays 1 and those samples keep their
    // value.
    const double old_plus = std::exp(t_old) * b_old;
    const double old_minus = std::exp(-t_old) * b_old;
    const double plus_ratio =
        std::abs(old_plus) > kRatioGuard ? std::exp(t_new) * b_new / old_plus : 1.0;
    const double minus_ratio =
        std::abs(old_minus) > kRatioGuard ? std::exp(-t_new) * b_new / old_minus : 1.0;
    return {from, to, plus_ratio, minus_ratio};
}

}  // namespace

void rescale_samples(FittingState& state, std::uint64_t col, const SampleRescale& rescale) {
    // order maps the feature's sorted positions to sample indices, so [from, to) selects exactly
    // the samples of the rescaled intervals.
    const auto order = state.order(col);
    const std::uint64_t to = rescale.to;
    for (std::uint64_t p = rescale.from; p < to; ++p) {
        // Samples in sorted order lie scattered in memory, so the arrays are prefetched
        // kPrefetchDistance positions ahead. The guard keeps the lookahead inside the range.
        if (p + kPrefetchDistance < to) {
            const std::uint32_t ahead = order[p + kPrefetchDistance];
            prefetch_write(&state.f_plus[ahead]);
            prefetch_write(&state.f_minus[ahead]);
            prefetch_write(&state.residuals[ahead]);
            prefetch_read(state.y.address(ahead));
        }
        const std::uint32_t i = order[p];
        state.f_plus[i] *= rescale.plus_ratio;
        state.f_minus[i] *= rescale.minus_ratio;
        // The residual is recomputed from both updated outputs, so it always equals y − (f+ − f-)
        // for the touched samples.
        state.residuals[i] = state.y[i] - (state.f_plus[i] - state.f_minus[i]);
    }
}

namespace {

void check_column(const FittingState& state, std::uint64_t col) {
    if (col >= state.n_cols) {
        internal_error("action refers to feature " + std::to_string(col) + " but there are " +
                       std::to_string(state.n_cols) + " features");
    }
    // There is one interval more than there are splits: 3 splits need 4 backbone and 4 tilt
    // values. The order must also cover every row.
    const std::size_t intervals = state.split_positions[col].size() + 1;
    if (checked_at(state.backbone_values, col).size() != intervals ||
        checked_at(state.tilt_values, col).size() != intervals ||
        state.order(col).size() != state.n_rows) {
        internal_error("grid values of feature " + std::to_string(col) +
                       " do not match its splits");
    }
}

// Runs the statistics refresh with the reusable buffer of affected ranges.
void refresh_after_action(FittingState& state, std::uint64_t col, std::uint64_t start,
                          std::uint64_t end, const RefinementStrategy& refinement) {
    // Borrowed from scratch so its capacity is reused; get_affected_ranges fills it.
    std::vector<AffectedRange> affected = std::move(state.scratch.affected);
    state.get_affected_ranges(col, start, end, affected);
    reduce_grid_statistics_and_refresh_caches(state, col, start, end, affected, refinement);
    state.scratch.affected = std::move(affected);
}

void apply_split(FittingState& state, const Split& action, const RefinementStrategy& refinement,
                 const SplitStrategy& split_strategy, bool refresh) {
    const std::uint64_t col = action.col;
    const std::array<SampleRescale, 2> rescales = split_grid_values(state, action);
    // k is used as the index of the new split. The per-split caches get their entry at k, and the
    // per-interval caches get theirs at k + 1, the right half.
    const std::size_t k = state.interval_of_position(col, action.position) - 1;
    const auto at = [](auto& list, std::size_t index) {
        return list.begin() + static_cast<std::ptrdiff_t>(index);
    };

    // The caches get their new entries now; the refresh below computes them.
    PrecomputedStatistics& st = state.statistics;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    auto& pair_err = st.pair_error_reductions[col];
    auto& pair_left = st.pair_left_updates[col];
    auto& pair_right = st.pair_right_updates[col];
    auto& pair_side = st.pair_side_error_reductions[col];
    auto& interval_stats = st.interval_stats[col];
    auto& interval_caches = st.interval_caches[col];
    // The inserts below need valid iterators at k and k + 1, so the caches must already be at
    // least that long.
    if (pair_err.size() < k || pair_left.size() < k || pair_right.size() < k ||
        pair_side.size() < k || interval_stats.size() < k + 1 || interval_caches.size() < k + 1) {
        internal_error("caches of feature " + std::to_string(col) + " do not match its splits");
    }
    // NaN marks each entry as not yet computed. When refresh is false (the final action), the
    // entries stay NaN.
    pair_err.insert(at(pair_err, k), nan);
    pair_left.insert(at(pair_left, k), {nan, nan});
    pair_right.insert(at(pair_right, k), {nan, nan});
    pair_side.insert(at(pair_side, k), {nan, nan});
    interval_stats.insert(at(interval_stats, k + 1), IntervalStats{});
    // Both halves inherit the cut interval's pending shifts until they are rebuilt.
    interval_caches.insert(at(interval_caches, k + 1), interval_caches[k]);

    // The samples are rescaled before the refresh, so the statistics update works from their new
    // outputs. The refreshed span [rescales[0].from, rescales[1].to) is the whole interval that
    // was cut.
    for (const SampleRescale& rescale : rescales) rescale_samples(state, col, rescale);
    if (refresh) refresh_after_action(state, col, rescales[0].from, rescales[1].to, refinement);
    split_strategy.forbid_around_split(state, action);
    count_action(state, action);
}

void apply_resplit(FittingState& state, const Resplit& action, const RefinementStrategy& refinement,
                   bool refresh) {
    const std::array<SampleRescale, 2> rescales = resplit_grid_values(state, action);
    for (const SampleRescale& rescale : rescales) rescale_samples(state, action.col, rescale);
    if (refresh)
        refresh_after_action(state, action.col, rescales[0].from, rescales[1].to, refinement);
    count_action(state, action);
}

// The position range [start, end) of the interval a split cuts.
std::pair<std::uint64_t, std::uint64_t> split_interval_bounds(const FittingState& state,
                                                              const Split& action) {
    check_column(state, action.col);
    // A position equal to n_rows is accepted; only positions beyond it are refused.
    if (action.position > state.n_rows) {
        internal_error("split position " + std::to_string(action.position) + " is beyond the " +
                       std::to_string(state.n_rows) + " sorted positions of feature " +
                       std::to_string(action.col));
    }
    return state.interval_bounds(action.col,
                                 state.interval_of_position(action.col, action.position));
}

}  // namespace

std::array<SampleRescale, 2> split_grid_values(FittingState& state, const Split& action) {
    const std::uint64_t col = action.col;
    const auto [start, end] = split_interval_bounds(state, action);
    const bool two_tensor = state.is_two_tensor_mode();
    const std::size_t k = state.interval_of_position(col, action.position);
    const SideChange left = side_change(action.left, two_tensor);
    const SideChange right = side_change(action.right, two_tensor);

    auto& splits = state.split_positions[col];
    auto& backbone = state.backbone_values[col];
    auto& tilt = state.tilt_values[col];
    // Read before they are overwritten, because both halves derive their values from the old
    // interval's backbone and tilt.
    const double b_old = backbone[k];
    const double t_old = tilt[k];
    const auto at = [](auto& list, std::size_t index) {
        return list.begin() + static_cast<std::ptrdiff_t>(index);
    };
    splits.insert(at(splits, k), action.position);
    // The left half keeps slot k with its new values, and the right half is inserted at k + 1, so
    // backbone and tilt stay one longer than splits.
    backbone[k] = new_backbone(b_old, left);
    tilt[k] = new_tilt(t_old, left);
    backbone.insert(at(backbone, k + 1), new_backbone(b_old, right));
    tilt.insert(at(tilt, k + 1), new_tilt(t_old, right));
    // The left rescale covers [start, position) and the right covers [position, end); each
    // compares its half with the old interval.
    return {rescale_of(start, action.position, b_old, t_old, backbone[k], tilt[k]),
            rescale_of(action.position, end, b_old, t_old, backbone[k + 1], tilt[k + 1])};
}

std::array<SampleRescale, 2> resplit_grid_values(FittingState& state, const Resplit& action) {
    const std::uint64_t col = action.col;
    check_column(state, col);
    const auto& splits = state.split_positions[col];
    const std::uint64_t idx = action.split_index;
    if (idx >= splits.size()) {
        internal_error("resplit of split " + std::to_string(idx) + " but feature " +
                       std::to_string(col) + " has " + std::to_string(splits.size()) + " splits");
    }
    // The index and the position must both name the same existing split, otherwise the action does
    // not fit the state.
    if (splits[idx] != action.position) {
        internal_error("resplit at position " + std::to_string(action.position) + " but split " +
                       std::to_string(idx) + " of feature " + std::to_string(col) + " is at " +
                       std::to_string(splits[idx]));
    }
    const bool two_tensor = state.is_two_tensor_mode();
    const std::uint64_t start = state.interval_bounds(col, idx).first;
    const std::uint64_t end = state.interval_bounds(col, idx + 1).second;
    const SideChange left = side_change(action.left, two_tensor);
    const SideChange right = side_change(action.right, two_tensor);

    auto& backbone = state.backbone_values[col];
    auto& tilt = state.tilt_values[col];
    // Unlike a split, each side starts from its own old backbone and tilt, and the cut itself does
    // not move.
    const double b_left = backbone[idx];
    const double t_left = tilt[idx];
    const double b_right = backbone[idx + 1];
    const double t_right = tilt[idx + 1];
    backbone[idx] = new_backbone(b_left, left);
    tilt[idx] = new_tilt(t_left, left);
    backbone[idx + 1] = new_backbone(b_right, right);
    tilt[idx + 1] = new_tilt(t_right, right);
    return {rescale_of(start, action.position, b_left, t_left, backbone[idx], tilt[idx]),
            rescale_of(action.position, end, b_right, t_right, backbone[idx + 1], tilt[idx + 1])};
}

void count_action(FittingState& state, const FittingAction& action) {
    // The running error drops by the action's gain. A split resets consecutive_resplits, so the
    // sequence split, resplit, resplit leaves it at 2.
    if (const auto* split = std::get_if<Split>(&action)) {
        state.error -= split->gain;
        state.split_count += 1;
        state.consecutive_resplits = 0;
    } else {
        state.error -= std::get<Resplit>(action).gain;
        state.resplit_count += 1;
        state.consecutive_resplits += 1;
    }
}

void fitting_reducer(FittingState& state, const FittingAction& action,
                     const RefinementStrategy& refinement, const SplitStrategy& split_strategy,
                     bool final_action) {
    if (const auto* split = std::get_if<Split>(&action)) {
        // The statistics and caches are refreshed for every action except the final one.
        apply_split(state, *split, refinement, split_strategy, !final_action);
    } else {
        apply_resplit(state, std::get<Resplit>(action), refinement, !final_action);
    }
}

void reduce_grid_statistics_and_refresh_caches(FittingState& state, std::uint64_t col,
                                               std::uint64_t start, std::uint64_t end,
                                               const std::vector<AffectedRange>& affected,
                                               const RefinementStrategy& refinement) {
    std::vector<PositionRange> ranges = std::move(state.scratch.range_table);
    // Every column starts as kEmptyRange, and each affected column gets its position range. If a
    // column appears twice in affected, its later entry wins.
    ranges.assign(state.n_cols, kEmptyRange);
    for (const AffectedRange& range : affected) {
        checked_at(ranges, range.col) = {range.pos_lo, range.pos_hi};
    }
    refinement.update_statistics(state, col, start, end, ranges);
    // The table goes back to scratch before the cache refresh, which works from the affected list
    // alone.
    state.scratch.range_table = std::move(ranges);
    refinement.refresh_error_reduction_caches_for_affected(state, affected);
}

}  // namespace kav::grid_tensor
