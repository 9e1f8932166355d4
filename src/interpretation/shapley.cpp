#include "interpretation/shapley.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "interpretation/results.hpp"
#include "interpretation/stage_factors.hpp"
#include "stage_predictor/stage_predictor.hpp"

namespace kav::interpretation {

// ---- The product game ---------------------------------------------------------------------
//
// With f_k(t) = (1-t) gamma_k + t alpha_k, the prefix product prod_{k < i} f_k is written in
// the Bernstein basis of degree i: sum_a A_i[a] * C(i, a) t^a (1-t)^(i-a). Its coefficient
// A_i[a] is the mean, over the a-subsets T of the prefix, of prod_{k in T} alpha_k *
// prod_{k not in T} gamma_k, and multiplying by f_i gives
//     A_{i+1}[a] = ((i+1-a) gamma_i A_i[a] + a alpha_i A_i[a-1]) / (i+1).
// The suffix side carries what the prefix coefficients are worth in the integral: with
// V_i[a] = C(i, a) * sum_b e_b(suffix of i) * (a+b)! (m-1-a-b)! / m!, the leave-one-out
// integral of player i is sum_{a <= i} A_i[a] V_i[a], V_{m-1}[a] = 1/m, and moving player i
// into the suffix gives
//     V_{i-1}[a] = ((i-a) gamma_i V_i[a] + (a+1) alpha_i V_i[a+1]) / i.
// Both recurrences are weighted means of bounded terms: nothing overflows or cancels, and no
// factor is ever divided by.

void ProductGame::reserve(std::size_t m) {
    if (players_.size() >= m) return;
    players_.resize(m);
    alpha_.resize(m);
    gamma_.resize(m);
    integral_.resize(m);
    pair_integral_.resize(m);
    sub_alpha_.resize(m);
    sub_gamma_.resize(m);
    suffix_.resize(m);
    prefix_.resize(element_count({m, m + 1}) / 2);
    const std::size_t known = reciprocal_.size();
    reciprocal_.resize(m + 1);
    for (std::size_t k = std::max<std::size_t>(known, 1); k <= m; ++k)
        reciprocal_[k] = 1.0 / static_cast<double>(k);
}

std::size_t ProductGame::select_players(std::span<const double> a, std::span<const double> c,
                                        double& weight) {
    reserve(a.size());
    std::size_t m = 0;
    for (std::size_t j = 0; j < a.size(); ++j) {
        if (a[j] == c[j]) {
            weight *= c[j];
        } else {
            players_[m] = j;
            alpha_[m] = a[j];
            gamma_[m] = c[j];
            ++m;
        }
    }
    return m;
}

void ProductGame::leave_one_out_integrals(const double* alpha, const double* gamma, std::size_t m,
                                          double* integral) {
    double* const prefix = prefix_.data();
    prefix[0] = 1.0;
    for (std::size_t i = 0; i + 1 < m; ++i) {
        const double* from = prefix + i * (i + 1) / 2;
        double* to = prefix + (i + 1) * (i + 2) / 2;
        const double degree = static_cast<double>(i + 1);
        const double r = reciprocal_[i + 1];
        to[0] = gamma[i] * from[0];
        for (std::size_t a = 1; a <= i; ++a) {
            const double k = static_cast<double>(a);
            to[a] = ((degree - k) * gamma[i] * from[a] + k * alpha[i] * from[a - 1]) * r;
        }
        to[i + 1] = alpha[i] * from[i];
    }
    double* const suffix = suffix_.data();
    std::fill(suffix, suffix + m, reciprocal_[m]);
    for (std::size_t i = m; i-- > 0;) {
        const double* coefficients = prefix + i * (i + 1) / 2;
        double sum = 0.0;
        for (std::size_t a = 0; a <= i; ++a) sum += coefficients[a] * suffix[a];
        integral[i] = sum;
        const double r = reciprocal_[i];  // unused when i == 0
        for (std::size_t a = 0; a < i; ++a) {
            const double k = static_cast<double>(a);
            suffix[a] = (static_cast<double>(i - a) * gamma[i] * suffix[a] +
                         (k + 1.0) * alpha[i] * suffix[a + 1]) *
                        r;
        }
    }
}

void ProductGame::add_values(std::span<const double> a, std::span<const double> c, double weight,
                             std::span<double> phi) {
    const std::size_t m = select_players(a, c, weight);
    if (m == 0) return;
    leave_one_out_integrals(alpha_.data(), gamma_.data(), m, integral_.data());
    for (std::size_t i = 0; i < m; ++i)
        phi[players_[i]] += weight * (alpha_[i] - gamma_[i]) * integral_[i];
}

void ProductGame::add_interaction_values(std::span<const double> a, std::span<const double> c,
                                         double weight, std::span<double> phi) {
    const std::size_t p = a.size();
    const std::size_t m = select_players(a, c, weight);
    if (m == 0) return;
    leave_one_out_integrals(alpha_.data(), gamma_.data(), m, integral_.data());
    for (std::size_t i = 0; i < m; ++i) {
        const double spread_i = alpha_[i] - gamma_[i];
        // The game without player i: its leave-one-out integrals are the leave-two-out
        // integrals of the pairs (i, j), in the order of the other players.
        if (m > 1) {
            std::size_t n = 0;
            for (std::size_t j = 0; j < m; ++j) {
                if (j == i) continue;
                sub_alpha_[n] = alpha_[j];
                sub_gamma_[n] = gamma_[j];
                ++n;
            }
            leave_one_out_integrals(sub_alpha_.data(), sub_gamma_.data(), n, pair_integral_.data());
        }
        double* row = phi.data() + players_[i] * p;
        double off_diagonal = 0.0;
        for (std::size_t j = 0, n = 0; j < m; ++j) {
            if (j == i) continue;
            const double pair = 0.5 * spread_i * (alpha_[j] - gamma_[j]) * pair_integral_[n++];
            row[players_[j]] += weight * pair;
            off_diagonal += pair;
        }
        row[players_[i]] += weight * (spread_i * integral_[i] - off_diagonal);
    }
}

// ---- A model's stage parts as product games -----------------------------------------------

namespace {

using grid_tensor::GridTensor;
using stage_predictor::StagePredictor;

// Rows explained by one task of the worker pool.
constexpr std::size_t kRowsPerTask = 32;

std::string str(std::size_t value) { return std::to_string(value); }

// The stages of a model of p features, ready to be played: per stage the factor tables and the
// effective lambdas Lambda+ = s+ * lambda_plus and the signed Lambda- = -s- * lambda_minus.
struct StageParts {
    std::size_t p = 0;
    std::vector<StageFactors> factors;
    std::vector<double> lambda_plus;
    std::vector<double> lambda_minus;

