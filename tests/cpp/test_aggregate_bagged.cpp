/*
 * Tests aggregate_bagged_two_tensor, which combines bagged grid tensors into one stage grid.
 * Helpers build one-cut grids, capture the info log around a call, and compare grids byte for
 * byte. The tests cover empty and single inputs, the untrimmed geometric-mean combination,
 * counting training rows on the union of the grids' cuts, medoid choice and trimming, clamping of
 * log factors, independence from the thread count, and the interval that takes missing values.
 * Tests that check logs must run the call inside logged, which raises the level to Info only for
 * its body.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/rng.hpp"
#include "stage_predictor/aggregate_bagged.hpp"

namespace {

using kav::MatrixView;
using kav::grid_tensor::GridTensor;
using kav::stage_predictor::aggregate_bagged_two_tensor;
using kav::stage_predictor::LOG_FACTOR_LIMIT;

// Open bound of the outer intervals of every test grid.
constexpr double INF = std::numeric_limits<double>::infinity();
// Every expected info line starts with this prefix, so log texts are built by concatenation.
const std::string PREFIX = "[kav::stage_predictor::aggregate_bagged] [INFO] ";

// One feature cut at 0 with the given per-interval values.
GridTensor one_cut(std::vector<double> b, std::vector<double> t, double lp = 1.0, double lm = 1.0) {
    // A single cut at 0 gives two intervals, each counted as holding one training row; scaling and
    // missing intervals keep their defaults.
    GridTensor g;
    g.splits = {{0.0}};
    g.interval_counts = {{1, 1}};
    g.intervals = {{{-INF, 0.0}, {0.0, INF}}};
    g.backbone_values = {std::move(b)};
    g.tilt_values = {std::move(t)};
    g.lambda_plus = lp;
    g.lambda_minus = lm;
    return g;
}

// Symmetric tilts (a, -a) on two equally populated intervals: d(i, j) = 2 |a_i - a_j|.
std::vector<GridTensor> tilted(const std::vector<double>& a) {
    std::vector<GridTensor> grids;
    // For example, a = {0, 0.5} gives tilts (0, 0) and (0.5, -0.5), so the distance is 2 * 0.5 =
    // 1.
    for (double v : a) grids.push_back(one_cut({1.0, 1.0}, {v, -v}));
    return grids;
}

// One row on each side of the cut at 0, so each interval of one_cut gets exactly one row.
const std::vector<double> X_BOTH_SIDES{-1.0, 1.0};
const MatrixView X2 = MatrixView::row_major(X_BOTH_SIDES.data(), 2, 1);

// The level goes back to Off after the body, so calls outside logged print nothing into later
// captures.
std::string logged(const std::function<void()>& body) {
    kav::console::install_logger();
    kav::console::set_max_level(kav::console::LevelFilter::Info);
    testing::internal::CaptureStdout();
    body();
    std::string text = testing::internal::GetCapturedStdout();
    kav::console::set_max_level(kav::console::LevelFilter::Off);
    return text;
}

// memcmp makes NaN payloads and -0.0 count; == on doubles would fail for NaN and match 0.0 with
// -0.0. Scaling is not compared, so it is checked on its own.
bool bitwise_equal(const GridTensor& a, const GridTensor& b) {
    using Table = std::vector<std::vector<double>>;
    auto same = [](const Table& u, const Table& v) {
        if (u.size() != v.size()) return false;
        for (std::size_t i = 0; i < u.size(); ++i)
            if (u[i].size() != v[i].size() ||
                (!u[i].empty() && std::memcmp(u[i].data(), v[i].data(), u[i].size() * 8) != 0))
                return false;
        return true;
    };
    return same(a.splits, b.splits) && same(a.backbone_values, b.backbone_values) &&
           same(a.tilt_values, b.tilt_values) && a.interval_counts == b.interval_counts &&
           a.intervals == b.intervals && std::memcmp(&a.lambda_plus, &b.lambda_plus, 8) == 0 &&
           std::memcmp(&a.lambda_minus, &b.lambda_minus, 8) == 0;
}

TEST(AggregateBagged, EmptyAndSingleGrid) {
    try {
        aggregate_bagged_two_tensor({}, X2, 1.0);
        FAIL();
    } catch (const kav::InternalError& e) {
        EXPECT_STREQ(e.what(), "Cannot aggregate empty grid list");
    }
    // A NaN tilt and a -0.0 make the bitwise comparison stricter than an equality check.
    GridTensor g = one_cut({0.3, 7.0}, {std::nan("7"), -0.0}, 2.5, 0.1);
    g.interval_counts = {{9, 4}};
    g.scaling = 5.0;
    // Returned untouched, even with x that could not be counted.
    const std::vector<double> nan_x{std::nan("")};
    const auto nan_view = MatrixView::row_major(nan_x.data(), 1, 1);
    // A NaN row would throw for two grids without missing intervals; with one grid it is never
    // counted.
    EXPECT_TRUE(bitwise_equal(aggregate_bagged_two_tensor({g}, nan_view, 0.1), g));
    EXPECT_EQ(aggregate_bagged_two_tensor({g}, X2, 1.0).scaling, 5.0);
}

TEST(AggregateBagged, CombinesAllByGeometricMeanWithoutDistances) {
    // Backbones (1, 4) and (2, 8) normalise to the same shape (1/2, 2); tilts (1, 1) and
    // (0.2, -0.2) to (0, 0) and (0.2, -0.2); lambdas 2 and 8 combine to 4, 1 and 4 to 2.
    const std::vector<GridTensor> grids = {one_cut({1.0, 4.0}, {1.0, 1.0}, 2.0, 1.0),
                                           one_cut({2.0, 8.0}, {0.2, -0.2}, 8.0, 4.0)};
    GridTensor out;
    // A trim share of 1.0 keeps every grid, so no distances are computed.
    const std::string logs = logged([&] { out = aggregate_bagged_two_tensor(grids, X2, 1.0); });
    EXPECT_EQ(logs, PREFIX +
                        "trim_percentage is 1.00, combining all 2 grids without distance "
                        "computation\n");
    EXPECT_DOUBLE_EQ(out.lambda_plus, 4.0);
    EXPECT_DOUBLE_EQ(out.lambda_minus, 2.0);
    // Geometric means (1/2, 2) with tilt (0.1, -0.1), then identified to mean square 1.
    const double scale = std::sqrt((0.25 + 4.0) / 2.0);
    EXPECT_NEAR(out.backbone_values[0][0], 0.5 / scale, 1e-12);
    EXPECT_NEAR(out.backbone_values[0][1], 2.0 / scale, 1e-12);
    EXPECT_NEAR(out.tilt_values[0][0], 0.1, 1e-12);
    EXPECT_NEAR(out.tilt_values[0][1], -0.1, 1e-12);
    EXPECT_EQ(out.splits, grids[0].splits);
    EXPECT_EQ(out.intervals, grids[0].intervals);
    // The counts come from X2, with one row on each side, not from the input grids.
    EXPECT_EQ(out.interval_counts, (std::vector<std::vector<std::uint64_t>>{{1, 1}}));
    EXPECT_EQ(out.scaling, 1.0);
}

TEST(AggregateBagged, CountsTrainingRowsOnTheUnionGrid) {
    GridTensor a = one_cut({1.0, 1.0}, {0.0, 0.0});
    GridTensor b = a;
    b.splits = {{2.0}};
    b.intervals = {{{-INF, 2.0}, {2.0, INF}}};
    // A value equal to a split counts to its right.
    const std::vector<double> x{-5.0, 0.0, 0.5, 2.0, 2.0, 9.0, -INF};
    const auto out =
        aggregate_bagged_two_tensor({a, b}, MatrixView::row_major(x.data(), 7, 1), 1.0);
    EXPECT_EQ(out.splits, (std::vector<std::vector<double>>{{0.0, 2.0}}));
    EXPECT_EQ(out.interval_counts, (std::vector<std::vector<std::uint64_t>>{{2, 2, 3}}));

    const std::vector<double> with_nan{1.0, std::nan("")};
    const auto nan_view = MatrixView::row_major(with_nan.data(), 2, 1);
    // The grids have no missing intervals, so a NaN row cannot be placed.
    EXPECT_THROW(aggregate_bagged_two_tensor({a, b}, nan_view, 1.0), kav::InternalError);
    // A view with zero columns has fewer features than the grids and is rejected.
    EXPECT_THROW(aggregate_bagged_two_tensor({a, b}, MatrixView::row_major(x.data(), 7, 0), 1.0),
                 kav::InternalError);
}

TEST(AggregateBagged, KeepsTheGridsNearestTheMedoid) {
    // Totals (x2): 1.375, 1.125, 1.125, 2.625 -> the first of the tie, grid 1, is the medoid.
    // Distances to it: 0.25, 0, 0.25, 1.75; the stable sort keeps grid 0 before grid 2.
    const auto grids = tilted({0.0, 0.125, 0.25, 1.0});
    GridTensor out;
    const std::string logs = logged([&] { out = aggregate_bagged_two_tensor(grids, X2, 0.5); });
    EXPECT_EQ(logs, PREFIX +
                        "Computing pairwise component-shape distances for 4 bags (parallel)\n" +
                        PREFIX + "Finding median bag (medoid) from distance matrix\n" + PREFIX +
                        "Selected grid 1 as median (medoid) with total distance 2.250000\n" +
                        PREFIX + "Using pre-computed distances to median bag 1\n" + PREFIX +
                        "Selected 2 out of 4 grids (trim_percentage=0.50, keep_count=2)\n");
    // Grids 1 and 0 combined: tilt (0.125 + 0) / 2.
    EXPECT_NEAR(out.tilt_values[0][0], 0.0625, 1e-12);
    EXPECT_NEAR(out.tilt_values[0][1], -0.0625, 1e-12);
}

TEST(AggregateBagged, KeepCountIsTheCeilingOfTheTrimmedShare) {
    std::vector<double> a;
    // The tilts are 0.125 * i^2 for i = 0 to 9, and ceil(10 * 0.25) = ceil(2.5) = 3.
    for (int i = 0; i < 10; ++i) a.push_back(0.125 * i * i);
    const std::string logs = logged([&] { aggregate_bagged_two_tensor(tilted(a), X2, 0.25); });
    EXPECT_NE(logs.find("Selected 3 out of 10 grids (trim_percentage=0.25, keep_count=3)"),
              std::string::npos);
}

TEST(AggregateBagged, IdenticalShapesHaveDistanceZeroAndMedoidZero) {
    // Proportional backbones and flat tilts normalise to the same shape, so every distance is 0.
    // The tie goes to grid 0, and ceil(2 * 0.5) = 1 keeps only that grid.
    const std::vector<GridTensor> grids = {one_cut({1.0, 4.0}, {0.5, 0.5}, 2.0, 1.0),
                                           one_cut({2.0, 8.0}, {0.0, 0.0}, 8.0, 1.0)};
    GridTensor out;
    const std::string logs = logged([&] { out = aggregate_bagged_two_tensor(grids, X2, 0.5); });
    EXPECT_NE(logs.find("Selected grid 0 as median (medoid) with total distance 0.000000"),
              std::string::npos);
    EXPECT_NE(logs.find("Selected 1 out of 2 grids"), std::string::npos);
    EXPECT_DOUBLE_EQ(out.lambda_plus, 2.0);  // only grid 0 kept
}

TEST(AggregateBagged, NothingKeptStopsTheFit) {
    // Zero, negative and NaN shares all keep no grid, and each one throws.
    for (double trim : {0.0, -0.5, std::nan("")}) {
        try {
            aggregate_bagged_two_tensor(tilted({0.0, 0.5, 1.0}), X2, trim);
            FAIL() << trim;
        } catch (const kav::InternalError& e) {
            EXPECT_STREQ(e.what(), "Cannot combine empty candidate grids");
        }
    }
}

TEST(AggregateBagged, LimitsFactorsBeforeTakingLogs) {
    // Three intervals are needed, so the two cuts set on the next line replace the single cut from
    // one_cut.
    GridTensor g = one_cut({1e-300, 1.0, 2.0}, {10.0, 100.0, -0.5});
    g.splits = {{0.0, 1.0}};
    const auto p = kav::stage_predictor::precompute_log_components(g);
    const double L = LOG_FACTOR_LIMIT;
    const double floor_log = std::log(1e-10);  // backbones below 1e-10 count as 1e-10
    // log_plus is log backbone plus tilt and log_minus is log backbone minus tilt, each clamped to
    // [-L, L]. In interval 1, 0 + 100 becomes L and 0 - 100 becomes -L.
    EXPECT_EQ(p.log_plus[0], (std::vector<double>{floor_log + 10.0, L, std::log(2.0) - 0.5}));
    EXPECT_EQ(p.log_minus[0], (std::vector<double>{-L, -L, std::log(2.0) + 0.5}));

    // Interval 1 holds no training row, so normalisation leaves its tilt of 30; its factor
    // ratio e^60 is cut to 1e10, giving a tilt of ln(1e10) / 2.
    const GridTensor steep = one_cut({1.0, 1.0}, {0.0, 30.0});
    const std::vector<GridTensor> grids = {steep, steep};
    const std::vector<double> x{-1.0};
    // The one training row at -1 lies only in interval 0.
    const auto out = aggregate_bagged_two_tensor(grids, MatrixView::row_major(x.data(), 1, 1), 1.0);
    EXPECT_DOUBLE_EQ(out.tilt_values[0][1], 0.5 * L);
    EXPECT_DOUBLE_EQ(out.tilt_values[0][0], 0.0);
}

TEST(AggregateBagged, ResultDoesNotDependOnThreadCount) {
    // A fixed seed, and uniform maps a u32 into [0, 1).
    kav::Rng rng(7);
    auto uniform = [&] { return static_cast<double>(rng.next_u32()) / 4294967296.0; };
    std::vector<GridTensor> grids;
    for (int t = 0; t < 24; ++t) {
        GridTensor g;
        for (int f = 0; f < 3; ++f) {
            // The first cut lies in [-0.5, 0.5) and the second in [0.5, 1.5), so each feature's
            // cuts are ascending.
            std::vector<double> s{uniform() - 0.5, uniform() + 0.5};
            g.splits.push_back(s);
            g.intervals.push_back({{-INF, s[0]}, {s[0], s[1]}, {s[1], INF}});
            g.interval_counts.push_back({1, 1, 1});
            g.backbone_values.push_back({0.5 + uniform(), 0.5 + uniform(), 0.5 + uniform()});
            g.tilt_values.push_back({uniform() - 0.5, uniform() - 0.5, uniform() - 0.5});
        }
        g.lambda_plus = 1.0 + uniform();
        g.lambda_minus = uniform();
        grids.push_back(g);
    }
    std::vector<double> x(200 * 3);
    for (double& v : x) v = 3.0 * uniform() - 1.5;
    const auto view = MatrixView::row_major(x.data(), 200, 3);

    // The previous thread count is restored, so later tests are unaffected.
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    const GridTensor serial = aggregate_bagged_two_tensor(grids, view, 0.4);
    omp_set_num_threads(4);
    const GridTensor parallel = aggregate_bagged_two_tensor(grids, view, 0.4);
    omp_set_num_threads(before);
    EXPECT_TRUE(bitwise_equal(serial, parallel));
    // Only ceil(24 * 0.4) = 10 grids are kept, yet the union has 24 * 2 = 48 cuts, so the union is
    // built from every input grid.
    EXPECT_EQ(serial.splits[0].size(), 48u);
}

// One feature cut at `cut` with backbones b (no tilt), missing values in interval `missing`.
GridTensor with_missing(double cut, std::vector<double> b, std::uint64_t missing) {
    // missing_intervals names the interval that takes NaN values of the feature.
    GridTensor g = one_cut(std::move(b), {0.0, 0.0});
    g.splits = {{cut}};
    g.intervals = {{{-INF, cut}, {cut, INF}}};
    g.missing_intervals = {missing};
    return g;
}

TEST(AggregateBagged, MissingValuesGoWhereTheTreesSendThem) {
    // Rows at -1, 0.6, 1 and two missing ones.
    const double nan = std::nan("");
    const std::vector<double> values{-1.0, 0.6, 1.0, nan, nan};
    const MatrixView x = MatrixView::row_major(values.data(), values.size(), 1);
    // Predicts a single one-feature row, used to compare a NaN row with a present value.
    const auto factor_of = [](const GridTensor& g, double v) {
        const std::vector<double> row{v};
        return g.predict(MatrixView::row_major(row.data(), 1, 1))[0];
    };
    struct Case {
        const char* name;
        std::vector<GridTensor> trees;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        // Both trees send NaN right of 0.5 and of 0.7: their intersection [0.7, inf) is the
        // union's interval 2, which gives every tree's missing factor.
        {"intersecting", {with_missing(0.5, {1.0, 2.0}, 1), with_missing(0.7, {3.0, 4.0}, 1)}, 2},
        // Disjoint ([-inf, 0.5) and [0.7, inf)): the union interval whose geometric mean of
        // factors equals that of the trees' factors for missing values (1 and 4, mean 2):
        // interval 1, with the factors 2 and 2.
        {"disjoint", {with_missing(0.5, {1.0, 2.0}, 0), with_missing(0.7, {2.0, 4.0}, 1)}, 1},
    };
    for (const Case& c : cases) {
        const GridTensor out = aggregate_bagged_two_tensor(c.trees, x, 1.0);
        EXPECT_EQ(out.missing_intervals, std::vector<std::uint64_t>{c.expected}) << c.name;
        // One row in each interval, and the two missing rows in theirs.
        std::vector<std::uint64_t> counts(3, 1);
        counts[c.expected] += 2;
        EXPECT_EQ(out.interval_counts[0], counts) << c.name;
        // values[k] is the present row lying in union interval k, so this checks that NaN gets
        // that interval's factor.
        EXPECT_EQ(factor_of(out, nan), factor_of(out, values[c.expected])) << c.name;
    }
    // Trees without missing intervals cannot count NaN.
    EXPECT_THROW(aggregate_bagged_two_tensor(
                     {one_cut({1.0, 2.0}, {0.0, 0.0}), one_cut({1.0, 3.0}, {0.0, 0.0})}, x, 1.0),
                 kav::InternalError);
}

}  // namespace
