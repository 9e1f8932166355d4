#pragma once
// The search for the next action of a grid tensor fit: a split found by random sampling
// (RandomSplit), exhaustive search (BestSplit) or a random pick among the best few
// (TopKSplits), weighed against the best resplit. Keeps per feature the runs of positions
// that may still be cut and removes positions near every new cut.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/rng.hpp"
#include "grid_tensor/action.hpp"
#include "grid_tensor/params.hpp"
#include "grid_tensor/state.hpp"

namespace kav::grid_tensor {

// A split candidate: a position of a feature with the index of the allowed run that holds it.
struct SplitCandidate {
    std::uint64_t col = 0;
    std::uint64_t position = 0;
    std::uint64_t allowed_interval_index = 0;
    double error_reduction = 0.0;

    bool operator==(const SplitCandidate&) const = default;
};

// floor(n_features * colsample_bytree); a negative or NaN product gives 0, a product beyond the
// 64-bit range the largest 64-bit value.
std::uint64_t colsample_feature_count(std::uint64_t n_features, double colsample_bytree);

// The position of the `abstract_index`-th allowed position of `feature` (counting across its
// runs in list order) and the index of the run that holds it. Throws InternalError
// "Invalid abstract index: N" when the feature has no such position.
std::pair<std::uint64_t, std::uint64_t> map_abstract_to_position(
    const std::vector<std::vector<Interval>>& allowed_intervals, std::uint64_t feature,
    std::uint64_t abstract_index);

// What a proposal reads of the split caches is given by a `Gains` source with
//   double error_reduction(col, position) const;  // NaN: no candidate
//   std::pair<UpdatePair, UpdatePair> updates(col, position) const;  // (left, right)
// and optionally
//   std::optional<SplitCandidate> random_split_candidate(const RandomSplit&, Rng&) const;
// which replaces the draw of RandomSplit over the allowed positions. The exact fit reads them
// from its refinement strategy (SplitCacheView), the binned fit from its bins (BinnedEngine);
// any table serves as well.

// More than this many consecutive resplits are never proposed.
inline constexpr std::uint64_t kMaxConsecutiveResplits = 5;

// Keeps `best` on the first position with the largest non-NaN value.
inline void consider(std::optional<SplitCandidate>& best, std::uint64_t col, std::uint64_t position,
                     std::uint64_t run, double value) {
    if (std::isnan(value)) return;
    if (!best || value > best->error_reduction) best = SplitCandidate{col, position, run, value};
}

// The exhaustive search: the first allowed position (features ascending, runs in list order,
// positions ascending) with the largest non-NaN error reduction.
template <class Gains>
std::optional<SplitCandidate> sample_best_split(
    const std::vector<std::vector<Interval>>& allowed_intervals, const Gains& gains) {
    std::optional<SplitCandidate> best;
    for (std::size_t c = 0; c < allowed_intervals.size(); ++c) {
        const auto& runs = allowed_intervals[c];
        for (std::size_t idx = 0; idx < runs.size(); ++idx) {
            for (std::uint64_t p = runs[idx].start; p < runs[idx].end(); ++p)
                consider(best, c, p, idx, gains.error_reduction(c, p));
        }
    }
    return best;
}

// The first existing split with the largest non-NaN resplit gain; none after five consecutive
// resplits.
std::optional<Resplit> propose_best_resplit(const FittingState& state);

class SplitStrategy {
  public:
    explicit SplitStrategy(SplitStrategyParams params) : params_(std::move(params)) {}

    // The configured minimum, at least 1.
    std::uint64_t min_interval_samples() const;
    double min_split_loss() const;

    // Builds the allowed runs and candidate counts from the NaN pattern of the split caches.
    // Throws InternalError "Statistics are not initialized yet!" before the refinement's
    // initialize.
    void initialize(FittingState& state) const;

    // The next split or resplit, or none when nothing is left to do. Changes nothing but the
    // generator (and this strategy's reusable buffers).
    template <class Gains>
    std::optional<FittingAction> propose_next_action(const FittingState& state, const Gains& gains,
                                                     Rng& rng);

