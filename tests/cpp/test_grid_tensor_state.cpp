// Fitting state queries, the two-tensor solve and the refinement strategy's statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "common/errors.hpp"
#include "grid_tensor/refinement.hpp"
#include "grid_tensor/state.hpp"
#include "grid_tensor/two_tensor_solver.hpp"
#include "test_grid_tensor_support.hpp"

namespace kav::grid_tensor {
namespace {

using testing::Dataset;

// Used as the last strategy parameter, as -infinity feature values and as the lower bound of the
// grid search.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Fed to the solver as rho and written into a feature to make initialization fail.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Transposes column vectors into the row-major Dataset. Every column needs at least y.size()
// entries, because cols[j][i] is read for each i < n. Example: cols {{1,2,3},{0,0,1}} gives row 0
// = (1, 0).
Dataset columns(const std::vector<std::vector<double>>& cols, std::vector<double> y) {
    Dataset d;
    d.n = y.size();
    d.m = cols.size();
    d.x.resize(d.n * d.m);
    for (std::size_t j = 0; j < d.m; ++j)
        for (std::size_t i = 0; i < d.n; ++i) d.at(i, j) = cols[j][i];
    d.y = std::move(y);
    return d;
}

// L2 refinement with every regularization term at zero.
const RefinementStrategy kL2 = RefinementStrategy::l2(0.0, 0.0, 0.0, 0.0, kInf);

// A fresh state is the empty model. Both outputs start at 1e-10 for every row, residuals equal the
// targets, and the error is the sum of squared targets. Each feature holds one interval with
// backbone 1 and tilt 0, and there are no splits and no candidates.
TEST(GridTensorState, FreshStateIsTheEmptyModel) {
    const Dataset d = columns({{1, 2, 3}, {0, 0, 1}}, {2.0, -1.0, 0.5});
    const FittingState s = FittingState::create(d.view(), d.targets());
    EXPECT_EQ(s.n_rows, 3u);
    EXPECT_EQ(s.n_cols, 2u);
    EXPECT_EQ(s.f_plus, std::vector<double>(3, 1e-10));
    EXPECT_EQ(s.f_minus, std::vector<double>(3, 1e-10));
    EXPECT_EQ(s.residuals, d.y);
    // Squared targets: 2^2 + (-1)^2 + 0.5^2 = 5.25.
    EXPECT_DOUBLE_EQ(s.error, 4.0 + 1.0 + 0.25);
    EXPECT_EQ(s.backbone_values, (std::vector<std::vector<double>>{{1.0}, {1.0}}));
    EXPECT_EQ(s.tilt_values, (std::vector<std::vector<double>>{{0.0}, {0.0}}));
    EXPECT_EQ(s.split_positions, (std::vector<std::vector<std::uint64_t>>(2)));
    EXPECT_EQ(s.split_strategy_state.allowed_intervals.size(), 2u);
    EXPECT_EQ(s.split_strategy_state.candidate_counts, (std::vector<std::uint64_t>{0, 0}));
    EXPECT_FALSE(s.statistics.initialized);
    // Each feature starts with a single default IntervalStats for its only interval.
    EXPECT_EQ(s.statistics.interval_stats[1], std::vector<IntervalStats>(1));
    // The counters are unsigned, so a zero sum means each of them is zero.
    EXPECT_EQ(s.split_count + s.resplit_count + s.consecutive_resplits + s.iteration, 0u);

    const std::vector<double> short_y = {1.0};
    // A target vector shorter than the row count is refused.
    EXPECT_THROW(FittingState::create(d.view(), VectorView(short_y)), InternalError);
}

TEST(GridTensorState, AllowedIntervalIndexRangeFindsOverlappingRuns) {
    // Runs are {start, len}: feature 0 allows positions 0..9 and 20..24, and feature 1 allows
    // none.
    const std::vector<std::vector<Interval>> runs = {{{0, 10}, {20, 5}}, {}};
    struct Case {
        std::uint64_t a, b;
        PositionRange expected;
    };
    // The window [a, b] is inclusive at both ends, and the result is the inclusive index range of
    // the runs it touches; lo > hi means none. {9, 20} touches the last position of run 0 and the
    // first of run 1, which gives {0, 1}. {10, 19} falls in the gap, and a > b, as in {5, 4}, is
    // empty.
    const Case cases[] = {{12, 18, {1, 0}}, {8, 21, {0, 1}},  {0, 9, {0, 0}},   {10, 19, {1, 0}},
                          {9, 20, {0, 1}},  {24, 40, {1, 1}}, {25, 30, {1, 0}}, {5, 4, {1, 0}}};
    for (const Case& c : cases) {
        EXPECT_EQ(FittingState::compute_allowed_interval_index_range(runs, 0, c.a, c.b), c.expected)
            << c.a << ".." << c.b;
    }
    EXPECT_EQ(FittingState::compute_allowed_interval_index_range(runs, 1, 0, 100), kEmptyRange);
    // A feature index past the end of the run table throws.
    EXPECT_THROW(FittingState::compute_allowed_interval_index_range(runs, 2, 0, 1), InternalError);
}

TEST(GridTensorState, AffectedRangesFollowTheTouchedSamplesIntoEveryFeature) {
    // Feature 1 is feature 0 reversed; feature 2 a permutation whose values are the ranks.
    const Dataset d =
        columns({{0, 1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1, 0}, {5, 2, 7, 0, 3, 6, 1, 4}},
                {1, 2, 3, 4, 5, 6, 7, 8});
    FittingState s = FittingState::create(d.view(), d.targets());
    // The strategy initializes the state first, and then the splits and allowed runs are
    // overwritten by hand.
    kL2.initialize(s);
    s.split_positions[1] = {2};
    s.split_strategy_state.allowed_intervals = {{{1, 6}}, {{1, 2}, {4, 3}}, {}};

    // The sample window is half-open, so [2, 5) covers samples 2, 3 and 4. Each entry holds an
    // inclusive position range, an inclusive run-index range and the feature. Runs are matched
    // against the whole interval that contains the positions, not just the positions themselves.
    const auto ranges = s.get_affected_ranges(0, 2, 5);
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0], (AffectedRange{2, 4, 0, 0, 0}));
    // Samples 2, 3, 4 sit at positions 5, 4, 3 of feature 1, inside its interval [2, 8),
    // which overlaps both allowed runs.
    EXPECT_EQ(ranges[1], (AffectedRange{3, 5, 0, 1, 1}));
    // Feature 2 places samples 2, 3 and 4 (values 7, 0, 3) at ranks 7, 0 and 3, so the span is
    // 0..7. It has no runs, so its run range is empty {1, 0}.
    EXPECT_EQ(ranges[2], (AffectedRange{0, 7, 1, 0, 2}));

