/*
 * Tests how a set of grid tensors is refined onto the union of their splits. Each output grid
 * carries the union splits and intervals but keeps its own values, taken from whichever of its
 * intervals contains each union interval. The grid helper builds well-formed grids with interval
 * counts of 4 and scaling 3.0, so the tests can show that both are reset. Warnings about union
 * intervals without a parent are captured from stdout and compared exactly, and malformed input
 * must throw InternalError.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "stage_predictor/combine_grids.hpp"

namespace {

using kav::grid_tensor::GridTensor;
using kav::stage_predictor::refine_grids_to_union_two_tensor;

constexpr double INF = std::numeric_limits<double>::infinity();

// A well-formed grid: per feature its splits and one (b, t) pair per interval.
GridTensor grid(const std::vector<std::vector<double>>& splits,
                const std::vector<std::vector<double>>& backbone,
                const std::vector<std::vector<double>>& tilt, double lp = 2.0, double lm = 0.5) {
    GridTensor g;
    g.splits = splits;
    // Intervals run from -inf through each split to +inf, so n splits give n + 1 intervals, each
    // with a count of 4.
    for (const auto& s : splits) {
        std::vector<kav::grid_tensor::IntervalBounds> iv;
        double lo = -INF;
        for (double v : s) {
            iv.emplace_back(lo, v);
            lo = v;
        }
        iv.emplace_back(lo, INF);
        g.intervals.push_back(iv);
        g.interval_counts.push_back(std::vector<std::uint64_t>(s.size() + 1, 4));
    }
    g.scaling = 3.0;
    g.backbone_values = backbone;
    g.tilt_values = tilt;
    g.lambda_plus = lp;
    g.lambda_minus = lm;
    return g;
}

// Turns on the logger at Warn only for this one call and switches it back to Off afterwards; the
// warnings are read from captured stdout.
std::string capture_warnings(const std::vector<GridTensor>& grids, std::vector<GridTensor>& out) {
    kav::console::install_logger();
    kav::console::set_max_level(kav::console::LevelFilter::Warn);
    testing::internal::CaptureStdout();
    out = refine_grids_to_union_two_tensor(grids);
    std::string text = testing::internal::GetCapturedStdout();
    kav::console::set_max_level(kav::console::LevelFilter::Off);
    return text;
}

TEST(CombineGrids, SingleGridKeepsValuesAndResetsCountsAndScaling) {
    const GridTensor g = grid({{1.0, 4.0}, {}}, {{1, 2, 3}, {5}}, {{0.1, 0.2, 0.3}, {-1}});
    // A single grid is its own union, so its splits and values stay unchanged, and only its counts
    // become 0 and its scaling 1.0.
    const auto out = refine_grids_to_union_two_tensor({g});
    ASSERT_EQ(out.size(), 1u);
    GridTensor expected = g;
    expected.scaling = 1.0;
    expected.interval_counts = {{0, 0, 0}, {0}};
    EXPECT_EQ(out[0], expected);
    // No grids give no output.
    EXPECT_TRUE(refine_grids_to_union_two_tensor({}).empty());
}

TEST(CombineGrids, UnionIntervalsInheritTheirParents) {
    const GridTensor a = grid({{1.0}, {}}, {{10, 11}, {7}}, {{0.1, 0.2}, {0.7}}, 2.0, 0.5);
    const GridTensor b = grid({{2.0}, {}}, {{20, 21}, {8}}, {{0.3, 0.4}, {0.8}}, 3.0, 0.25);
    // Splits 1 and 2 merge into {1, 2}. For a, the union interval (1, 2) lies in a's (1, inf) and
    // takes 11; for b, it lies in b's (-inf, 2) and takes 20. Each grid keeps its own lambdas.
    const auto out = refine_grids_to_union_two_tensor({a, b});
    ASSERT_EQ(out.size(), 2u);
    for (const auto& g : out) {
        EXPECT_EQ(g.splits, (std::vector<std::vector<double>>{{1.0, 2.0}, {}}));
        EXPECT_EQ(g.intervals[0], (std::vector<kav::grid_tensor::IntervalBounds>{
                                      {-INF, 1.0}, {1.0, 2.0}, {2.0, INF}}));
        EXPECT_EQ(g.intervals[1], (std::vector<kav::grid_tensor::IntervalBounds>{{-INF, INF}}));
        EXPECT_EQ(g.interval_counts, (std::vector<std::vector<std::uint64_t>>{{0, 0, 0}, {0}}));
        EXPECT_EQ(g.scaling, 1.0);
    }
    EXPECT_EQ(out[0].backbone_values, (std::vector<std::vector<double>>{{10, 11, 11}, {7}}));
    EXPECT_EQ(out[0].tilt_values, (std::vector<std::vector<double>>{{0.1, 0.2, 0.2}, {0.7}}));
    EXPECT_EQ(out[1].backbone_values, (std::vector<std::vector<double>>{{20, 20, 21}, {8}}));
    EXPECT_EQ(out[1].tilt_values, (std::vector<std::vector<double>>{{0.3, 0.3, 0.4}, {0.8}}));
    EXPECT_EQ(out[1].lambda_plus, 3.0);
    EXPECT_EQ(out[1].lambda_minus, 0.25);
}

TEST(CombineGrids, NearlyEqualSplitsAreThinnedAgainstTheLastKeptValue) {
    // 0.6e-12 is within 1e-12 of 0 and dropped; 1.2e-12 is compared with 0 (the last kept
    // value), not with the dropped one, and survives.
    const GridTensor a = grid({{0.0, 1.2e-12, 5.0}}, {{1, 2, 3, 4}}, {{0, 0, 0, 0}});
    const GridTensor b = grid({{0.6e-12}}, {{5, 6}}, {{0, 0}});
    std::vector<GridTensor> out;
    const std::string logs = capture_warnings({a, b}, out);
    // Grid a's own splits survive unchanged, so each union interval matches one of a's intervals
    // exactly.
    EXPECT_EQ(out[0].splits[0], (std::vector<double>{0.0, 1.2e-12, 5.0}));
    EXPECT_EQ(out[0].backbone_values[0], (std::vector<double>{1, 2, 3, 4}));
    // (0, 1.2e-12) lies across b's split 0.6e-12: no parent.
    EXPECT_EQ(out[1].backbone_values[0], (std::vector<double>{5, 1, 6, 6}));
    // The warning prints the interval's bounds in fixed notation with no trailing zeros.
    EXPECT_EQ(logs,
              "[kav::stage_predictor::combine_grids] [WARN] Could not find parent interval for "
              "union interval [0, 0.0000000000012)\n");
}

TEST(CombineGrids, MissingParentLogsAndUsesNeutralValues) {
    const GridTensor a = grid({{1.0}}, {{1, 2}}, {{0.1, 0.2}});
    // b's split 1 + 5e-13 lies within 1e-12 of a's split 1.0 and is dropped, leaving the union
    // {1.0}. For b, (-inf, 1) fits inside (-inf, 1 + 5e-13) and takes 3, but (1, inf) straddles
    // b's split and falls back to backbone 1 and tilt 0.
    const GridTensor b = grid({{1.0 + 5e-13}}, {{3, 4}}, {{0.3, 0.4}});
    std::vector<GridTensor> out;
    const std::string logs = capture_warnings({a, b}, out);
    EXPECT_EQ(out[1].splits[0], (std::vector<double>{1.0}));
    EXPECT_EQ(out[1].backbone_values[0], (std::vector<double>{3.0, 1.0}));
    EXPECT_EQ(out[1].tilt_values[0], (std::vector<double>{0.3, 0.0}));
    EXPECT_EQ(logs,
              "[kav::stage_predictor::combine_grids] [WARN] Could not find parent interval for "
              "union interval [1, inf)\n");
}

TEST(CombineGrids, RejectsNaNSplitsAndMissingFeatures) {
    const GridTensor a = grid({{1.0}, {2.0}}, {{1, 2}, {1, 2}}, {{0, 0}, {0, 0}});
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    // nan carries a NaN split, and narrow has one feature where a has two.
    const GridTensor nan = grid({{NaN}, {}}, {{1, 2}, {1}}, {{0, 0}, {0}});
    const GridTensor narrow = grid({{1.0}}, {{1, 2}}, {{0, 0}});
    EXPECT_THROW(refine_grids_to_union_two_tensor({a, nan}), kav::InternalError);
    EXPECT_THROW(refine_grids_to_union_two_tensor({a, narrow}), kav::InternalError);
    GridTensor short_values = a;
    short_values.backbone_values[1] = {1.0};  // two intervals, one value
    // Too few values for the intervals of a feature also throw.
    EXPECT_THROW(refine_grids_to_union_two_tensor({a, short_values}), kav::InternalError);
}

}  // namespace