    // After a split was applied: removes the positions closer than min_interval_samples to
    // the new cut from the allowed run that held it.
    void forbid_around_split(FittingState& state, const Split& action) const;

  private:
    struct RankedCandidate {
        SplitCandidate candidate;
        std::uint64_t scan_index;  // order of discovery, the tie-breaker
    };

    template <class Gains>
    std::optional<SplitCandidate> random_split_candidate(const RandomSplit& p,
                                                         const FittingState& state,
                                                         const Gains& gains, Rng& rng);
    template <class Gains>
    std::optional<SplitCandidate> top_k_candidate(const TopKSplits& p, const FittingState& state,
                                                  const Gains& gains, Rng& rng);

    SplitStrategyParams params_;
    // Reused between proposals so that a proposal allocates nothing once warmed up.
    std::vector<std::uint64_t> searched_features_;
    std::vector<std::uint64_t> abstract_indices_;
    std::vector<RankedCandidate> ranked_;
};

template <class Gains>
std::optional<FittingAction> SplitStrategy::propose_next_action(const FittingState& state,
                                                                const Gains& gains, Rng& rng) {
    const std::optional<SplitCandidate> candidate = std::visit(
        [&](const auto& p) -> std::optional<SplitCandidate> {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, RandomSplit>) {
                // An engine whose candidates are not single positions draws them itself.
                if constexpr (requires { gains.random_split_candidate(p, rng); }) {
                    return gains.random_split_candidate(p, rng);
                } else {
                    return random_split_candidate(p, state, gains, rng);
                }
            } else if constexpr (std::is_same_v<T, BestSplit>) {
                return sample_best_split(state.split_strategy_state.allowed_intervals, gains);
            } else {
                return top_k_candidate(p, state, gains, rng);
            }
        },
        params_);

    std::optional<Split> split;
    if (candidate && min_split_loss() <= candidate->error_reduction) {
        const auto [left, right] = gains.updates(candidate->col, candidate->position);
        split = Split{left,
                      right,
                      candidate->col,
                      candidate->error_reduction,
                      candidate->allowed_interval_index,
                      candidate->position};
    }
    const std::optional<Resplit> resplit = propose_best_resplit(state);
    if (resplit && (!split || resplit->gain >= split->gain)) return FittingAction{*resplit};
    if (split) return FittingAction{*split};
    return std::nullopt;
}

template <class Gains>
std::optional<SplitCandidate> SplitStrategy::random_split_candidate(const RandomSplit& p,
                                                                    const FittingState& state,
                                                                    const Gains& gains, Rng& rng) {
    const auto& allowed = state.split_strategy_state.allowed_intervals;
    const auto& counts = state.split_strategy_state.candidate_counts;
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
        if (available < p.split_try) {
            // Every allowed position, ascending (abstract indices 0 .. N-1).
            const auto& runs = checked_at(allowed, c);
            for (std::size_t idx = 0; idx < runs.size(); ++idx) {
                for (std::uint64_t pos = runs[idx].start; pos < runs[idx].end(); ++pos)
                    consider(best, c, pos, idx, gains.error_reduction(c, pos));
            }
        } else {
            rng.sample_without_replacement(available, p.split_try, abstract_indices_);
            for (const std::uint64_t a : abstract_indices_) {
                const auto [pos, idx] = map_abstract_to_position(allowed, c, a);
                consider(best, c, pos, idx, gains.error_reduction(c, pos));
            }
        }
    }
    return best;
}

template <class Gains>
std::optional<SplitCandidate> SplitStrategy::top_k_candidate(const TopKSplits& p,
                                                             const FittingState& state,
                                                             const Gains& gains, Rng& rng) {
    const auto& allowed = state.split_strategy_state.allowed_intervals;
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
        const auto& runs = allowed[c];
        for (std::size_t idx = 0; idx < runs.size(); ++idx) {
            for (std::uint64_t pos = runs[idx].start; pos < runs[idx].end(); ++pos) {
                const double value = gains.error_reduction(c, pos);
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
