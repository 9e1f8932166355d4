#pragma once
// The fitting reducer: the only operation that changes the grid during a fit. It applies one
// split or resplit to the grid values, carries the change into the touched samples' outputs
// and residuals, refreshes statistics and caches where the action reached, tells the split
// strategy what to forbid, and keeps the counters.
#include <cstdint>
#include <vector>

#include "grid_tensor/action.hpp"
#include "grid_tensor/refinement.hpp"
#include "grid_tensor/splitting.hpp"
#include "grid_tensor/state.hpp"

namespace kav::grid_tensor {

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
