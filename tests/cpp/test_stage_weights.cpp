// The stage weights' two least-squares solvers: the binned fit's QR update against the exact
// fit's SVD.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "boosting/fitter.hpp"
#include "boosting/stage_weights.hpp"
#include "common/interrupt.hpp"
#include "stage_predictor/stage_predictor.hpp"

namespace {

using kav::boosting::QrStageWeights;
using kav::boosting::SvdStageWeights;

double relative_gap(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    return (a - b).norm() / b.norm();
}

// Feeds both solvers the same stages and checks, after every stage, that the QR solution and its
// prediction are the SVD's to `tolerance` (relative, as norms).
void expect_agreement(const std::vector<std::pair<Eigen::VectorXd, Eigen::VectorXd>>& stages,
                      const Eigen::VectorXd& y, const Eigen::VectorXd& root_weights,
                      double tolerance) {
    SvdStageWeights svd(y, root_weights);
    QrStageWeights qr(y, root_weights);
    for (std::size_t e = 0; e < stages.size(); ++e) {
        SCOPED_TRACE("stage " + std::to_string(e));
        const auto by_svd = svd.add_stage(stages[e].first, stages[e].second);
        const auto by_qr = qr.add_stage(stages[e].first, stages[e].second);
        ASSERT_TRUE(by_svd && by_qr);
        EXPECT_LE(relative_gap(*by_qr, *by_svd), tolerance);
        EXPECT_LE(relative_gap(qr.prediction(*by_qr), svd.prediction(*by_svd)), tolerance);
    }
}

Eigen::VectorXd uniform(Eigen::Index n, std::mt19937_64& gen, double low, double high) {
    std::uniform_real_distribution<double> draw(low, high);
    Eigen::VectorXd v(n);
    for (auto& value : v) value = draw(gen);
    return v;
}

TEST(QrStageWeights, AgreesWithTheSvdOnTheStagesOfABinnedFit) {
    // The stages of a real binned fit: positive parts, f+ and f- of a stage nearly alike, the
    // later stages small corrections.
    const std::size_t n = 2000, p = 5;
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> x(n * p);
    Eigen::VectorXd y(n);
    for (std::size_t i = 0; i < n; ++i) {
        double* row = &x[i * p];
        for (std::size_t j = 0; j < p; ++j) row[j] = unit(gen);
        y[i] = 10 * std::sin(3.14159 * row[0] * row[1]) + 10 * row[3] + 5 * row[4] + unit(gen);
    }
    const kav::MatrixView view = kav::MatrixView::row_major(x.data(), n, p);
    const std::vector<double> target(y.data(), y.data() + n);
    const auto params = kav::boosting::KAVBoostedParamsBuilder()
                            .epochs(8)
                            .n_trees(3)
                            .n_iter(12)
                            .max_bins(64)
                            .log_level("off")
                            .build();
    auto [model, result] = kav::boosting::fit_boosted(view, target, params);

    std::vector<std::pair<Eigen::VectorXd, Eigen::VectorXd>> stages;
    for (const auto& stage : model.stage_predictors) {
        const auto parts = kav::stage_predictor::extract_two_tensor_predictions_unscaled(
            stage.primary_grid_tensor, view);
        stages.emplace_back(Eigen::Map<const Eigen::VectorXd>(parts.f_plus.data(), n),
                            Eigen::Map<const Eigen::VectorXd>(parts.f_minus.data(), n));
    }
    const Eigen::VectorXd unweighted;
    expect_agreement(stages, y, unweighted, 1e-10);
    expect_agreement(stages, y, uniform(n, gen, 0.5, 2.0).cwiseSqrt(), 1e-10);

    // The binned fit solves with the QR, its columns reserved for the run's epochs: its final
    // weights are exactly those of the last solve, with the columns reserved or not.
    QrStageWeights qr(y, unweighted, stages.size());
    QrStageWeights grown(y, unweighted);
    std::optional<Eigen::VectorXd> w;
    for (const auto& [plus, minus] : stages) {
        w = qr.add_stage(plus, minus);
        ASSERT_EQ(w, grown.add_stage(plus, minus));
    }
    ASSERT_TRUE(w);
    for (std::size_t k = 0; k < stages.size(); ++k) {
        EXPECT_EQ(*model.stage_predictors[k].scaling_plus, (*w)[2 * k]);
        EXPECT_EQ(*model.stage_predictors[k].scaling_minus, (*w)[2 * k + 1]);
    }
}

TEST(QrStageWeights, RankDeficientProjectionsGiveTheMinimumNormSolution) {
    std::mt19937_64 gen(9);
    const Eigen::Index n = 50;
    const Eigen::VectorXd y = uniform(n, gen, -1.0, 1.0);
    const Eigen::VectorXd a = uniform(n, gen, 0.5, 2.0);
    const Eigen::VectorXd b = uniform(n, gen, 0.5, 2.0);
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(n);
    const Eigen::VectorXd one = Eigen::VectorXd::Ones(n);
    struct Case {
        const char* name;
        std::vector<std::pair<Eigen::VectorXd, Eigen::VectorXd>> stages;
    };
    const Case cases[] = {
        {"a stage repeated", {{a, b}, {a, b}}},
        {"f+ and f- alike", {{a, a}, {b, 0.5 * b}}},
        {"a zero part", {{a, zero}, {b, a}}},
        {"f- at the floor's scale", {{a, 1e-10 * b}, {b, a}}},
        {"an earlier stage's mix", {{a, b}, {a - b, 2.0 * a + b}}},
        // Stages of a constant target: every column a multiple of the same constant one.
        {"constant stages",
         {{0.75 * one, 9.9999999999999965e-11 * one},
          {0.050000000000000051 * one, 9.9999999999999965e-11 * one},
          {1.0000000001333329e-10 * one, 0.75000000009999757 * one}}},
    };
    const Eigen::VectorXd unweighted;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_agreement(c.stages, y, unweighted, 1e-10);
    }
    // A repeated stage shares the weights evenly, as the minimum-norm solution does.
    QrStageWeights qr(y, unweighted);
    qr.add_stage(a, b);
    const auto w = qr.add_stage(a, b);
    ASSERT_TRUE(w);
    EXPECT_NEAR((*w)[0], (*w)[2], 1e-12 * w->norm());
    EXPECT_NEAR((*w)[1], (*w)[3], 1e-12 * w->norm());
}

