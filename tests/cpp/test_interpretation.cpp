#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "boosting/kav.hpp"
#include "common/errors.hpp"
#include "interpretation/importance.hpp"
#include "interpretation/partial_dependence.hpp"
#include "interpretation_test_support.hpp"

namespace {

using kav::MatrixView;
using kav::VectorView;
using kav::boosting::KAV;
using kav::grid_tensor::GridTensor;
using kav::stage_predictor::StagePredictor;
namespace interp = kav::interpretation;
using interp::testing::stage;
using interp::testing::value_error_text;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Stage A: feature 0 cut at 0.5 (backbone 1 | 3), feature 1 without a cut and a constant
// factor 2 * e^0.3 that lambda_plus cancels: outputs 1, 1, 1, 3 on `rows` -> energy 3.
// Stage B: both parts, 3 - 2 = 1 on every row -> energy 1.
KAV two_stage_model() {
    KAV model;
    model.stage_predictors.push_back(
        stage({{0.5}, {}}, {{1.0, 3.0}, {2.0}}, {{0.0, 0.0}, {0.3}}, 1.0 / (2.0 * std::exp(0.3))));
    StagePredictor b = stage({{}, {}}, {{1.0}, {1.0}}, {{0.0}, {0.0}}, 3.0, 2.0);
    b.scaling_plus = 1.0;
    b.scaling_minus = 1.0;
    model.stage_predictors.push_back(b);
    return model;
}

const std::vector<double> rows{0.0, 5.0, 0.2, -1.0, 0.4, 0.0, 1.0, 9.0};
const MatrixView data = MatrixView::row_major(rows.data(), 4, 2);

// A model whose stages use every part: cuts in both features, tilts, a zero backbone value
// (a zero factor), both scalings.
KAV tilted_model() {
    KAV model;
    StagePredictor a = stage({{0.0, 1.0}, {0.5}}, {{0.5, 1.5, 0.0}, {2.0, 0.7}},
                             {{0.2, -0.1, 0.4}, {-0.3, 0.6}}, 1.3, 0.4);
    a.scaling_plus = 0.9;
    a.scaling_minus = 1.2;
    model.stage_predictors.push_back(a);
    model.stage_predictors.push_back(stage({{0.3}, {-1.0, 2.0}}, {{1.1, 0.8}, {1.0, 2.5, 0.6}},
                                           {{0.0, 0.5}, {0.1, -0.2, 0.3}}, 0.6, 0.2));
    return model;
}

const std::vector<double> points{-0.5, 0.2, 0.0, 0.5, 0.7, 3.0, 1.0, -2.0, 2.2, 0.5, NaN, 1.0};
const MatrixView point_rows = MatrixView::row_major(points.data(), 6, 2);

TEST(FeatureImportance, VarianceOfLogBackboneAndTiltWeightedByStageEnergy) {
    const KAV model = two_stage_model();
    const auto per_stage = interp::compute_per_stage_feature_importance(model, data);
    const std::vector<double> log_b{0.0, 0.0, 0.0, std::log(3.0)};
    const double mean = std::accumulate(log_b.begin(), log_b.end(), 0.0) / 4.0;
    double var = 0.0;
    for (const double v : log_b) var += (v - mean) * (v - mean);
    var /= 4.0;
    ASSERT_EQ(per_stage.backbone.rows(), 2);
    ASSERT_EQ(per_stage.backbone.cols(), 2);
    EXPECT_EQ(per_stage.backbone(0, 0), var);
    // A feature without splits, and a stage without any, are constant over the data.
    EXPECT_NEAR(per_stage.backbone(0, 1), 0.0, 1e-15);
    EXPECT_EQ(per_stage.backbone(1, 0), 0.0);
    EXPECT_NEAR(per_stage.tilt.cwiseAbs().maxCoeff(), 0.0, 1e-15);

    const auto aggregated = interp::compute_aggregated_feature_importance(model, data);
    EXPECT_NEAR(aggregated.weights[0], 0.75, 1e-15);
    EXPECT_NEAR(aggregated.weights[1], 0.25, 1e-15);
    EXPECT_EQ(aggregated.backbone[0], aggregated.weights[0] * var + aggregated.weights[1] * 0.0);

    const auto combined = interp::compute_combined_feature_importance(model, data, 0.0);
    EXPECT_EQ(combined.combined, aggregated.backbone);
    EXPECT_EQ(combined.tilt, aggregated.tilt);

    // Silent stages carry no information: uniform weights. No rows: NaN importances.
    KAV silent;
    silent.stage_predictors.assign(2, stage({{}, {}}, {{1.0}, {1.0}}, {{0.0}, {0.0}}, 0.0));
    EXPECT_EQ(interp::compute_stage_weights(silent, data), (std::vector<double>{0.5, 0.5}));
    const auto empty = interp::compute_per_stage_feature_importance(
        model, MatrixView::row_major(rows.data(), 0, 2));
    EXPECT_TRUE(std::isnan(empty.backbone(1, 1)) && std::isnan(empty.tilt(0, 0)));
}

TEST(FeatureImportance, CallerErrors) {
    const KAV model = two_stage_model();
    const auto wide = MatrixView::row_major(rows.data(), 2, 3);
    EXPECT_EQ(value_error_text([&] { interp::compute_per_stage_feature_importance(model, wide); }),
              "Feature dimension mismatch: data has 3 features, but model has 2");
    // The mismatch comes before the empty model's error; a model without stages has no rows.
    EXPECT_EQ(value_error_text([&] { interp::compute_aggregated_feature_importance(model, wide); }),
              "Feature dimension mismatch: data has 3 features, but model has 2");
    EXPECT_EQ(value_error_text([&] { interp::compute_aggregated_feature_importance(KAV{}, data); }),
              "Model has no stages");
    EXPECT_EQ(interp::compute_per_stage_feature_importance(KAV{}, data).backbone.rows(), 0);
}

TEST(PartialDependence, AveragesTheStagePartsOverTheOtherFeatures) {
    const KAV model = tilted_model();
    // Without fixed features every row holds the stage's mean parts, which add up to the mean
    // stage prediction.
    const std::vector<double> no_columns;
    const auto plain = interp::compute_partial_dependence_function(
        model, {}, MatrixView::row_major(no_columns.data(), 3, 0), point_rows);
    ASSERT_EQ(plain.values.rows(), 3);
    ASSERT_EQ(plain.values.cols(), 4);
    for (std::size_t e = 0; e < 2; ++e) {
        const auto predictions = model.stage_predictors[e].predict(point_rows);
        const double mean = std::accumulate(predictions.begin(), predictions.end(), 0.0) / 6.0;
        const auto [c_plus, c_minus] = plain.constants[e];
        EXPECT_NEAR(c_plus + c_minus, mean, 1e-12) << e;
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(plain.values(r, 2 * e), c_plus);
            EXPECT_EQ(plain.values(r, 2 * e + 1), c_minus);
        }
    }