    // An empty sample window yields a single empty entry for the queried feature only.
    const auto nothing = s.get_affected_ranges(1, 4, 4);
    ASSERT_EQ(nothing.size(), 1u);
    EXPECT_EQ(nothing[0].col, 1u);
    EXPECT_GT(nothing[0].pos_lo, nothing[0].pos_hi);
    EXPECT_EQ(s.get_affected_ranges(0, 0, 0)[0], (AffectedRange{1, 0, 1, 0, 0}));

    // The window end 9 exceeds n = 8, and feature 3 does not exist; both calls throw.
    EXPECT_THROW(s.get_affected_ranges(0, 2, 9), InternalError);
    EXPECT_THROW(s.get_affected_ranges(3, 0, 1), InternalError);
}

TEST(GridTensorState, IntervalSubtractKeepsThePartsOutsideTheWindow) {
    // i covers positions 10..29. Subtracting 15..19 leaves 10..14 and 20..29. A window that only
    // touches the edge, such as {0, 10} covering 0..9, leaves i unchanged.
    const Interval i{10, 20};
    EXPECT_EQ(Interval::subtract(i, {15, 5}), (std::vector<Interval>{{10, 5}, {20, 10}}));
    EXPECT_EQ(Interval::subtract(i, {0, 12}), (std::vector<Interval>{{12, 18}}));
    EXPECT_EQ(Interval::subtract(i, {30, 10}), (std::vector<Interval>{{10, 20}}));
    EXPECT_EQ(Interval::subtract(i, {0, 10}), (std::vector<Interval>{{10, 20}}));
    EXPECT_EQ(Interval::subtract(i, {5, 40}), (std::vector<Interval>{}));
    EXPECT_EQ(Interval::subtract(i, {28, 5}), (std::vector<Interval>{{10, 18}}));
}

