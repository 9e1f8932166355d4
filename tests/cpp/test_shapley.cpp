#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "boosting/kav.hpp"
#include "common/errors.hpp"
#include "interpretation/shapley.hpp"
#include "interpretation_test_support.hpp"

namespace {

using kav::MatrixView;
using kav::boosting::KAV;
using kav::stage_predictor::StagePredictor;
namespace interp = kav::interpretation;
using interp::testing::stage;
using interp::testing::value_error_text;

using Coalition = unsigned;  // bit j set: feature j plays

double factorial(std::size_t k) { return std::tgamma(static_cast<double>(k) + 1.0); }

std::size_t size_of(Coalition s) { return static_cast<std::size_t>(__builtin_popcount(s)); }

// The Shapley values of the game v over p players by their definition.
std::vector<double> brute_force_values(std::size_t p, const std::function<double(Coalition)>& v) {
    std::vector<double> phi(p, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
        for (Coalition s = 0; s < (1u << p); ++s) {
            if (s & (1u << j)) continue;
            const std::size_t k = size_of(s);
            const double weight = factorial(k) * factorial(p - k - 1) / factorial(p);
            phi[j] += weight * (v(s | (1u << j)) - v(s));
        }
    }
    return phi;
}

// The Shapley interaction values by their definition: half the interaction index off the
// diagonal, the rest of the Shapley value on it.
std::vector<double> brute_force_interactions(std::size_t p,
                                             const std::function<double(Coalition)>& v) {
    std::vector<double> phi(p * p, 0.0);
    const std::vector<double> values = brute_force_values(p, v);
    for (std::size_t i = 0; i < p; ++i) {
        double off_diagonal = 0.0;
        for (std::size_t j = 0; j < p; ++j) {
            if (j == i) continue;
            const Coalition pair = (1u << i) | (1u << j);
            for (Coalition s = 0; s < (1u << p); ++s) {
                if (s & pair) continue;
                const std::size_t k = size_of(s);
                const double weight = factorial(k) * factorial(p - k - 2) / factorial(p - 1);
                phi[i * p + j] +=
                    0.5 * weight * (v(s | pair) - v(s | (1u << i)) - v(s | (1u << j)) + v(s));
            }
            off_diagonal += phi[i * p + j];
        }
        phi[i * p + i] = values[i] - off_diagonal;
    }
    return phi;
}

void expect_close(const std::vector<double>& actual, const std::vector<double>& expected,
                  double scale) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k)
        EXPECT_NEAR(actual[k], expected[k], 1e-9 * scale) << "entry " << k;
}

TEST(ProductGame, ValuesAndInteractionsMatchTheirDefinition) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> factor(0.1, 3.0);
    interp::ProductGame game;  // one game object for all sizes: its buffers are reused
    for (std::size_t p = 1; p <= 8; ++p) {
        std::vector<double> a(p), c(p);
        for (std::size_t j = 0; j < p; ++j) {
            a[j] = factor(rng);
            c[j] = factor(rng);
        }
        if (p >= 3) {
            a[1] = 0.0;   // a zero factor
            c[2] = a[2];  // a null player
        }
        const double weight = -1.7;
        const auto v = [&](Coalition s) {
            double product = weight;
            for (std::size_t j = 0; j < p; ++j) product *= (s & (1u << j)) ? a[j] : c[j];
            return product;
        };
        std::vector<double> values(p, 0.25);  // added to, not overwritten
        game.add_values(a, c, weight, values);
        for (double& value : values) value -= 0.25;
        expect_close(values, brute_force_values(p, v), 1.0);
        if (p >= 3) {
            EXPECT_EQ(values[2], 0.0);
        }

        std::vector<double> interactions(p * p, 0.0);
        game.add_interaction_values(a, c, weight, interactions);
        expect_close(interactions, brute_force_interactions(p, v), 1.0);
    }
}

TEST(ProductGame, StaysFiniteForManyPlayers) {
    // Coefficients in the monomial basis would reach C(1199, 600) ~ 1e359 times the factors'
    // powers and overflow; the Bernstein coefficients stay means of products.
    const std::size_t p = 1200;
    std::vector<double> a(p, 1.5), c(p, 1.0);
    std::vector<double> phi(p, 0.0);
    interp::ProductGame game;
    game.add_values(a, c, 1e-200, phi);
    const double total = std::accumulate(phi.begin(), phi.end(), 0.0);
    const double expected = 1e-200 * (std::pow(1.5, 1200.0) - 1.0);
    EXPECT_NEAR(total / expected, 1.0, 1e-9);
    // Symmetric players get equal values.
    EXPECT_NEAR(phi[0] / phi[p - 1], 1.0, 1e-12);
}