    // Feature 1 fixed at v: the mean prediction over the data with column 1 replaced by v.
    const std::vector<double> fixed_values{-3.0, 0.5, 1.7};
    const auto pd = interp::compute_partial_dependence_function(
        model, {1}, MatrixView::row_major(fixed_values.data(), 3, 1), point_rows);
    for (std::size_t r = 0; r < 3; ++r) {
        std::vector<double> replaced = points;
        for (std::size_t i = 0; i < 6; ++i) replaced[2 * i + 1] = fixed_values[r];
        const auto predictions = model.predict(MatrixView::row_major(replaced.data(), 6, 2));
        const double mean = std::accumulate(predictions.begin(), predictions.end(), 0.0) / 6.0;
        EXPECT_NEAR(pd.values.row(r).sum(), mean, 1e-12) << r;
    }

    // The first-order functions hold the same constants and values, from one pass.
    const auto first_order =
        interp::compute_first_order_partial_dependence_functions(model, point_rows, point_rows);
    ASSERT_EQ(first_order.size(), 2u);
    for (std::uint64_t j = 0; j < 2; ++j) {
        std::vector<double> column(6);
        for (std::size_t r = 0; r < 6; ++r) column[r] = points[2 * r + j];
        const auto single = interp::compute_partial_dependence_function(
            model, {j}, MatrixView::row_major(column.data(), 6, 1), point_rows);
        for (std::size_t e = 0; e < 2; ++e) {
            EXPECT_NEAR(first_order[j].constants[e].first, single.constants[e].first, 1e-13);
            EXPECT_NEAR(first_order[j].constants[e].second, single.constants[e].second, 1e-13);
        }
        EXPECT_TRUE(first_order[j].values.isApprox(single.values, 1e-13)) << j;
    }

