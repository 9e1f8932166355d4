// The fit driver end to end, and the incremental maintenance of the fitting state checked
// against a from-scratch recomputation after every action.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "grid_tensor/fit.hpp"
#include "grid_tensor/reducer.hpp"
#include "test_grid_tensor_support.hpp"

namespace kav::grid_tensor {
namespace {

using testing::Dataset;
using testing::make_dataset;
using testing::prepared_state;

// Used both as the last refinement parameter and as the open outer edge of the first and last
// interval of each feature.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds fit parameters from a split strategy and a split budget. The refinement parameters are
// filled in as {kind, alpha, tau, rho, 0.0, infinity}, so every test in this file shares the last
// two values.
GridTensorParams params_of(SplitStrategyParams split, std::uint64_t n_iter,
                           RefinementKind kind = RefinementKind::L2, double alpha = 0.1,
                           double tau = 0.05, double rho = 0.0) {
    GridTensorParams p;
    p.n_iter = n_iter;
    p.split_strategy_params = split;
    p.refinement_strategy_params = {kind, alpha, tau, rho, 0.0, kInf};
    return p;
}

// Captures what the console logger prints at debug level while `body` runs.
template <class Body>
std::string debug_log_of(Body body) {
    // The level is set to Debug before capture starts and reset to Off afterwards, so only `body`
    // produces debug output and later tests stay quiet.
    console::install_logger();
    console::set_max_level(console::LevelFilter::Debug);
    ::testing::internal::CaptureStdout();
    body();
    const std::string out = ::testing::internal::GetCapturedStdout();
    console::set_max_level(console::LevelFilter::Off);
    return out;
}

// One row of the consistency table. `two_tensor` is the mode the prepared state is expected to be
// in, and it is asserted before any action is applied.
struct ConsistencyCase {
    const char* name;
    SplitStrategyParams split;
    RefinementKind kind;
    double shift;  // +10 makes every target positive: single-tensor mode
    double rho;
    bool two_tensor;
    bool weighted = false;  // rows weighted from 0.2 to 3.2
};

// Weights from 0.2 to 3.2, one per row.
std::vector<double> row_weights(std::size_t n, std::uint64_t seed) {
    // Seeded from the case seed, so a weighted case always gets the same weights.
    Rng rng(seed);
    std::vector<double> w(n);
    for (double& v : w) v = 0.2 + 3.0 * testing::uniform(rng);
    return w;
}

// The strongest check of the engine: after initialization and after every applied action,
// every statistic and cache that is updated incrementally equals its recomputation from the
// grid values alone, in both tensor modes, for all three search rules and both losses.
TEST(GridTensorIncremental, StateMatchesRecomputationAfterEveryAction) {
    // The cases cover random, best and top-k search, L2 and Huber refinement, nonzero rho,
    // single-tensor mode (shift 10) and per-row weights.
    const ConsistencyCase cases[] = {
        {"random/L2/two", RandomSplit{15, 1.0, 3, 0.0, 0.0}, RefinementKind::L2, 0.0, 0.0, true},
        {"best/L2/two", BestSplit{1, 0.0, 0.0}, RefinementKind::L2, 0.0, 0.0, true},
        {"topk/huber/two", TopKSplits{4, false, 2, 0.0, 0.0}, RefinementKind::Huber, 0.0, 0.0,
         true},
        {"random/huber/two/rho", RandomSplit{40, 0.5, 1, 0.0, 0.0}, RefinementKind::Huber, 0.0,
         0.02, true},
        {"best/huber/two/rho", BestSplit{4, 0.0, 0.0}, RefinementKind::Huber, 0.0, 0.05, true},
        {"best/L2/single", BestSplit{2, 0.0, 0.0}, RefinementKind::L2, 10.0, 0.0, false},
        {"topk/huber/single", TopKSplits{3, true, 1, 0.0, 0.0}, RefinementKind::Huber, 10.0, 0.0,
         false},
        {"best/L2/two/weighted", BestSplit{1, 0.0, 0.0}, RefinementKind::L2, 0.0, 0.0, true, true},
        {"random/huber/single/weighted", RandomSplit{15, 1.0, 2, 0.0, 0.0}, RefinementKind::Huber,
         10.0, 0.0, false, true},
    };
    // Summed over all cases, because a single case may never resplit; the final check only needs
    // one resplit anywhere.
    std::uint64_t resplits = 0;
    // Incremented before each case, so every case draws its own dataset. The same seed then feeds
    // the weights and the proposal Rng.
    std::uint64_t seed = 11;
    for (const ConsistencyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Dataset d = make_dataset(180, ++seed, c.shift);
        // The budget is 0 because this test drives the proposal and reducer loop itself instead of
        // calling fit.
        const GridTensorParams params = params_of(c.split, 0, c.kind, 0.1, 0.05, c.rho);
        const RefinementStrategy refinement =
            RefinementStrategy::from_params(params.refinement_strategy_params);
        SplitStrategy split(c.split);
        // Passed to the recomputation so that it rebuilds the candidate runs with the same minimum
        // interval size as the strategy.
        const std::uint64_t min_samples = split.min_interval_samples();
        const std::vector<double> weights =
            c.weighted ? row_weights(d.n, seed) : std::vector<double>{};
        // An unweighted case passes an empty weight vector.
        FittingState state = prepared_state(d, refinement, split, weights);
        ASSERT_EQ(state.is_two_tensor_mode(), c.two_tensor);
        testing::expect_state_matches_recomputation(state, refinement, min_samples);
        // The helper reports mismatches with non-fatal expectations, so this assert stops the case
        // at the first divergence instead of piling up follow-on errors.
        ASSERT_FALSE(HasFailure());

        Rng rng(seed);
        for (std::uint64_t i = 0; i < 30; ++i) {
            // Set before each proposal, mirroring the iteration counter that fit would maintain.
            state.iteration = i;
            const auto action =
                split.propose_next_action(state, SplitCacheView(state, refinement), rng);
            // No proposal means the search has run out of actions, so the case ends early. The
            // split count check below still needs at least 5 splits.
            if (!action) break;
            fitting_reducer(state, *action, refinement, split);
            SCOPED_TRACE("after action " + std::to_string(i));
            testing::expect_state_matches_recomputation(state, refinement, min_samples);
            ASSERT_FALSE(HasFailure());
        }
        // Guarantees the state was checked after real splits, not only after resplits or no
        // actions at all.
        EXPECT_GE(state.split_count, 5u);
        resplits += state.resplit_count;

        // The incrementally maintained outputs are exactly what the converted grid predicts.
        std::vector<double> f(d.n);
        // The model output per row is f_plus minus f_minus. It is read here because the state is
        // moved into the conversion on the next line.
        for (std::size_t i = 0; i < d.n; ++i) f[i] = state.f_plus[i] - state.f_minus[i];
        const auto [result, grid] = convert_state_to_result(std::move(state));
        for (std::size_t i = 0; i < d.n; ++i) {
            // Relative tolerance: for f = 100 the bound is 1e-9 * 101, about 1.01e-7.
            ASSERT_NEAR(result.y_hat[i], f[i], 1e-9 * (1.0 + std::abs(f[i]))) << "row " << i;
        }
    }
    EXPECT_GT(resplits, 0u) << "the resplit path was never exercised";
}

TEST(GridTensorFit, RejectsUnfittableInputBeforeAnyWork) {
    const Dataset good = make_dataset(20, 3);
    Dataset nan_feature = good;
    nan_feature.at(7, 1) = std::numeric_limits<double>::quiet_NaN();
    Dataset nan_target = good;
    nan_target.y[4] = std::numeric_limits<double>::quiet_NaN();
    // The empty vector backs a view of 0 rows by 4 columns, as well as a 0-entry target view.
    const std::vector<double> no_values;
    const std::vector<double> three_targets = {1.0, 2.0, 3.0};
    struct Case {
        const char* name;
        MatrixView x;
        VectorView y;
        GridTensorParams params;
        std::string message;
    };
    // Each message is matched as a substring, so surrounding context in the error text may change.
    // In the colsample case, 1.5 times the 4 features asks for 6 features.
    const Case cases[] = {
        {"no rows", MatrixView::row_major(no_values.data(), 0, 4), VectorView(no_values),
         params_of(BestSplit{1, 0.0, 0.0}, 3), "training data must contain at least one sample"},
        {"mismatch", good.view(), VectorView(three_targets), params_of(BestSplit{1, 0.0, 0.0}, 3),
         "x has 20 rows but y has 3 entries"},
        {"nan feature", nan_feature.view(), nan_feature.targets(),
         params_of(BestSplit{1, 0.0, 0.0}, 3), "column 1 is NaN in row 7"},
        {"nan target", nan_target.view(), nan_target.targets(),
         params_of(BestSplit{1, 0.0, 0.0}, 3), "target values must be finite: y is NaN in row 4"},
        {"colsample", good.view(), good.targets(), params_of(RandomSplit{5, 1.5, 1, 0.0, 0.0}, 0),
         "colsample_bytree = 1.5 selects 6 features but x has only 4"},
        {"top_k", good.view(), good.targets(), params_of(TopKSplits{0, false, 1, 0.0, 0.0}, 3),
         "top_k must be at least 1"},
    };
    for (const Case& c : cases) {
        // A fresh Rng per case keeps the outcome of one case independent of the others.
        Rng rng(1);
        try {
            fit(c.x, c.y, c.params, rng);
            // Reached only if fit returned normally.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

TEST(GridTensorFit, ZeroBudgetAndNoCandidatesGiveTheConstantGrid) {
    const Dataset d = make_dataset(50, 5);
    // `flat` keeps the targets of `d`, so both fits below see the same y.
    Dataset flat = d;  // every feature constant: no candidate anywhere
    for (std::size_t i = 0; i < flat.n; ++i)
        for (std::size_t j = 0; j < flat.m; ++j) flat.at(i, j) = 2.5;

    Rng rng(9);
    // Budget 0: fit applies no action and returns the initial grid.
    const auto [result, grid] =
        fit(d.view(), d.targets(), params_of(BestSplit{1, 0.0, 0.0}, 0), rng);
    const double mean = std::accumulate(d.y.begin(), d.y.end(), 0.0) / 50.0;
    for (std::size_t j = 0; j < d.m; ++j) {
        EXPECT_TRUE(grid.splits[j].empty());
        // Each feature has a single interval holding all 50 rows.
        EXPECT_EQ(grid.interval_counts[j], std::vector<std::uint64_t>{50});
        ASSERT_EQ(grid.intervals[j].size(), 1u);
        EXPECT_EQ(grid.intervals[j][0], IntervalBounds(-kInf, kInf));
        // The starting grid has backbone 1 and tilt 0 in its only interval.
        EXPECT_EQ(grid.backbone_values[j], std::vector<double>{1.0});
        EXPECT_EQ(grid.tilt_values[j], std::vector<double>{0.0});
    }
    double mse = 0.0;
    for (std::size_t i = 0; i < d.n; ++i) {
        // With one interval per feature, every row predicts the same constant.
        EXPECT_DOUBLE_EQ(result.y_hat[i], grid.lambda_plus - grid.lambda_minus);
        mse += (d.y[i] - result.y_hat[i]) * (d.y[i] - result.y_hat[i]);
    }
    // The reported error is the mean squared residual.
    EXPECT_DOUBLE_EQ(result.error, mse / 50.0);
    // Under L2 the starting scales make the constant the mean target.
    EXPECT_NEAR(grid.lambda_plus - grid.lambda_minus, mean, 1e-12);

    std::pair<FitResult, GridTensor> flat_fit;
    // Budget 10, but the constant features offer no candidate, so the first proposal is already
    // empty.
    const std::string log = debug_log_of([&] {
        Rng flat_rng(9);
        flat_fit =
            fit(flat.view(), flat.targets(), params_of(BestSplit{1, 0.0, 0.0}, 10), flat_rng);
    });
    EXPECT_NE(log.find("[kav::grid_tensor::fit] [DEBUG] No further splits possible, stopping\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[kav::grid_tensor::fit] [DEBUG] Split/Resplit/Merge counts: 0/0/0\n"),
              std::string::npos)
        << log;
    // Whether the budget ran out or no candidate was found, the result is the same constant grid,
    // because both fits start from the same targets.
    EXPECT_EQ(flat_fit.second, grid);
    EXPECT_EQ(flat_fit.first.y_hat, result.y_hat);

    // A single sample can never be cut, whatever the minimum interval size.
    const std::vector<double> one_x = {0.5, 1.0};
    const std::vector<double> one_y = {-2.0};
    Rng one_rng(1);
    const auto [one_result, one_grid] =
        fit(MatrixView::row_major(one_x.data(), 1, 2), VectorView(one_y),
            params_of(BestSplit{0, 0.0, 0.0}, 5), one_rng);
    EXPECT_TRUE(one_grid.splits[0].empty() && one_grid.splits[1].empty());
    // The one-row fit reproduces its only target, -2.
    EXPECT_NEAR(one_result.y_hat[0], -2.0, 1e-9);
}

TEST(GridTensorFit, ResultIsCanonicalAndDescribesTheGrid) {
    const Dataset d = make_dataset(400, 21);
    for (const SplitStrategyParams& split :
         {SplitStrategyParams{RandomSplit{10, 0.8, 1, 0.0, 0.0}},
          SplitStrategyParams{TopKSplits{3, false, 5, 0.0, 0.0}}}) {
        // The same seed for both strategies, so any difference comes from the strategy alone.
        Rng rng(4);
        const auto [result, grid] =
            fit(d.view(), d.targets(), params_of(split, 12, RefinementKind::Huber), rng);
        std::size_t total_splits = 0;
        for (std::size_t j = 0; j < d.m; ++j) {
            const auto& counts = grid.interval_counts[j];
            const auto& b = grid.backbone_values[j];
            const auto& t = grid.tilt_values[j];
            // K splits always give K + 1 intervals, with one count per interval.
            ASSERT_EQ(counts.size(), grid.splits[j].size() + 1);
            ASSERT_EQ(grid.intervals[j].size(), counts.size());
            // Every training row falls in exactly one interval of each feature.
            EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}), d.n);
            EXPECT_TRUE(std::is_sorted(grid.splits[j].begin(), grid.splits[j].end()));
            for (std::size_t k = 0; k < counts.size(); ++k) {
                // Interval k runs from split k-1 (or -inf) to split k (or +inf), so adjacent
                // intervals share their edges.
                EXPECT_EQ(grid.intervals[j][k].first, k == 0 ? -kInf : grid.splits[j][k - 1]);
                EXPECT_EQ(grid.intervals[j][k].second,
                          k + 1 == counts.size() ? kInf : grid.splits[j][k]);
            }
            // The canonical form normalizes each feature. The count-weighted mean of backbone
            // squared is 1 and the count-weighted mean tilt is 0. For example, counts {100, 300}
            // with backbones {sqrt 2, sqrt(2/3)} give 0.5 + 0.5 = 1.
            double mean_square = 0.0;
            double mean_tilt = 0.0;
            for (std::size_t k = 0; k < counts.size(); ++k) {
                mean_square += static_cast<double>(counts[k]) * b[k] * b[k] / d.n;
                mean_tilt += static_cast<double>(counts[k]) * t[k] / d.n;
            }
            EXPECT_NEAR(mean_square, 1.0, 1e-12);
            EXPECT_NEAR(mean_tilt, 0.0, 1e-12);
            total_splits += grid.splits[j].size();
        }
        // The whole budget of 12 is spent on splits over all features together.
        EXPECT_EQ(total_splits, 12u);
        EXPECT_EQ(grid.scaling, 1.0);
        // Exact equality: the stored predictions are what the returned grid computes on the
        // training data.
        EXPECT_EQ(result.y_hat, grid.predict(d.view()));
        double mse = 0.0;
        for (std::size_t i = 0; i < d.n; ++i) {
            EXPECT_EQ(result.residuals[i], d.y[i] - result.y_hat[i]);
            mse += result.residuals[i] * result.residuals[i];
        }
        EXPECT_DOUBLE_EQ(result.error, mse / static_cast<double>(d.n));
        // The fit explains a good part of the target's variance.
        double mean = std::accumulate(d.y.begin(), d.y.end(), 0.0) / d.n;
        double variance = 0.0;
        for (double v : d.y) variance += (v - mean) * (v - mean) / d.n;
        // A loose quality bound: the error must stay below 70% of the target variance.
        EXPECT_LT(result.error, 0.7 * variance);
    }
}

TEST(GridTensorFit, CountsMatchTheTrainingSamplesPerInterval) {
    const Dataset d = make_dataset(300, 8);
    Rng rng(2);
    const auto [result, grid] =
        fit(d.view(), d.targets(), params_of(BestSplit{3, 0.0, 0.0}, 10), rng);
    for (std::size_t j = 0; j < d.m; ++j) {
        std::vector<std::uint64_t> counted(grid.splits[j].size() + 1, 0);
        // Recounts each row by locating its feature value among the split values. This must agree
        // with the counts stored in the grid.
        for (std::size_t i = 0; i < d.n; ++i) ++counted[interval_index(grid.splits[j], d.at(i, j))];
        EXPECT_EQ(counted, grid.interval_counts[j]) << "feature " << j;
    }
}

TEST(GridTensorFit, NonNegativeTargetsEndWithTheFlooredNegativeScale) {
    // Shift 10 makes every target positive, which selects single-tensor mode.
    const Dataset d = make_dataset(200, 13, 10.0);
    Rng rng(3);
    const auto [result, grid] =
        fit(d.view(), d.targets(), params_of(BestSplit{2, 0.0, 0.0}, 8), rng);
    // The negative-side scale ends at exactly 1e-12, and tilts stay zero throughout, as
    // single-tensor mode requires.
    EXPECT_EQ(grid.lambda_minus, 1e-12);
    for (const auto& tilts : grid.tilt_values)
        for (double t : tilts) EXPECT_EQ(t, 0.0);
    EXPECT_GT(grid.lambda_plus, 1.0);
}

TEST(GridTensorFit, SameSeedGivesTheSameGrid) {
    const Dataset d = make_dataset(500, 17);
    const GridTensorParams params = params_of(RandomSplit{5, 0.5, 2, 0.0, 0.0}, 15);
    Rng a(123);
    Rng b(123);
    Rng c(124);
    const auto first = fit(d.view(), d.targets(), params, a);
    const auto second = fit(d.view(), d.targets(), params, b);
    const auto other = fit(d.view(), d.targets(), params, c);
    // Equal seeds must match exactly, down to the error. The neighbouring seed 124 must give a
    // different grid on this data.
    EXPECT_EQ(first.second, second.second);
    EXPECT_EQ(first.first.y_hat, second.first.y_hat);
    EXPECT_EQ(first.first.error, second.first.error);
    EXPECT_NE(first.second, other.second);
}

TEST(GridTensorFit, StopsAtTheSplitBudgetOrTheActionCap) {
    const Dataset d = make_dataset(200, 6);
    // A strong ridge keeps the resplit gains positive, so resplits compete with splits.
    for (std::uint64_t n_iter : {1u, 4u, 9u}) {
        std::uint64_t splits = 0;
        std::uint64_t resplits = 0;
        const std::string log = debug_log_of([&] {
            Rng rng(1);
            fit(d.view(), d.targets(),
                params_of(BestSplit{1, 0.0, 0.0}, n_iter, RefinementKind::L2, 400.0), rng);
        });
        const auto at = log.find("Split/Resplit/Merge counts: ");
        ASSERT_NE(at, std::string::npos) << log;
        // Reads the split and resplit counts out of the debug summary line. The merge count must
        // read 0 for the pattern to match.
        ASSERT_EQ(std::sscanf(log.c_str() + at, "Split/Resplit/Merge counts: %lu/%lu/0", &splits,
                              &resplits),
                  2)
            << log;
        EXPECT_LE(splits, n_iter);
        EXPECT_LE(splits + resplits, 3 * n_iter);
        // At least one cap must have been hit. For n_iter = 4, the fit stops after 4 splits or
        // after 12 actions in total.
        EXPECT_TRUE(splits == n_iter || splits + resplits == 3 * n_iter)
            << splits << "/" << resplits;
    }
}

}  // namespace
}  // namespace kav::grid_tensor