// Q of the solve at (x, y), for checking optimality independently.
double objective(double a, double b, double c, double e, double f, double alpha, double tau,
                 double rho, double x, double y) {
    // The tilt term tau(x - y)^2 expands to tau x^2 + tau y^2 - 2 tau x y, which is why tau is
    // added to both diagonal entries and subtracted from the off-diagonal one. alpha is a plain
    // ridge term on both coordinates.
    const double a11 = a + alpha + tau, a22 = b + alpha + tau, a12 = c - tau;
    return 2 * (e * x + f * y) - (a11 * x * x + 2 * a12 * x * y + a22 * y * y) -
           rho * std::abs(x - y);
}

TEST(GridTensorSolver, HandlesSingularClampedAndKinkedProblems) {
    // Singular matrix: the zero update.
    auto s = solve_two_tensor(1, 1, -1, 2, 3, 0, 0, 0, 0.05, 20);
    EXPECT_EQ(s.u_plus, 0.0);
    EXPECT_EQ(s.u_minus, 0.0);
    EXPECT_EQ(s.error_reduction, 0.0);
    // Unconstrained x0 = 30 is limited to 19; the error reduction is taken there.
    s = solve_two_tensor(1, 1, 0, 30, 0.5, 0, 0, 0, 0.05, 20);
    EXPECT_EQ(s.u_plus, 19.0);
    EXPECT_DOUBLE_EQ(s.u_minus, 0.5);
    EXPECT_DOUBLE_EQ(s.error_reduction, 2 * (30 * 19 + 0.25) - (361 + 0.25));
    // Usable but ill-conditioned (||A|| / det > 1e12): the zero update.
    s = solve_two_tensor(1e-3, 1e-3, -1e-3 * (1 - 7e-10), 1e-3, 0, 0, 0, 0, 0.05, 20);
    EXPECT_EQ(s.u_plus, 0.0);
    EXPECT_EQ(s.u_minus, 0.0);
    // rho > 0 and an unconstrained optimum on x = y: both one-sided solutions are rejected and
    // the result lies on the line.
    s = solve_two_tensor(2, 1, 0.5, 0.75, 0.45, 0, 0, 0.1, 0.05, 20);
    EXPECT_NEAR(s.u_plus, 0.3, 1e-12);
    EXPECT_NEAR(s.u_minus, 0.3, 1e-12);
    EXPECT_NEAR(s.error_reduction, objective(2, 1, 0.5, 0.75, 0.45, 0, 0, 0.1, 0.3, 0.3), 1e-12);
    // A NaN rho counts as non-zero: the line solution, with a NaN error reduction.
    s = solve_two_tensor(2, 1, 0.5, 0.75, 0.45, 0, 0, kNaN, 0.05, 20);
    EXPECT_NEAR(s.u_plus, 0.3, 1e-12);
    EXPECT_TRUE(std::isnan(s.error_reduction));
}

TEST(GridTensorSolver, FindsTheMaximumOfThePenalizedObjective) {
    // A fixed seed keeps the 60 trials deterministic.
    Rng rng(5);
    for (int trial = 0; trial < 60; ++trial) {
        // Well inside the factor limits: the limits clamp each coordinate on its own, which is
        // not the constrained optimum, so they must not bind here.
        const double a = 1.5 + testing::uniform(rng);
        const double b = 1.5 + testing::uniform(rng);
        const double c = (testing::uniform(rng) - 0.5) * 0.8;
        const double e = testing::uniform(rng) - 0.5;
        const double f = testing::uniform(rng) - 0.5;
        const double alpha = 0.1 * testing::uniform(rng);
        const double tau = 0.1 * testing::uniform(rng);
        // Every third trial has rho = 0, which exercises the unpenalized path.
        const double rho = trial % 3 == 0 ? 0.0 : 0.3 * testing::uniform(rng);
        const auto s = solve_two_tensor(a, b, c, e, f, alpha, tau, rho, 0.05, 20);
        // Guards that the factor limits did not bind, since the grid check below would be invalid
        // if they did.
        ASSERT_LT(std::max(std::abs(s.u_plus), std::abs(s.u_minus)), 0.9);
        EXPECT_NEAR(s.error_reduction,
                    objective(a, b, c, e, f, alpha, tau, rho, s.u_plus, s.u_minus), 1e-12);
        // No point of a fine grid around the solution does better.
        double best = -kInf;
        // A grid of 401 x 401 points, spaced 5e-4, spans +-0.1 around the returned solution.
        for (int i = -200; i <= 200; ++i)
            for (int j = -200; j <= 200; ++j) {
                const double x = s.u_plus + i * 5e-4;
                const double y = s.u_minus + j * 5e-4;
                best = std::max(best, objective(a, b, c, e, f, alpha, tau, rho, x, y));
            }
        EXPECT_GE(s.error_reduction, best - 1e-9) << "trial " << trial;
    }
}

