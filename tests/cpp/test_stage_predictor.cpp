/*
 * Checks how a grid tensor turns feature values into the two parts f+ and f-, and how a stage
 * predictor combines them. interval_index picks each value's interval by counting the cuts at or
 * below it. f+ starts at lambda_plus and, for each column, multiplies by backbone times exp(tilt)
 * of the selected interval. f- starts at lambda_minus and uses exp(-tilt) instead. The tests build
 * a small grid by hand, recompute the parts with expected_parts and compare them exactly. They
 * also cover strided input, missing columns, malformed grids, the stage scalings, and the params'
 * JSON and debug text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "grid_tensor/grid_tensor.hpp"
#include "interpretation_test_support.hpp"
#include "stage_predictor/params.hpp"
#include "stage_predictor/stage_predictor.hpp"

namespace {

using kav::MatrixView;
using kav::grid_tensor::GridTensor;
using kav::interpretation::testing::value_error_text;
using kav::stage_predictor::Aggregation;
using kav::stage_predictor::extract_two_tensor_predictions_unscaled;
using kav::stage_predictor::StagePredictor;

// Closes the outer intervals and serves as an out-of-range input value.
constexpr double INF = std::numeric_limits<double>::infinity();
// A NaN value must fall into interval 0, as the cases below show.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The view points at x's storage, so x must outlive it.
MatrixView rows_of(const std::vector<double>& x, std::size_t rows, std::size_t cols) {
    return MatrixView::row_major(x.data(), rows, cols);
}

// Unscaled: only the grid's lambdas, backbones and tilts enter; no stage scaling is applied.
kav::stage_predictor::TwoTensorPredictions evaluate(const GridTensor& g,
                                                    const std::vector<double>& x, std::size_t rows,
                                                    std::size_t cols) {
    return extract_two_tensor_predictions_unscaled(g, rows_of(x, rows, cols));
}

// Feature 0 cut at 1 and 2, feature 1 without a cut.
GridTensor two_feature_grid() {
    GridTensor g;
    // Two cuts give feature 0 three intervals; no cut leaves feature 1 a single interval covering
    // every value.
    g.splits = {{1.0, 2.0}, {}};
    g.interval_counts = {{1, 1, 1}, {3}};
    g.intervals = {{{-INF, 1.0}, {1.0, 2.0}, {2.0, INF}}, {{-INF, INF}}};
    // Example: a feature-0 value of 1.5 selects interval 1 (backbone 2.0, tilt 0.5), so f+ = 2.0 *
    // 2.0 * e^0.5 * 1.5 * e^0.1.
    g.backbone_values = {{1.0, 2.0, 3.0}, {1.5}};
    g.tilt_values = {{0.0, 0.5, -0.5}, {0.1}};
    g.lambda_plus = 2.0;
    g.lambda_minus = 0.5;
    return g;
}

// The product of the two parts for the given interval of feature 0.
std::pair<double, double> expected_parts(const GridTensor& g, std::size_t k0) {
    // The tests compare with EXPECT_EQ, so the product is built in a fixed order: lambda first,
    // then feature 0, then feature 1.
    double a = g.lambda_plus, b = g.lambda_minus;
    a = a * g.backbone_values[0][k0] * std::exp(g.tilt_values[0][k0]);
    b = b * g.backbone_values[0][k0] * std::exp(-g.tilt_values[0][k0]);
    // Feature 1 has only interval 0, so its factor is the same for every row.
    a = a * g.backbone_values[1][0] * std::exp(g.tilt_values[1][0]);
    b = b * g.backbone_values[1][0] * std::exp(-g.tilt_values[1][0]);
    return {a, b};
}

// A value equal to a cut goes to the interval above it (1.0 gives 1). NaN and -INF give 0, and INF
// gives the list length.
TEST(IntervalIndex, CountsSplitsAtOrBelowValue) {
    const std::vector<double> splits{1.0, 2.0, 3.0};
    const struct {
        double value;
        std::size_t index;
    } cases[] = {{0.5, 0}, {1.0, 1}, {1.5, 1},  {2.0, 2}, {3.0, 3},
                 {7.0, 3}, {NaN, 0}, {-INF, 0}, {INF, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(kav::grid_tensor::interval_index(splits, c.value), c.index) << c.value;
    // An empty cut list leaves only interval 0.
    EXPECT_EQ(kav::grid_tensor::interval_index({}, 5.0), 0u);
    // Lists a loaded file may hold still give an index within [0, len].
    for (const auto& bad : {std::vector<double>{3.0, 1.0, 2.0}, {NaN, NaN}, {1.0, NaN, 0.0}})
        for (double v : {-1.0, 1.5, 9.0, NaN})
            EXPECT_LE(kav::grid_tensor::interval_index(bad, v), bad.size());
}

TEST(TwoTensorEvaluation, PicksIntervalPerValue) {
    const GridTensor g = two_feature_grid();
    // Value of feature 0 and the interval it must select.
    const std::vector<std::pair<double, std::size_t>> rows = {
        {0.0, 0}, {1.0, 1}, {1.999, 1}, {2.0, 2}, {50.0, 2}, {NaN, 0}, {-INF, 0}, {INF, 2}};
    std::vector<double> x;
    for (const auto& [v, k] : rows) {
        x.push_back(v);
        x.push_back(123.0);  // feature 1 has one interval whatever the value
    }
    // Eight rows of two columns, in row-major order.
    const auto out = evaluate(g, x, rows.size(), 2);
    ASSERT_EQ(out.f_plus.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto [a, b] = expected_parts(g, rows[i].second);
        EXPECT_EQ(out.f_plus[i], a) << i;
        EXPECT_EQ(out.f_minus[i], b) << i;
    }
}

TEST(TwoTensorEvaluation, StridedInputMatchesRowMajor) {
    const GridTensor g = two_feature_grid();
    // Column-major storage of the 3 x 2 matrix [[0.5, 1], [1.5, 2], [2.5, 3]].
    const std::vector<double> col_major{0.5, 1.5, 2.5, 1.0, 2.0, 3.0};
    const std::vector<double> row_major{0.5, 1.0, 1.5, 2.0, 2.5, 3.0};
    // Byte strides: one double between rows and three between columns, so element (i, j) is
    // col_major[i + 3j].
    const MatrixView strided(col_major.data(), 3, 2, sizeof(double), 3 * sizeof(double));
    const auto a = extract_two_tensor_predictions_unscaled(g, strided);
    const auto b = evaluate(g, row_major, 3, 2);
    EXPECT_EQ(a.f_plus, b.f_plus);
    EXPECT_EQ(a.f_minus, b.f_minus);
}

TEST(TwoTensorEvaluation, FewerColumnsAndEmptyInputs) {
    const GridTensor g = two_feature_grid();
    const std::vector<double> x{1.5, -3.0};
    // One column: feature 1 does not take part.
    const auto one = evaluate(g, x, 2, 1);
    // Row 0 (1.5) falls in interval 1: lambda_plus 2.0 times backbone 2.0 times e^0.5.
    EXPECT_EQ(one.f_plus[0], 2.0 * 2.0 * std::exp(0.5));
    // Row 1 (-3.0) falls in interval 0: lambda_minus 0.5 times backbone 1.0 times e^-0.
    EXPECT_EQ(one.f_minus[1], 0.5 * 1.0 * std::exp(-0.0));
    // No column: the lambdas.
    const auto none = evaluate(g, x, 2, 0);
    // With no column there are no factors, so every row gets just the two lambdas.
    EXPECT_EQ(none.f_plus, (std::vector<double>{2.0, 2.0}));
    EXPECT_EQ(none.f_minus, (std::vector<double>{0.5, 0.5}));
    // No row.
    const auto empty = evaluate(g, x, 0, 2);
    EXPECT_TRUE(empty.f_plus.empty());
    EXPECT_TRUE(empty.f_minus.empty());
}

TEST(TwoTensorEvaluation, ClampsIntervalToLastBackboneEntry) {
    GridTensor g = two_feature_grid();
    // Value 9.0 falls in interval 2, but with two backbone entries the index is clamped to 1. The
    // expected value also uses interval 1's tilt (0.5), not interval 2's.
    g.backbone_values[0] = {1.0, 2.0};  // one entry short of the three intervals
    const std::vector<double> x{9.0, 0.0};
    const auto out = evaluate(g, x, 1, 2);
    EXPECT_EQ(out.f_plus[0], expected_parts(g, 1).first);
}

TEST(TwoTensorEvaluation, MalformedGridsRaise) {
    const std::vector<double> x{9.0, 0.0, 1.0};
    // Left unchanged: its error comes from passing three columns to a two-feature grid.
    auto too_many_columns = two_feature_grid();
    auto empty_backbone = two_feature_grid();
    empty_backbone.backbone_values[1].clear();
    auto short_tilt = two_feature_grid();
    short_tilt.tilt_values[0] = {0.0};  // interval 2 has no tilt
    auto missing_lists = two_feature_grid();
    // Dropping feature 1's list entirely gives the same message as an empty list, reported as 0
    // entries.
    missing_lists.backbone_values.pop_back();

    // More columns than features: the caller's mistake, which callers check first.
    EXPECT_THROW(evaluate(too_many_columns, x, 1, 3), kav::InternalError);
    // A grid that has no value for the interval a value falls into: the grid's mistake.
    const std::string no_backbone =
        "combined grid, feature 1: no backbone value for interval 0 (the backbone list has 0 "
        "entries)";
    // Row 0 is {9.0, 0.0}: feature 0 succeeds, and feature 1's interval 0 has no backbone.
    EXPECT_EQ(value_error_text([&] { evaluate(empty_backbone, x, 1, 2); }), no_backbone);
    EXPECT_EQ(value_error_text([&] { evaluate(missing_lists, x, 1, 2); }), no_backbone);
    // 9.0 selects interval 2 of feature 0, whose tilt list has one entry. The message uses the
    // singular "entry" for a count of one.
    EXPECT_EQ(value_error_text([&] { evaluate(short_tilt, x, 1, 2); }),
              "combined grid, feature 0: no tilt value for interval 2 (the tilt list has 1 entry)");
    // The short tilt list is only an error where a value needs it.
    const std::vector<double> left{0.0, 0.0};
    // A feature-0 value of 0.0 needs only interval 0, which still has a tilt.
    EXPECT_NO_THROW(evaluate(short_tilt, left, 1, 2));
}

TEST(StagePredictor, AppliesScalingsWithDefaults) {
    StagePredictor stage;
    stage.primary_grid_tensor = two_feature_grid();
    // Feature-0 values 0.0, 1.5 and 7.0 hit intervals 0, 1 and 2, one per row.
    const std::vector<double> x{0.0, 0.0, 1.5, 0.0, 7.0, 0.0};
    const auto view = rows_of(x, 3, 2);
    const auto parts = extract_two_tensor_predictions_unscaled(stage.primary_grid_tensor, view);

    // Both absent: the positive part only.
    EXPECT_EQ(stage.predict(view), parts.f_plus);

    // Once both scalings are set, each row is scaling_plus * f+ - scaling_minus * f-.
    stage.scaling_plus = 2.0;
    stage.scaling_minus = 0.5;
    const auto scaled = stage.predict(view);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(scaled[i], 2.0 * parts.f_plus[i] - 0.5 * parts.f_minus[i]);

    stage.scaling_plus = 1.0;
    stage.scaling_minus = 1.0;
    const auto plain = stage.predict(view);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(plain[i], parts.f_plus[i] - parts.f_minus[i]);

    // Zero rows give an empty prediction.
    EXPECT_TRUE(stage.predict(rows_of(x, 0, 2)).empty());
}

TEST(StagePredictorParams, JsonAndDebugText) {
    kav::stage_predictor::StagePredictorParams p;
    p.n_trees = 7;
    p.tg_params.n_iter = 3;
    p.tg_params.split_strategy_params = kav::grid_tensor::BestSplit{1, 0.0, 0.5};
    p.tg_params.refinement_strategy_params.update_clamp = INF;
    p.tg_params.refinement_strategy_params.tilt_tau = 0.01;
    p.similarity_threshold = 0.25;
    p.aggregation_method = Aggregation::Combined;
    // In the JSON, the infinite update_clamp and the unset max_bins both appear as null; fields
    // left at their defaults are written out as well.
    EXPECT_EQ(kav::dump_compact(kav::stage_predictor::to_json(p)),
              "{\"n_trees\":7,\"tg_params\":{\"n_iter\":3,\"split_strategy_params\":{\"BestSplit\":"
              "{\"min_interval_samples\":1,\"min_split_loss\":0.0,\"complexity_penalty\":0.5}},"
              "\"refinement_strategy_params\":{\"kind\":\"L2\",\"alpha\":0.0,\"tilt_tau\":0.01,"
              "\"tilt_rho\":0.0,\"prior_sample_size\":0.0,\"update_clamp\":null},"
              "\"max_bins\":null},"
              "\"similarity_threshold\":0.25,\"aggregation_method\":\"Combined\"}");
    // In the debug text, the infinite clamp shows as inf and the unset max_bins as None.
    p.aggregation_method = Aggregation::GeometricMean;
    EXPECT_EQ(kav::stage_predictor::to_debug_string(p),
              "StagePredictorParams { n_trees: 7, tg_params: GridTensorParams { n_iter: 3, "
              "split_strategy_params: BestSplit { min_interval_samples: 1, min_split_loss: 0.0, "
              "complexity_penalty: 0.5 }, refinement_strategy_params: RefinementStrategyParams { "
              "kind: L2, alpha: 0.0, tilt_tau: 0.01, tilt_rho: 0.0, prior_sample_size: 0.0, "
              "update_clamp: inf }, max_bins: None }, similarity_threshold: 0.25, "
              "aggregation_method: GeometricMean }");
    // aggregation_name returns the enumerator's name as a C string.
    EXPECT_STREQ(kav::stage_predictor::aggregation_name(Aggregation::Mean), "Mean");
}

}  // namespace
