#include "grid_tensor/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "grid_tensor/two_tensor_solver.hpp"

namespace kav::grid_tensor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Neighbouring sorted values closer than this cannot be separated by a cut.
constexpr double kTieEpsilon = 2.220446049250313e-16;

// The four split caches of one feature.
struct SplitCaches {
    std::vector<double>& error_reductions;
    std::vector<UpdatePair>& left_updates;
    std::vector<UpdatePair>& right_updates;
    std::vector<std::pair<double, double>>& side_error_reductions;

    SplitCaches(PrecomputedStatistics& st, std::size_t col)
        : error_reductions(st.split_error_reductions[col]),
          left_updates(st.split_left_updates[col]),
          right_updates(st.split_right_updates[col]),
          side_error_reductions(st.split_side_error_reductions[col]) {}

    void mark_nan(std::size_t p) {
        error_reductions[p] = kNaN;
        left_updates[p] = {kNaN, kNaN};
        right_updates[p] = {kNaN, kNaN};
        side_error_reductions[p] = {kNaN, kNaN};
    }
};

// Without a negative part only f+ is rescaled; alpha damps the step but does not enter the
// error reduction.
inline GroupFit single_tensor_group_fit(const PrefixStats& s, double alpha) {
    const double d = s.s_pp + alpha;
    const double u =
        d > 0.0 ? clamp_value(1.0 + s.s_rp / d, kMinUpdateFactor, kMaxUpdateFactor) - 1.0 : 0.0;
    return {u, 0.0, 2.0 * u * s.s_rp - u * u * s.s_pp};
}

inline GroupFit two_tensor_group_fit(const PrefixStats& s, double alpha, double tau, double rho) {
    const TwoTensorSolution sol = solve_two_tensor(s.s_pp, s.s_mm, -s.s_pm, s.s_rp, -s.s_rm, alpha,
                                                   tau, rho, kMinUpdateFactor, kMaxUpdateFactor);
    return {sol.u_plus, sol.u_minus, sol.error_reduction};
}

// The per-position lists of feature `col` all hold one entry per sample.
void check_caches_sized(const PrecomputedStatistics& st, std::uint64_t col, std::size_t n) {
    if (checked_at(st.prefix_stats, col).size() != n ||
        checked_at(st.split_error_reductions, col).size() != n ||
        checked_at(st.split_left_updates, col).size() != n ||
        checked_at(st.split_right_updates, col).size() != n ||
        checked_at(st.split_side_error_reductions, col).size() != n ||
        checked_at(st.sorted_indices, col).size() != n ||
        checked_at(st.sample_rank, col).size() != n) {
        internal_error("statistics of feature " + std::to_string(col) +
                       " are not sized for " + std::to_string(n) + " samples");
    }
}

// The candidate cuts of the interval [s, e) (e - s >= 2): the first and last positions are no
// candidates; every other position k is cut with left sums prefix[k-1] - base.
template <class GroupFitter>
void evaluate_interval_cuts(SplitCaches& caches, const std::vector<PrefixStats>& prefix,
                            std::size_t s, std::size_t e, const GroupFitter& fit) {
    caches.mark_nan(s);
    const PrefixStats base = s > 0 ? prefix[s - 1] : PrefixStats{};
    const PrefixStats total = prefix[e - 1] - base;
    // Candidate cuts keep at least one sample on the left and two on the right.
    for (std::size_t k = s + 1; k + 1 < e; ++k) {
        // update_error_reductions_split_single_interval: a NaN entry stays NaN.
        if (std::isnan(caches.error_reductions[k])) {
            caches.mark_nan(k);
            continue;
        }
        const PrefixStats left = prefix[k - 1] - base;
        const GroupFit l = fit(left);
        const GroupFit r = fit(total - left);
        caches.left_updates[k] = {l.u_plus, l.u_minus};
        caches.right_updates[k] = {r.u_plus, r.u_minus};
        caches.side_error_reductions[k] = {l.error_reduction, r.error_reduction};
        caches.error_reductions[k] = l.error_reduction + r.error_reduction;
    }
    caches.mark_nan(e - 1);
}

}  // namespace

