#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "grid_tensor/interval_factors.hpp"

namespace {

using kav::MatrixView;
using kav::grid_tensor::BeyondLastValue;
using kav::grid_tensor::FactorOrder;
using kav::grid_tensor::GridTensor;
using kav::grid_tensor::IntervalFactors;
using kav::grid_tensor::IntervalLookup;

constexpr double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Feature 0 cut at 1 and 2, feature 1 without a cut.
GridTensor grid() {
    GridTensor g;
    g.splits = {{1.0, 2.0}, {}};
    g.backbone_values = {{0.45, 2.0, 3.0}, {1.5}};
    g.tilt_values = {{0.25, 0.5, -0.5}, {0.1}};
    g.lambda_plus = 1.5;
    g.lambda_minus = 0.5;
    return g;
}

template <class Error>
std::string error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "no error";
}

std::string internal_error_text(const std::function<void()>& call) {
    return error_text<kav::InternalError>(call);
}

std::string value_error_text(const std::function<void()>& call) {
    return error_text<kav::ValueError>(call);
}

TEST(IntervalLookup, ValuesPickTheirIntervalUnderBothRules) {
    const GridTensor g = grid();
    const struct {
        double value;
        std::size_t slot;
    } cases[] = {{0.5, 0},  {1.0, 1}, {1.999, 1}, {2.0, 2},
                 {50.0, 2}, {NaN, 0}, {-INF, 0},  {INF, 2}};
    for (const BeyondLastValue rule : {BeyondLastValue::Fail, BeyondLastValue::ClampToLast}) {
        IntervalLookup lookup(rule);
        lookup.assign(g, 2, "grid");
        EXPECT_EQ(lookup.n_slots(), 4u);
        for (const auto& c : cases) EXPECT_EQ(lookup.slot(0, c.value), c.slot) << c.value;
        // Feature 1's one interval follows feature 0's three.
        for (const double v : {-5.0, 5.0, NaN}) EXPECT_EQ(lookup.slot(1, v), 3u);
    }
    // A grid fitted with missing values sends NaN to the interval it names.
    GridTensor with_missing = g;
    with_missing.missing_intervals = {2, 0};
    IntervalLookup lookup(BeyondLastValue::Fail);
    lookup.assign(with_missing, 2, "grid");
    EXPECT_EQ(lookup.slot(0, NaN), 2u);
    EXPECT_EQ(lookup.slot(0, 0.5), 0u);
    EXPECT_EQ(lookup.slot(1, NaN), 3u);
}

// A categorical feature's value is a category code, found by its position in the order: the
// grid's feature 0 cut at positions 1 and 2 of the order (5, 0, 9, 2) puts 5 into interval 0, 0
// into 1, and 9 and 2 into 2. Anything else goes where NaN goes.
TEST(IntervalLookup, ACategoryFindsItsIntervalByItsPositionInTheOrder) {
    GridTensor g = grid();
    g.category_orders = {{5, 0, 9, 2}, {}};
    for (const bool learnt_missing : {false, true}) {
        if (learnt_missing) g.missing_intervals = {1, 0};
        const std::size_t missing = learnt_missing ? 1 : 0;
        IntervalLookup lookup(BeyondLastValue::Fail);
        lookup.assign(g, 2, "test");
        const struct {
            double value;
            std::size_t slot;
        } cases[] = {{5.0, 0},       {0.0, 1},        {9.0, 2},         {2.0, 2},
                     {1.0, missing}, {7.0, missing},  {2.5, missing},   {-0.0, 1},
                     {NaN, missing}, {-1.0, missing}, {1e300, missing}, {INF, missing}};
        for (const auto& c : cases) EXPECT_EQ(lookup.slot(0, c.value), c.slot) << c.value;
        // The numeric feature beside it is read as before.
        EXPECT_EQ(lookup.slot(1, 5.0), 3u);
    }
}

