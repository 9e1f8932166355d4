/*
 * Test fixtures for the grid tensor engine. They build owned row-major data sets, generate
 * deterministic uniform values and a four-column synthetic problem, and run both strategies'
 * initialization in order: refinement first, then splitting. The oracle takes a finished state,
 * rebuilds each derived quantity bottom-up from the grid values and data (outputs, then per-sample
 * terms, then prefix sums, then interval, split and pair fits), and compares each against what the
 * state holds.
 */
#pragma once
// Shared fixtures of the grid tensor engine tests: small data sets and a from-scratch oracle
// that recomputes everything the fitting state maintains incrementally.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "common/rng.hpp"
#include "common/views.hpp"
#include "grid_tensor/refinement.hpp"
#include "grid_tensor/splitting.hpp"
#include "grid_tensor/state.hpp"

namespace kav::grid_tensor::testing {

// A dense row-major data set that owns its values.
struct Dataset {
    // Row count.
    std::size_t n = 0;
    // Column count.
    std::size_t m = 0;
    std::vector<double> x;  // n * m, row-major
    std::vector<double> y;

    double& at(std::size_t i, std::size_t j) { return x[i * m + j]; }
    double at(std::size_t i, std::size_t j) const { return x[i * m + j]; }
    // The view points into x, so growing or reallocating x afterwards leaves it dangling.
    MatrixView view() const { return MatrixView::row_major(x.data(), n, m); }
    VectorView targets() const { return VectorView(y); }
};

// The top 53 bits of a 64-bit draw, scaled by 2^-53, give a double in [0, 1).
inline double uniform(Rng& rng) { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; }

// Four kinds of columns: continuous, coarse (many ties), continuous, and values so close
// together that neighbours differ by less than the tie epsilon. Targets are a non-separable
// function of the first columns; `shift` moves them (a large shift makes them all positive).
inline Dataset make_dataset(std::size_t n, std::uint64_t seed, double shift = 0.0) {
    Dataset d;
    d.n = n;
    d.m = 4;
    d.x.resize(n * d.m);
    d.y.resize(n);
    Rng rng(seed);
    for (std::size_t i = 0; i < n; ++i) {
        d.at(i, 0) = uniform(rng);
        // Integers 0..11, so many rows tie.
        d.at(i, 1) = std::floor(uniform(rng) * 12.0);
        d.at(i, 2) = uniform(rng) * 4.0 - 2.0;
        // Multiples of 1e-17 up to 3.9e-16, so distinct neighbours differ by less than the 2^-52
        // tie epsilon.
        d.at(i, 3) = std::floor(uniform(rng) * 40.0) * 1e-17;
        // A sine of column 0 plus a column 1 x column 2 interaction, offset by -1 + shift, with
        // noise in [-0.1, 0.1).
        d.y[i] = std::sin(5.0 * d.at(i, 0)) + 0.3 * d.at(i, 1) * d.at(i, 2) - 1.0 + shift +
                 0.2 * (uniform(rng) - 0.5);
    }
    return d;
}

// A state after both strategies' initialization, ready for the action loop.
// `sample_weight` (one per row, outliving the state) weighs the rows; empty: unweighted.
inline FittingState prepared_state(const Dataset& d, const RefinementStrategy& refinement,
                                   const SplitStrategy& split_strategy,
                                   std::span<const double> sample_weight = {}) {
    FittingState state = FittingState::create(d.view(), d.targets());
    // The weights are attached before initialization so that the first statistics already include
    // them.
    state.sample_weight = sample_weight;
    refinement.initialize(state);
    split_strategy.initialize(state);
    return state;
}

inline void expect_close(double actual, double expected, double tolerance, const char* what,
                         std::size_t a, std::size_t b) {
    // An expected NaN demands a NaN; any other value must lie within the tolerance.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << " [" << a << "][" << b << "]";
        return;
    }
    EXPECT_NEAR(actual, expected, tolerance) << what << " [" << a << "][" << b << "]";
}