RefinementStrategy::RefinementStrategy(RefinementKind kind, double alpha, double huber_threshold,
                                       double tilt_tau, double tilt_rho,
                                       double prior_sample_size, double update_clamp)
    : kind_(kind),
      alpha_(alpha),
      huber_threshold_(huber_threshold),
      tilt_tau_(tilt_tau),
      tilt_rho_(tilt_rho),
      prior_sample_size_(prior_sample_size),
      update_clamp_(update_clamp) {}

RefinementStrategy RefinementStrategy::l2(double alpha, double tilt_tau, double tilt_rho,
                                          double prior_sample_size, double update_clamp) {
    return {RefinementKind::L2, alpha, 0.0, tilt_tau, tilt_rho, prior_sample_size, update_clamp};
}

RefinementStrategy RefinementStrategy::huber(double alpha, double huber_threshold,
                                             double tilt_tau, double tilt_rho,
                                             double prior_sample_size, double update_clamp) {
    return {RefinementKind::Huber, alpha,           huber_threshold, tilt_tau,
            tilt_rho,              prior_sample_size, update_clamp};
}

RefinementStrategy RefinementStrategy::from_params(const RefinementStrategyParams& p) {
    if (p.kind == RefinementKind::Huber) {
        return huber(p.alpha, kHuberThreshold, p.tilt_tau, p.tilt_rho, p.prior_sample_size,
                     p.update_clamp);
    }
    return l2(p.alpha, p.tilt_tau, p.tilt_rho, p.prior_sample_size, p.update_clamp);
}

GroupFit RefinementStrategy::fit_group(const PrefixStats& s, bool two_tensor) const {
    return two_tensor ? two_tensor_group_fit(s, alpha_, tilt_tau_, tilt_rho_)
                      : single_tensor_group_fit(s, alpha_);
}

PrefixStats RefinementStrategy::sample_terms(const FittingState& state, std::size_t i) const {
    // The weight follows `residuals`, the statistics read `stats_residuals` (equal in a fit).
    const double w = sample_weight(state.residuals[i]);
    const double r = state.stats_residuals[i];
    const double fp = state.f_plus[i];
    const double fm = state.f_minus[i];
    return {w * fp * fp, w * fm * fm, w * fp * fm, w * r * fp, w * r * fm};
}

namespace {

// A state as FittingState::create builds it: every list sized for n samples and m features.
void check_fresh_state(const FittingState& s) {
    const std::size_t n = s.n_rows;
    const std::size_t m = s.n_cols;
    const PrecomputedStatistics& st = s.statistics;
    const bool per_sample = s.x.rows() == n && s.x.cols() == m && s.y.size() == n &&
                            s.f_plus.size() == n && s.f_minus.size() == n && s.f.size() == n &&
                            s.y_hat.size() == n && s.residuals.size() == n &&
                            s.stats_residuals.size() == n && st.w_pp.size() == n &&
                            st.w_mm.size() == n && st.w_pm.size() == n && st.w_rp.size() == n &&
                            st.w_rm.size() == n;
    const bool per_feature =
        s.tilt_values.size() == m && st.prefix_stats.size() == m &&
        st.interval_stats.size() == m && st.split_error_reductions.size() == m &&
        st.split_left_updates.size() == m && st.split_right_updates.size() == m &&
        st.split_side_error_reductions.size() == m && st.sorted_indices.size() == m &&
        st.sample_rank.size() == m;
    bool per_position = per_feature;
    for (std::size_t c = 0; per_position && c < m; ++c) {
        per_position = st.sample_rank[c].size() == n && st.split_error_reductions[c].size() == n &&
                       st.split_left_updates[c].size() == n &&
                       st.split_right_updates[c].size() == n &&
                       st.split_side_error_reductions[c].size() == n;
    }
    if (!per_sample || !per_position) {
        internal_error("the fitting state is not sized for " + std::to_string(n) +
                       " samples and " + std::to_string(m) + " features");
    }
}

}  // namespace

