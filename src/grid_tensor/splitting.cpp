/*
 * Implements the non-template parts of the split search. It counts how many features a random
 * split samples, maps an index counted across a feature's allowed runs back to a sorted position,
 * picks the best resplit from the precomputed pair caches, and maintains the allowed runs.
 * initialize must run after the statistics are filled and before any proposal. forbid_around_split
 * runs after each applied split and shrinks the run that held the cut together with the feature's
 * candidate count, so candidate_counts always equals the summed run lengths that random sampling
 * draws from.
 */
#include "grid_tensor/splitting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/errors.hpp"

namespace kav::grid_tensor {
std::uint64_t colsample_feature_count(std::uint64_t n_features, double colsample_bytree) {
    const double product = static_cast<double>(n_features) * colsample_bytree;
    // Negative and NaN products are caught by one test, since every comparison with NaN is false.
    if (!(product >= 0.0)) return 0;
    // This is 2^64 as a double: converting a double at or above it to a 64-bit unsigned value is
    // undefined, so it is clamped before the cast.
    if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::floor(product));
}

std::pair<std::uint64_t, std::uint64_t> map_abstract_to_position(
    const std::vector<std::vector<Interval>>& allowed_intervals, std::uint64_t feature,
    std::uint64_t abstract_index) {
    const auto& runs = checked_at(allowed_intervals, feature);
    std::uint64_t remaining = abstract_index;
    for (std::size_t idx = 0; idx < runs.size(); ++idx) {
        // Example: runs {start 3, len 2} and {start 10, len 4} with abstract index 4. The index is
        // not below 2, so remaining becomes 2; then 10 + 2 gives position 12 in run 1.
        if (remaining < runs[idx].len) return {runs[idx].start + remaining, idx};
        remaining -= runs[idx].len;
    }
    internal_error("Invalid abstract index: " + std::to_string(abstract_index));
}

std::optional<Resplit> propose_best_resplit(const FittingState& state) {
    // Once the counter reaches the limit no resplit is offered, so the next action can only be a
    // split.
    if (state.consecutive_resplits >= kMaxConsecutiveResplits) return std::nullopt;
    const PrecomputedStatistics& st = state.statistics;
    std::optional<Resplit> best;
    for (std::size_t c = 0; c < state.n_cols; ++c) {
        const auto& gains = checked_at(st.pair_error_reductions, c);
        for (std::size_t j = 0; j < gains.size(); ++j) {
            const double value = gains[j];
            // NaN marks a pair without a resplit. Because the test is strictly greater, an equal
            // gain later in the scan never replaces the first maximum.
            if (std::isnan(value) || (best && !(value > best->gain))) continue;
            // The resplit carries the cached left and right updates for pair j and the current
            // position of split j of feature c.
            best = Resplit{checked_at(st.pair_left_updates[c], j),
                           checked_at(st.pair_right_updates[c], j),
                           c,
                           value,
                           j,
                           checked_at(state.split_positions[c], j)};
        }
    }
    return best;
}

std::uint64_t SplitStrategy::min_interval_samples() const {
    // Every cut keeps at least one sample on each side, so a minimum of 0 means the same as 1.
    return std::max<std::uint64_t>(
        std::visit([](const auto& p) { return p.min_interval_samples; }, params_), 1);
}

double SplitStrategy::min_split_loss() const {
    return std::visit([](const auto& p) { return p.min_split_loss; }, params_);
}

void SplitStrategy::initialize(FittingState& state) const {
    if (!state.statistics.initialized) internal_error("Statistics are not initialized yet!");
    const std::uint64_t n = state.n_rows;
    const std::uint64_t m = min_interval_samples();
    // A cut keeps at least m samples on both sides of the whole range: positions [m, n - m + 1).
    const std::uint64_t upper = n + 1 > m ? n + 1 - m : 0;
    SplitStrategyState& out = state.split_strategy_state;
    out.allowed_intervals.assign(state.n_cols, {});
    out.candidate_counts.assign(state.n_cols, 0);
    for (std::size_t c = 0; c < state.n_cols; ++c) {
        const auto& excluded = checked_at(state.statistics.not_candidate, c);
        std::uint64_t p = 0;
        // Each maximal run of non-excluded positions is clipped to [m, upper), and runs emptied by
        // the clipping are dropped. The lists therefore stay sorted, disjoint and free of empty
        // runs.
        while (p < excluded.size()) {
            if (excluded[p]) {
                ++p;
                continue;
            }
            const std::uint64_t run_start = p;
            while (p < excluded.size() && !excluded[p]) ++p;
            const std::uint64_t start = std::max(run_start, m);
            const std::uint64_t end = std::min(p, upper);
            if (end > start) {
                out.allowed_intervals[c].push_back({start, end - start});
                out.candidate_counts[c] += end - start;
            }
        }
    }
}

void SplitStrategy::forbid_around_split(FittingState& state, const Split& action) const {
    SplitStrategyState& bookkeeping = state.split_strategy_state;
    auto& runs = checked_at(bookkeeping.allowed_intervals, action.col);
    auto& count = checked_at(bookkeeping.candidate_counts, action.col);
    check_index(action.allowed_interval_index, runs.size());
    const std::uint64_t m = min_interval_samples();
    const std::uint64_t c = action.position;
    // The window holds the positions closer than m to the cut.
    const std::uint64_t window_start = c + 1 > m ? c + 1 - m : 0;
    // c + m saturates at the largest 64-bit value instead of wrapping past it.
    const std::uint64_t window_end = c > std::numeric_limits<std::uint64_t>::max() - m
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : c + m;

    const auto at = runs.begin() + static_cast<std::ptrdiff_t>(action.allowed_interval_index);
    const Interval removed = *at;
    const std::vector<Interval> pieces =
        Interval::subtract(removed, {window_start, window_end - window_start});
    std::uint64_t kept = 0;
    for (const Interval& piece : pieces) kept += piece.len;
    // The pieces lie inside the removed run, so putting them in its place keeps the list
    // sorted by start.
    const auto next = runs.erase(at);
    runs.insert(next, pieces.begin(), pieces.end());
    // The count changes by the difference, so it keeps matching the feature's summed run lengths.
    count = count - removed.len + kept;
}

}  // namespace kav::grid_tensor