inline void expect_stats_close(const PrefixStats& actual, const PrefixStats& expected,
                               double tolerance, const char* what, std::size_t a, std::size_t b) {
    expect_close(actual.s_pp, expected.s_pp, tolerance, what, a, b);
    expect_close(actual.s_mm, expected.s_mm, tolerance, what, a, b);
    expect_close(actual.s_pm, expected.s_pm, tolerance, what, a, b);
    expect_close(actual.s_rp, expected.s_rp, tolerance, what, a, b);
    expect_close(actual.s_rm, expected.s_rm, tolerance, what, a, b);
}

// Recomputes, from the grid values and the data alone, everything the state maintains
// incrementally (per-sample outputs, per-sample terms, prefix sums, interval statistics, split
// and pair caches, the NaN pattern of the split caches and the candidate bookkeeping) and
// compares. Tolerances are relative to the magnitude of the sums involved.
inline void expect_state_matches_recomputation(const FittingState& s,
                                               const RefinementStrategy& refinement,
                                               std::uint64_t min_interval_samples) {
    const std::size_t n = s.n_rows;
    const std::size_t m = s.n_cols;
    const PrecomputedStatistics& st = s.statistics;

    // Grid structure.
    for (std::size_t j = 0; j < m; ++j) {
        const auto& splits = s.split_positions[j];
        ASSERT_EQ(s.backbone_values[j].size(), splits.size() + 1);
        ASSERT_EQ(s.tilt_values[j].size(), splits.size() + 1);
        ASSERT_TRUE(std::is_sorted(splits.begin(), splits.end()));
        // Backbone values must lie in [1e-10, 1e10] and tilts in [-10, 10].
        for (double b : s.backbone_values[j]) ASSERT_TRUE(b >= 1e-10 && b <= 1e10);
        for (double t : s.tilt_values[j]) ASSERT_TRUE(t >= -10 && t <= 10);
        const auto order = s.order(j);
        ASSERT_EQ(order.size(), n);
        for (std::size_t p = 0; p < n; ++p) {
            // rank must invert order, and order must sort each feature's values non-decreasingly.
            ASSERT_EQ(s.rank(j)[order[p]], p);
            if (p > 0) {
                ASSERT_LE(s.x(order[p - 1], j), s.x(order[p], j));
            }
        }
    }

    // Per-sample outputs against the product form of the grid.
    std::vector<double> scale_terms(5, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        double plus = s.lambda_plus;
        double minus = s.lambda_minus;
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t k = s.interval_of_position(j, s.rank(j)[i]);
            // f+ = lambda+ * prod(b e^t) and f- = lambda- * prod(b e^-t) over each sample's
            // interval in every feature. The 1e-300 floor lets zero outputs compare.
            plus *= s.backbone_values[j][k] * std::exp(s.tilt_values[j][k]);
            minus *= s.backbone_values[j][k] * std::exp(-s.tilt_values[j][k]);
        }
        expect_close(s.f_plus[i], plus, 1e-9 * std::abs(plus) + 1e-300, "f_plus", i, 0);
        expect_close(s.f_minus[i], minus, 1e-9 * std::abs(minus) + 1e-300, "f_minus", i, 0);
        // Residuals must match exactly, not just within the tolerance.
        ASSERT_EQ(s.residuals[i], s.y[i] - (s.f_plus[i] - s.f_minus[i]));
    }

    // Fresh per-sample terms.
    std::vector<PrefixStats> terms(n);
    double scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // Each row's weight is the strategy weight of its current residual times the optional row
        // weight.
        const double w = refinement.sample_weight(s.residuals[i]) *
                         (s.sample_weight.empty() ? 1.0 : s.sample_weight[i]);
        const double r = s.residuals[i];
        terms[i] = {w * s.f_plus[i] * s.f_plus[i], w * s.f_minus[i] * s.f_minus[i],
                    w * s.f_plus[i] * s.f_minus[i], w * r * s.f_plus[i], w * r * s.f_minus[i]};
        // The scale leaves out s_pm. The tolerance is 1e-10 times the larger of the scale and 1.
        scale += std::abs(terms[i].s_pp) + std::abs(terms[i].s_mm) + std::abs(terms[i].s_rp) +
                 std::abs(terms[i].s_rm);
    }
    const double tol = 1e-10 * std::max(scale, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        expect_stats_close(st.sample_terms[i], terms[i], tol, "per-sample terms", i, 0);
    }

    const bool two_tensor = s.is_two_tensor_mode();
    for (std::size_t j = 0; j < m; ++j) {
        const auto order = s.order(j);
        std::vector<PrefixStats> prefix(n);
        PrefixStats running;
        for (std::size_t p = 0; p < n; ++p) {
            running += terms[order[p]];
            // prefix[p] includes position p, which matches prefix_value.
            prefix[p] = running;
            expect_stats_close(s.prefix_value(j, p), prefix[p], tol, "prefix", j, p);
        }
        // The sum over positions [a, b), zero when b <= a.
        const auto range_sum = [&](std::uint64_t a, std::uint64_t b) {
            if (b <= a) return PrefixStats{};
            return prefix[b - 1] - (a > 0 ? prefix[a - 1] : PrefixStats{});
        };
        const auto& splits = s.split_positions[j];

        // Interval statistics.
        ASSERT_EQ(st.interval_stats[j].size(), splits.size() + 1);
        for (std::size_t k = 0; k <= splits.size(); ++k) {
            // interval_bounds gives a half-open position range, so the count is b - a.
            const auto [a, b] = s.interval_bounds(j, k);
            EXPECT_EQ(st.interval_stats[j][k].count, b - a);
            expect_stats_close(st.interval_stats[j][k].sums(), range_sum(a, b), tol,
                               "interval stats", j, k);
        }

        // NaN pattern: ties, the ends of the feature, and both sides of every split.
        std::set<std::uint64_t> expected_nan = {0, n - 1};
        for (std::size_t p = 1; p < n; ++p) {
            const double a = s.x(order[p], j);
            const double b = s.x(order[p - 1], j);
            if (a == b || std::abs(a - b) < 2.220446049250313e-16) expected_nan.insert(p);
        }
        for (std::uint64_t c : splits) {
            expected_nan.insert(c);
            if (c > 0) expected_nan.insert(c - 1);
        }

        // Split caches against evaluation from fresh sums.
        std::vector<SplitEvaluation> cuts(n);
        // The tolerance on error reductions scales with the largest finite reduction, but never
        // falls below 1.
        double err_scale = 1.0;
        for (std::size_t p = 0; p < n; ++p) {
            cuts[p] = refinement.evaluate_split(s, j, p);
            if (!std::isnan(cuts[p].error_reduction))
                err_scale = std::max(err_scale, std::abs(cuts[p].error_reduction));
            // not_candidate must flag exactly the positions whose fresh evaluation is NaN.
            EXPECT_EQ(st.not_candidate[j][p] != 0, std::isnan(cuts[p].error_reduction))
                << "feature " << j << " position " << p;
        }
        for (std::size_t k = 0; k <= splits.size(); ++k) {
            const auto [a, b] = s.interval_bounds(j, k);
            for (std::uint64_t p = a; p < b; ++p) {
                // Expected-NaN positions must be NaN. Intervals with fewer than two samples are
                // not checked further. Every other position must match separate fits of [a, p) and
                // [p, b).
                if (expected_nan.count(p) != 0 || b - a < 2) {
                    if (expected_nan.count(p) != 0) {
                        EXPECT_TRUE(std::isnan(cuts[p].error_reduction))
                            << "feature " << j << " position " << p;
                    }
                    continue;
                }
                const SplitEvaluation& cut = cuts[p];
                ASSERT_FALSE(std::isnan(cut.error_reduction))
                    << "feature " << j << " position " << p;
                const PrefixStats left = range_sum(a, p);
                const GroupFit l = refinement.fit_group(left, two_tensor);
                const GroupFit r = refinement.fit_group(range_sum(a, b) - left, two_tensor);
                const double etol = 1e-7 * err_scale;
                expect_close(cut.error_reduction, l.error_reduction + r.error_reduction, etol,
                             "split err", j, p);
                expect_close(cut.left_error_reduction, l.error_reduction, etol, "split side err", j,
                             p);
                expect_close(cut.left.first, l.u_plus, 1e-6, "left u+", j, p);
                expect_close(cut.left.second, l.u_minus, 1e-6, "left u-", j, p);
                expect_close(cut.right.first, r.u_plus, 1e-6, "right u+", j, p);
                expect_close(cut.right.second, r.u_minus, 1e-6, "right u-", j, p);
            }
        }

        // Pair caches.
        ASSERT_EQ(st.pair_error_reductions[j].size(), splits.size());
        ASSERT_EQ(st.pair_left_updates[j].size(), splits.size());
        ASSERT_EQ(st.pair_right_updates[j].size(), splits.size());
        ASSERT_EQ(st.pair_side_error_reductions[j].size(), splits.size());
        // Pair entry q refers to the two intervals on either side of split q. They must share the
        // boundary c, and their separate fits must sum to the cached reduction.
        for (std::size_t q = 0; q < splits.size(); ++q) {
            const auto [a, c] = s.interval_bounds(j, q);
            const auto [c2, b] = s.interval_bounds(j, q + 1);
            ASSERT_EQ(c, c2);
            const GroupFit l = refinement.fit_group(range_sum(a, c), two_tensor);
            const GroupFit r = refinement.fit_group(range_sum(c, b), two_tensor);
            const double etol = 1e-7 * err_scale;
            expect_close(st.pair_error_reductions[j][q], l.error_reduction + r.error_reduction,
                         etol, "pair err", j, q);
            expect_close(st.pair_left_updates[j][q].first, l.u_plus, 1e-6, "pair left u+", j, q);
            expect_close(st.pair_left_updates[j][q].second, l.u_minus, 1e-6, "pair left u-", j, q);
            expect_close(st.pair_right_updates[j][q].first, r.u_plus, 1e-6, "pair right u+", j, q);
            expect_close(st.pair_right_updates[j][q].second, r.u_minus, 1e-6, "pair right u-", j,
                         q);
        }

        // Candidate bookkeeping: sorted, disjoint, inside the clipped range, counted, never on
        // a split, and never on a tie or end position.
        const auto& runs = s.split_strategy_state.allowed_intervals[j];
        std::uint64_t total = 0;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            ASSERT_GT(runs[r].len, 0u);
            if (r > 0) {
                ASSERT_LE(runs[r - 1].end(), runs[r].start);
            }
            // With n = 40 and min_interval_samples = 5, the runs must lie inside [5, 36), so each
            // cut leaves at least 5 samples on both sides. A minimum of 0 still forbids position
            // 0.
            ASSERT_GE(runs[r].start, std::max<std::uint64_t>(min_interval_samples, 1));
            ASSERT_LE(runs[r].end(), n + 1 - std::min<std::uint64_t>(min_interval_samples, n + 1));
            total += runs[r].len;
            // Since start >= 1, p - 1 is always a valid position here.
            for (std::uint64_t p = runs[r].start; p < runs[r].end(); ++p) {
                const double a = s.x(order[p], j);
                const double b = s.x(order[p - 1], j);
                ASSERT_FALSE(a == b || std::abs(a - b) < 2.220446049250313e-16);
                ASSERT_EQ(std::count(splits.begin(), splits.end(), p), 0);
            }
        }
        // The cached count must equal the total length of the feature's runs.
        EXPECT_EQ(s.split_strategy_state.candidate_counts[j], total);
    }
}

}  // namespace kav::grid_tensor::testing