TEST(QrStageWeights, RowsInSeveralBlocksAgreeWithTheSvd) {
    // The products sum over fixed blocks of rows: rows in three blocks, the last one short.
    std::mt19937_64 gen(6);
    const auto n = static_cast<Eigen::Index>(2 * kav::interrupt::kRowsPerBlock + 123);
    const Eigen::VectorXd y = uniform(n, gen, -1.0, 1.0);
    std::vector<std::pair<Eigen::VectorXd, Eigen::VectorXd>> stages;
    for (int e = 0; e < 5; ++e)
        stages.emplace_back(uniform(n, gen, 0.5, 2.0), uniform(n, gen, 0.5, 2.0));
    // A repeated stage: a pair in the span of the columns before it.
    stages.push_back(stages[1]);
    const Eigen::VectorXd unweighted;
    expect_agreement(stages, y, unweighted, 1e-10);
    expect_agreement(stages, y, uniform(n, gen, 0.5, 2.0).cwiseSqrt(), 1e-10);
}

TEST(QrStageWeights, MoreColumnsThanRowsInterpolate) {
    std::mt19937_64 gen(4);
    const Eigen::Index n = 5;
    const Eigen::VectorXd y = uniform(n, gen, -1.0, 1.0);
    std::vector<std::pair<Eigen::VectorXd, Eigen::VectorXd>> stages;
    for (int e = 0; e < 4; ++e)
        stages.emplace_back(uniform(n, gen, 0.5, 2.0), uniform(n, gen, 0.5, 2.0));
    const Eigen::VectorXd unweighted;
    expect_agreement(stages, y, unweighted, 1e-10);
    QrStageWeights qr(y, unweighted);
    std::optional<Eigen::VectorXd> w;
    for (const auto& [plus, minus] : stages) w = qr.add_stage(plus, minus);
    ASSERT_TRUE(w);
    EXPECT_LE((qr.prediction(*w) - y).norm(), 1e-12);
}

TEST(QrStageWeights, NonFiniteColumnsFailAndNoRowsIsAnInternalError) {
    Eigen::VectorXd y(3), plus(3), minus(3);
    y << 1, 2, 3;
    plus << 1, std::numeric_limits<double>::quiet_NaN(), 1;
    minus << 1, 2, 4;
    const Eigen::VectorXd unweighted;
    QrStageWeights qr(y, unweighted);
    EXPECT_FALSE(qr.add_stage(plus, minus));
    const Eigen::VectorXd empty;
    QrStageWeights none(empty, empty);
    EXPECT_THROW(none.add_stage(empty, empty), kav::InternalError);
}

}  // namespace
