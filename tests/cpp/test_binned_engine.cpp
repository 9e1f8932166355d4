// The binned engine: the bins of x, the per-bin statistics it keeps incrementally against a
// from-scratch recomputation, and the fitted grid putting every training row where the fit did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/rng.hpp"
#include "grid_tensor/binned_columns.hpp"
#include "grid_tensor/binned_engine.hpp"
#include "grid_tensor/category_order.hpp"
#include "grid_tensor/fit.hpp"
#include "grid_tensor/interval_factors.hpp"
#include "stage_predictor/aggregate_bagged.hpp"
#include "stage_predictor/stage_predictor.hpp"
#include "test_grid_tensor_support.hpp"

namespace kav::grid_tensor {
namespace {

using testing::Dataset;
using testing::make_dataset;

TEST(BinnedColumns, BinsAreCountsOfThresholdsAtOrBelowTheValue) {
    const Dataset d = make_dataset(3000, 5);
    const BinnedColumns bins = BinnedColumns::build(d.view(), {16, 1});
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
    // Continuous columns: 16 bins of about equal counts; 12 values: one bin each; 40 values
    // 1e-17 apart, which the exact engine's tie threshold would merge: bins like any others
    // (the bins have no absolute tolerance, so they do not depend on x's scale).
    EXPECT_EQ(bins.bins(0), 16u);
    EXPECT_EQ(bins.bins(1), 12u);
    EXPECT_EQ(bins.bins(3), 16u);
    const auto starts = bins.bin_starts(2);
    for (std::size_t b = 0; b < 16; ++b) EXPECT_NEAR(starts[b + 1] - starts[b], 3000 / 16, 40);
}

TEST(BinnedColumns, OtherRowsAreBinnedAsTheRowsOfTheBins) {
    // Rows over several of the blocks the pool bins apart, missing values among them; 1, 11,
    // 15 and up to 254 thresholds per feature.
    Dataset d = make_dataset(3 * interrupt::kRowsPerBlock + 1000, 11);
    for (std::size_t i = 7; i < d.n; i += 13) d.at(i, 2) = std::nan("");
    for (const std::uint16_t max_bins : {2, 16, 255}) {
        SCOPED_TRACE(max_bins);
        const BinnedColumns bins = BinnedColumns::build(d.view(), {max_bins, 4});
        const std::optional<BinnedColumns> again = bins.bin_rows(d.view());
        ASSERT_TRUE(again.has_value());
        for (std::size_t j = 0; j < d.m; ++j) {
            const auto& thresholds = bins.thresholds(j);
            for (std::size_t i = 0; i < d.n; ++i) {
                const double v = d.at(i, j);
                const auto expected =
                    std::isnan(v) ? kMissingCode
                                  : std::upper_bound(thresholds.begin(), thresholds.end(), v) -
                                        thresholds.begin();
                ASSERT_EQ(again->code(i, j), expected) << "row " << i << ", feature " << j;
                ASSERT_EQ(bins.code(i, j), expected) << "row " << i << ", feature " << j;
            }
            const auto starts = bins.bin_starts(j);
            const auto again_starts = again->bin_starts(j);
            EXPECT_TRUE(
                std::equal(starts.begin(), starts.end(), again_starts.begin(), again_starts.end()));
        }
        EXPECT_EQ(again->missing_rows(2), bins.missing_rows(2));
    }
}

TEST(BinnedColumns, ManyRowsAreBinnedFromASeededSubsample) {
    const Dataset d = make_dataset(kBinningSubsample + 5000, 6);
    const BinnedColumns a = BinnedColumns::build(d.view(), {255, 7});
    const BinnedColumns b = BinnedColumns::build(d.view(), {255, 7});
    const BinnedColumns c = BinnedColumns::build(d.view(), {255, 8});
    EXPECT_EQ(a.thresholds(0), b.thresholds(0));
    EXPECT_NE(a.thresholds(0), c.thresholds(0));
    EXPECT_EQ(a.bins(0), 255u);
}

TEST(BinnedColumns, RejectsWhatCannotBeBinned) {
    Dataset d = make_dataset(20, 1);
    EXPECT_THROW(BinnedColumns::build(d.view(), {1, 0}), ValueError);
    EXPECT_THROW(BinnedColumns::build(d.view(), {256, 0}), ValueError);
}

TEST(BinnedColumns, MissingValuesGetTheirOwnCodeAfterEveryBin) {
    Dataset d = make_dataset(500, 2);
    const BinnedColumns complete = BinnedColumns::build(d.view(), {16, 0});
    EXPECT_FALSE(complete.has_missing());
    std::vector<std::uint32_t> missing;
    for (std::uint32_t i = 0; i < d.n; i += 7) {
        d.at(i, 0) = std::nan("");
        missing.push_back(i);
    }
    for (std::size_t i = 0; i < d.n; ++i) d.at(i, 3) = std::nan("");  // all missing
    const BinnedColumns bins = BinnedColumns::build(d.view(), {16, 0});
    EXPECT_TRUE(bins.has_missing());
    EXPECT_EQ(bins.missing_rows(0), missing.size());
    EXPECT_EQ(bins.missing_rows(1), 0u);
    const auto starts = bins.bin_starts(0);
    EXPECT_EQ(starts.back(), d.n - missing.size());
    const auto order = bins.order(0);
    EXPECT_EQ(std::vector<std::uint32_t>(order.begin() + starts.back(), order.end()), missing);
    for (const std::uint32_t i : missing) EXPECT_EQ(bins.code(i, 0), kMissingCode);
    // The thresholds are those of the values present: every one a present value, and as many
    // bins as without the missing rows.
    EXPECT_EQ(bins.bins(0), 16u);
    for (const double t : bins.thresholds(0)) EXPECT_FALSE(std::isnan(t));
    // A feature without a value: one empty bin, every row missing.
    EXPECT_EQ(bins.bins(3), 1u);
    EXPECT_EQ(bins.bin_starts(3).back(), 0u);
    EXPECT_EQ(bins.missing_rows(3), d.n);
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

// Sets every `step`-th value of column j, from row `first`, to NaN.
void set_missing(Dataset& d, std::size_t j, std::size_t first, std::size_t step) {
    for (std::size_t i = first; i < d.n; i += step) d.at(i, j) = std::nan("");
}

// The loss, whether two of the four features miss values (three when one is categorical),
// whether the rows are weighted (from 0.2 to 3.2), and whether feature 1 (12 values) is
// categorical, its bins in a scrambled order.
class BinnedIncremental
    : public ::testing::TestWithParam<std::tuple<RefinementKind, bool, bool, bool>> {};

TEST_P(BinnedIncremental, CandidatesAndGainsMatchRecomputationAfterEveryAction) {
    const auto [kind, with_missing, weighted, categorical] = GetParam();
    Dataset d = make_dataset(600, 2);
    if (with_missing) {
        set_missing(d, 0, 3, 5);
        set_missing(d, 2, 0, 9);
        if (categorical) set_missing(d, 1, 2, 11);
    }
    std::vector<double> weights;
    if (weighted) {
        Rng weight_rng(5);
        for (std::size_t i = 0; i < d.n; ++i)
            weights.push_back(0.2 + 3.0 * testing::uniform(weight_rng));
    }
    RefinementStrategyParams rp = default_refinement_params();
    rp.kind = kind;
    rp.tilt_rho = 0.05;
    const RefinementStrategy refinement = RefinementStrategy::from_params(rp);
    const std::uint64_t min_rows = 7;
    SplitStrategy split_strategy(BestSplit{min_rows, 0.0, 0.0});
    BinnedColumns bins = BinnedColumns::build(
        d.view(),
        {24, 0, categorical ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{}},
        weights);
    if (categorical)
        bins = bins.in_category_order({{}, {7, 2, 11, 0, 5, 9, 1, 3, 10, 4, 8, 6}, {}, {}});
    FittingState state = FittingState::create_binned(
        d.view(), d.targets(), std::make_shared<const BinnedColumns>(std::move(bins)));
    state.sample_weight = weights;
    ASSERT_EQ(state.missing_intervals.size(), with_missing || categorical ? d.m : 0u);
    BinnedEngine engine(state, refinement, split_strategy);
    Rng rng(3);
    std::uint64_t resplits = 0;
    std::uint64_t missing_moved_right = 0;
    for (int action = 0; action < 40; ++action) {
        const BinnedColumns& bins = *state.binned;
        const bool two_tensor = state.is_two_tensor_mode();
        const auto fit_error = [&](const PrefixStats& sums) {
            return refinement.fit_group(sums, two_tensor).error_reduction;
        };
        for (std::uint64_t c = 0; c < d.m; ++c) {
            // The rows of c whose value is missing, when interval k holds them.
            const std::uint64_t present = state.present_end(c);
            const auto missing_of = [&](std::size_t k) {
                const bool held = with_missing && state.missing_intervals[c] == k;
                return held ? sums_of(state, refinement, c, present, d.n) : PrefixStats{};
            };
            const auto missing_count = [&](std::size_t k) {
                return with_missing && state.missing_intervals[c] == k ? d.n - present : 0;
            };
            // Every bin start strictly inside an interval with min_rows rows on both sides,
            // counting the missing rows on a side they may go to, is a candidate, and its gain
            // is that of the interval's current sums with the missing rows on the better side.
            std::set<std::uint64_t> expected;
            const auto starts = bins.bin_starts(c);
            for (std::size_t b = 1; b < bins.bins(c); ++b) {
                const std::size_t k = state.interval_of_position(c, starts[b]);
                const auto [s, e] = state.interval_bounds(c, k);
                const std::uint64_t l = starts[b] - s;
                const std::uint64_t r = e - starts[b];
                const std::uint64_t nm = missing_count(k);
                if (starts[b] > s && ((l + nm >= min_rows && r >= min_rows) ||
                                      (l >= min_rows && r + nm >= min_rows)))
                    expected.insert(starts[b]);
            }
            std::set<std::uint64_t> listed;
            for (const Interval& run : state.split_strategy_state.allowed_intervals[c]) {
                ASSERT_EQ(run.len, 1u);
                listed.insert(run.start);
            }
            ASSERT_EQ(listed, expected) << "feature " << c;
            for (const std::uint64_t p : expected) {
                const std::size_t k = state.interval_of_position(c, p);
                const auto [s, e] = state.interval_bounds(c, k);
                const PrefixStats left = sums_of(state, refinement, c, s, p);
                const PrefixStats right = sums_of(state, refinement, c, p, e);
                const PrefixStats missing = missing_of(k);
                const std::uint64_t nm = missing_count(k);
                double best = -std::numeric_limits<double>::infinity();
                if (p - s + nm >= min_rows && e - p >= min_rows)
                    best = fit_error(left + missing) + fit_error(right);
                if (p - s >= min_rows && e - p + nm >= min_rows)
                    best = std::max(best, fit_error(left) + fit_error(right + missing));
                expect_close(engine.error_reduction(c, p), best);
            }
            // The resplit gains are those of the two intervals beside every cut.
            const auto& splits = state.split_positions[c];
            for (std::size_t k = 0; k < splits.size(); ++k) {
                const auto [s, mid] = state.interval_bounds(c, k);
                const auto e = state.interval_bounds(c, k + 1).second;
                expect_close(
                    state.statistics.pair_error_reductions[c][k],
                    fit_error(sums_of(state, refinement, c, s, mid) + missing_of(k)) +
                        fit_error(sums_of(state, refinement, c, mid, e) + missing_of(k + 1)));
            }
        }
        const auto next = engine.propose(rng);
        if (!next) break;
        resplits += std::holds_alternative<Resplit>(*next);
        const std::vector<std::uint64_t> missing_before = state.missing_intervals;
        const double before = state.error;
        engine.apply(*next, false);
        engine.store_samples();
        if (with_missing) {
            if (const auto* split = std::get_if<Split>(&*next)) {
                const std::size_t k = state.interval_of_position(split->col, split->position) - 1;
                missing_moved_right +=
                    missing_before[split->col] == k && state.missing_intervals[split->col] == k + 1;
            }
        }
        // The running error drops by the gain; the residuals are y - (f+ - f-).
        double error = 0.0;
        for (std::size_t i = 0; i < d.n; ++i) {
            ASSERT_EQ(state.residuals[i], d.y[i] - (state.f_plus[i] - state.f_minus[i]));
            error += (weights.empty() ? 1.0 : weights[i]) * state.residuals[i] * state.residuals[i];
        }
        if (kind == RefinementKind::L2) {
            EXPECT_NEAR(state.error, error, 1e-6 * before);
        }
    }
    EXPECT_GT(state.split_count, 10u);
    EXPECT_GT(resplits, 0u);
    // The missing rows went both ways: some splits sent them right.
    if (with_missing) {
        EXPECT_GT(missing_moved_right, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refinements, BinnedIncremental,
    ::testing::Combine(::testing::Values(RefinementKind::L2, RefinementKind::Huber),
                       ::testing::Bool(), ::testing::Bool(), ::testing::Bool()),
    [](const auto& info) {
        const bool l2 = std::get<0>(info.param) == RefinementKind::L2;
        return std::string(l2 ? "L2" : "Huber") + (std::get<1>(info.param) ? "Missing" : "") +
               (std::get<2>(info.param) ? "Weighted" : "") +
               (std::get<3>(info.param) ? "Categorical" : "");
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
    const BinnedColumns weighted = BinnedColumns::build(d.view(), {16, 0}, weights);
    const BinnedColumns expected = BinnedColumns::build(repeated.view(), {16, 0});
    const BinnedColumns unweighted = BinnedColumns::build(d.view(), {16, 0});
    for (std::size_t j = 0; j < d.m; ++j) EXPECT_EQ(weighted.thresholds(j), expected.thresholds(j));
    EXPECT_NE(weighted.thresholds(0), unweighted.thresholds(0));
}

// A categorical feature: one bin per category present (codes 0, 3 and 7 of 1, 3 and 2 rows),
// its thresholds the positions 1, 2, ...; an order moves the bins' blocks of rows and leaves
// the missing rows last.
TEST(BinnedColumns, ACategoryPresentIsABinInTheCategoryOrder) {
    const double nan = std::nan("");
    Dataset d;
    d.n = 8;
    d.m = 2;
    d.x = {3, 0.5, 7, 0.1, 0, 0.2, 3, 0.9, nan, 0.3, 7, 0.4, 3, 0.8, nan, 0.7};
    const BinnedColumns bins = BinnedColumns::build(d.view(), {16, 0, {0}});
    EXPECT_TRUE(bins.has_categorical());
    EXPECT_TRUE(bins.learns_missing());
    EXPECT_EQ(bins.categories(0), (std::vector<std::uint64_t>{0, 3, 7}));
    EXPECT_EQ(bins.thresholds(0), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(bins.category_orders(), (CategoryOrders{{0, 3, 7}, {}}));
    const auto rows = [](std::span<const std::uint32_t> s) {
        return std::vector<std::uint32_t>(s.begin(), s.end());
    };
    EXPECT_EQ(rows(bins.order(0)), (std::vector<std::uint32_t>{2, 0, 3, 6, 1, 5, 4, 7}));
    EXPECT_EQ(rows(bins.bin_starts(0)), (std::vector<std::uint32_t>{0, 1, 4, 6}));

    const BinnedColumns ordered = bins.in_category_order({{7, 0, 3}, {}});
    EXPECT_EQ(ordered.category_orders(), (CategoryOrders{{7, 0, 3}, {}}));
    EXPECT_EQ(rows(ordered.order(0)), (std::vector<std::uint32_t>{1, 5, 2, 0, 3, 6, 4, 7}));
    EXPECT_EQ(rows(ordered.bin_starts(0)), (std::vector<std::uint32_t>{0, 2, 3, 6}));
    EXPECT_EQ(std::vector<std::uint8_t>(ordered.bin_codes(0).begin(), ordered.bin_codes(0).end()),
              (std::vector<std::uint8_t>{2, 0, 1}));
    EXPECT_EQ(ordered.code(0, 0), bins.code(0, 0));  // the rows keep their codes
    // The numeric feature is untouched.
    EXPECT_EQ(rows(ordered.order(1)), rows(bins.order(1)));
    for (const CategoryOrders& wrong :
         {CategoryOrders{{7, 0}, {}}, CategoryOrders{{7, 0, 3, 1}, {}},
          CategoryOrders{{7, 0, 0}, {}}, CategoryOrders{{7, 0, 3}, {1}},
          CategoryOrders{{7, 0, 3}}}) {
        EXPECT_THROW(bins.in_category_order(wrong), ValueError);
    }
}

TEST(BinnedColumns, ACategoricalFeatureTakesOnlyCategoryCodes) {
    const struct {
        double value;
        const char* message;
    } cases[] = {
        {2.5,
         "x[1, 0] = 2.5 is no category code: categorical feature 0 takes NaN and the "
         "integers 0 to 14 (at most max_bins - 1 = 15 categories)"},
        {-1.0, "x[1, 0] = -1 is no category code"},
        {15.0, "x[1, 0] = 15 is no category code"},
        {std::numeric_limits<double>::infinity(), "x[1, 0] = inf is no category code"},
    };
    for (const auto& c : cases) {
        Dataset d;
        d.n = 2;
        d.m = 1;
        d.x = {1.0, c.value};
        try {
            (void)BinnedColumns::build(d.view(), {16, 0, {0}});
            ADD_FAILURE() << c.value;
        } catch (const ValueError& error) {
            EXPECT_EQ(std::string(error.what()).substr(0, std::string(c.message).size()),
                      c.message);
        }
    }
    const Dataset d = make_dataset(10, 1);
    EXPECT_THROW(BinnedColumns::build(d.view(), {16, 0, {4}}), ValueError);     // no column
    EXPECT_THROW(BinnedColumns::build(d.view(), {16, 0, {1, 1}}), ValueError);  // twice
}

// The categories ordered by their smoothed mean response: a large category keeps its own mean,
// a single row stays near the overall mean, weights count as rows, ties keep code order.
TEST(CategoryOrder, CategoriesAreOrderedByTheirSmoothedMeanResponse) {
    Dataset d;
    d.m = 1;
    std::vector<double> response;
    const auto add = [&](double code, double r, std::size_t rows) {
        for (std::size_t k = 0; k < rows; ++k) {
            d.x.push_back(code);
            response.push_back(r);
            ++d.n;
        }
    };
    add(0, 1.0, 100);   // mean 1, many rows
    add(1, 3.0, 1);     // one row far above: (3 + s * mean) / (1 + s), below category 0
    add(2, -0.5, 100);  // mean -0.5
    add(4, 0.2, 20);
    add(5, 0.2, 20);            // tied with 4
    add(std::nan(""), 2.0, 3);  // missing rows count to the overall mean only
    const BinnedColumns bins = BinnedColumns::build(d.view(), {16, 0, {0}});
    const double mean = (100.0 + 3.0 - 50.0 + 8.0 + 6.0) / static_cast<double>(d.n);
    ASSERT_LT((3.0 + kCategorySmoothing * mean) / (1.0 + kCategorySmoothing), 1.0);
    EXPECT_EQ(order_categories(bins, VectorView(response), {}), (CategoryOrders{{2, 4, 5, 1, 0}}));
    // Weight 30 on the one row of category 1 makes it count as 30 rows: it moves to the top.
    std::vector<double> weights(d.n, 1.0);
    weights[100] = 30.0;
    EXPECT_EQ(order_categories(bins, VectorView(response), weights),
              (CategoryOrders{{2, 4, 5, 0, 1}}));
    const Dataset numeric = make_dataset(10, 1);
    EXPECT_TRUE(
        order_categories(BinnedColumns::build(numeric.view(), {16, 0}), numeric.targets(), {})
            .empty());
}

// A fit on categorical bins cuts runs of their order: its grid stores the order, its splits are
// positions in it, and every training row falls into the interval the fit put it in; so too for
// a tree's subset of the rows, in which some categories have no row.
TEST(BinnedFit, ACategoricalFeatureIsCutInItsCategoryOrder) {
    Dataset d = make_dataset(1500, 6);
    set_missing(d, 1, 4, 17);
    const CategoryOrders order = {{}, {5, 11, 0, 3, 8, 1, 10, 2, 7, 4, 9, 6}, {}, {}};
    auto bins = std::make_shared<const BinnedColumns>(
        BinnedColumns::build(d.view(), {32, 0, {1}}).in_category_order(order));
    // The subset leaves out categories 0 and 7 (places 2 and 8 of the order).
    std::vector<std::uint32_t> subset;
    for (std::uint32_t i = 0; i < d.n; i += 1 + i % 3) {
        const double code = d.at(i, 1);
        if (code != 0.0 && code != 7.0) subset.push_back(i);
    }
    for (const std::span<const std::uint32_t> rows :
         {std::span<const std::uint32_t>{}, std::span<const std::uint32_t>(subset)}) {
        SCOPED_TRACE(rows.empty() ? "every row" : "a subset");
        GridTensorParams params;
        params.n_iter = 25;
        params.split_strategy_params = BestSplit{5, 0.0, 0.0};
        params.refinement_strategy_params = default_refinement_params();
        params.max_bins = 32;
        Rng rng(2);
        TreeWorkspace storage;
        TreeFitOptions options;
        options.workspace = &storage;
        options.binned = bins;
        options.rows = rows;
        const auto [result, grid] = fit(d.view(), d.targets(), params, rng, options);
        const FittingState& workspace = storage.state;
        const auto row = [&](std::size_t sample) { return rows.empty() ? sample : rows[sample]; };
        const std::size_t n = rows.empty() ? d.n : rows.size();
        ASSERT_FALSE(workspace.split_positions[1].empty());
        EXPECT_EQ(grid.category_orders, order);
        EXPECT_EQ(grid.missing_intervals[1], workspace.missing_intervals[1]);
        for (const double split : grid.splits[1]) {
            EXPECT_EQ(split, std::floor(split));
            EXPECT_GT(split, 0.0);
            EXPECT_LT(split, 12.0);
            // No cut at the place of a category the rows lack: it would part none of them.
            if (!rows.empty()) {
                EXPECT_TRUE(split != 2.0 && split != 8.0) << split;
            }
        }
        IntervalLookup lookup(BeyondLastValue::Fail);
        lookup.assign(grid, d.m, "test");
        for (std::size_t j = 0; j < d.m; ++j) {
            const auto& positions = workspace.split_positions[j];
            const auto order_of_rows = workspace.order(j);
            for (std::uint64_t p = 0; p < n; ++p) {
                const std::size_t fitted =
                    p < workspace.present_end(j)
                        ? static_cast<std::size_t>(
                              std::upper_bound(positions.begin(), positions.end(), p) -
                              positions.begin())
                        : workspace.missing_intervals[j];
                ASSERT_EQ(lookup.slot(j, d.at(row(order_of_rows[p]), j)) - lookup.first_slot(j),
                          fitted)
                    << "row " << row(order_of_rows[p]) << " of feature " << j;
            }
        }
        ASSERT_EQ(result.y_hat.size(), n);
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_NEAR(result.y_hat[i], workspace.f_plus[i] - workspace.f_minus[i],
                        1e-9 * (1.0 + std::abs(result.y_hat[i])));
    }
}

TEST(BinnedFit, TheGridPutsEveryTrainingRowIntoTheIntervalTheFitPutItIn) {
    // Every row, and a tree's subset of the rows (some bins of x then hold none of them).
    std::vector<std::uint32_t> subset;
    for (std::uint32_t i = 0; i < 2000; i += 1 + i % 5) subset.push_back(i);
    for (const bool with_missing : {false, true}) {
        Dataset d = make_dataset(2000, 4);
        // Features 0 and 2 miss values; 1 and 3 do not, and send NaN to their interval of the
        // most rows.
        if (with_missing) {
            set_missing(d, 0, 1, 6);
            set_missing(d, 2, 0, 13);
        }
        for (const auto& [max_bins, rows] :
             {std::pair<std::uint16_t, std::span<const std::uint32_t>>{3, {}},
              {16, {}},
              {255, {}},
              {16, subset},
              {255, subset}}) {
            SCOPED_TRACE("max_bins " + std::to_string(max_bins) + ", rows " +
                         std::to_string(rows.empty() ? d.n : rows.size()));
            GridTensorParams params;
            params.n_iter = 30;
            params.split_strategy_params = RandomSplit{5, 1.0, 3, 0.0, 0.0};
            params.refinement_strategy_params = default_refinement_params();
            params.max_bins = max_bins;
            Rng rng(9);
            TreeWorkspace storage;
            TreeFitOptions options;
            options.workspace = &storage;
            options.rows = rows;
            const auto [result, grid] = fit(d.view(), d.targets(), params, rng, options);
            const FittingState& workspace = storage.state;
            const std::size_t n = rows.empty() ? d.n : rows.size();
            // A fit without a workspace keeps the rows' targets, weights and bins itself.
            Rng same_seed(9);
            options.workspace = nullptr;
            const auto [own_result, own_grid] =
                fit(d.view(), d.targets(), params, same_seed, options);
            EXPECT_EQ(own_grid, grid);
            EXPECT_EQ(own_result.y_hat, result.y_hat);
            const auto row = [&](std::size_t sample) {
                return rows.empty() ? sample : rows[sample];
            };
            ASSERT_GT(workspace.split_count, 0u);
            ASSERT_EQ(grid.missing_intervals.size(), with_missing ? d.m : 0u);
            for (std::size_t j = 0; j < d.m; ++j) {
                const auto& positions = workspace.split_positions[j];
                const auto order = workspace.order(j);
                const std::uint64_t present = workspace.present_end(j);
                for (std::uint64_t p = 0; p < present; ++p) {
                    const auto fitted = static_cast<std::size_t>(
                        std::upper_bound(positions.begin(), positions.end(), p) -
                        positions.begin());
                    ASSERT_EQ(interval_index(grid.splits[j], d.at(row(order[p]), j)), fitted)
                        << "row " << row(order[p]) << " of feature " << j;
                }
                if (!with_missing) continue;
                const auto& counts = grid.interval_counts[j];
                EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}), n);
                if (present < n) {
                    EXPECT_EQ(grid.missing_intervals[j], workspace.missing_intervals[j]);
                } else {
                    EXPECT_EQ(grid.missing_intervals[j],
                              std::max_element(counts.begin(), counts.end()) - counts.begin());
                }
            }
            // With every row, missing values included, in the interval of the fit, the
            // training prediction is the fit's own outputs up to the rounding of the products.
            ASSERT_EQ(result.y_hat.size(), n);
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_NEAR(result.y_hat[i], workspace.f_plus[i] - workspace.f_minus[i],
                            1e-9 * (1.0 + std::abs(result.y_hat[i])));
                EXPECT_EQ(result.residuals[i], d.targets()[row(i)] - result.y_hat[i]);
            }
        }
    }
}

// So too with a categorical feature (1), whose trees cut a scrambled category order: a row's
// bin is its category, which the stage's grid finds by its position in that order.
TEST(BinnedFit, TheRowsOfAStageAreEvaluatedAndCountedByTheirBinsAsByTheirValues) {
    Dataset d = make_dataset(1500, 4);
    set_missing(d, 0, 2, 7);
    for (const bool categorical : {false, true}) {
        SCOPED_TRACE(categorical ? "categorical feature 1" : "numeric features");
        const BinningSpec spec{
            32, 0, categorical ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{}};
        const auto bins =
            std::make_shared<const BinnedColumns>(BinnedColumns::build(d.view(), spec));
        const CategoryOrders order = {{}, {7, 2, 11, 0, 5, 9, 1, 3, 10, 4, 8, 6}, {}, {}};
        const auto cut = categorical
                             ? std::make_shared<const BinnedColumns>(bins->in_category_order(order))
                             : bins;
        GridTensorParams params;
        params.n_iter = 12;
        params.split_strategy_params = RandomSplit{5, 1.0, 3, 0.0, 0.0};
        params.refinement_strategy_params = default_refinement_params();
        params.max_bins = 32;
        // Trees of rows of their own, as a subsampled stage has them.
        std::vector<GridTensor> trees;
        for (std::uint32_t t = 0; t < 3; ++t) {
            std::vector<std::uint32_t> rows;
            for (std::uint32_t i = t; i < d.n; i += 2 + t) rows.push_back(i);
            Rng rng(t + 1);
            TreeFitOptions options;
            options.binned = cut;
            options.rows = rows;
            trees.push_back(fit(d.view(), d.targets(), params, rng, options).second);
        }
        using stage_predictor::aggregate_bagged_two_tensor;
        using stage_predictor::extract_two_tensor_predictions_unscaled;
        // The run hands the bins in the order of their codes; the trees' cut order counts alike.
        const GridTensor stage = aggregate_bagged_two_tensor(trees, d.view(), 1.0, bins.get());
        EXPECT_EQ(stage, aggregate_bagged_two_tensor(trees, d.view(), 1.0, cut.get()));
        EXPECT_EQ(stage, aggregate_bagged_two_tensor(trees, d.view(), 1.0));
        EXPECT_TRUE(bins->cuts_at_thresholds(stage.splits));
        if (categorical) {
            ASSERT_EQ(stage.category_orders, order);
            ASSERT_FALSE(stage.splits[1].empty());
        }
        const auto by_bins = extract_two_tensor_predictions_unscaled(stage, d.view(), *bins);
        const auto by_values = extract_two_tensor_predictions_unscaled(stage, d.view());
        EXPECT_EQ(by_bins.f_plus, by_values.f_plus);
        EXPECT_EQ(by_bins.f_minus, by_values.f_minus);
        if (categorical) continue;
        // Other rows (held out) in x's bins: values of their own, beyond x's on both sides,
        // exactly at thresholds, -inf and missing ones (also in feature 1, which x has none
        // of), evaluated by their bins as by their values.
        Dataset other = make_dataset(700, 9, 0.5);
        set_missing(other, 0, 1, 5);
        set_missing(other, 1, 3, 11);
        other.at(0, 2) = -std::numeric_limits<double>::infinity();
        other.at(1, 2) = -1e300;
        other.at(2, 2) = 1e300;
        for (std::size_t i = 10; i < 10 + bins->thresholds(3).size(); ++i)
            other.at(i, 3) = bins->thresholds(3)[i - 10];
        const std::optional<BinnedColumns> other_bins = bins->bin_rows(other.view());
        ASSERT_TRUE(other_bins.has_value());
        ASSERT_EQ(other_bins->rows(), other.n);
        EXPECT_EQ(other_bins->missing_rows(1), 64u);
        const auto other_by_bins =
            extract_two_tensor_predictions_unscaled(stage, other.view(), *other_bins);
        const auto other_by_values = extract_two_tensor_predictions_unscaled(stage, other.view());
        EXPECT_EQ(other_by_bins.f_plus, other_by_values.f_plus);
        EXPECT_EQ(other_by_bins.f_minus, other_by_values.f_minus);
        // A grid may cut past every value, which +inf lies beyond: such rows are not binned.
        other.at(5, 0) = std::numeric_limits<double>::infinity();
        EXPECT_FALSE(bins->bin_rows(other.view()).has_value());
        // A cut that is no threshold of the bins, in the middle of a bin, splits its rows: the
        // values decide.
        GridTensor moved = stage;
        ASSERT_FALSE(moved.splits[1].empty());
        const auto& thresholds = bins->thresholds(1);
        const auto at =
            std::lower_bound(thresholds.begin(), thresholds.end(), moved.splits[1].back());
        ASSERT_TRUE(at != thresholds.begin() && at != thresholds.end());
        moved.splits[1].back() = (*(at - 1) + *at) / 2;
        EXPECT_FALSE(bins->cuts_at_thresholds(moved.splits));
        const auto moved_by_values = extract_two_tensor_predictions_unscaled(moved, d.view());
        EXPECT_EQ(extract_two_tensor_predictions_unscaled(moved, d.view(), *bins).f_plus,
                  moved_by_values.f_plus);
    }
}

// One feature: 30 rows with values 0 ... 9 (3 each; y = 1 from 5 up, else 0) and 10 rows
// missing it whose y is `missing_y`. One split of the best gain.
struct MissingSideCase {
    const char* name;
    double missing_y;
    std::uint64_t min_rows;
    std::size_t rows_at_zero;  // of the 30, how many have value 0 (the rest spread over 1 ... 9)
    double split;              // expected split value
    std::uint64_t missing_interval;
};

TEST(BinnedFit, MissingRowsGoToTheSideThatFitsThemBetter) {
    const std::vector<MissingSideCase> cases = {
        {"like the high values", 1.0, 1, 3, 5.0, 1},
        {"like the low values", 0.0, 1, 3, 5.0, 0},
        // Only 4 rows at 0 (y = 0, as the missing ones; the rest y = 1): the cut at 1 keeps
        // min_interval_samples = 12 rows on the left only with the missing rows there.
        {"counted where they go", 0.0, 12, 4, 1.0, 0},
    };
    for (const MissingSideCase& c : cases) {
        Dataset d;
        d.n = 40;
        d.m = 1;
        for (std::size_t i = 0; i < 30; ++i) {
            const double v = i < c.rows_at_zero
                                 ? 0.0
                                 : (c.rows_at_zero == 3 ? static_cast<double>(i / 3)
                                                        : 1.0 + static_cast<double>(i % 9));
            d.x.push_back(v);
            d.y.push_back(v >= c.split ? 1.0 : 0.0);
        }
        for (std::size_t i = 0; i < 10; ++i) {
            d.x.push_back(std::nan(""));
            d.y.push_back(c.missing_y);
        }
        GridTensorParams params;
        params.n_iter = 1;
        params.split_strategy_params = BestSplit{c.min_rows, 0.0, 0.0};
        params.refinement_strategy_params = default_refinement_params();
        params.max_bins = 16;
        Rng rng(1);
        const auto [result, grid] = fit(d.view(), d.targets(), params, rng);
        ASSERT_EQ(grid.splits[0], std::vector<double>{c.split}) << c.name;
        EXPECT_EQ(grid.missing_intervals, std::vector<std::uint64_t>{c.missing_interval}) << c.name;
        // The missing rows are predicted as the rows of their side.
        const double same_side = c.missing_interval == 1 ? 9.0 : 0.0;
        const std::vector<double> rows{std::nan(""), same_side};
        const auto prediction = grid.predict(MatrixView::row_major(rows.data(), 2, 1));
        EXPECT_EQ(prediction[0], prediction[1]) << c.name;
    }
}

}  // namespace
}  // namespace kav::grid_tensor