TEST(GridTensorRefinement, HuberWeightsDownweightLargeResiduals) {
    const RefinementStrategy huber = RefinementStrategy::huber(0, kHuberThreshold, 0, 0, 0, kInf);
    EXPECT_EQ(huber.sample_weight(0.0), 1.0);
    EXPECT_EQ(huber.sample_weight(1.345), 1.0);
    EXPECT_EQ(huber.sample_weight(-1.345), 1.0);
    // Huber weight is threshold / |r| beyond the threshold: 1.345 / 2.69 = 0.5 and 1.345 / 13.45 =
    // 0.1. At or below the threshold the weight is 1.
    EXPECT_DOUBLE_EQ(huber.sample_weight(-2.69), 0.5);
    EXPECT_DOUBLE_EQ(huber.sample_weight(13.45), 0.1);
    EXPECT_EQ(kL2.sample_weight(-1e6), 1.0);
    const auto from_params =
        RefinementStrategy::from_params({RefinementKind::Huber, 0.5, 0.1, 0.2, 3.0, 7.0});
    EXPECT_EQ(from_params.kind(), RefinementKind::Huber);
    EXPECT_EQ(from_params.huber_threshold(), 1.345);
    EXPECT_EQ(from_params.alpha(), 0.5);
    EXPECT_EQ(from_params.tilt_tau(), 0.1);
    EXPECT_EQ(from_params.tilt_rho(), 0.2);
    EXPECT_EQ(from_params.prior_sample_size(), 3.0);
    EXPECT_EQ(from_params.update_clamp(), 7.0);
}

TEST(GridTensorRefinement, StartingScalesSplitTheTargetBySign) {
    const std::vector<double> feature = {0.1, 0.2, 0.3};
    {
        const Dataset d = columns({feature}, {1.0, -1.0, 3.0});
        FittingState s = FittingState::create(d.view(), d.targets());
        kL2.initialize(s);
        // lambda+ is the sum of the positive targets over n, (1 + 3) / 3. lambda- is the sum of
        // the negative magnitudes over n, 1 / 3.
        EXPECT_DOUBLE_EQ(s.lambda_plus, 4.0 / 3.0);
        EXPECT_DOUBLE_EQ(s.lambda_minus, 1.0 / 3.0);
        EXPECT_TRUE(s.is_two_tensor_mode());
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(s.f_plus[i], s.lambda_plus);
            EXPECT_EQ(s.f_minus[i], s.lambda_minus);
            // The net start is 4/3 - 1/3 = 1, so the residuals are 0, -2 and 2, and the error is
            // 8.
            EXPECT_EQ(s.residuals[i], d.y[i] - (s.lambda_plus - s.lambda_minus));
        }
        EXPECT_NEAR(s.error, 0.0 + 4.0 + 4.0, 1e-12);
        EXPECT_TRUE(s.statistics.initialized);
    }
    {
        const Dataset d = columns({feature}, {3.0, -1.0, 0.5});
        const RefinementStrategy huber =
            RefinementStrategy::huber(0, kHuberThreshold, 0, 0, 0, kInf);
        FittingState s = FittingState::create(d.view(), d.targets());
        huber.initialize(s);
        // Huber weights come from the targets: 3 gets 1.345 / 3, while -1 and 0.5 get 1. The
        // weighted positive sum is (1.345/3)*3 + 0.5.
        const double w = 2.0 + 1.345 / 3.0;
        EXPECT_DOUBLE_EQ(s.lambda_plus, (1.345 + 0.5) / w);
        EXPECT_DOUBLE_EQ(s.lambda_minus, 1.0 / w);
    }
    {
        // All targets >= 0: the negative part is off and every update leaves f- alone.
        const Dataset d = columns({{0.1, 0.2, 0.3, 0.4, 0.5}}, {0.0, 2.0, 0.0, 1.0, 5.0});
        FittingState s = FittingState::create(d.view(), d.targets());
        kL2.initialize(s);
        // In single-tensor mode the start is lambda+ = 1 and lambda- = 0, not the target mean of
        // 1.6.
        EXPECT_EQ(s.lambda_plus, 1.0);
        EXPECT_EQ(s.lambda_minus, 0.0);
        EXPECT_FALSE(s.is_two_tensor_mode());
        // Only inner positions 1..3 are tried, because the first and last are never candidates.
        for (std::size_t p = 1; p + 1 < 5; ++p) {
            const SplitEvaluation cut = kL2.evaluate_split(s, 0, p);
            ASSERT_FALSE(std::isnan(cut.error_reduction));
            EXPECT_EQ(cut.left.second, 0.0);
            EXPECT_EQ(cut.right.second, 0.0);
        }
    }
}

