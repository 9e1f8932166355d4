// The binned engine: the bins of x, the per-bin statistics it keeps incrementally against a
// from-scratch recomputation, and the fitted grid putting every training row where the fit did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/errors.hpp"
#include "common/rng.hpp"
#include "grid_tensor/binned_columns.hpp"
#include "grid_tensor/binned_engine.hpp"
#include "grid_tensor/fit.hpp"
#include "test_grid_tensor_support.hpp"

namespace kav::grid_tensor {
namespace {

using testing::Dataset;
using testing::make_dataset;

TEST(BinnedColumns, BinsAreCountsOfThresholdsAtOrBelowTheValue) {
    const Dataset d = make_dataset(3000, 5);
    const BinnedColumns bins = BinnedColumns::build(d.view(), 16, 1);
    for (std::size_t j = 0; j < d.m; ++j) {
        const auto& thresholds = bins.thresholds(j);
        EXPECT_TRUE(std::is_sorted(thresholds.begin(), thresholds.end()));
        std::set<double> values;
        for (std::size_t i = 0; i < d.n; ++i) values.insert(d.at(i, j));
        const auto starts = bins.bin_starts(j);
        for (std::size_t i = 0; i < d.n; ++i) {
            const auto expected =
                std::upper_bound(thresholds.begin(), thresholds.end(), d.at(i, j)) -
                thresholds.begin();
            ASSERT_EQ(bins.code(i, j), expected);
        }
        for (std::size_t b = 0; b < bins.bins(j); ++b) {
            ASSERT_LT(starts[b], starts[b + 1]) << "empty bin " << b << " of feature " << j;
            for (std::uint32_t p = starts[b]; p < starts[b + 1]; ++p)
                ASSERT_EQ(bins.code(bins.order(j)[p], j), b);
        }
        for (const double t : thresholds) EXPECT_TRUE(values.count(t)) << t;
    }
    // Continuous columns: 16 bins of about equal counts; 12 values: one bin each; values that
    // are all ties of one another: one bin.
    EXPECT_EQ(bins.bins(0), 16u);
    EXPECT_EQ(bins.bins(1), 12u);
    EXPECT_EQ(bins.bins(3), 1u);
    const auto starts = bins.bin_starts(2);
    for (std::size_t b = 0; b < 16; ++b) EXPECT_NEAR(starts[b + 1] - starts[b], 3000 / 16, 40);
}

TEST(BinnedColumns, ManyRowsAreBinnedFromASeededSubsample) {
    const Dataset d = make_dataset(kBinningSubsample + 5000, 6);
    const BinnedColumns a = BinnedColumns::build(d.view(), 255, 7);
    const BinnedColumns b = BinnedColumns::build(d.view(), 255, 7);
    const BinnedColumns c = BinnedColumns::build(d.view(), 255, 8);
    EXPECT_EQ(a.thresholds(0), b.thresholds(0));
    EXPECT_NE(a.thresholds(0), c.thresholds(0));
    EXPECT_EQ(a.bins(0), 255u);
}

TEST(BinnedColumns, RejectsWhatCannotBeBinned) {
    Dataset d = make_dataset(20, 1);
    EXPECT_THROW(BinnedColumns::build(d.view(), 1, 0), ValueError);
    EXPECT_THROW(BinnedColumns::build(d.view(), 256, 0), ValueError);
    d.at(3, 2) = std::nan("");
    EXPECT_THROW(BinnedColumns::build(d.view(), 8, 0), ValueError);
}

// The sums of the terms of the rows at positions [from, to) of `col`, from scratch.
PrefixStats sums_of(const FittingState& state, const RefinementStrategy& refinement,
                    std::uint64_t col, std::uint64_t from, std::uint64_t to) {
    PrefixStats s;
    for (std::uint64_t p = from; p < to; ++p)
        s += refinement.sample_terms(state, state.order(col)[p]);
    return s;
}

void expect_close(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) {
        EXPECT_EQ(std::isnan(a), std::isnan(b));
        return;
    }
    EXPECT_NEAR(a, b, 1e-8 * (1.0 + std::abs(b)));
}

// The loss, and whether the rows are weighted (from 0.2 to 3.2).
class BinnedIncremental : public ::testing::TestWithParam<std::tuple<RefinementKind, bool>> {};

TEST_P(BinnedIncremental, CandidatesAndGainsMatchRecomputationAfterEveryAction) {
    const Dataset d = make_dataset(600, 2);
    std::vector<double> weights;
    if (std::get<1>(GetParam())) {
        Rng weight_rng(5);
        for (std::size_t i = 0; i < d.n; ++i)
            weights.push_back(0.2 + 3.0 * testing::uniform(weight_rng));
    }
    RefinementStrategyParams rp = default_refinement_params();
    rp.kind = std::get<0>(GetParam());
    rp.tilt_rho = 0.05;
    const RefinementStrategy refinement = RefinementStrategy::from_params(rp);
    const std::uint64_t min_rows = 7;
    SplitStrategy split_strategy(BestSplit{min_rows, 0.0, 0.0});
    FittingState state = FittingState::create_binned(
        d.view(), d.targets(),
        std::make_shared<const BinnedColumns>(BinnedColumns::build(d.view(), 24, 0, weights)));
    state.sample_weight = weights;
    BinnedEngine engine(state, refinement, split_strategy);
    Rng rng(3);
    std::uint64_t resplits = 0;
    for (int action = 0; action < 40; ++action) {
        const BinnedColumns& bins = *state.binned;
        const bool two_tensor = state.is_two_tensor_mode();
        for (std::uint64_t c = 0; c < d.m; ++c) {
            // Every bin start strictly inside an interval with min_rows rows on both sides is a
            // candidate, and its gain is that of the interval's current sums.
            std::set<std::uint64_t> expected;
            const auto starts = bins.bin_starts(c);
            for (std::size_t b = 1; b < bins.bins(c); ++b) {
                const auto [s, e] =
                    state.interval_bounds(c, state.interval_of_position(c, starts[b]));
                if (starts[b] > s && starts[b] - s >= min_rows && e - starts[b] >= min_rows)
                    expected.insert(starts[b]);
            }
            std::set<std::uint64_t> listed;
            for (const Interval& run : state.split_strategy_state.allowed_intervals[c]) {
                ASSERT_EQ(run.len, 1u);
                listed.insert(run.start);
            }
            ASSERT_EQ(listed, expected) << "feature " << c;
            for (const std::uint64_t p : expected) {
                const auto [s, e] = state.interval_bounds(c, state.interval_of_position(c, p));
                const PrefixStats left = sums_of(state, refinement, c, s, p);
                const PrefixStats right = sums_of(state, refinement, c, p, e);
                expect_close(engine.error_reduction(c, p),
                             refinement.fit_group(left, two_tensor).error_reduction +
                                 refinement.fit_group(right, two_tensor).error_reduction);
            }
            // The resplit gains are those of the two intervals beside every cut.
            const auto& splits = state.split_positions[c];
            for (std::size_t k = 0; k < splits.size(); ++k) {
                const auto [s, mid] = state.interval_bounds(c, k);
                const auto e = state.interval_bounds(c, k + 1).second;
                expect_close(
                    state.statistics.pair_error_reductions[c][k],
                    refinement.fit_group(sums_of(state, refinement, c, s, mid), two_tensor)
                            .error_reduction +
                        refinement.fit_group(sums_of(state, refinement, c, mid, e), two_tensor)
                            .error_reduction);
            }
        }
        const auto next = engine.propose(rng);
        if (!next) break;
        resplits += std::holds_alternative<Resplit>(*next);
        const double before = state.error;
        engine.apply(*next, false);
        engine.store_samples();
        // The running error drops by the gain; the residuals are y - (f+ - f-).
        double error = 0.0;
        for (std::size_t i = 0; i < d.n; ++i) {
            ASSERT_EQ(state.residuals[i], d.y[i] - (state.f_plus[i] - state.f_minus[i]));
            error += (weights.empty() ? 1.0 : weights[i]) * state.residuals[i] * state.residuals[i];
        }
        if (rp.kind == RefinementKind::L2) {
            EXPECT_NEAR(state.error, error, 1e-6 * before);
        }
    }
    EXPECT_GT(state.split_count, 10u);
    EXPECT_GT(resplits, 0u);
}

INSTANTIATE_TEST_SUITE_P(Refinements, BinnedIncremental,
                         ::testing::Combine(::testing::Values(RefinementKind::L2,
                                                              RefinementKind::Huber),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             const bool l2 = std::get<0>(info.param) == RefinementKind::L2;
                             return std::string(l2 ? "L2" : "Huber") +
                                    (std::get<1>(info.param) ? "Weighted" : "");
                         });

// A row of integer weight w counts as w rows in the quantiles: the thresholds are those of the
// rows repeated, and weight moves them.
TEST(BinnedColumns, WeightedQuantilesAreThoseOfRepeatedRows) {
    const Dataset d = make_dataset(900, 4);
    Rng rng(9);
    std::vector<double> weights(d.n);
    Dataset repeated;
    repeated.m = d.m;
    for (std::size_t i = 0; i < d.n; ++i) {
        weights[i] = static_cast<double>(1 + rng.gen_range(4));
        for (int copy = 0; copy < static_cast<int>(weights[i]); ++copy) {
            for (std::size_t j = 0; j < d.m; ++j) repeated.x.push_back(d.at(i, j));
            ++repeated.n;
        }
    }
    const BinnedColumns weighted = BinnedColumns::build(d.view(), 16, 0, weights);
    const BinnedColumns expected = BinnedColumns::build(repeated.view(), 16, 0);
    const BinnedColumns unweighted = BinnedColumns::build(d.view(), 16, 0);
    for (std::size_t j = 0; j < d.m; ++j) EXPECT_EQ(weighted.thresholds(j), expected.thresholds(j));
    EXPECT_NE(weighted.thresholds(0), unweighted.thresholds(0));
}

TEST(BinnedFit, TheGridPutsEveryTrainingRowIntoTheIntervalTheFitPutItIn) {
    const Dataset d = make_dataset(2000, 4);
    for (const std::uint16_t max_bins : {3, 16, 255}) {
        GridTensorParams params;
        params.n_iter = 30;
        params.split_strategy_params = RandomSplit{5, 1.0, 3, 0.0, 0.0};
        params.refinement_strategy_params = default_refinement_params();
        params.max_bins = max_bins;
        Rng rng(9);
        FittingState workspace;
        TreeFitOptions options;
        options.workspace = &workspace;
        const auto [result, grid] = fit(d.view(), d.targets(), params, rng, options);
        ASSERT_GT(workspace.split_count, 0u);
        for (std::size_t j = 0; j < d.m; ++j) {
            const auto& positions = workspace.split_positions[j];
            const auto order = workspace.order(j);
            for (std::uint64_t p = 0; p < d.n; ++p) {
                const auto fitted = static_cast<std::size_t>(
                    std::upper_bound(positions.begin(), positions.end(), p) - positions.begin());
                ASSERT_EQ(interval_index(grid.splits[j], d.at(order[p], j)), fitted)
                    << "row " << order[p] << " of feature " << j << ", max_bins " << max_bins;
            }
        }
        // With one interval per row assignment as in the fit, the training prediction is the
        // fit's own outputs up to the rounding of the products.
        for (std::size_t i = 0; i < d.n; ++i)
            EXPECT_NEAR(result.y_hat[i], workspace.f_plus[i] - workspace.f_minus[i],
                        1e-9 * (1.0 + std::abs(result.y_hat[i])));
    }
}

}  // namespace
}  // namespace kav::grid_tensor