    // Without rows the constants are 0/0.
    const auto empty = interp::compute_partial_dependence_function(
        model, {}, MatrixView::row_major(no_columns.data(), 1, 0),
        MatrixView::row_major(points.data(), 0, 2));
    EXPECT_TRUE(std::isnan(empty.constants[0].first) && std::isnan(empty.values(0, 3)));
}

TEST(PartialDependence, FirstOrderLeaveOneOutProductsAreExactWithZeroFactors) {
    // Feature 0's interval 2 has backbone 0: dividing the full product by it would give NaN.
    const KAV model = tilted_model();
    const std::vector<double> on_zero{5.0, 0.0};
    const auto functions = interp::compute_first_order_partial_dependence_functions(
        model, point_rows, MatrixView::row_major(on_zero.data(), 1, 2));
    const GridTensor& g = model.stage_predictors[0].primary_grid_tensor;
    // Leaving feature 0 out: s+ * lambda_plus * the factor of feature 1 at 0.0 (interval 0).
    EXPECT_EQ(functions[0].constants[0].first, 0.9 * g.lambda_plus * (2.0 * std::exp(-0.3)) / 1.0);
    EXPECT_EQ(functions[1].constants[0].first, 0.0);
}

TEST(PartialDependence, CallerErrorsInTheirOrder) {
    const KAV model = tilted_model();
    const auto two = MatrixView::row_major(points.data(), 3, 2);
    const auto one = MatrixView::row_major(points.data(), 6, 1);
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { interp::compute_partial_dependence_function(model, {1, 1}, one, two); },
         "fixed_values must have 2 columns (one per fixed_indices), got 1"},
        {[&] { interp::compute_partial_dependence_function(model, {1, 1}, two, two); },
         "fixed_indices must contain unique values"},
        {[&] { interp::compute_partial_dependence_function(model, {2}, one, two); },
         "Feature index 2 out of bounds (n_features=2)"},
        {[&] {
             interp::compute_first_order_partial_dependence_functions(
                 model, two, MatrixView::row_major(points.data(), 0, 2));
         },
         "data_x must contain at least one sample"},
        {[&] { interp::compute_first_order_partial_dependence_functions(model, one, two); },
         "values_x and data_x must have the same number of columns, got 1 and 2"},
        {[&] { interp::compute_first_order_partial_dependence_functions(model, one, one); },
         "Feature count mismatch: values_x has 1 columns but grid has 2"},
    };
    for (const auto& [call, text] : cases) EXPECT_EQ(value_error_text(call), text);
}

