#include "grid_tensor/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "common/errors.hpp"
#include "common/prefetch.hpp"
#include "grid_tensor/two_tensor_solver.hpp"

namespace kav::grid_tensor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

// The per-position lists of feature `col` all hold one entry per sample and its per-interval
// list one entry per interval.
void check_caches_sized(const FittingState& state, std::uint64_t col) {
    const PrecomputedStatistics& st = state.statistics;
    const std::size_t n = state.n_rows;
    if (checked_at(st.prefix_stats, col).size() != n ||
        checked_at(st.not_candidate, col).size() != n || state.order(col).size() != n ||
        checked_at(st.interval_caches, col).size() !=
            checked_at(state.split_positions, col).size() + 1) {
        internal_error("statistics of feature " + std::to_string(col) + " are not sized for " +
                       std::to_string(n) + " samples");
    }
}

// Adds the pending shifts of interval k of `col` to its prefix entries.
void flush_interval(FittingState& state, std::uint64_t col, std::size_t k) {
    auto& pending = state.statistics.interval_caches[col][k].pending;
    if (pending.empty()) return;
    const auto [s, e] = state.interval_bounds(col, k);
    auto& prefix = state.statistics.prefix_stats[col];
    for (std::uint64_t p = s; p < e; ++p) {
        for (const PrefixStats& shift : pending) prefix[p] += shift;
    }
    pending.clear();
}

// Every prefix entry of `col` from `from` on is shifted by `shift`. A whole interval only
// records the shift; the interval that `from` cuts into gets it added now, after its own
// pending shifts.
void shift_from(FittingState& state, std::uint64_t col, std::uint64_t from,
                const PrefixStats& shift) {
    if (from >= state.n_rows) return;
    const std::size_t k = state.interval_of_position(col, from);
    const auto [s, e] = state.interval_bounds(col, k);
    auto& caches = state.statistics.interval_caches[col];
    if (from == s) {
        caches[k].pending.push_back(shift);
    } else {
        flush_interval(state, col, k);
        auto& prefix = state.statistics.prefix_stats[col];
        for (std::uint64_t p = from; p < e; ++p) prefix[p] += shift;
    }
    for (std::size_t later = k + 1; later < caches.size(); ++later)
        caches[later].pending.push_back(shift);
}

}  // namespace

RefinementStrategy::RefinementStrategy(RefinementKind kind, double alpha, double huber_threshold,
                                       double tilt_tau, double tilt_rho, double prior_sample_size,
                                       double update_clamp)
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