TEST(GridTensorRefinement, TiesAndIntervalEndsAreNoCandidates) {
    // Sorted: column 0 is 1,1,2,3,3,4,5,6; column 1 starts with two values closer than the
    // machine epsilon; column 2 starts with two equal infinities.
    const Dataset d = columns({{4, 1, 1, 2, 3, 3, 5, 6},
                               {1e-20, 2e-20, 5, 6, 7, 8, 9, 10},
                               {-kInf, -kInf, 1, 2, 3, 4, 5, 6}},
                              {1, -2, 3, -4, 5, -6, 7, -8});
    FittingState s = FittingState::create(d.view(), d.targets());
    kL2.initialize(s);
    // Position p is a cut between sorted positions p-1 and p. It is not a candidate at either end
    // (0 and n-1) or where the two values tie. Column 0 ties at 1 (1, 1) and 4 (3, 3). Column 1
    // counts 1e-20 and 2e-20 as a tie, and column 2 counts the two -infinities as a tie.
    const std::vector<std::vector<bool>> candidate = {
        {false, false, true, true, false, true, true, false},
        {false, false, true, true, true, true, true, false},
        {false, false, true, true, true, true, true, false}};
    for (std::size_t j = 0; j < 3; ++j)
        for (std::size_t p = 0; p < 8; ++p)
            EXPECT_EQ(!std::isnan(kL2.split_error_reduction(s, j, p)), candidate[j][p])
                << "feature " << j << " position " << p;

    // Two samples: no candidate; three: exactly the middle one (one left, two right).
    for (std::size_t n : {2u, 3u}) {
        const Dataset small = columns({std::vector<double>{1, 2, 3}}, {1, -1, 2});
        // With one column, truncating x and y to n rows keeps the first n samples.
        Dataset cut = small;
        cut.n = n;
        cut.x.resize(n);
        cut.y.resize(n);
        FittingState t = FittingState::create(cut.view(), cut.targets());
        kL2.initialize(t);
        for (std::size_t p = 0; p < n; ++p)
            EXPECT_EQ(!std::isnan(kL2.split_error_reduction(t, 0, p)), n == 3 && p == 1);
    }

    Dataset with_nan = d;
    // A NaN feature value makes initialization throw ValueError.
    with_nan.at(3, 2) = kNaN;
    FittingState u = FittingState::create(with_nan.view(), with_nan.targets());
    EXPECT_THROW(kL2.initialize(u), ValueError);
}