TEST(IceCurves, StagePartsWithOneFeatureReplaced) {
    const KAV model = tilted_model();
    const std::vector<double> range{-1.0, 0.5, 0.7, 4.0};
    const auto curves =
        interp::compute_ice_curves(model, point_rows, 1, VectorView(range), point_rows);
    ASSERT_EQ(curves.size(), 6u * 4u * 4u);
    for (std::size_t r = 0; r < 6; ++r) {
        for (std::size_t t = 0; t < 4; ++t) {
            const std::vector<double> point{points[2 * r], range[t]};
            const auto view = MatrixView::row_major(point.data(), 1, 2);
            for (std::size_t e = 0; e < 2; ++e) {
                const double* cell = curves.data() + (r * 4 + t) * 4 + 2 * e;
                EXPECT_NEAR(cell[0] + cell[1], model.stage_predictors[e].predict(view)[0], 1e-12);
            }
            // Stage 1 has no minus-scaling: its negative part weighs nothing.
            EXPECT_EQ(curves[(r * 4 + t) * 4 + 3], 0.0);
        }
    }
}

TEST(IceCurves, CallerErrorsInTheirOrder) {
    const KAV model = tilted_model();
    const std::vector<double> none;
    const std::vector<double> range{0.0};
    const auto one = MatrixView::row_major(points.data(), 6, 1);
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { interp::compute_ice_curves(model, point_rows, 2, VectorView(none), one); },
         "feature_index 2 out of bounds (n_features=2)"},
        {[&] { interp::compute_ice_curves(model, point_rows, 0, VectorView(none), one); },
         "observations and data_x must have the same number of columns, got 2 and 1"},
        {[&] { interp::compute_ice_curves(model, point_rows, 0, VectorView(none), point_rows); },
         "x_range must contain at least one value"},
        {[&] { interp::compute_ice_curves(model, one, 0, VectorView(range), one); },
         "Feature count mismatch: observations has 1 columns but grid has 2"},
    };
    for (const auto& [call, text] : cases) EXPECT_EQ(value_error_text(call), text);
}

// The stages of tilted_model() as fitted on data with missing values, one model each: NaN goes
// to intervals 1 and 0 of stage A's features and to interval 1 of both of stage B's.
// `representative` holds a value of each feature's missing-value interval.
struct ModelWithMissing {
    KAV model;
    std::vector<double> representative;
};

std::vector<ModelWithMissing> models_with_missing() {
    const KAV tilted = tilted_model();
    std::vector<ModelWithMissing> out{{KAV{{tilted.stage_predictors[0]}}, {0.5, -3.0}},
                                      {KAV{{tilted.stage_predictors[1]}}, {0.9, 0.0}}};
    out[0].model.stage_predictors[0].primary_grid_tensor.missing_intervals = {1, 0};
    out[1].model.stage_predictors[0].primary_grid_tensor.missing_intervals = {1, 1};
    return out;
}

// `values` (rows of `representative.size()` columns) with every NaN replaced by its column's
// representative.
std::vector<double> nan_replaced(std::vector<double> values,
                                 const std::vector<double>& representative) {
    for (std::size_t k = 0; k < values.size(); ++k)
        if (std::isnan(values[k])) values[k] = representative[k % representative.size()];
    return values;
}