TEST(IntervalLookup, IntervalsWithoutValuesFollowTheRuleAndFailWhereAValueNeedsThem) {
    GridTensor short_backbone = grid();
    short_backbone.backbone_values[0] = {0.45, 2.0};  // interval 2 has no backbone value
    IntervalLookup clamp(BeyondLastValue::ClampToLast);
    clamp.assign(short_backbone, 2, "stage 4, combined grid");
    EXPECT_EQ(clamp.slot(0, 9.0), 1u);
    IntervalLookup fail(BeyondLastValue::Fail);
    fail.assign(short_backbone, 2, "grid tensor");
    EXPECT_EQ(fail.slot(0, 1.5), 1u);
    EXPECT_EQ(value_error_text([&] { fail.slot(0, 9.0); }),
              "grid tensor, feature 0: no backbone value for interval 2 (the backbone list has 2 "
              "entries)");

    // A short tilt list fails under both rules, but only where a value needs it.
    GridTensor short_tilt = grid();
    short_tilt.tilt_values[0] = {0.25};
    for (const BeyondLastValue rule : {BeyondLastValue::Fail, BeyondLastValue::ClampToLast}) {
        IntervalLookup lookup(rule);
        lookup.assign(short_tilt, 2, "stage 0, combined grid");
        EXPECT_EQ(lookup.slot(0, 0.0), 0u);
        EXPECT_EQ(lookup.slot(0, NaN), 0u);
        EXPECT_EQ(value_error_text([&] { lookup.slot(0, 1.5); }),
                  "stage 0, combined grid, feature 0: no tilt value for interval 1 (the tilt "
                  "list has 1 entry)");
    }

    // Clamping needs a last value: a feature with an empty backbone list, or none at all, has
    // no interval to evaluate, which any value finds.
    GridTensor empty_backbone = grid();
    empty_backbone.backbone_values[1].clear();
    GridTensor no_lists = grid();
    no_lists.backbone_values.pop_back();
    no_lists.tilt_values.pop_back();
    for (const GridTensor& g : {empty_backbone, no_lists}) {
        for (const BeyondLastValue rule : {BeyondLastValue::Fail, BeyondLastValue::ClampToLast}) {
            IntervalLookup lookup(rule);
            lookup.assign(g, 2, "stage 1, combined grid");
            EXPECT_EQ(lookup.n_slots(), 3u);
            EXPECT_EQ(lookup.slot(0, 1.5), 1u);
            EXPECT_EQ(value_error_text([&] { lookup.slot(1, NaN); }),
                      "stage 1, combined grid, feature 1: no backbone value for interval 0 (the "
                      "backbone list has 0 entries)");
        }
    }
    IntervalFactors<FactorOrder::Whole> factors(BeyondLastValue::ClampToLast);
    EXPECT_NO_THROW(factors.assign(no_lists, 2, "grid"));  // the tables skip feature 1

    // Only a split list is needed to evaluate a feature at all: callers check the column count.
    GridTensor no_splits = grid();
    no_splits.splits.pop_back();
    EXPECT_THROW(IntervalLookup(BeyondLastValue::Fail).assign(no_splits, 2, "grid"),
                 kav::InternalError);
    EXPECT_EQ(internal_error_text([&] { kav::grid_tensor::check_columns(no_splits, 2); }),
              "input has 2 columns but the grid tensor has 1 features");
    EXPECT_NO_THROW(kav::grid_tensor::check_columns(no_splits, 1));
    EXPECT_NO_THROW(kav::grid_tensor::check_columns(no_lists, 2));
}

TEST(IntervalLookup, AnySplitListGivesAnIndexWithinIt) {
    // Splits out of order, NaN splits and repeated values, as a loaded file may hold: the search
    // stays within [0, len], NaN values go to interval 0, and a value equal to every split
    // passes them all.
    const std::vector<std::vector<double>> lists = {{3.0, 1.0, 2.0}, {NaN, 1.0},      {1.0, NaN},
                                                    {NaN, NaN, NaN}, {2.0, 2.0, 2.0}, {INF, -INF}};
    for (const auto& splits : lists) {
        for (const double v : {-INF, -1.0, 0.0, 1.0, 1.5, 2.0, 3.0, 9.0, INF, NaN}) {
            const std::size_t k = kav::grid_tensor::interval_index(splits, v);
            EXPECT_LE(k, splits.size());
            if (std::isnan(v)) {
                EXPECT_EQ(k, 0u);
            }
        }
    }
    EXPECT_EQ(kav::grid_tensor::interval_index({2.0, 2.0, 2.0}, 2.0), 3u);
    EXPECT_EQ(kav::grid_tensor::interval_index({NaN, NaN, NaN}, 5.0), 0u);
}

