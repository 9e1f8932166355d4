#include "grid_tensor/splitting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/errors.hpp"

namespace kav::grid_tensor {
namespace {

// Keeps `best` on the first position with the largest non-NaN value.
void consider(std::optional<SplitCandidate>& best, std::uint64_t col, std::uint64_t position,
              std::uint64_t run, double value) {
    if (std::isnan(value)) return;
    if (!best || value > best->error_reduction) best = SplitCandidate{col, position, run, value};
}

// More than this many consecutive resplits are never proposed.
constexpr std::uint64_t kMaxConsecutiveResplits = 5;

}  // namespace

std::uint64_t colsample_feature_count(std::uint64_t n_features, double colsample_bytree) {
    const double product = static_cast<double>(n_features) * colsample_bytree;
    if (!(product >= 0.0)) return 0;
    if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::floor(product));
}

std::pair<std::uint64_t, std::uint64_t> map_abstract_to_position(
    const std::vector<std::vector<Interval>>& allowed_intervals, std::uint64_t feature,
    std::uint64_t abstract_index) {
    const auto& runs = checked_at(allowed_intervals, feature);
    std::uint64_t remaining = abstract_index;
    for (std::size_t idx = 0; idx < runs.size(); ++idx) {
        if (remaining < runs[idx].len) return {runs[idx].start + remaining, idx};
        remaining -= runs[idx].len;
    }
    internal_error("Invalid abstract index: " + std::to_string(abstract_index));
}

std::optional<SplitCandidate> sample_best_split(
    const std::vector<std::vector<Interval>>& allowed_intervals,
    const std::vector<std::vector<double>>& split_error_reductions) {
    std::optional<SplitCandidate> best;
    for (std::size_t c = 0; c < allowed_intervals.size(); ++c) {
        const auto& values = checked_at(split_error_reductions, c);
        const auto& runs = allowed_intervals[c];
        for (std::size_t idx = 0; idx < runs.size(); ++idx) {
            const Interval run = runs[idx];
            if (run.end() > values.size()) check_index(run.end() - 1, values.size());
            for (std::uint64_t p = run.start; p < run.end(); ++p) consider(best, c, p, idx, values[p]);
        }
    }
    return best;
}