// Four features: feature 2 is never split (a dummy), features 0 and 3 have the same cuts and
// factors in both stages (symmetric players for rows with equal values), and stage 0 has a
// zero backbone value.
KAV model() {
    KAV m;
    m.stage_predictors.push_back(stage(
        {{0.0, 1.0}, {0.5}, {}, {0.0, 1.0}}, {{0.5, 1.5, 0.0}, {2.0, 0.7}, {1.3}, {0.5, 1.5, 0.0}},
        {{0.2, -0.1, 0.4}, {-0.3, 0.6}, {0.2}, {0.2, -0.1, 0.4}}, 1.3, 0.4, 0.9, 1.2));
    m.stage_predictors.push_back(
        stage({{0.3}, {-1.0, 2.0}, {}, {0.3}}, {{1.1, 0.8}, {1.0, 2.5, 0.6}, {0.9}, {1.1, 0.8}},
              {{0.0, 0.5}, {0.1, -0.2, 0.3}, {-0.4}, {0.0, 0.5}}, 0.6, 0.2, 1.1, -0.3));
    return m;
}

constexpr std::size_t P = 4;
const std::vector<double> x_values{-0.5, 0.2,  7.0, -0.5,  //
                                   0.5,  3.0,  1.0, 1.2,   //
                                   2.0,  -2.0, 0.0, 2.0};
const MatrixView X = MatrixView::row_major(x_values.data(), 3, P);
// Features 0 and 3 have the same values in every background row, so that they are symmetric
// players in both modes for rows where they are equal.
const std::vector<double> background_values{0.7,  2.5,  1.0,  0.7,   //
                                            -1.0, 0.4,  5.0,  -1.0,  //
                                            1.0,  -1.0, -2.0, 1.0};
const MatrixView B = MatrixView::row_major(background_values.data(), 3, P);

double predict_row(const KAV& m, const std::vector<double>& row) {
    return m.predict(MatrixView::row_major(row.data(), 1, row.size()))[0];
}

// v(S) of row i of x: the mean over `rows` of the prediction of x_i on S and the background
// row elsewhere.
double coalition_value(const KAV& m, const MatrixView& x, std::size_t i,
                       const std::vector<std::vector<double>>& rows, Coalition s) {
    double total = 0.0;
    for (const std::vector<double>& z : rows) {
        std::vector<double> composed = z;
        for (std::size_t j = 0; j < P; ++j)
            if (s & (1u << j)) composed[j] = x(i, j);
        total += predict_row(m, composed);
    }
    return total / static_cast<double>(rows.size());
}

std::vector<std::vector<double>> rows_of(const MatrixView& m) {
    std::vector<std::vector<double>> rows(m.rows(), std::vector<double>(m.cols()));
    for (std::size_t i = 0; i < m.rows(); ++i)
        for (std::size_t j = 0; j < m.cols(); ++j) rows[i][j] = m(i, j);
    return rows;
}

// Every combination of the features' background values: the product of the marginals.
std::vector<std::vector<double>> product_rows(const MatrixView& m) {
    std::vector<std::vector<double>> rows{{}};
    for (std::size_t j = 0; j < m.cols(); ++j) {
        std::vector<std::vector<double>> longer;
        for (const auto& prefix : rows) {
            for (std::size_t i = 0; i < m.rows(); ++i) {
                longer.push_back(prefix);
                longer.back().push_back(m(i, j));
            }
        }
        rows = std::move(longer);
    }
    return rows;
}

double mean_prediction(const KAV& m, const std::vector<std::vector<double>>& rows) {
    double total = 0.0;
    for (const auto& row : rows) total += predict_row(m, row);
    return total / static_cast<double>(rows.size());
}

struct Mode {
    const char* name;
    std::function<std::vector<double>(const KAV&, bool)> values;  // (model, interactions)
    std::vector<std::vector<double>> oracle_rows;  // the background the oracle averages over
};

