#pragma once
// The fitting reducer: the only operation that changes the grid during a fit. It applies one
// split or resplit to the grid values, carries the change into the touched samples' outputs
// and residuals, refreshes statistics and caches where the action reached, tells the split
// strategy what to forbid, and keeps the counters.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "grid_tensor/action.hpp"
#include "grid_tensor/refinement.hpp"
#include "grid_tensor/splitting.hpp"
#include "grid_tensor/state.hpp"

namespace kav::grid_tensor {

// The samples at positions [from, to) of a feature get f+ *= plus_ratio, f- *= minus_ratio.
struct SampleRescale {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    double plus_ratio = 1.0;
    double minus_ratio = 1.0;
};

// The value maths every fitting engine shares. A split cuts its interval and gives both halves
// their new backbone and tilt; a resplit gives the two intervals beside its cut new values.
// Both return how the samples of the two sides are rescaled (left side first; together they
// cover the positions the action rewrote) and throw InternalError for an action outside the
// grid.
std::array<SampleRescale, 2> split_grid_values(FittingState& state, const Split& action);
std::array<SampleRescale, 2> resplit_grid_values(FittingState& state, const Resplit& action);
// Carries a rescale into the f+, f- and residuals of the samples at its positions of `col`.
void rescale_samples(FittingState& state, std::uint64_t col, const SampleRescale& rescale);
// The running error and the split/resplit counters after an applied action.
void count_action(FittingState& state, const FittingAction& action);

// Applies `action` to `state` in place. Throws InternalError for an action that refers to a
// column, split index or position outside the state. The final action of a fit, after which
// nothing reads the statistics and caches any more, leaves them as they are.
void fitting_reducer(FittingState& state, const FittingAction& action,
                     const RefinementStrategy& refinement, const SplitStrategy& split_strategy,
                     bool final_action = false);

// After an action rewrote the intervals covering positions [start, end) of `col`: updates the
// statistics of the touched samples and refreshes the caches of the affected ranges.
void reduce_grid_statistics_and_refresh_caches(FittingState& state, std::uint64_t col,
                                               std::uint64_t start, std::uint64_t end,
                                               const std::vector<AffectedRange>& affected,
                                               const RefinementStrategy& refinement);

}  // namespace kav::grid_tensor
