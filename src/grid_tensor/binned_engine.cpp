/*
 * Runs the binned fit by keeping every sample's outputs in `samples_` and, per feature, the sums
 * of the samples' terms per bin code. The constructor fills both and builds each feature's
 * candidates. `apply` writes the grid values with `apply_grid_values` and carries the returned
 * position ranges into the samples and every feature's bin sums with `add_sample_changes`. It then
 * rebuilds the acting feature's candidates after a split and refreshes the resplit caches.
 * `fit_cut` scores a cut from the lazily rebuilt prefix of one feature and serves
 * `error_reduction`, `updates` and `random_split_candidate`. The state's own output arrays are
 * current only after `store_samples`.
 */
#include "grid_tensor/binned_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>

#include "common/errors.hpp"
#include "common/memory_hints.hpp"
#include "common/prefetch.hpp"

namespace kav::grid_tensor {
namespace {

// Returned by `error_reduction` and `updates` for a position whose cut is no candidate.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

BinnedEngine::BinnedEngine(FittingState& state, const RefinementStrategy& refinement,
                           SplitStrategy& split_strategy)
    : state_(state),
      refinement_(refinement),
      split_strategy_(split_strategy),
      bins_(*state.binned),
      m_(state.n_cols),
      min_rows_(split_strategy.min_interval_samples()),
      root_weighted_(!state.sample_weight.empty() && refinement.kind() == RefinementKind::L2),
      samples_(state.scratch.binned_samples),
      bin_sums_(m_ * kBinCodes),
      prefix_(m_ * kBinBoundaries),
      prefix_dirty_(m_, 1),
      candidates_(m_),
      candidate_rows_(m_),
      evaluated_(m_ * kBinCodes, 0) {
    // Runs before the copy below, so the samples take the state's outputs as this call leaves
    // them.
    refinement_.initialize_scales(state_);
    // The buffer is reallocated only when too small. Freeing the old one first keeps both from
    // being held at once, and the huge-page hint applies only to a fresh allocation.
    if (samples_.capacity() < state_.n_rows) {
        samples_.clear();
        samples_.shrink_to_fit();
        samples_.reserve(state_.n_rows);
        advise_huge_pages(samples_.data(), state_.n_rows * sizeof(Sample));
    }
    samples_.resize(state_.n_rows);
    for (std::size_t i = 0; i < state_.n_rows; ++i) {
        samples_[i] = {state_.f_plus[i], state_.f_minus[i], state_.residuals[i], state_.y[i]};
        if (root_weighted_) {
            // With weight 4 the root is 2: outputs, residual and target all double, so squared
            // terms grow by 4, the weight.
            const double root = std::sqrt(state_.sample_weight[i]);
            Sample& sample = samples_[i];
            sample = {sample.f_plus * root, sample.f_minus * root, sample.residual * root,
                      sample.y * root};
        }
        // Scaled samples give their weighted terms through the unweighted call; otherwise the
        // state computes the row's terms itself.
        const PrefixStats terms =
            root_weighted_
                ? refinement_.terms(samples_[i].f_plus, samples_[i].f_minus, samples_[i].residual)
                : refinement_.sample_terms(state_, i);
        const std::uint8_t* codes = bins_.row_codes(i);
        // Each row adds its terms to its own bin in every feature, so each feature's slots sum to
        // the same total.
        for (std::size_t j = 0; j < m_; ++j) bin_sums_[j * kBinCodes + codes[j]] += terms;
    }
    for (std::size_t c = 0; c < m_; ++c) rebuild_candidates(c);
    // Cached for `fit_cut` and `refresh_pairs`; refreshed after every non-final action.
    two_tensor_ = state_.is_two_tensor_mode();
}

std::optional<FittingAction> BinnedEngine::propose(Rng& rng) {
    return split_strategy_.propose_next_action(state_, *this, rng);
}

void BinnedEngine::apply(const FittingAction& action, bool final_action) {
    const auto* split = std::get_if<Split>(&action);
    // The acting feature comes from whichever of Split or Resplit the action holds.
    const std::uint64_t col = split != nullptr ? split->col : std::get<Resplit>(action).col;
    // The grid changes first; the returned ranges are positions in `col`'s order plus the missing
    // rows.
    const std::array<SampleRescale, 3> rescales = apply_grid_values(action, col);
    if (final_action) {
        // Nothing reads the statistics after the last action: only the samples change.
        const auto order = bins_.order(col);
        for (const SampleRescale& rescale : rescales) {
            for (std::uint64_t p = rescale.from; p < rescale.to; ++p) {
                Sample& s = samples_[order[p]];
                s.f_plus *= rescale.plus_ratio;
                s.f_minus *= rescale.minus_ratio;
                // The residual is recomputed from the target; under root weighting the target is
                // scaled too, so it stays the scaled residual.
                s.residual = s.y - (s.f_plus - s.f_minus);
            }
        }
        count_action(state_, action);
        return;
    }
    // Must follow the grid update, since it uses the ranges that update returned.
    add_sample_changes(col, rescales);
    count_action(state_, action);
    // Candidates are rebuilt after a split only; a resplit leaves them as they are.
    if (split != nullptr) rebuild_candidates(col);
    two_tensor_ = state_.is_two_tensor_mode();
    // Last, since the interval fits read the bin sums and `two_tensor_` just updated.
    refresh_pairs();
}

std::array<SampleRescale, 3> BinnedEngine::apply_grid_values(const FittingAction& action,
                                                             std::uint64_t col) {
    const auto* split = std::get_if<Split>(&action);
    // The side (0 left, 1 right) that holds the missing rows after the action, when the action
    // changes the interval that holds them.
    std::optional<std::size_t> missing_side;
    // An empty list means no feature tracks missing rows; 0 then stands for no interval.
    const std::uint64_t missing =
        state_.missing_intervals.empty() ? 0 : state_.missing_intervals[col];
    if (split != nullptr) {
        const std::size_t k = state_.interval_of_position(col, split->position);
        // The missing rows' side is decided here, before the renumbering below and the grid
        // update, because `fit_cut` reads the current intervals.
        if (missing_rows_of(col, k) != 0) {
            const std::optional<CutFit> cut = fit_cut(col, boundary(col, split->position));
            if (!cut)
                internal_error("split at a position of feature " + std::to_string(col) +
                               " that is no candidate");
            missing_side = cut->missing_left ? 0 : 1;
        }
        if (!state_.missing_intervals.empty() && missing >= k)
            state_.missing_intervals[col] = missing + (missing > k || missing_side == 1 ? 1 : 0);
    } else {
        const std::uint64_t idx = std::get<Resplit>(action).split_index;
        // A resplit at `split_index` touches only intervals idx and idx+1; the missing rows follow
        // whichever of them holds them.
        if (missing == idx && missing_rows_of(col, idx) != 0) missing_side = 0;
        if (missing == idx + 1 && missing_rows_of(col, idx + 1) != 0) missing_side = 1;
    }
    const std::array<SampleRescale, 2> sides =
        split != nullptr ? split_grid_values(state_, *split)
                         : resplit_grid_values(state_, std::get<Resplit>(action));
    SampleRescale missing_rows{};
    if (missing_side) {
        missing_rows = sides[*missing_side];
        // Missing rows sit after the present positions in `col`'s order, from `present_end` to n,
        // and take their side's ratios. Otherwise the third range stays empty (from = to = 0).
        missing_rows.from = state_.present_end(col);
        missing_rows.to = state_.n_rows;
    }
    return {sides[0], sides[1], missing_rows};
}

void BinnedEngine::store_samples() const {
    for (std::size_t i = 0; i < samples_.size(); ++i) {
        if (root_weighted_) {
            const double scale = 1.0 / std::sqrt(state_.sample_weight[i]);
            state_.f_plus[i] = samples_[i].f_plus * scale;
            state_.f_minus[i] = samples_[i].f_minus * scale;
            // The residual is recomputed from the unscaled outputs rather than divided back.
            state_.residuals[i] = state_.y[i] - (state_.f_plus[i] - state_.f_minus[i]);
        } else {
            state_.f_plus[i] = samples_[i].f_plus;
            state_.f_minus[i] = samples_[i].f_minus;
            state_.residuals[i] = samples_[i].residual;
        }
    }
}

void BinnedEngine::add_sample_changes(std::uint64_t col,
                                      const std::array<SampleRescale, 3>& rescales) {
    // Samples stored times the roots of their weights have the weighted terms already.
    if (state_.sample_weight.empty() || root_weighted_) {
        add_sample_changes<false>(col, rescales);
    } else {
        add_sample_changes<true>(col, rescales);
    }
}

template <bool Weighted>
void BinnedEngine::add_sample_changes(std::uint64_t col,
                                      const std::array<SampleRescale, 3>& rescales) {
    const auto order = bins_.order(col);
    const std::span<const double> row_weight = state_.sample_weight;
    // A sample's terms; without weights the loss's weight alone, with the unweighted arithmetic.
    const auto terms = [&](const Sample& s, std::uint32_t i) {
        if constexpr (Weighted) {
            return refinement_.terms(s.f_plus, s.f_minus, s.residual, row_weight[i]);
        } else {
            (void)i;
            return refinement_.terms(s.f_plus, s.f_minus, s.residual);
        }
    };
    // The acting feature's bins in the rewritten positions hold exactly the changed rows: they
    // are summed anew from the new terms; every other feature gets each row's change of terms.
    const std::size_t first_bin = boundary(col, rescales[0].from);
    // The rewritten bins of `col` run from the bin at the first side's start to the bin at the
    // second side's end.
    const std::size_t last_bin = boundary(col, rescales[1].to);
    PrefixStats* const sums = bin_sums_.data();
    PrefixStats* const own = sums + col * kBinCodes;
    const auto codes_in_order = bins_.bin_codes(col);
    // These bins are zeroed before the loop because it adds each changed row's full new terms to
    // them, not a difference.
    for (std::size_t b = first_bin; b < last_bin; ++b) own[codes_in_order[b]] = PrefixStats{};
    // The missing slot is rebuilt the same way, but only when the action moved the missing rows.
    if (rescales[2].from < rescales[2].to) own[kMissingCode] = PrefixStats{};
    for (const SampleRescale& rescale : rescales) {
        const std::uint64_t to = rescale.to;
        for (std::uint64_t p = rescale.from; p < to; ++p) {
            // Rows come in `col`'s order, scattered in memory, so the sample, code row and weight
            // `kPrefetchDistance` positions ahead are fetched early.
            if (p + kPrefetchDistance < to) {
                const std::uint32_t ahead = order[p + kPrefetchDistance];
                prefetch_write(&samples_[ahead]);
                prefetch_read(bins_.row_codes(ahead));
                if constexpr (Weighted) prefetch_read(&row_weight[ahead]);
            }
            const std::uint32_t i = order[p];
            Sample& s = samples_[i];
            const PrefixStats old_terms = terms(s, i);
            s.f_plus *= rescale.plus_ratio;
            s.f_minus *= rescale.minus_ratio;
            s.residual = s.y - (s.f_plus - s.f_minus);
            const PrefixStats new_terms = terms(s, i);
            const PrefixStats change = new_terms - old_terms;
            const std::uint8_t* codes = bins_.row_codes(i);
            // The loop is split around `col` so the acting feature gets `new_terms` while all
            // others get the change.
            for (std::size_t j = 0; j < col; ++j) sums[j * kBinCodes + codes[j]] += change;
            own[codes[col]] += new_terms;
            for (std::size_t j = col + 1; j < m_; ++j) sums[j * kBinCodes + codes[j]] += change;
        }
    }
    // Every feature's sums changed, so every prefix is marked for rebuilding.
    std::fill(prefix_dirty_.begin(), prefix_dirty_.end(), 1);
}

std::size_t BinnedEngine::boundary(std::uint64_t col, std::uint64_t position) const {
    const auto starts = bins_.bin_starts(col);
    // Needs `col`'s bin starts ascending; `position` must equal one of them exactly.
    const auto it = std::lower_bound(starts.begin(), starts.end(), position);
    if (it == starts.end() || *it != position)
        internal_error("position " + std::to_string(position) + " of feature " +
                       std::to_string(col) + " is no bin boundary");
    return static_cast<std::size_t>(it - starts.begin());
}

std::uint64_t BinnedEngine::missing_rows_of(std::uint64_t col, std::size_t k) const {
    // Returns 0 when no missing rows are tracked or interval k is not the one holding them.
    if (state_.missing_intervals.empty() || state_.missing_intervals[col] != k) return 0;
    return bins_.missing_rows(col);
}

std::pair<bool, bool> BinnedEngine::allowed_sides(std::uint64_t n_left, std::uint64_t n_right,
                                                  std::uint64_t n_missing) const {
    // With min 5, n_left 3, n_right 10 and n_missing 4, only the left side is allowed: 3+4 ≥ 5 and
    // 10 ≥ 5, whereas sending them right leaves 3 on the left.
    return {n_left + n_missing >= min_rows_ && n_right >= min_rows_,
            n_left >= min_rows_ && n_right + n_missing >= min_rows_};
}

const PrefixStats* BinnedEngine::prefix(std::uint64_t col) const {
    PrefixStats* out = prefix_.data() + col * kBinBoundaries;
    // Rebuilt only when dirty; `prefix_` is mutable so const queries can refresh it.
    if (prefix_dirty_[col]) {
        const PrefixStats* sums = bin_sums_.data() + col * kBinCodes;
        const auto codes_in_order = bins_.bin_codes(col);
        out[0] = PrefixStats{};
        for (std::size_t b = 0; b < codes_in_order.size(); ++b)
            out[b + 1] = out[b] + sums[codes_in_order[b]];
        prefix_dirty_[col] = 0;
    }
    return out;
}

std::optional<BinnedEngine::CutFit> BinnedEngine::fit_cut(std::uint64_t col, std::size_t b) const {
    const auto starts = bins_.bin_starts(col);
    // k is the interval holding the cut; `lo` and `hi` are the bin indices of its ends, so the row
    // counts come straight from bin starts.
    const std::size_t k = state_.interval_of_position(col, starts[b]);
    const auto [start, end] = state_.interval_bounds(col, k);
    const std::size_t lo = boundary(col, start);
    const std::size_t hi = boundary(col, end);
    const std::uint64_t n_left = starts[b] - starts[lo];
    const std::uint64_t n_right = starts[hi] - starts[b];
    const std::uint64_t n_missing = missing_rows_of(col, k);
    const auto [to_left, to_right] = allowed_sides(n_left, n_right, n_missing);
    // A cut at the interval's own start (b ≤ lo) has no left side.
    if (b <= lo || !(to_left || to_right)) return std::nullopt;
    const PrefixStats* sums = prefix(col);
    const PrefixStats left = sums[b] - sums[lo];
    // The right side is the interval's sum minus the left, so only three prefix entries are read.
    const PrefixStats right = (sums[hi] - sums[lo]) - left;
    if (n_missing == 0) {
        return CutFit{refinement_.fit_group(left, two_tensor_),
                      refinement_.fit_group(right, two_tensor_), false};
    }
    const PrefixStats& missing = bin_sums_[col * kBinCodes + kMissingCode];
    std::optional<CutFit> best;
    if (to_left) {
        best = CutFit{refinement_.fit_group(left + missing, two_tensor_),
                      refinement_.fit_group(right, two_tensor_), true};
    }
    if (to_right) {
        const CutFit right_side{refinement_.fit_group(left, two_tensor_),
                                refinement_.fit_group(right + missing, two_tensor_), false};
        // The right placement replaces the left one only when strictly better, so ties keep the
        // missing rows left.
        if (!best || right_side.error_reduction() > best->error_reduction()) best = right_side;
    }
    return best;
}

double BinnedEngine::error_reduction(std::uint64_t col, std::uint64_t position) const {
    const std::optional<CutFit> cut = fit_cut(col, boundary(col, position));
    return cut ? cut->error_reduction() : kNaN;
}

std::pair<UpdatePair, UpdatePair> BinnedEngine::updates(std::uint64_t col,
                                                        std::uint64_t position) const {
    const std::optional<CutFit> cut = fit_cut(col, boundary(col, position));
    if (!cut) return {{kNaN, kNaN}, {kNaN, kNaN}};
    return {{cut->left.u_plus, cut->left.u_minus}, {cut->right.u_plus, cut->right.u_minus}};
}

std::optional<SplitCandidate> BinnedEngine::random_split_candidate(const RandomSplit& p,
                                                                   Rng& rng) const {
    const auto& counts = state_.split_strategy_state.candidate_counts;
    searched_.clear();
    // Only features with candidate rows can be drawn.
    for (std::uint64_t c = 0; c < m_; ++c) {
        if (counts[c] != 0) searched_.push_back(c);
    }
    const std::uint64_t k =
        std::max<std::uint64_t>(colsample_feature_count(m_, p.colsample_bytree), 1);
    if (k < searched_.size()) {
        rng.sample_without_replacement(searched_.size(), k, drawn_);
        for (std::uint64_t& d : drawn_) d = searched_[d];
        searched_.swap(drawn_);
    }
    // A new stamp per proposal marks the boundaries evaluated in it.
    if (++stamp_ == 0) {
        std::fill(evaluated_.begin(), evaluated_.end(), 0);
        stamp_ = 1;
    }
    std::optional<SplitCandidate> best;
    const auto& allowed = state_.split_strategy_state.allowed_intervals;
    for (const std::uint64_t c : searched_) {
        const auto& boundaries = candidates_[c];
        const auto starts = bins_.bin_starts(c);
        const auto evaluate = [&](std::size_t index) {
            const std::uint32_t b = boundaries[index];
            // One mark per feature and bin stops a boundary drawn twice in a proposal from being
            // scored twice.
            std::uint32_t& mark = evaluated_[c * kBinCodes + b];
            if (mark == stamp_) return;
            mark = stamp_;
            consider(best, c, starts[b], index, error_reduction(c, starts[b]));
        };
        // With fewer candidate rows than `split_try`, every candidate boundary is scored instead
        // of drawing.
        if (counts[c] < p.split_try) {
            for (std::size_t index = 0; index < allowed[c].size(); ++index) evaluate(index);
            continue;
        }
        rng.sample_without_replacement(counts[c], p.split_try, drawn_);
        const auto& rows = candidate_rows_[c];
        for (const std::uint64_t a : drawn_) {
            // Cumulative rows {3,5,9}: draws 0–2 map to index 0, 3–4 to 1, 5–8 to 2, so larger
            // bins are drawn more often.
            evaluate(static_cast<std::size_t>(std::upper_bound(rows.begin(), rows.end(), a) -
                                              rows.begin()));
        }
    }
    return best;
}

void BinnedEngine::rebuild_candidates(std::uint64_t col) {
    const auto starts = bins_.bin_starts(col);
    const std::size_t bins = bins_.bins(col);
    auto& boundaries = candidates_[col];
    auto& rows = candidate_rows_[col];
    auto& runs = state_.split_strategy_state.allowed_intervals[col];
    boundaries.clear();
    rows.clear();
    runs.clear();
    std::uint64_t total = 0;
    std::size_t lo = 0;
    const auto& splits = state_.split_positions[col];
    for (std::size_t k = 0; k <= splits.size(); ++k) {
        // Each interval spans bins `lo` to `hi`; the last one ends at the feature's bin count.
        const std::size_t hi = k < splits.size() ? boundary(col, splits[k]) : bins;
        const std::uint64_t n_missing = missing_rows_of(col, k);
        for (std::size_t b = lo + 1; b < hi; ++b) {
            const auto [to_left, to_right] =
                allowed_sides(starts[b] - starts[lo], starts[hi] - starts[b], n_missing);
            if (!(to_left || to_right)) continue;
            boundaries.push_back(static_cast<std::uint32_t>(b));
            // A candidate's weight in the random draw is the row count of the bin starting at its
            // boundary.
            total += starts[b + 1] - starts[b];
            rows.push_back(total);
            runs.push_back({starts[b], 1});
        }
        lo = hi;
    }
    // The candidate row total is what `random_split_candidate` draws from.
    state_.split_strategy_state.candidate_counts[col] = total;
}

void BinnedEngine::refresh_pairs() {
    PrecomputedStatistics& st = state_.statistics;
    for (std::size_t c = 0; c < m_; ++c) {
        const auto& splits = state_.split_positions[c];
        const std::size_t n_splits = splits.size();
        auto& pair_err = st.pair_error_reductions[c];
        auto& pair_left = st.pair_left_updates[c];
        auto& pair_right = st.pair_right_updates[c];
        auto& pair_side = st.pair_side_error_reductions[c];
        // Features without splits get emptied caches.
        pair_err.resize(n_splits);
        pair_left.resize(n_splits);
        pair_right.resize(n_splits);
        pair_side.resize(n_splits);
        if (n_splits == 0) continue;
        const PrefixStats* sums = prefix(c);
        const auto interval_fit = [&](std::size_t k) {
            const std::size_t lo = k == 0 ? 0 : boundary(c, splits[k - 1]);
            const std::size_t hi = k < n_splits ? boundary(c, splits[k]) : bins_.bins(c);
            const PrefixStats present = sums[hi] - sums[lo];
            // An interval holding the missing rows is fitted with their sums added.
            if (missing_rows_of(c, k) == 0) return refinement_.fit_group(present, two_tensor_);
            return refinement_.fit_group(present + bin_sums_[c * kBinCodes + kMissingCode],
                                         two_tensor_);
        };
        GroupFit left = interval_fit(0);
        for (std::size_t j = 0; j < n_splits; ++j) {
            const GroupFit right = interval_fit(j + 1);
            pair_err[j] = left.error_reduction + right.error_reduction;
            pair_left[j] = {left.u_plus, left.u_minus};
            pair_right[j] = {right.u_plus, right.u_minus};
            pair_side[j] = {left.error_reduction, right.error_reduction};
            // Each interval is fitted once and reused as the next pair's left side, giving
            // n_splits+1 fits per feature.
            left = right;
        }
    }
}

}  // namespace kav::grid_tensor