TEST(Interpretation, NaNCountsForTheMissingIntervalOfAModelThatLearntIt) {
    // NaN in the data averaged over, in the observations, in the fixed values and in the range
    // of the explained feature: every explanation is the one of the representative values.
    // (Stage A's zero backbone value, in feature 0's interval 2, is not reached: its logarithm
    // would make the importances NaN.)
    const std::vector<double> rows_nan{NaN, 0.2, 0.0,  NaN, 0.7, 3.0,
                                       NaN, NaN, -2.2, 0.5, 0.5, -2.0};
    const std::vector<double> values_nan{NaN, 0.2, -3.0};
    for (const auto& [model, representative] : models_with_missing()) {
        const std::vector<double> rows_filled = nan_replaced(rows_nan, representative);
        const auto x = MatrixView::row_major(rows_nan.data(), 6, 2);
        const auto filled = MatrixView::row_major(rows_filled.data(), 6, 2);
        for (std::size_t f = 0; f < 2; ++f) {
            SCOPED_TRACE("feature " + std::to_string(f));
            std::vector<double> values_filled = values_nan;
            values_filled[0] = representative[f];
            const auto values = MatrixView::row_major(values_nan.data(), 3, 1);
            const auto values_f = MatrixView::row_major(values_filled.data(), 3, 1);
            const auto pd = interp::compute_partial_dependence_function(model, {f}, values, x);
            const auto pd_filled =
                interp::compute_partial_dependence_function(model, {f}, values_f, filled);
            EXPECT_EQ(pd.values, pd_filled.values);
            EXPECT_EQ(pd.constants, pd_filled.constants);
            EXPECT_EQ(
                interp::compute_ice_curves(model, x, f, VectorView(values_nan), x),
                interp::compute_ice_curves(model, filled, f, VectorView(values_filled), filled));
        }
        const auto importance = interp::compute_per_stage_feature_importance(model, x);
        const auto importance_filled = interp::compute_per_stage_feature_importance(model, filled);
        EXPECT_EQ(importance.backbone, importance_filled.backbone);
        EXPECT_EQ(importance.tilt, importance_filled.tilt);
        EXPECT_GT(importance.backbone.sum(), 0.0);  // the missing rows do not all look alike
        const auto first_order =
            interp::compute_first_order_partial_dependence_functions(model, x, x);
        const auto first_order_filled =
            interp::compute_first_order_partial_dependence_functions(model, filled, filled);
        for (std::size_t j = 0; j < 2; ++j) {
            EXPECT_EQ(first_order[j].values, first_order_filled[j].values);
            EXPECT_EQ(first_order[j].constants, first_order_filled[j].constants);
        }
    }
}

TEST(Interpretation, MalformedModelsRaiseValueErrorWhereAValueNeedsThem) {
    // A tilt list shorter than the backbone list, reached by a value above the cut.
    KAV model;
    model.stage_predictors.push_back(stage({{}, {}}, {{1.0}, {1.0}}, {{0.0}, {0.0}}, 1.0));
    model.stage_predictors.push_back(stage({{0.0}, {}}, {{1.0, 2.0}, {1.0}}, {{0.0}, {0.0}}, 1.0));
    const std::vector<double> x{1.0, 0.0};
    const auto row = MatrixView::row_major(x.data(), 1, 2);
    const std::vector<double> range{1.0};
    const std::string no_tilt =
        "stage 1, combined grid, feature 0: no tilt value for interval 1 (the tilt list has 1 "
        "entry)";
    const std::vector<std::function<void()>> calls{
        [&] { interp::compute_per_stage_feature_importance(model, row); },
        [&] { interp::compute_aggregated_feature_importance(model, row); },
        [&] {
            interp::compute_partial_dependence_function(model, {0},
                                                        MatrixView::row_major(x.data(), 1, 1), row);
        },
        [&] {
            interp::compute_partial_dependence_function(
                model, {1}, MatrixView::row_major(x.data() + 1, 1, 1), row);
        },
        [&] { interp::compute_first_order_partial_dependence_functions(model, row, row); },
        [&] { interp::compute_ice_curves(model, row, 0, VectorView(range), row); },
    };
    for (const auto& call : calls) EXPECT_EQ(value_error_text(call), no_tilt);
    // Below the cut no value needs the missing tilt.
    const std::vector<double> below{-1.0, 0.0};
    EXPECT_NO_THROW(interp::compute_per_stage_feature_importance(
        model, MatrixView::row_major(below.data(), 1, 2)));
    // A missing backbone list fails when a row is read, not before.
    model.stage_predictors[1].primary_grid_tensor.backbone_values.pop_back();
    EXPECT_NO_THROW(
        interp::compute_per_stage_feature_importance(model, MatrixView::row_major(x.data(), 0, 2)));
    EXPECT_EQ(value_error_text([&] {
                  interp::compute_combined_feature_importance(
                      model, MatrixView::row_major(below.data(), 1, 2), 1.0);
              }),
              "stage 1, combined grid, feature 1: no backbone value for interval 0 (the backbone "
              "list has 0 entries)");
}

}  // namespace