// The Shapley values of the rows of x against the background rows b in both modes.
std::vector<Mode> modes(const MatrixView& x = X, const MatrixView& b = B) {
    return {
        {"joint",
         [=](const KAV& m, bool interactions) {
             return interp::compute_joint_shapley_values(m, x, b, interactions);
         },
         rows_of(b)},
        {"marginal",
         [=](const KAV& m, bool interactions) {
             const std::vector<double> means = interp::compute_factor_means(m, b);
             return interp::compute_marginal_shapley_values(
                 m, x, MatrixView::row_major(means.data(), 2 * m.stage_predictors.size(), P),
                 interactions);
         },
         product_rows(b)},
    };
}

// Checks the values and interaction values of the rows of x against their definition, and
// their efficiency (they add up to the prediction minus the base value); returns the values.
std::vector<double> expect_oracle_values(const KAV& m, const MatrixView& x, const Mode& mode) {
    const std::vector<double> values = mode.values(m, false);
    const std::vector<double> interactions = mode.values(m, true);
    EXPECT_EQ(values.size(), x.rows() * P);
    EXPECT_EQ(interactions.size(), x.rows() * P * P);
    if (values.size() != x.rows() * P || interactions.size() != x.rows() * P * P) return values;
    const double base = mean_prediction(m, mode.oracle_rows);
    for (std::size_t i = 0; i < x.rows(); ++i) {
        const auto v = [&](Coalition s) { return coalition_value(m, x, i, mode.oracle_rows, s); };
        const std::vector<double> row(values.begin() + i * P, values.begin() + (i + 1) * P);
        const double prediction = predict_row(m, rows_of(x)[i]);
        const double scale = std::max({1.0, std::abs(prediction), std::abs(base)});
        expect_close(row, brute_force_values(P, v), scale);
        expect_close(std::vector<double>(interactions.begin() + i * P * P,
                                         interactions.begin() + (i + 1) * P * P),
                     brute_force_interactions(P, v), scale);
        EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), prediction - base, 1e-12 * scale);
    }
    return values;
}

TEST(ShapleyValues, MatchTheBruteForceOracleInBothModes) {
    const KAV m = model();
    for (const Mode& mode : modes()) {
        SCOPED_TRACE(mode.name);
        const std::vector<double> values = expect_oracle_values(m, X, mode);
        ASSERT_EQ(values.size(), X.rows() * P);
        // Dummy and symmetry.
        const double base = mean_prediction(m, mode.oracle_rows);
        for (std::size_t i = 0; i < X.rows(); ++i) {
            EXPECT_EQ(values[i * P + 2], 0.0);
            if (X(i, 0) == X(i, 3)) {
                const double prediction = predict_row(m, rows_of(X)[i]);
                const double scale = std::max({1.0, std::abs(prediction), std::abs(base)});
                EXPECT_NEAR(values[i * P], values[i * P + 3], 1e-14 * scale);
            }
        }
    }
}