TEST(GridTensorRefinement, SingleTensorGroupUpdate) {
    const RefinementStrategy ridge = RefinementStrategy::l2(1.0, 0.0, 0.0, 0.0, kInf);
    struct Case {
        const RefinementStrategy* strategy;
        PrefixStats sums;
        double u;
        double e;
    };
    // PrefixStats fields are {s_pp, s_mm, s_pm, s_rp, s_rm}. u = s_rp / (s_pp + alpha), bounded to
    // 1 + u in [0.05, 20]. E = 2 u s_rp - u^2 s_pp, so the ridge case gives u = 1/2 and E = 1 -
    // 0.25. The case -5 is cut to -0.95, and E = 9.5 - 0.9025.
    const Case cases[] = {
        {&kL2, {1, 0, 0, 0, 0}, 0.0, 0.0},                    // no residual correlation
        {&kL2, {1, 0, 0, 30, 0}, 19.0, 2 * 19 * 30 - 361.0},  // limited to 1 + u = 20
        {&kL2, {1, 0, 0, -5, 0}, -0.95, 2 * -0.95 * -5 - 0.9025},
        {&ridge, {1, 0, 0, 1, 0}, 0.5, 1.0 - 0.25},  // alpha damps u, not E
        {&kL2, {0, 0, 0, 1, 0}, 0.0, 0.0},           // s_pp + alpha = 0
    };
    for (const Case& c : cases) {
        const GroupFit g = c.strategy->fit_group(c.sums, false);
        EXPECT_DOUBLE_EQ(g.u_plus, c.u);
        EXPECT_EQ(g.u_minus, 0.0);
        EXPECT_DOUBLE_EQ(g.error_reduction, c.e);
    }
}

TEST(GridTensorRefinement, SplitRefreshCoversEveryIntervalOverlappingTheRange) {
    std::vector<double> values(12);
    std::iota(values.begin(), values.end(), 0.0);
    const Dataset d = columns({values}, {1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6});
    struct Case {
        std::uint64_t lo, hi;
        bool left, right;  // intervals [0, 5) and [5, 12) refreshed
    };
    for (const Case c : {Case{2, 5, true, true}, Case{2, 4, true, false}, Case{5, 5, false, true},
                         Case{0, 11, true, true}, Case{7, 3, false, true}}) {
        FittingState s = FittingState::create(d.view(), d.targets());
        kL2.initialize(s);
        // The split at 5 makes two intervals, positions 0..4 and 5..11, and the interval cache is
        // resized by hand to match. not_candidate is cleared so that only refreshed intervals get
        // their flags back.
        s.split_positions[0] = {5};
        s.statistics.interval_caches[0].resize(2);
        auto& excluded = s.statistics.not_candidate[0];
        std::fill(excluded.begin(), excluded.end(), 0);
        kL2.update_error_reductions_split_for_col_range(s, 0, c.lo, c.hi);
        for (std::uint64_t p = 0; p < 12; ++p) {
            const bool refreshed = p < 5 ? c.left : c.right;
            // The flagged positions are the feature ends 0 and 11 and both sides of the split, 4
            // and 5.
            const bool edge = p == 0 || p == 4 || p == 5 || p == 11;
            EXPECT_EQ(excluded[p] != 0, refreshed && edge)
                << c.lo << ".." << c.hi << " position " << p;
        }
        // A refreshed interval is evaluated from its own sums.
        if (c.right) {
            // prefix_value includes position p, so base sums positions 0..4, left sums 5..6 and
            // right sums 7..11. A cut at 7 is therefore scored from [5, 7) and [7, 12) alone.
            const PrefixStats base = s.prefix_value(0, 4);
            const PrefixStats left = s.prefix_value(0, 6) - base;
            const PrefixStats right = s.prefix_value(0, 11) - base - left;
            EXPECT_EQ(kL2.split_error_reduction(s, 0, 7),
                      kL2.fit_group(left, s.is_two_tensor_mode()).error_reduction +
                          kL2.fit_group(right, s.is_two_tensor_mode()).error_reduction);
        }
    }
}

TEST(GridTensorRefinement, EmptyStatisticsUpdateChangesNothing) {
    const Dataset d = testing::make_dataset(40, 3);
    FittingState s = FittingState::create(d.view(), d.targets());
    kL2.initialize(s);
    const auto before = s.statistics.prefix_stats;
    const auto terms = s.statistics.sample_terms;
    // An empty sample window [7, 7) leaves both the prefix sums and the per-sample terms
    // untouched.
    kL2.update_statistics(s, 1, 7, 7, std::vector<PositionRange>(4, PositionRange{0, 39}));
    EXPECT_EQ(s.statistics.prefix_stats, before);
    EXPECT_EQ(s.statistics.sample_terms, terms);
    // A range table that misses the changed samples is refused instead of corrupting memory.
    EXPECT_THROW(kL2.update_statistics(s, 1, 0, 40, std::vector<PositionRange>(4, {3, 5})),
                 InternalError);
}

}  // namespace
}  // namespace kav::grid_tensor