void RefinementStrategy::initialize(FittingState& state) const {
    check_fresh_state(state);
    const std::size_t n = state.n_rows;
    const std::size_t m = state.n_cols;
    PrecomputedStatistics& st = state.statistics;

    // Starting scales: without negative targets the negative part is switched off and the fit
    // runs in single-tensor mode; otherwise both parts start at the weighted mean magnitude
    // of their sign, so that (under L2) lambda_plus - lambda_minus is the mean target.
    const bool all_non_negative = std::all_of(state.residuals.begin(), state.residuals.end(),
                                              [](double r) { return r >= 0.0; });
    if (all_non_negative) {
        state.lambda_plus = 1.0;
        state.lambda_minus = 0.0;
        for (auto& tilts : state.tilt_values) std::fill(tilts.begin(), tilts.end(), 0.0);
    } else {
        double total_weight = 0.0;
        double plus = 0.0;
        double minus = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double r = state.residuals[i];
            const double w = sample_weight(r);
            total_weight += w;
            if (r > 0.0) {
                plus += w * r;
            } else {
                minus += w * -r;
            }
        }
        state.lambda_plus = std::max(plus / std::max(total_weight, 1e-10), 1e-10);
        state.lambda_minus = std::max(minus / std::max(total_weight, 1e-10), 1e-10);
    }

    double error = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        state.f_plus[i] = state.lambda_plus;
        state.f_minus[i] = state.lambda_minus;
        state.f[i] = state.f_plus[i] - state.f_minus[i];
        state.y_hat[i] = state.f[i];
        state.residuals[i] = state.y[i] - state.y_hat[i];
        state.stats_residuals[i] = state.residuals[i];
        error += state.residuals[i] * state.residuals[i];
    }
    // The residuals were just replaced, so the running error must describe them.
    state.error = error;

    // Per-sample terms: the same for every feature, so computed once in sample order.
    for (std::size_t i = 0; i < n; ++i) {
        const PrefixStats t = sample_terms(state, i);
        st.w_pp[i] = t.s_pp;
        st.w_mm[i] = t.s_mm;
        st.w_pm[i] = t.s_pm;
        st.w_rp[i] = t.s_rp;
        st.w_rm[i] = t.s_rm;
    }

    std::vector<std::pair<double, std::uint64_t>> keyed(n);
    for (std::size_t c = 0; c < m; ++c) {
        // Sorting by (value, sample index) equals a stable sort by value.
        for (std::size_t i = 0; i < n; ++i) {
            const double v = state.x(i, c);
            if (std::isnan(v)) {
                throw ValueError("feature values must not be NaN: column " + std::to_string(c) +
                                 " is NaN in row " + std::to_string(i));
            }
            keyed[i] = {v, i};
        }
        std::sort(keyed.begin(), keyed.end());

        auto& order = st.sorted_indices[c];
        auto& rank = st.sample_rank[c];
        auto& prefix = st.prefix_stats[c];
        order.resize(n);
        prefix.resize(n);
        PrefixStats running;
        for (std::size_t p = 0; p < n; ++p) {
            const std::uint64_t i = keyed[p].second;
            order[p] = i;
            rank[i] = p;
            running += PrefixStats{st.w_pp[i], st.w_mm[i], st.w_pm[i], st.w_rp[i], st.w_rm[i]};
            prefix[p] = running;
        }
        st.interval_stats[c].assign(1, IntervalStats::from(running, n));

        SplitCaches caches(st, c);
        for (std::size_t p = 1; p < n; ++p) {
            const double a = keyed[p].first;
            const double b = keyed[p - 1].first;
            // Equal infinities differ by NaN, so equality is tested on its own.
            if (a == b || std::abs(a - b) < kTieEpsilon) caches.mark_nan(p);
        }
    }

    for (std::size_t c = 0; c < m; ++c) update_error_reductions_split_for_col_range(state, c, 0, n);
    st.initialized = true;
}