RefinementStrategy RefinementStrategy::huber(double alpha, double huber_threshold, double tilt_tau,
                                             double tilt_rho, double prior_sample_size,
                                             double update_clamp) {
    return {RefinementKind::Huber, alpha,       huber_threshold, tilt_tau, tilt_rho,
            prior_sample_size,     update_clamp};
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

namespace {

// A state as FittingState::create builds it: every list sized for n samples and m features.
void check_fresh_state(const FittingState& s) {
    const std::size_t n = s.n_rows;
    const std::size_t m = s.n_cols;
    const PrecomputedStatistics& st = s.statistics;
    const bool per_sample = s.x.rows() == n && s.x.cols() == m && s.y.size() == n &&
                            s.f_plus.size() == n && s.f_minus.size() == n &&
                            s.residuals.size() == n && st.sample_terms.size() == n &&
                            s.scratch.deltas.size() == n;
    const bool per_feature = s.tilt_values.size() == m && s.split_positions.size() == m &&
                             st.prefix_stats.size() == m && st.interval_stats.size() == m &&
                             st.interval_caches.size() == m && st.not_candidate.size() == m &&
                             (!st.sorted || (st.sorted->rows() == n && st.sorted->cols() == m));
    if (!per_sample || !per_feature) {
        internal_error("the fitting state is not sized for " + std::to_string(n) + " samples and " +
                       std::to_string(m) + " features");
    }
}

}  // namespace

void RefinementStrategy::initialize_scales(FittingState& state) const {
    const std::size_t n = state.n_rows;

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
        const std::span<const double> row_weight = state.sample_weight;
        for (std::size_t i = 0; i < n; ++i) {
            const double r = state.residuals[i];
            const double w =
                row_weight.empty() ? sample_weight(r) : row_weight[i] * sample_weight(r);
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
        state.residuals[i] = state.y[i] - (state.f_plus[i] - state.f_minus[i]);
        const double square = state.residuals[i] * state.residuals[i];
        error += state.sample_weight.empty() ? square : state.sample_weight[i] * square;
    }
    // The residuals were just replaced, so the running error must describe them.
    state.error = error;
}

void RefinementStrategy::initialize(FittingState& state) const {
    check_fresh_state(state);
    const std::size_t n = state.n_rows;
    const std::size_t m = state.n_cols;
    PrecomputedStatistics& st = state.statistics;
    initialize_scales(state);

    // Per-sample terms: the same for every feature, so computed once in sample order.
    for (std::size_t i = 0; i < n; ++i) st.sample_terms[i] = sample_terms(state, i);

    if (!st.sorted)
        st.sorted = std::make_shared<const SortedColumns>(SortedColumns::build(state.x));
    for (std::size_t c = 0; c < m; ++c) {
        const auto order = state.order(c);
        auto& prefix = st.prefix_stats[c];
        prefix.resize(n);
        PrefixStats running;
        for (std::size_t p = 0; p < n; ++p) {
            if (p + kPrefetchDistance < n)
                prefetch_read(&st.sample_terms[order[p + kPrefetchDistance]]);
            running += st.sample_terms[order[p]];
            prefix[p] = running;
        }
        st.interval_stats[c].assign(1, IntervalStats::from(running, n));
        st.interval_caches[c].assign(1, IntervalCache{});
        // Values that cannot be separated from their predecessor are never cut between.
        const auto ties = st.sorted->ties(c);
        st.not_candidate[c].assign(ties.begin(), ties.end());
    }

    const bool two_tensor = state.is_two_tensor_mode();
    for (std::size_t c = 0; c < m; ++c) refresh_split_caches(state, c, 0, n, two_tensor);
    st.initialized = true;
}

void RefinementStrategy::update_error_reductions_split_for_col_range(FittingState& state,
                                                                     std::uint64_t col,
                                                                     std::uint64_t lo,
                                                                     std::uint64_t hi) const {
    refresh_split_caches(state, col, lo, hi, state.is_two_tensor_mode());
}

void RefinementStrategy::refresh_split_caches(FittingState& state, std::uint64_t col,
                                              std::uint64_t lo, std::uint64_t hi,
                                              bool two_tensor) const {
    const std::size_t n = state.n_rows;
    check_index(col, state.n_cols);
    check_caches_sized(state, col);
    const auto& splits = state.split_positions[col];
    PrecomputedStatistics& st = state.statistics;
    auto& not_candidate = st.not_candidate[col];

    for (std::size_t k = state.interval_of_position(col, lo); k <= splits.size(); ++k) {
        const auto [s, e] = state.interval_bounds(col, k);
        if (e <= lo) continue;
        if (e < s || e > n)
            internal_error("split positions of feature " + std::to_string(col) +
                           " are out of order");
        // Intervals of fewer than two positions hold no candidate and are left as they are.
        if (e - s >= 2) {
            flush_interval(state, col, k);
            // Candidate cuts keep at least one sample on the left and two on the right.
            not_candidate[s] = 1;
            not_candidate[e - 1] = 1;
            IntervalCache& cache = st.interval_caches[col][k];
            cache.base = s > 0 ? state.prefix_value(col, s - 1) : PrefixStats{};
            cache.two_tensor = two_tensor;
        }
        if (e > hi) break;
    }
}

bool RefinementStrategy::cut_sums(const FittingState& state, std::uint64_t col,
                                  std::uint64_t position, PrefixStats& left, PrefixStats& total,
                                  bool& two_tensor) const {
    const PrecomputedStatistics& st = state.statistics;
    if (checked_at(checked_at(st.not_candidate, col), position)) return false;
    const std::size_t k = state.interval_of_position(col, position);
    const auto [s, e] = state.interval_bounds(col, k);
    // Every refresh marks the first and last position of an interval, so a position that is
    // still a candidate lies strictly inside the interval that holds it.
    if (position <= s || position + 1 >= e) return false;
    const IntervalCache& cache = checked_at(st.interval_caches[col], k);
    const auto& prefix = st.prefix_stats[col];
    left = prefix[position - 1] - cache.base;
    total = prefix[e - 1] - cache.base;
    two_tensor = cache.two_tensor;
    return true;
}

SplitEvaluation RefinementStrategy::evaluate_split(const FittingState& state, std::uint64_t col,
                                                   std::uint64_t position) const {
    PrefixStats left;
    PrefixStats total;
    bool two_tensor = false;
    if (!cut_sums(state, col, position, left, total, two_tensor))
        return {{kNaN, kNaN}, {kNaN, kNaN}, kNaN, kNaN, kNaN};
    const GroupFit l = fit_group(left, two_tensor);
    const GroupFit r = fit_group(total - left, two_tensor);
    return {{l.u_plus, l.u_minus},
            {r.u_plus, r.u_minus},
            l.error_reduction,
            r.error_reduction,
            l.error_reduction + r.error_reduction};
}

double RefinementStrategy::split_error_reduction(const FittingState& state, std::uint64_t col,
                                                 std::uint64_t position) const {
    return evaluate_split(state, col, position).error_reduction;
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
    check_caches_sized(state, col);
    const auto order = state.order(col);
    FitScratch& scratch = state.scratch;
    const std::size_t count = end - start;

    // New terms of the changed samples and their change against the stored terms; the stored
    // terms are replaced right away (each changed sample is visited once).
    for (std::size_t q = 0; q < count; ++q) {
        if (q + kPrefetchDistance < count) {
            const std::uint32_t ahead = order[start + q + kPrefetchDistance];
            prefetch_read(&state.f_plus[ahead]);
            prefetch_read(&state.f_minus[ahead]);
            prefetch_read(&state.residuals[ahead]);
            prefetch_write(&st.sample_terms[ahead]);
            prefetch_write(&scratch.deltas[ahead]);
        }
        const std::uint32_t i = order[start + q];
        const PrefixStats t = sample_terms(state, i);
        scratch.deltas[i] = {t - st.sample_terms[i], 1};
        st.sample_terms[i] = t;
    }

    // Other features: one running sum of the deltas in that feature's order over the range
    // its changed samples span (unchanged samples add the zero delta); entries past the range
    // all shift by the total.
    for (std::size_t j = 0; j < m; ++j) {
        if (j == col) continue;
        const auto [lo, hi] = ranges[j];
        if (lo > hi) continue;
        check_index(hi, n);
        check_caches_sized(state, j);
        const std::size_t k_hi = state.interval_of_position(j, hi);
        for (std::size_t k = state.interval_of_position(j, lo); k <= k_hi; ++k)
            flush_interval(state, j, k);
        const auto feature_order = state.order(j);
        auto& prefix = st.prefix_stats[j];
        PrefixStats running;
        std::size_t seen = 0;
        for (std::size_t p = lo; p <= hi; ++p) {
            if (p + kPrefetchDistance <= hi) {
                prefetch_read(&scratch.deltas[feature_order[p + kPrefetchDistance]]);
                prefetch_write(&prefix[p + kPrefetchDistance]);
            }
            const SampleDelta& delta = scratch.deltas[feature_order[p]];
            running += delta.change;
            seen += delta.changed;
            prefix[p] += running;
        }
        if (seen != count) {
            internal_error(std::to_string(count - seen) +
                           " changed samples lie outside the range [" + std::to_string(lo) + ", " +
                           std::to_string(hi) + "] of feature " + std::to_string(j));
        }
        shift_from(state, j, hi + 1, running);
    }

    // The acting feature: its changed samples occupy exactly [start, end), so that stretch is
    // rebuilt and everything after it shifts by the change of the last rebuilt entry.
    const PrefixStats old_last = state.prefix_value(col, end - 1);
    const PrefixStats base = start > 0 ? state.prefix_value(col, start - 1) : PrefixStats{};
    const std::size_t k_last = state.interval_of_position(col, end - 1);
    for (std::size_t k = state.interval_of_position(col, start); k <= k_last; ++k) {
        const auto [s, e] = state.interval_bounds(col, k);
        // An interval rebuilt whole has no use for its pending shifts.
        if (s >= start && e <= end) {
            st.interval_caches[col][k].pending.clear();
        } else {
            flush_interval(state, col, k);
        }
    }
    auto& prefix = st.prefix_stats[col];
    PrefixStats running;
    for (std::size_t q = 0; q < count; ++q) {
        if (q + kPrefetchDistance < count)
            prefetch_read(&st.sample_terms[order[start + q + kPrefetchDistance]]);
        running += st.sample_terms[order[start + q]];
        prefix[start + q] = base + running;
    }
    shift_from(state, col, end, prefix[end - 1] - old_last);

    for (std::size_t q = 0; q < count; ++q) scratch.deltas[order[start + q]] = SampleDelta{};
}

void RefinementStrategy::refresh_error_reduction_caches_for_affected(
    FittingState& state, const std::vector<AffectedRange>& affected_ranges) const {
    // Refreshing the caches changes neither the scales nor a tilt: one mode for all of them.
    const bool two_tensor = state.is_two_tensor_mode();
    for (const AffectedRange& range : affected_ranges) {
        // An empty range touched no sample; its caches are still exact.
        if (range.pos_lo > range.pos_hi) continue;
        refresh_split_caches(state, range.col, range.pos_lo, range.pos_hi, two_tensor);
        refresh_interval_and_pair_caches(state, range.col, range.pos_lo, range.pos_hi, two_tensor);
    }
}

void RefinementStrategy::refresh_interval_and_pair_caches(FittingState& state, std::uint64_t c,
                                                          std::uint64_t lo, std::uint64_t hi,
                                                          bool two_tensor) const {
    PrecomputedStatistics& st = state.statistics;
    const auto& splits = state.split_positions[c];
    const std::size_t n_splits = splits.size();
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
        if (e > s) {
            sums = state.prefix_value(c, e - 1) -
                   (s > 0 ? state.prefix_value(c, s - 1) : PrefixStats{});
        }
        interval_stats[i] = IntervalStats::from(sums, e > s ? e - s : 0);
    }

    auto& pair_err = st.pair_error_reductions[c];
    auto& pair_left = st.pair_left_updates[c];
    auto& pair_right = st.pair_right_updates[c];
    auto& pair_side = st.pair_side_error_reductions[c];
    if (pair_err.size() > n_splits || pair_left.size() > n_splits || pair_right.size() > n_splits ||
        pair_side.size() > n_splits) {
        internal_error("pair caches of feature " + std::to_string(c) +
                       " hold more entries than there are splits");
    }
    pair_err.resize(n_splits, kNaN);
    pair_left.resize(n_splits, {kNaN, kNaN});
    pair_right.resize(n_splits, {kNaN, kNaN});
    pair_side.resize(n_splits, {kNaN, kNaN});
    if (n_splits == 0) return;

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