TEST(ShapleyValues, NaNPicksTheModelsIntervalForIt) {
    // NaN in the explained rows and in the background: it goes to the missing-value intervals of
    // a model that learnt them, and to interval 0 in any other, and the oracle's predictions
    // send it there too, so the values, the base values and efficiency all hold.
    KAV m = model();
    m.stage_predictors[0].primary_grid_tensor.missing_intervals = {2, 0, 0, 1};
    m.stage_predictors[1].primary_grid_tensor.missing_intervals = {1, 2, 0, 0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> x_values_nan{nan, 0.2,  7.0, -0.5,  //
                                           0.5, nan,  nan, 1.2,   //
                                           2.0, -2.0, 0.0, nan};
    const std::vector<double> background_nan{0.7, nan,  1.0, 0.7,  //
                                             nan, 0.4,  5.0, nan,  //
                                             1.0, -1.0, nan, 1.0};
    const MatrixView x = MatrixView::row_major(x_values_nan.data(), 3, P);
    const MatrixView b = MatrixView::row_major(background_nan.data(), 3, P);
    for (const Mode& mode : modes(x, b)) {
        SCOPED_TRACE(mode.name);
        const std::vector<double> values = expect_oracle_values(m, x, mode);
        // Row 0's missing feature 0 takes stage 0's interval 2 (backbone 0): it matters.
        ASSERT_EQ(values.size(), x.rows() * P);
        EXPECT_GT(std::abs(values[0]), 1e-3);
        expect_oracle_values(model(), x, mode);
    }
    for (const KAV& any : {m, model()})
        EXPECT_NEAR(interp::joint_expected_value(any, b), mean_prediction(any, rows_of(b)), 1e-12);
}

TEST(ShapleyValues, BaseValuesAreTheMeanPredictionsOverTheBackgrounds) {
    const KAV m = model();
    EXPECT_NEAR(interp::joint_expected_value(m, B), mean_prediction(m, rows_of(B)), 1e-12);
    // The marginal one averages over the product of the marginals.
    const std::vector<double> means = interp::compute_factor_means(m, B);
    const MatrixView means_view = MatrixView::row_major(means.data(), 4, P);
    EXPECT_NEAR(interp::marginal_expected_value(m, means_view), mean_prediction(m, product_rows(B)),
                1e-12);
    // The never split feature's mean factor is its one factor, exactly.
    const double factor = 1.3 * std::exp(0.2);
    EXPECT_EQ(means[2], factor);
    EXPECT_EQ(means[P + 2], 1.3 * std::exp(-0.2));
}

TEST(ShapleyValues, AreLinearAcrossStages) {
    const KAV m = model();
    for (const Mode& mode : modes()) {
        SCOPED_TRACE(mode.name);
        std::vector<double> summed(X.rows() * P, 0.0);
        for (const StagePredictor& s : m.stage_predictors) {
            const std::vector<double> part = mode.values(KAV{{s}}, false);
            for (std::size_t k = 0; k < summed.size(); ++k) summed[k] += part[k];
        }
        expect_close(mode.values(m, false), summed, 1.0);
    }
    // A model without stages explains nothing.
    const std::vector<double> none = interp::compute_joint_shapley_values(KAV{}, X, B, false);
    EXPECT_EQ(none, std::vector<double>(X.rows() * P, 0.0));
}

TEST(ShapleyValues, CallerErrorsNameTheArgument) {
    const KAV m = model();
    const MatrixView narrow = MatrixView::row_major(x_values.data(), 4, 3);
    const MatrixView empty = MatrixView::row_major(background_values.data(), 0, P);
    const std::vector<double> means = interp::compute_factor_means(m, B);
    const MatrixView means_view = MatrixView::row_major(means.data(), 4, P);
    const MatrixView short_means = MatrixView::row_major(means.data(), 2, P);
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] { interp::compute_joint_shapley_values(m, narrow, B, false); },
         "X has 3 columns but the model has 4 features"},
        {[&] { interp::compute_joint_shapley_values(m, X, empty, false); },
         "background must contain at least one row"},
        {[&] { interp::compute_joint_shapley_values(m, X, narrow, true); },
         "background has 3 columns but the model has 4 features"},
        {[&] { interp::compute_factor_means(m, empty); },
         "background must contain at least one row"},
        {[&] { interp::joint_expected_value(m, empty); },
         "background must contain at least one row"},
        {[&] { interp::compute_factor_means(m, narrow); },
         "background has 3 columns but the model has 4 features"},
        {[&] { interp::compute_marginal_shapley_values(m, X, short_means, false); },
         "factor_means must have shape (4, 4), one row per stage part and one column per "
         "feature, got (2, 4)"},
        {[&] { interp::marginal_expected_value(m, short_means); },
         "factor_means must have shape (4, 4), one row per stage part and one column per "
         "feature, got (2, 4)"},
        {[&] { interp::compute_marginal_shapley_values(m, narrow, means_view, false); },
         "X has 3 columns but the model has 4 features"},
    };
    for (const auto& [call, text] : cases) EXPECT_EQ(value_error_text(call), text);
}

TEST(ShapleyValues, MalformedModelsRaiseValueErrorNamingStageAndFeature) {
    KAV m = model();
    m.stage_predictors[1].primary_grid_tensor.backbone_values[1].clear();
    const std::string no_backbone =
        "stage 1, combined grid, feature 1: no backbone value for interval ";
    EXPECT_EQ(value_error_text([&] {
                  interp::compute_joint_shapley_values(m, X, B, false);
              }).substr(0, no_backbone.size()),
              no_backbone);
    EXPECT_EQ(
        value_error_text([&] { interp::compute_factor_means(m, B); }).substr(0, no_backbone.size()),
        no_backbone);
}

}  // namespace
