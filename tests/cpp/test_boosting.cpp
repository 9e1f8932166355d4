/*
 * Tests the boosted model's prediction and stage-weight scaling, the parameter builder's defaults,
 * setters, JSON and debug renderings, the row count each tree draws under every subsample setting,
 * log-level parsing, and the preparation of sample weights. Stage predictors are built by hand
 * through a small helper, so model output can be compared bit for bit with the stages' own
 * predictions. Text outputs are checked against exact strings, so a change in field order, number
 * formatting or escaping fails these tests.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "boosting/kav.hpp"
#include "boosting/loss.hpp"
#include "boosting/params.hpp"
#include "boosting/sample_weights.hpp"
#include "common/errors.hpp"

namespace {

using kav::MatrixView;
using kav::boosting::KAV;
using kav::boosting::KAVBoostedParamsBuilder;
using kav::grid_tensor::GridTensor;
using kav::stage_predictor::StagePredictor;

constexpr double INF = std::numeric_limits<double>::infinity();

// Builds a two-feature stage. Feature 0 is cut once at cut into two intervals carrying b_left and
// b_right. Feature 1 has a single unbounded interval. Callers vary only the cut, those two
// backbone values and the two scalings; every other grid value is fixed.
StagePredictor stage(double cut, double b_left, double b_right, double sp, double sm) {
    StagePredictor s;
    GridTensor& g = s.primary_grid_tensor;
    g.splits = {{cut}, {}};
    g.interval_counts = {{1, 1}, {2}};
    g.intervals = {{{-INF, cut}, {cut, INF}}, {{-INF, INF}}};
    g.backbone_values = {{b_left, b_right}, {1.5}};
    g.tilt_values = {{0.25, -0.25}, {0.0}};
    g.lambda_plus = 1.5;
    g.lambda_minus = 0.5;
    s.scaling_plus = sp;
    s.scaling_minus = sm;
    return s;
}

TEST(KAVModel, PredictionIsTheSumOfStagePredictions) {
    const std::vector<double> x{-1.0, 0.0, 0.5, 3.0, 2.0, 1.0};
    const auto view = MatrixView::row_major(x.data(), 3, 2);

    KAV empty;
    // With no stages every row predicts 0.0, one entry for each of the three rows of the 3-by-2
    // view.
    EXPECT_EQ(empty.predict(view), (std::vector<double>{0.0, 0.0, 0.0}));

    KAV model;
    model.stage_predictors.push_back(stage(0.0, 1.0, 2.0, 0.8, 0.3));
    EXPECT_EQ(model.predict(view), model.stage_predictors[0].predict(view));

    model.stage_predictors.push_back(stage(1.0, 0.5, 3.0, -0.2, 1.1));
    const auto first = model.stage_predictors[0].predict(view);
    const auto second = model.stage_predictors[1].predict(view);
    const auto sum = model.predict(view);
    // EXPECT_EQ compares exact values, so this pins the model's sum to starting at 0.0 and adding
    // the stage outputs in stage order.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sum[i], (0.0 + first[i]) + second[i]);

    // Zero rows give an empty result rather than an error.
    EXPECT_TRUE(model.predict(MatrixView::row_major(x.data(), 0, 2)).empty());
    // The same data read as 2 rows of 3 columns has a width the two-feature stages do not match,
    // and that must throw InternalError.
    EXPECT_THROW(model.predict(MatrixView::row_major(x.data(), 2, 3)), kav::InternalError);
}

TEST(KAVModel, ScalingTheStageWeightsScalesEveryPrediction) {
    const std::vector<double> x{-1.0, 0.0, 0.5, 3.0, 2.0, 1.0};
    const auto view = MatrixView::row_major(x.data(), 3, 2);
    KAV model;
    model.stage_predictors.push_back(stage(0.0, 1.0, 2.0, 0.8, 0.3));
    model.stage_predictors.push_back(stage(1.0, 0.5, 3.0, -0.2, 1.1));
    model.stage_predictors[1].scaling_plus.reset();   // read as 1.0
    model.stage_predictors[1].scaling_minus.reset();  // read as 0.0
    const std::vector<double> before = model.predict(view);
    KAV scaled = model;
    // An exponent of -3 multiplies each weight by 2**-3 = 1/8. A power of two changes only the
    // exponent, so predictions divide exactly and can be compared with EXPECT_EQ.
    kav::boosting::scale_stage_weights(scaled, -3);
    const std::vector<double> after = scaled.predict(view);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i], before[i] / 8.0);
    EXPECT_EQ(scaled.stage_predictors[0].scaling_minus, 0.3 / 8.0);
    EXPECT_EQ(scaled.stage_predictors[1].scaling_plus, 1.0 / 8.0);  // now present
    // An absent scaling_minus stands for 0.0, and scaling 0.0 leaves it at 0.0, so it stays
    // absent. The absent scaling_plus (1.0) changes value and so must be stored as 0.125.
    EXPECT_FALSE(scaled.stage_predictors[1].scaling_minus.has_value());
    // Far below the range a weight becomes zero; beyond it, it is refused.
    kav::boosting::scale_stage_weights(scaled, -1LL << 40);
    // Shifting 0.8/8 down by 2**40 passes below the smallest subnormal double, so the stored
    // weight becomes 0.0 instead of raising an error.
    EXPECT_EQ(scaled.stage_predictors[0].scaling_plus, 0.0);
    try {
        // The unscaled model is used here: 0.8 * 2**1100 exceeds the largest double, which is just
        // under 2**1024. The first stage therefore already fails, and the error names stage 0.
        kav::boosting::scale_stage_weights(model, 1100);
        FAIL() << "no error";
    } catch (const kav::ValueError& error) {
        EXPECT_STREQ(error.what(),
                     "stage 0: its weight 0.8 times 2**1100 is beyond the "
                     "floating-point range");
    }
}

TEST(KAVBoostedParams, DefaultsAndJson) {
    const auto params = KAVBoostedParamsBuilder().build();
    // Every default in nested field order; an unset update_clamp, max_bins and visualdb_path all
    // render as null.
    EXPECT_EQ(kav::dump_compact(kav::boosting::to_json(params)),
              "{\"epochs\":5,\"decay\":1.0,\"sp_params\":{\"n_trees\":100,\"tg_params\":"
              "{\"n_iter\":25,\"split_strategy_params\":{\"RandomSplit\":{\"split_try\":10,"
              "\"colsample_bytree\":1.0,"
              "\"min_interval_samples\":1,\"min_split_loss\":0.0,\"complexity_penalty\":0.0}},"
              "\"refinement_strategy_params\":{\"kind\":\"L2\",\"alpha\":0.0,\"tilt_tau\":0.01,"
              "\"tilt_rho\":0.0,\"prior_sample_size\":0.0,\"update_clamp\":null},"
              "\"max_bins\":null},"
              "\"similarity_threshold\":0.0,\"aggregation_method\":\"Combined\"},\"seed\":42,"
              "\"log_level\":\"info\",\"visualdb_path\":null}");
    // The debug form prints the same defaults, but shows the unset update_clamp as inf and the
    // unset max_bins and path as None.
    EXPECT_EQ(kav::boosting::to_debug_string(params),
              "KAVBoostedParams { epochs: 5, decay: 1.0, sp_params: StagePredictorParams { "
              "n_trees: 100, tg_params: GridTensorParams { n_iter: 25, split_strategy_params: "
              "RandomSplit { split_try: 10, colsample_bytree: 1.0, min_interval_samples: 1, "
              "min_split_loss: 0.0, complexity_penalty: 0.0 }, refinement_strategy_params: "
              "RefinementStrategyParams { kind: L2, alpha: 0.0, tilt_tau: 0.01, tilt_rho: 0.0, "
              "prior_sample_size: 0.0, update_clamp: inf }, max_bins: None }, "
              "similarity_threshold: 0.0, aggregation_method: Combined }, seed: 42, "
              "log_level: \"info\", visualdb_path: None }");
}

TEST(KAVBoostedParams, SettersReplaceValues) {
    KAVBoostedParamsBuilder builder;
    // Setters chain on the builder. log_level keeps the spelling "Debug" in both renderings, and
    // the quotes inside visualdb_path must come out escaped.
    builder.epochs(3).decay(0.5).seed(7).log_level("Debug").visualdb_path("runs/a \"b\".db");
    builder.n_trees(4).similarity_threshold(0.25).n_iter(9).max_bins(16);
    builder.aggregation_method(kav::stage_predictor::Aggregation::Mean);
    // Replacing the split strategy switches the variant held in split_strategy_params, which is
    // checked below with holds_alternative.
    builder.split_strategy_params(kav::grid_tensor::TopKSplits{3, true, 2, 0.0, 0.0});
    const auto params = std::move(builder).build();
    EXPECT_EQ(params.epochs, 3u);
    EXPECT_EQ(params.sp_params.n_trees, 4u);
    EXPECT_EQ(params.sp_params.tg_params.n_iter, 9u);
    EXPECT_EQ(params.sp_params.tg_params.max_bins, std::optional<std::uint16_t>(16));
    const auto& split = params.sp_params.tg_params.split_strategy_params;
    EXPECT_TRUE(std::holds_alternative<kav::grid_tensor::TopKSplits>(split));
    const std::string json = kav::dump_compact(kav::boosting::to_json(params));
    EXPECT_NE(json.find(R"("seed":7,"log_level":"Debug","visualdb_path":"runs/a \"b\".db"})"),
              std::string::npos);
    EXPECT_NE(
        json.find(R"("max_bins":16},"similarity_threshold":0.25,"aggregation_method":"Mean"})"),
        std::string::npos);
    const std::string debug = kav::boosting::to_debug_string(params);
    EXPECT_NE(debug.find("log_level: \"Debug\", visualdb_path: Some(\"runs/a \\\"b\\\".db\") }"),
              std::string::npos);
    EXPECT_NE(debug.find("max_bins: Some(16)"), std::string::npos);
    // Row subsampling shows only when set, after everything else.
    EXPECT_EQ(json.find("subsample"), std::string::npos);
    using kav::boosting::Subsample;
    // Share takes its fraction from the second field, Rows takes its count from the third, and
    // Auto uses neither. JSON shows them as a number, an integer and the string "auto".
    const std::pair<Subsample, const char*> settings[] = {
        {{Subsample::Kind::Share, 0.25, 0}, R"(,"subsample":0.25})"},
        {{Subsample::Kind::Rows, 1.0, 5000}, R"(,"subsample":5000})"},
        {{Subsample::Kind::Auto, 1.0, 0}, R"(,"subsample":"auto"})"}};
    // The debug form marks a row count with "rows" and puts auto in quotes.
    const char* texts[] = {", subsample: 0.25 }", ", subsample: 5000 rows }",
                           ", subsample: \"auto\" }"};
    for (std::size_t i = 0; i < 3; ++i) {
        // Each case starts from a copy of builder, so one subsample setting never carries into the
        // next. Only the tail of each rendering is compared.
        const auto with = KAVBoostedParamsBuilder(builder).subsample(settings[i].first).build();
        const std::string text = kav::dump_compact(kav::boosting::to_json(with));
        EXPECT_EQ(text.substr(text.size() - std::string(settings[i].second).size()),
                  settings[i].second);
        const std::string shown = kav::boosting::to_debug_string(with);
        EXPECT_EQ(shown.substr(shown.size() - std::string(texts[i]).size()), texts[i]);
    }
}

TEST(KAVBoostedParams, TreeRowsOfEverySubsample) {
    using kav::boosting::LossKind;
    using kav::boosting::Subsample;
    // Loss defaults to squared error, so most cases can leave it out.
    const auto tree_rows = [](const std::optional<Subsample>& subsample, std::uint64_t n,
                              bool binned, LossKind loss = LossKind::SquaredError) {
        return kav::boosting::tree_rows(subsample, n, binned, loss);
    };
    // With no subsample, every row is used.
    EXPECT_EQ(tree_rows(std::nullopt, 1000, true), 1000u);
    // 0.25 * 1002 = 250.5, which rounds up to 251.
    EXPECT_EQ(tree_rows(Subsample{Subsample::Kind::Share, 0.25, 0}, 1002, true), 251u);  // rounded
    // 1e-9 * 1000 is far below one row, yet at least one row is kept.
    EXPECT_EQ(tree_rows(Subsample{Subsample::Kind::Share, 1e-9, 0}, 1000, true), 1u);
    // Rows asks for an absolute count: 300 of 1000.
    EXPECT_EQ(tree_rows(Subsample{Subsample::Kind::Rows, 1.0, 300}, 1000, true), 300u);
    // Without binning, the subsample setting is ignored and all rows are used.
    EXPECT_EQ(tree_rows(Subsample{Subsample::Kind::Share, 0.25, 0}, 1000, false), 1000u);
    // "auto": five eighths of the first 20 000 rows of a least-squares fit and 15 % of those
    // beyond; every one of the first 20 000 rows of a classifier's and a quarter of those beyond.
    const Subsample automatic{Subsample::Kind::Auto, 1.0, 0};
    // Each entry is n, the squared-error count and the log-loss count. For example, n = 40000
    // gives 20000 * 5/8 + 20000 * 0.15 = 12500 + 3000 = 15500 for least squares, and 20000 +
    // 20000/4 = 25000 for log loss. n = 3 gives 1.875, which rounds to 2.
    const std::uint64_t cases[][3] = {{1, 1, 1},
                                      {3, 2, 3},
                                      {5000, 3125, 5000},
                                      {40000, 15500, 25000},
                                      {100000, 24500, 40000},
                                      {1000000, 159500, 265000},
                                      {10000000, 1509500, 2515000}};
    for (const auto& [n, squares_rows, classes_rows] : cases) {
        EXPECT_EQ(tree_rows(automatic, n, true), squares_rows) << n;
        EXPECT_EQ(tree_rows(automatic, n, true, LossKind::LogLoss), classes_rows) << n;
        // Unbinned fits ignore auto as well and keep all n rows.
        EXPECT_EQ(tree_rows(automatic, n, false), n) << n;
    }
}

TEST(KAVBoostedParams, LogLevelNamesIgnoreCaseAndDefaultToInfo) {
    using kav::console::LevelFilter;
    // Names match regardless of case, and both an unknown name and the empty string fall back to
    // Info.
    const std::pair<const char*, LevelFilter> cases[] = {
        {"Debug", LevelFilter::Debug}, {"TRACE", LevelFilter::Trace},  {"off", LevelFilter::Off},
        {"Warn", LevelFilter::Warn},   {"verbose", LevelFilter::Info}, {"", LevelFilter::Info}};
    for (const auto& [name, level] : cases)
        EXPECT_EQ(KAVBoostedParamsBuilder().log_level(name).build().level_filter(), level) << name;
}

}  // namespace

namespace {

using kav::VectorView;
using kav::boosting::FitWeights;
using kav::boosting::prepare_sample_weights;

// Weights 2, 6 and 4 survive the zero filter. Their mean is 4, so they become 0.5, 1.5 and 1.0,
// while kept_rows records their original row numbers 0, 2 and 3.
TEST(SampleWeights, ZeroRowsAreDroppedAndTheRestScaledToMeanOne) {
    const std::vector<double> given{2.0, 0.0, 6.0, 4.0, 0.0};
    const FitWeights w = prepare_sample_weights(VectorView(given), 5);
    EXPECT_TRUE(w.given);
    EXPECT_EQ(w.kept_rows, (std::vector<std::uint64_t>{0, 2, 3}));
    EXPECT_EQ(w.values, (std::vector<double>{0.5, 1.5, 1.0}));
    const std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // kept_rows_of copies rows 0, 2 and 3 of the 5-by-2 matrix, namely {1,2}, {5,6} and {7,8},
    // flattened in row order.
    EXPECT_EQ(kav::boosting::kept_rows_of(MatrixView::row_major(x.data(), 5, 2), w),
              (std::vector<double>{1, 2, 5, 6, 7, 8}));
    // Real weights digest to a non-zero value, while an empty list digests to exactly 0.
    EXPECT_NE(kav::boosting::sample_weight_digest(w.values), 0u);
    EXPECT_EQ(kav::boosting::sample_weight_digest({}), 0u);
}

TEST(SampleWeights, EqualWeightsLeaveNothingToWeigh) {
    // Whatever the common value, scaling to mean one turns every weight into 1.0. values therefore
    // comes back empty, while kept_rows still lists the non-zero rows.
    for (const double value : {1.0, 0.1, 3.0}) {
        const std::vector<double> given{value, 0.0, value, value};
        const FitWeights w = prepare_sample_weights(VectorView(given), 4);
        EXPECT_TRUE(w.values.empty()) << value;
        EXPECT_EQ(w.kept_rows, (std::vector<std::uint64_t>{0, 2, 3}));
    }
    const std::vector<double> ones{1.0, 1.0};
    // With no zero weights, no row is dropped.
    EXPECT_FALSE(prepare_sample_weights(VectorView(ones), 2).drops_rows());
}

TEST(SampleWeights, RefusesWhatCannotWeighAFit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Refused in turn: a negative weight, NaN, infinity, all zeros (nothing left to fit), and two
    // weights for three rows. Each error message must mention sample_weight.
    const std::vector<std::vector<double>> refused{
        {1.0, -0.5, 1.0}, {1.0, nan, 1.0}, {1.0, INF, 1.0}, {0.0, 0.0, 0.0}, {1.0, 1.0}};
    for (const auto& given : refused) {
        try {
            prepare_sample_weights(VectorView(given), 3);
            ADD_FAILURE() << "accepted " << given.size() << " weights";
        } catch (const kav::ValueError& error) {
            EXPECT_NE(std::string(error.what()).find("sample_weight"), std::string::npos)
                << error.what();
        }
    }
}

}  // namespace