void RefinementStrategy::update_error_reductions_split_for_col_range(FittingState& state,
                                                                     std::uint64_t col,
                                                                     std::uint64_t lo,
                                                                     std::uint64_t hi) const {
    const std::size_t n = state.n_rows;
    PrecomputedStatistics& st = state.statistics;
    check_index(col, state.n_cols);
    check_caches_sized(st, col, n);
    const bool two_tensor = state.is_two_tensor_mode();
    const auto& splits = state.split_positions[col];
    const auto& prefix = st.prefix_stats[col];
    SplitCaches caches(st, col);

    for (std::size_t k = state.interval_of_position(col, lo); k <= splits.size(); ++k) {
        const auto [s, e] = state.interval_bounds(col, k);
        if (e <= lo) continue;
        if (e < s || e > n) internal_error("split positions of feature " + std::to_string(col) +
                                           " are out of order");
        if (e - s >= 2) {
            if (two_tensor) {
                evaluate_interval_cuts(caches, prefix, s, e, [this](const PrefixStats& g) {
                    return two_tensor_group_fit(g, alpha_, tilt_tau_, tilt_rho_);
                });
            } else {
                evaluate_interval_cuts(caches, prefix, s, e, [this](const PrefixStats& g) {
                    return single_tensor_group_fit(g, alpha_);
                });
            }
        }
        if (e > hi) break;
    }
}

void RefinementStrategy::update_statistics(FittingState& state, std::uint64_t col,
                                           std::uint64_t start, std::uint64_t end,
                                           const std::vector<PositionRange>& ranges) const {
    if (start == end) return;
    const std::size_t n = state.n_rows;
    const std::size_t m = state.n_cols;
    PrecomputedStatistics& st = state.statistics;
    check_index(col, m);
    if (start > end || end > n || ranges.size() != m) {
        internal_error("invalid statistics update: positions [" + std::to_string(start) + ", " +
                       std::to_string(end) + ") of " + std::to_string(n) + ", " +
                       std::to_string(ranges.size()) + " ranges for " + std::to_string(m) +
                       " features");
    }
    check_caches_sized(st, col, n);
    const auto& order = st.sorted_indices[col];
    FitScratch& scratch = state.scratch;
    const std::size_t count = end - start;

    // New terms of the changed samples and their change against the stored terms; the stored
    // terms are replaced right away (each changed sample is visited once).
    for (std::size_t q = 0; q < count; ++q) {
        const std::uint64_t i = order[start + q];
        const PrefixStats t = sample_terms(state, i);
        scratch.new_terms[q] = t;
        scratch.deltas[q + 1] =
            t - PrefixStats{st.w_pp[i], st.w_mm[i], st.w_pm[i], st.w_rp[i], st.w_rm[i]};
        st.w_pp[i] = t.s_pp;
        st.w_mm[i] = t.s_mm;
        st.w_pm[i] = t.s_pm;
        st.w_rp[i] = t.s_rp;
        st.w_rm[i] = t.s_rm;
    }

    // Other features: mark every changed sample at its rank, then one running sum of the
    // deltas in rank order from the lowest touched rank on (unchanged positions add the zero
    // delta). Entries past the range all shift by the total.
    std::vector<std::uint64_t>& slot = scratch.rank_slot;
    for (std::size_t j = 0; j < m; ++j) {
        if (j == col) continue;
        const auto [lo, hi] = ranges[j];
        if (lo > hi) continue;
        check_index(hi, n);
        check_caches_sized(st, j, n);
        const auto& rank = st.sample_rank[j];
        for (std::size_t q = 0; q < count; ++q) {
            const std::uint64_t r = rank[order[start + q]];
            if (r < lo || r > hi) {
                internal_error("changed sample at rank " + std::to_string(r) + " of feature " +
                               std::to_string(j) + " lies outside its range [" +
                               std::to_string(lo) + ", " + std::to_string(hi) + "]");
            }
            slot[r] = q + 1;
        }
        auto& prefix = st.prefix_stats[j];
        PrefixStats running;
        for (std::size_t p = lo; p <= hi; ++p) {
            // Branch-free: slot 0 reads the zero delta kept at the front.
            running += scratch.deltas[slot[p]];
            slot[p] = 0;
            prefix[p] += running;
        }
        for (std::size_t p = hi + 1; p < n; ++p) prefix[p] += running;
    }

    // The acting feature: its changed samples occupy exactly [start, end), so that stretch is
    // rebuilt and everything after it shifts by the change of the last rebuilt entry.
    auto& prefix = st.prefix_stats[col];
    const PrefixStats old_last = prefix[end - 1];
    const PrefixStats base = start > 0 ? prefix[start - 1] : PrefixStats{};
    PrefixStats running;
    for (std::size_t q = 0; q < count; ++q) {
        running += scratch.new_terms[q];
        prefix[start + q] = base + running;
    }
    const PrefixStats shift = prefix[end - 1] - old_last;
    for (std::size_t p = end; p < n; ++p) prefix[p] += shift;
}