    std::size_t n_stages() const { return factors.size(); }
};

// ValueError unless every stage has p features (the column count of `name`).
void check_feature_count(const boosting::KAV& model, std::size_t p, const char* name) {
    for (const StagePredictor& stage : model.stage_predictors) {
        const std::size_t features = stage.primary_grid_tensor.splits.size();
        if (features != p) {
            throw kav::ValueError(std::string(name) + " has " + str(p) +
                                  " columns but the model has " + str(features) + " features");
        }
    }
}

StageParts stage_parts(const boosting::KAV& model, std::size_t p) {
    StageParts parts;
    parts.p = p;
    const std::vector<StagePredictor>& stages = model.stage_predictors;
    parts.factors.assign(stages.size(), stage_factors());
    for (std::size_t e = 0; e < stages.size(); ++e) {
        const StagePredictor& stage = stages[e];
        const GridTensor& grid = stage.primary_grid_tensor;
        parts.factors[e].assign(grid, p, stage_predictor::combined_grid_place(e));
        parts.lambda_plus.push_back(stage.plus_weight() * grid.lambda_plus);
        parts.lambda_minus.push_back(-stage.minus_weight() * grid.lambda_minus);
    }
    return parts;
}

void check_background(const boosting::KAV& model, const MatrixView& background, std::size_t p) {
    if (background.rows() == 0) throw kav::ValueError("background must contain at least one row");
    if (background.cols() != p) {
        throw kav::ValueError("background has " + str(background.cols()) +
                              " columns but the model has " + str(p) + " features");
    }
    check_feature_count(model, p, "background");
}

void check_factor_means(const boosting::KAV& model, const MatrixView& means, std::size_t p) {
    const std::size_t rows = 2 * model.stage_predictors.size();
    if (means.rows() != rows || means.cols() != p) {
        throw kav::ValueError("factor_means must have shape (" + str(rows) + ", " + str(p) +
                              "), one row per stage part and one column per feature, got (" +
                              str(means.rows()) + ", " + str(means.cols()) + ")");
    }
    // NaN is not refused: a model whose factors are NaN (as a damaged file may give) has NaN
    // means, and its Shapley values are NaN like its predictions.
}

// The rows of factors a stage's games are played against, each weighing 1/rows(): the factor
// means (one row) of a marginal background, or the factors of every row of a joint one.
class StageBackground {
  public:
    enum class Kind { FactorMeans, Rows };