TEST(IntervalFactors, OrderOfMultiplicationIsTheNamedOne) {
    const GridTensor g = grid();
    // Interval 0 of feature 0 then feature 1, from lambda_plus = 1.5.
    const double b0 = 0.45, t0 = 0.25, b1 = 1.5, t1 = 0.1;
    const double whole_plus = (1.5 * (b0 * std::exp(t0))) * (b1 * std::exp(t1));
    const double whole_minus = (0.5 * (b0 * std::exp(-t0))) * (b1 * std::exp(-t1));
    const double stepwise_plus = 1.5 * b0 * std::exp(t0) * b1 * std::exp(t1);
    const double stepwise_minus = 0.5 * b0 * std::exp(-t0) * b1 * std::exp(-t1);
    ASSERT_NE(whole_plus, stepwise_plus);  // the values tell the two orders apart

    const std::vector<double> x{0.0, 7.0};
    const auto row = MatrixView::row_major(x.data(), 1, 2);
    IntervalFactors<FactorOrder::Whole> whole(BeyondLastValue::Fail);
    whole.assign(g, 2, "grid");
    IntervalFactors<FactorOrder::BackboneThenExp> stepwise(BeyondLastValue::Fail);
    stepwise.assign(g, 2, "grid");
    whole.for_each_row(row, 1.5, 0.5, [&](std::size_t i, double plus, double minus) {
        EXPECT_EQ(i, 0u);
        EXPECT_EQ(plus, whole_plus);
        EXPECT_EQ(minus, whole_minus);
    });
    stepwise.for_each_row(row, 1.5, 0.5, [&](std::size_t, double plus, double minus) {
        EXPECT_EQ(plus, stepwise_plus);
        EXPECT_EQ(minus, stepwise_minus);
    });
    // The whole order hands out each interval's factors.
    EXPECT_EQ(whole.plus(whole.slot(0, 1.5)), 2.0 * std::exp(0.5));
    EXPECT_EQ(whole.minus(whole.slot(0, 1.5)), 2.0 * std::exp(-0.5));
}

TEST(IntervalFactors, RowsUseTheLeadingFeaturesAndBuffersAreReused) {
    GridTensor g = grid();
    IntervalFactors<FactorOrder::Whole> factors(BeyondLastValue::ClampToLast);
    factors.assign(g, 2, "grid");
    const std::vector<double> x{2.5, 1.0, 0.5, 1.0};
    std::vector<double> plus;
    factors.for_each_row(MatrixView::row_major(x.data(), 2, 1), 1.0, 1.0,
                         [&](std::size_t, double p, double) { plus.push_back(p); });
    EXPECT_EQ(plus, (std::vector<double>{3.0 * std::exp(-0.5), 2.0 * std::exp(0.5)}));
    EXPECT_THROW(factors.for_each_row(MatrixView::row_major(x.data(), 1, 3), 1.0, 1.0,
                                      [](std::size_t, double, double) {}),
                 kav::InternalError);

    // A second grid with fewer intervals replaces the first one's tables.
    g.splits = {{}, {0.0}};
    g.backbone_values = {{4.0}, {1.0, 2.0}};
    g.tilt_values = {{0.0}, {0.0, 0.0}};
    factors.assign(g, 2, "grid");
    factors.for_each_row(MatrixView::row_major(x.data(), 2, 2), 1.0, 1.0,
                         [&](std::size_t i, double p, double m) {
                             EXPECT_EQ(p, 8.0) << i;
                             EXPECT_EQ(m, 8.0) << i;
                         });
}

}  // namespace