void RefinementStrategy::refresh_error_reduction_caches_for_affected(
    FittingState& state, const std::vector<AffectedRange>& affected_ranges) const {
    for (const AffectedRange& range : affected_ranges) {
        // An empty range touched no sample; its caches are still exact.
        if (range.pos_lo > range.pos_hi) continue;
        update_error_reductions_split_for_col_range(state, range.col, range.pos_lo,
                                                    range.pos_hi);
        refresh_interval_and_pair_caches(state, range.col, range.pos_lo, range.pos_hi);
    }
}

void RefinementStrategy::refresh_interval_and_pair_caches(FittingState& state, std::uint64_t c,
                                                          std::uint64_t lo,
                                                          std::uint64_t hi) const {
    PrecomputedStatistics& st = state.statistics;
    const auto& splits = state.split_positions[c];
    const std::size_t n_splits = splits.size();
    const auto& prefix = st.prefix_stats[c];
    auto& interval_stats = st.interval_stats[c];
    if (interval_stats.size() != n_splits + 1) {
        internal_error("feature " + std::to_string(c) + " has " +
                       std::to_string(interval_stats.size()) + " interval statistics for " +
                       std::to_string(n_splits + 1) + " intervals");
    }

    // Starting at the first interval that ends at or after lo (rather than the one holding lo)
    // also covers an empty interval ending at lo, which a cut at the very start of an interval
    // leaves behind with the old interval's sums. Any other interval ending at lo holds only
    // unchanged positions, so recomputing it changes nothing.
    const auto begin = splits.begin();
    const auto i_lo = static_cast<std::size_t>(std::lower_bound(begin, splits.end(), lo) - begin);
    const std::size_t i_hi = state.interval_of_position(c, hi);
    for (std::size_t i = i_lo; i <= std::min(i_hi + 1, n_splits); ++i) {
        const auto [s, e] = state.interval_bounds(c, i);
        PrefixStats sums;
        if (e > s) sums = prefix[e - 1] - (s > 0 ? prefix[s - 1] : PrefixStats{});
        interval_stats[i] = IntervalStats::from(sums, e > s ? e - s : 0);
    }

    auto& pair_err = st.pair_error_reductions[c];
    auto& pair_left = st.pair_left_updates[c];
    auto& pair_right = st.pair_right_updates[c];
    auto& pair_side = st.pair_side_error_reductions[c];
    if (pair_err.size() > n_splits || pair_left.size() > n_splits ||
        pair_right.size() > n_splits || pair_side.size() > n_splits) {
        internal_error("pair caches of feature " + std::to_string(c) +
                       " hold more entries than there are splits");
    }
    pair_err.resize(n_splits, kNaN);
    pair_left.resize(n_splits, {kNaN, kNaN});
    pair_right.resize(n_splits, {kNaN, kNaN});
    pair_side.resize(n_splits, {kNaN, kNaN});
    if (n_splits == 0) return;

    const bool two_tensor = state.is_two_tensor_mode();
    for (std::size_t j = i_lo > 0 ? i_lo - 1 : 0; j <= std::min(i_hi, n_splits - 1); ++j) {
        const GroupFit l = fit_group(interval_stats[j].sums(), two_tensor);
        const GroupFit r = fit_group(interval_stats[j + 1].sums(), two_tensor);
        pair_err[j] = l.error_reduction + r.error_reduction;
        pair_left[j] = {l.u_plus, l.u_minus};
        pair_right[j] = {r.u_plus, r.u_minus};
        pair_side[j] = {l.error_reduction, r.error_reduction};
    }
}

}  // namespace kav::grid_tensor