    StageBackground(Kind kind, const MatrixView& data, std::size_t p)
        : kind_(kind),
          data_(data),
          p_(p),
          rows_(kind == Kind::FactorMeans ? 1 : data.rows()),
          plus_(element_count({rows_, p})),
          minus_(element_count({rows_, p})) {}

    // The factor rows of stage e.
    void assign(const StageParts& parts, std::size_t e) {
        if (kind_ == Kind::FactorMeans) {
            for (std::size_t j = 0; j < p_; ++j) {
                plus_[j] = data_(2 * e, j);
                minus_[j] = data_(2 * e + 1, j);
            }
            return;
        }
        const StageFactors& factors = parts.factors[e];
        for (std::size_t z = 0; z < rows_; ++z) {
            for (std::size_t j = 0; j < p_; ++j) {
                const std::size_t slot = factors.slot(j, data_(z, j));
                plus_[z * p_ + j] = factors.plus(slot);
                minus_[z * p_ + j] = factors.minus(slot);
            }
        }
    }

    std::size_t rows() const { return rows_; }
    std::span<const double> plus(std::size_t z) const { return {plus_.data() + z * p_, p_}; }
    std::span<const double> minus(std::size_t z) const { return {minus_.data() + z * p_, p_}; }

  private:
    Kind kind_;
    MatrixView data_;
    std::size_t p_;
    std::size_t rows_;
    std::vector<double> plus_;
    std::vector<double> minus_;
};

// The values of every row of x: for each stage and background row, the positive and negative
// parts' games added into the row's `width` results by Add (the values or the interaction
// values of a ProductGame).
template <class Add>
std::vector<double> explain_rows(const StageParts& parts, const MatrixView& x,
                                 StageBackground::Kind kind, const MatrixView& background,
                                 std::size_t width, Add add) {
    const std::size_t p = parts.p;
    const std::size_t n = x.rows();
    std::vector<double> out(element_count({n, width}), 0.0);
    const std::size_t tasks = (n + kRowsPerTask - 1) / kRowsPerTask;
    interrupt::Call* const call = interrupt::current();
    interrupt::parallel_for(tasks, [&](std::size_t task) {
        const interrupt::Join join(call);
        const std::size_t first = task * kRowsPerTask;
        const std::size_t last = std::min(n, first + kRowsPerTask);
        ProductGame game;
        StageBackground stage_background(kind, background, p);
        const double share = 1.0 / static_cast<double>(stage_background.rows());
        std::vector<double> a_plus(p), a_minus(p);
        for (std::size_t e = 0; e < parts.n_stages(); ++e) {
            const StageFactors& factors = parts.factors[e];
            stage_background.assign(parts, e);
            const double weight_plus = parts.lambda_plus[e] * share;
            const double weight_minus = parts.lambda_minus[e] * share;
            for (std::size_t i = first; i < last; ++i) {
                interrupt::checkpoint();
                for (std::size_t j = 0; j < p; ++j) {
                    const std::size_t slot = factors.slot(j, x(i, j));
                    a_plus[j] = factors.plus(slot);
                    a_minus[j] = factors.minus(slot);
                }
                const std::span<double> row(out.data() + i * width, width);
                for (std::size_t z = 0; z < stage_background.rows(); ++z) {
                    add(game, a_plus, stage_background.plus(z), weight_plus, row);
                    add(game, a_minus, stage_background.minus(z), weight_minus, row);
                }
            }
        }
    });
    return out;
}

std::vector<double> explain(const boosting::KAV& model, const MatrixView& x,
                            StageBackground::Kind kind, const MatrixView& background,
                            bool interactions) {
    const std::size_t p = x.cols();
    const RowMajorMatrix x_rows(x);
    const RowMajorMatrix background_rows(background);
    const StageParts parts = stage_parts(model, p);
    if (interactions) {
        return explain_rows(parts, x_rows.view(), kind, background_rows.view(),
                            element_count({p, p}),
                            [](ProductGame& game, std::span<const double> a,
                               std::span<const double> c, double weight, std::span<double> phi) {
                                game.add_interaction_values(a, c, weight, phi);
                            });
    }
    return explain_rows(
        parts, x_rows.view(), kind, background_rows.view(), p,
        [](ProductGame& game, std::span<const double> a, std::span<const double> c, double weight,
           std::span<double> phi) { game.add_values(a, c, weight, phi); });
}

void check_rows(const boosting::KAV& model, const MatrixView& x) {
    check_feature_count(model, x.cols(), "X");
}

}  // namespace

std::vector<double> compute_factor_means(const boosting::KAV& model, const MatrixView& background,
                                         std::span<const double> row_weights) {
    const std::size_t p = background.cols();
    check_background(model, background, p);
    check_row_weights(row_weights, background.rows(), "the background");
    const bool weighted = !row_weights.empty();
    const StageParts parts = stage_parts(model, p);
    const std::size_t n_stages = parts.n_stages();
    std::vector<double> means(element_count({2 * n_stages, p}), 0.0);
    const RowMajorMatrix rows(background);
    const MatrixView& z = rows.view();
    const double n = weighted ? std::accumulate(row_weights.begin(), row_weights.end(), 0.0)
                              : static_cast<double>(z.rows());
    if (!(n > 0.0)) throw ValueError("sample_weight must have a positive sum");
    std::vector<double> counts;
    for (std::size_t e = 0; e < n_stages; ++e) {
        const StageFactors& factors = parts.factors[e];
        counts.assign(factors.n_slots(), 0.0);
        for (std::size_t i = 0; i < z.rows(); ++i) {
            const double weight = weighted ? row_weights[i] : 1.0;
            for (std::size_t j = 0; j < p; ++j) counts[factors.slot(j, z(i, j))] += weight;
        }
        for (std::size_t j = 0; j < p; ++j) {
            const MeanFactors mean = mean_factors(factors, j, counts, n);
            means[2 * e * p + j] = mean.plus;
            means[(2 * e + 1) * p + j] = mean.minus;
        }
    }
    return means;
}

double marginal_expected_value(const boosting::KAV& model, const MatrixView& factor_means) {
    const std::size_t p = factor_means.cols();
    check_feature_count(model, p, "factor_means");
    check_factor_means(model, factor_means, p);
    double total = 0.0;
    for (std::size_t e = 0; e < model.stage_predictors.size(); ++e) {
        const StagePredictor& stage = model.stage_predictors[e];
        double plus = stage.plus_weight() * stage.primary_grid_tensor.lambda_plus;
        double minus = -stage.minus_weight() * stage.primary_grid_tensor.lambda_minus;
        for (std::size_t j = 0; j < p; ++j) {
            plus *= factor_means(2 * e, j);
            minus *= factor_means(2 * e + 1, j);
        }
        total += plus + minus;
    }
    return total;
}

double joint_expected_value(const boosting::KAV& model, const MatrixView& background) {
    check_background(model, background, background.cols());
    double total = 0.0;
    for (const double prediction : model.predict(background)) total += prediction;
    return total / static_cast<double>(background.rows());
}

std::vector<double> compute_marginal_shapley_values(const boosting::KAV& model, const MatrixView& x,
                                                    const MatrixView& factor_means,
                                                    bool interactions) {
    check_rows(model, x);
    check_factor_means(model, factor_means, x.cols());
    return explain(model, x, StageBackground::Kind::FactorMeans, factor_means, interactions);
}

std::vector<double> compute_joint_shapley_values(const boosting::KAV& model, const MatrixView& x,
                                                 const MatrixView& background, bool interactions) {
    check_rows(model, x);
    check_background(model, background, x.cols());
    return explain(model, x, StageBackground::Kind::Rows, background, interactions);
}

}  // namespace kav::interpretation
