#pragma once
// The binned fitting engine: the grid tensor fit on x quantised into bins (BinnedColumns).
// Positions are the rows of a feature grouped by bin, and cuts fall on bin starts only, so an
// interval is still a run of positions and a run of bins. Every feature keeps the sums of the
// per-sample terms per bin and their prefix over bins; an action adds each changed row's change
// of terms to its bin in every feature, so its cost grows with the rows it changes, not with n.
//
// The engine shares with the exact one the strategies (RefinementStrategy::fit_group, the
// split strategy's search and choice), the reducer's value maths, the fit loop, telemetry and
// the conversion into a GridTensor (see fit.cpp).
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/rng.hpp"
#include "grid_tensor/action.hpp"
#include "grid_tensor/reducer.hpp"
#include "grid_tensor/refinement.hpp"
#include "grid_tensor/splitting.hpp"
#include "grid_tensor/state.hpp"

namespace kav::grid_tensor {

class BinnedEngine {
  public:
    // Starts the fit of `state` (made by FittingState::create_binned): starting scales, bin
    // sums and candidates of every feature.
    BinnedEngine(FittingState& state, const RefinementStrategy& refinement,
                 SplitStrategy& split_strategy);

    // The next split or resplit, or none when nothing is left to do.
    std::optional<FittingAction> propose(Rng& rng);
    // Applies an action; after the final one nothing but the grid and the samples' outputs is
    // kept up to date.
    void apply(const FittingAction& action, bool final_action);
    // The engine keeps every sample's outputs in one place while it runs; this writes them into
    // the state's f+, f- and residuals (for whoever reads them between actions, and at the end).
    void store_samples() const;

    // The split search's view of the candidates (see splitting.hpp): a candidate is the start
    // position of a bin whose boundary lies inside an interval with at least
    // min_interval_samples rows on both sides.
    double error_reduction(std::uint64_t col, std::uint64_t position) const;
    std::pair<UpdatePair, UpdatePair> updates(std::uint64_t col, std::uint64_t position) const;
    // RandomSplit: floor(features * colsample_bytree) features (at least one) drawn from those
    // with candidates; in each, split_try rows drawn among the rows of its candidate bins, each
    // standing for its bin's boundary (every boundary evaluated once).
    std::optional<SplitCandidate> random_split_candidate(const RandomSplit& p, Rng& rng) const;

  private:
    // A cut's two sides refitted; the rows whose value is missing, when the cut interval holds
    // them, are added to the side that gives the larger error reduction (the left one on a tie).
    struct CutFit {
        GroupFit left;
        GroupFit right;
        bool missing_left = false;
        double error_reduction() const { return left.error_reduction + right.error_reduction; }
    };
    // The fit of the cut at boundary `b` of `col`; none when it is no candidate.
    std::optional<CutFit> fit_cut(std::uint64_t col, std::size_t b) const;
    // The sides (left, right) that the interval's missing rows (n_missing, 0 for an interval
    // without them) may go to in a cut of n_left and n_right rows: those that leave at least
    // min_interval_samples rows on both sides. A cut allowing neither is no candidate.
    std::pair<bool, bool> allowed_sides(std::uint64_t n_left, std::uint64_t n_right,
                                        std::uint64_t n_missing) const;
    // The rows of `col` whose value is missing when interval k holds them, else 0.
    std::uint64_t missing_rows_of(std::uint64_t col, std::size_t k) const;
    // The index of the bin that starts at `position` (bins(col) for the end); InternalError
    // for a position that is no bin start.
    std::size_t boundary(std::uint64_t col, std::uint64_t position) const;
    // The prefix of `col`'s bin sums, rebuilt when an action changed them.
    const PrefixStats* prefix(std::uint64_t col) const;
    // Carries an action's rescales (the first two cover the positions of `col` it rewrote, the
    // third, possibly empty, the rows whose value is missing) into its samples and their terms
    // into every feature's bin sums.
    void add_sample_changes(std::uint64_t col, const std::array<SampleRescale, 3>& rescales);
    // The same with the state's sample weights read per sample (Weighted) or not.
    template <bool Weighted>
    void add_sample_changes(std::uint64_t col, const std::array<SampleRescale, 3>& rescales);
    // The rescales of an action on `col`: the grid's two sides, then the missing rows of `col`
    // with the side that holds them when the action changed their interval. Renumbers the
    // missing interval after a split.
    std::array<SampleRescale, 3> apply_grid_values(const FittingAction& action, std::uint64_t col);
    // The candidate boundaries of `col` after its intervals changed.
    void rebuild_candidates(std::uint64_t col);
    // The resplit caches of every feature from the current interval sums.
    void refresh_pairs();

    FittingState& state_;
    const RefinementStrategy& refinement_;
    SplitStrategy& split_strategy_;
    const BinnedColumns& bins_;
    std::size_t m_;
    std::uint64_t min_rows_;
    // Weighted L2: every sample is kept times the root of its weight (outputs, residual and
    // target alike), so that its unweighted terms are its weighted ones and an action reads no
    // weight. Huber, whose weight of a residual needs the residual itself, reads the weights.
    bool root_weighted_;
    bool two_tensor_ = false;
    using Sample = BinnedSample;
    // Every sample's outputs and target (the state's buffer, reused by the fits of a thread).
    std::vector<Sample>& samples_;
    // Per feature, kBinCodes entries by bin code: the sums of the terms of each bin's rows
    // (entry kMissingCode: of the rows whose value is missing).
    std::vector<PrefixStats> bin_sums_;
    // Per feature, kBinBoundaries entries: the sums of the bins before each boundary, the bins
    // in their order (rebuilt when dirty).
    mutable std::vector<PrefixStats> prefix_;
    mutable std::vector<std::uint8_t> prefix_dirty_;
    // Per feature: the candidate boundaries ascending and the rows of their bins summed up to
    // and including each (the random strategy's draw).
    std::vector<std::vector<std::uint32_t>> candidates_;
    std::vector<std::vector<std::uint64_t>> candidate_rows_;
    // Reused by the random strategy.
    mutable std::vector<std::uint64_t> searched_;
    mutable std::vector<std::uint64_t> drawn_;
    mutable std::vector<std::uint32_t> evaluated_;  // per feature and bin: the draw's stamp
    mutable std::uint32_t stamp_ = 0;
};

}  // namespace kav::grid_tensor
