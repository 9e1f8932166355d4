#pragma once
// The search for the next action of a grid tensor fit: a split found by random sampling
// (RandomSplit), exhaustive search (BestSplit) or a random pick among the best few
// (TopKSplits), weighed against the best resplit. Keeps per feature the runs of positions
// that may still be cut and removes positions near every new cut.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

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

// The exhaustive search: the first allowed position (features ascending, runs in list order,
// positions ascending) with the largest non-NaN error reduction.
std::optional<SplitCandidate> sample_best_split(
    const std::vector<std::vector<Interval>>& allowed_intervals,
    const std::vector<std::vector<double>>& split_error_reductions);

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
    std::optional<FittingAction> propose_next_action(const FittingState& state, Rng& rng);

    // After a split was applied: removes the positions closer than min_interval_samples to
    // the new cut from the allowed run that held it.
    void forbid_around_split(FittingState& state, const Split& action) const;

private:
    struct RankedCandidate {
        SplitCandidate candidate;
        std::uint64_t scan_index;  // order of discovery, the tie-breaker
    };

    std::optional<SplitCandidate> random_split_candidate(const RandomSplit& p,
                                                         const FittingState& state, Rng& rng);
    std::optional<SplitCandidate> top_k_candidate(const TopKSplits& p, const FittingState& state,
                                                  Rng& rng);

    SplitStrategyParams params_;
    // Reused between proposals so that a proposal allocates nothing once warmed up.
    std::vector<std::uint64_t> searched_features_;
    std::vector<std::uint64_t> abstract_indices_;
    std::vector<RankedCandidate> ranked_;
};

}  // namespace kav::grid_tensor