std::optional<Resplit> propose_best_resplit(const FittingState& state) {
    if (state.consecutive_resplits >= kMaxConsecutiveResplits) return std::nullopt;
    const PrecomputedStatistics& st = state.statistics;
    std::optional<Resplit> best;
    for (std::size_t c = 0; c < state.n_cols; ++c) {
        const auto& gains = checked_at(st.pair_error_reductions, c);
        for (std::size_t j = 0; j < gains.size(); ++j) {
            const double value = gains[j];
            if (std::isnan(value) || (best && !(value > best->gain))) continue;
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
        const auto& values = checked_at(state.statistics.split_error_reductions, c);
        std::uint64_t p = 0;
        while (p < values.size()) {
            if (std::isnan(values[p])) {
                ++p;
                continue;
            }
            const std::uint64_t run_start = p;
            while (p < values.size() && !std::isnan(values[p])) ++p;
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
    const std::uint64_t window_end =
        c > std::numeric_limits<std::uint64_t>::max() - m ? std::numeric_limits<std::uint64_t>::max()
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
    count = count - removed.len + kept;
}

std::optional<FittingAction> SplitStrategy::propose_next_action(const FittingState& state,
                                                                Rng& rng) {
    const std::optional<SplitCandidate> candidate = std::visit(
        [&](const auto& p) -> std::optional<SplitCandidate> {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, RandomSplit>) {
                return random_split_candidate(p, state, rng);
            } else if constexpr (std::is_same_v<T, BestSplit>) {
                return sample_best_split(state.split_strategy_state.allowed_intervals,
                                         state.statistics.split_error_reductions);
            } else {
                return top_k_candidate(p, state, rng);
            }
        },
        params_);

    std::optional<Split> split;
    if (candidate && min_split_loss() <= candidate->error_reduction) {
        const PrecomputedStatistics& st = state.statistics;
        const std::uint64_t c = candidate->col;
        split = Split{checked_at(checked_at(st.split_left_updates, c), candidate->position),
                      checked_at(checked_at(st.split_right_updates, c), candidate->position),
                      c,
                      candidate->error_reduction,
                      candidate->allowed_interval_index,
                      candidate->position};
    }
    const std::optional<Resplit> resplit = propose_best_resplit(state);
    if (resplit && (!split || resplit->gain >= split->gain)) return FittingAction{*resplit};
    if (split) return FittingAction{*split};
    return std::nullopt;
}

std::optional<SplitCandidate> SplitStrategy::random_split_candidate(const RandomSplit& p,
                                                                    const FittingState& state,
                                                                    Rng& rng) {
    const auto& allowed = state.split_strategy_state.allowed_intervals;
    const auto& counts = state.split_strategy_state.candidate_counts;
    const auto& values = state.statistics.split_error_reductions;
    const std::uint64_t n_features = state.n_cols;
    const std::uint64_t k = colsample_feature_count(n_features, p.colsample_bytree);

    searched_features_.clear();
    for (std::uint64_t c = 0; c < n_features; ++c) {
        if (checked_at(counts, c) != 0) searched_features_.push_back(c);
    }
    if (searched_features_.size() < k) {
        rng.sample_without_replacement(n_features, k, searched_features_);
    }

    std::optional<SplitCandidate> best;
    for (const std::uint64_t c : searched_features_) {
        const std::uint64_t available = checked_at(counts, c);
        const auto& col_values = checked_at(values, c);
        if (available < p.split_try) {
            // Every allowed position, ascending (abstract indices 0 .. N-1).
            const auto& runs = checked_at(allowed, c);
            for (std::size_t idx = 0; idx < runs.size(); ++idx) {
                for (std::uint64_t pos = runs[idx].start; pos < runs[idx].end(); ++pos) {
                    consider(best, c, pos, idx, checked_at(col_values, pos));
                }
            }
        } else {
            rng.sample_without_replacement(available, p.split_try, abstract_indices_);
            for (const std::uint64_t a : abstract_indices_) {
                const auto [pos, idx] = map_abstract_to_position(allowed, c, a);
                consider(best, c, pos, idx, checked_at(col_values, pos));
            }
        }
    }
    return best;
}

std::optional<SplitCandidate> SplitStrategy::top_k_candidate(const TopKSplits& p,
                                                             const FittingState& state,
                                                             Rng& rng) {
    const auto& allowed = state.split_strategy_state.allowed_intervals;
    const auto& values = state.statistics.split_error_reductions;
    // Larger error reduction first; equal values keep scan order. Only the best top_k are
    // kept (a heap whose front is the worst kept one), which selects exactly the first top_k
    // entries of a stable descending sort of all candidates.
    const auto better = [](const RankedCandidate& a, const RankedCandidate& b) {
        if (a.candidate.error_reduction != b.candidate.error_reduction)
            return a.candidate.error_reduction > b.candidate.error_reduction;
        return a.scan_index < b.scan_index;
    };
    ranked_.clear();
    std::uint64_t total = 0;
    for (std::size_t c = 0; c < allowed.size(); ++c) {
        const auto& col_values = checked_at(values, c);
        const auto& runs = allowed[c];
        for (std::size_t idx = 0; idx < runs.size(); ++idx) {
            for (std::uint64_t pos = runs[idx].start; pos < runs[idx].end(); ++pos) {
                const double value = checked_at(col_values, pos);
                if (std::isnan(value)) continue;
                const RankedCandidate entry{{c, pos, idx, value}, total++};
                if (ranked_.size() < p.top_k) {
                    ranked_.push_back(entry);
                    std::push_heap(ranked_.begin(), ranked_.end(), better);
                } else if (!ranked_.empty() && better(entry, ranked_.front())) {
                    std::pop_heap(ranked_.begin(), ranked_.end(), better);
                    ranked_.back() = entry;
                    std::push_heap(ranked_.begin(), ranked_.end(), better);
                }
            }
        }
    }
    if (total == 0 || (p.must_fill_all_k && total < p.top_k)) return std::nullopt;
    std::sort_heap(ranked_.begin(), ranked_.end(), better);
    return ranked_[rng.gen_range(ranked_.size())].candidate;
}

}  // namespace kav::grid_tensor
