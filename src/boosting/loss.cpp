#include "boosting/loss.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "boosting/stage_weights.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/float_format.hpp"

namespace kav::boosting {
namespace {

constexpr const char* kTarget = "kav::forest::fitter";

std::string weights_text(const Eigen::VectorXd& w) {
    std::string text = "[";
    for (Eigen::Index i = 0; i < w.size(); ++i) {
        if (i > 0) text += ", ";
        text += format_debug(w[i]);
    }
    return text + "]";
}

// The projection of one raw score grows by a stage's columns f+ and -f- (column-major: a
// reallocation, in place for large matrices), so that a solve gets the matrix itself.
void append_stage(Eigen::MatrixXd& projection, const StageParts& parts) {
    const Eigen::Index column = projection.cols();
    projection.conservativeResize(Eigen::NoChange, column + 2);
    projection.col(column) = parts.plus;
    projection.col(column + 1) = -parts.minus;
}

// ---- squared error ------------------------------------------------------------------------------

class SquaredError final : public Loss {
  public:
    SquaredError(const VectorView& y, const std::vector<double>& sample_weight, bool exact,
                 std::uint64_t epochs)
        : sample_weight_(sample_weight) {
        const auto n = static_cast<Eigen::Index>(y.size());
        if (!sample_weight.empty())
            root_weights_ = Eigen::Map<const Eigen::VectorXd>(sample_weight.data(), n).cwiseSqrt();
        y_.resize(n);
        for (Eigen::Index i = 0; i < n; ++i) y_[i] = y[static_cast<std::size_t>(i)];
        residual_ = y_;
        if (exact) {
            stage_weights_ = std::make_unique<SvdStageWeights>(y_, root_weights_);
        } else {
            stage_weights_ = std::make_unique<QrStageWeights>(y_, root_weights_, epochs);
        }
    }

    std::size_t n_outputs() const override { return 1; }
    bool has_epoch_weights() const override { return false; }

    stage_predictor::TreeTarget target(std::size_t) const override {
        return {VectorView(residual_.data(), static_cast<std::size_t>(residual_.size()),
                           sizeof(double)),
                sample_weight_};
    }

    std::vector<std::optional<Eigen::VectorXd>> add_stages(
        std::uint64_t epoch, const std::vector<StageParts>& parts) override {
        const StageParts& stage = parts.front();
        std::optional<Eigen::VectorXd> solved = stage_weights_->add_stage(stage.plus, stage.minus);
        if (const auto& w = solved) {
            KAV_LOG_INFO(kTarget, "New projected weights (two-tensor mode): " + weights_text(*w));
            check_finite(epoch, "a least-squares stage weight", *w);
            residual_ = y_ - stage_weights_->prediction(*w);
        } else {
            KAV_LOG_WARN(
                kTarget,
                "OLS solve failed for OrthogonalGreedy, falling back to unscaled predictions");
            residual_ = y_ - (stage.plus - stage.minus);
        }
        check_finite(epoch, "the training residual", residual_);
        std::vector<std::optional<Eigen::VectorXd>> weights;
        weights.push_back(std::move(solved));
        return weights;
    }

    double error() const override { return mean_square(residual_, sample_weight_); }

    grid_tensor::FitResult training_result() const override {
        const auto n = residual_.size();
        grid_tensor::FitResult result;
        result.residuals.assign(residual_.data(), residual_.data() + n);
        result.y_hat.resize(static_cast<std::size_t>(n));
        for (Eigen::Index i = 0; i < n; ++i) result.y_hat[i] = y_[i] - residual_[i];
        result.error = error();
        return result;
    }

  private:
    const std::vector<double>& sample_weight_;
    Eigen::VectorXd root_weights_;  // their square roots (empty without weights)
    Eigen::VectorXd y_;
    Eigen::VectorXd residual_;
    // The least squares of the stage weights, borrowing y_ and root_weights_.
    std::unique_ptr<StageWeights> stage_weights_;
};

// ---- log-loss -----------------------------------------------------------------------------------

// The second-order weight of a row never drops below this: a row the model is sure of (p within
// 1e-10 of 0 or 1) keeps a working response of at most 1e10 in magnitude, and the binned engine,
// which divides by the roots of the weights, a positive weight.
constexpr double kMinCurvature = 1e-10;
// The curvature of the stage-weight iterations: p (1 - p) is at most 1/4 for every row and
// class, so the system of each raw score is a quarter of its weighted Gram matrix, which only
// grows by the new stage's columns from one epoch to the next (see LogLoss::add_stages).
constexpr double kCurvatureBound = 0.25;
// The ridge penalty on the stage weights, per unit of mean loss: kStageRidge / 2 times the sum,
// over every stage part, of its weight squared times its weighted mean square. Without it, a
// region of the training rows that one class fills alone would drive the weights (and the raw
// scores there) to infinity, as the likelihood of separable data does.
constexpr double kStageRidge = 0.01;
// Iterations of the stage weights per epoch; they start where the last epoch's ended, so a few
// suffice. They stop early once an iteration gains less than this share of the objective.
constexpr int kWeightIterations = 6;
constexpr double kConvergedShare = 1e-9;
// A step that does not lower the objective is halved until it does, at most this often.
constexpr int kStepHalvings = 30;

// log(1 + e^f) without overflow.
double softplus(double f) {
    return f > 0.0 ? f + std::log1p(std::exp(-f)) : std::log1p(std::exp(f));
}

// 1 / (1 + e^-f) without overflow.
double sigmoid(double f) {
    if (f >= 0.0) return 1.0 / (1.0 + std::exp(-f));
    const double e = std::exp(f);
    return e / (1.0 + e);
}

// The stages of one raw score as the stage-weight iterations see them.
struct ScoreStages {
    // Column 2s: stage s's f+, column 2s+1: its -f-.
    Eigen::MatrixXd projection;
    // The projection's weighted Gram matrix over the total weight, A^T W A / sum(w).
    Eigen::MatrixXd gram;
    Eigen::VectorXd weights;  // the stage weights, in column order
    // This epoch's system: the eigenvectors of kCurvatureBound * gram + the ridge, and the
    // inverses of its eigenvalues (0 for those the threshold leaves out).
    Eigen::MatrixXd eigenvectors;
    Eigen::VectorXd inverse_eigenvalues;
};

class LogLoss final : public Loss {
  public:
    LogLoss(std::uint64_t n_classes, const VectorView& y, const std::vector<double>& sample_weight)
        : outputs_(LossSpec{LossKind::LogLoss, n_classes}.n_outputs()),
          sample_weight_(sample_weight) {
        if (n_classes < 2)
            throw ValueError("n_classes must be at least 2 for loss='log_loss', got " +
                             std::to_string(n_classes));
        const std::size_t n = y.size();
        labels_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double label = y[i];
            if (!(label >= 0.0 && label < static_cast<double>(n_classes) &&
                  label == std::floor(label)))
                throw ValueError("y must hold class indices 0 .. " + std::to_string(n_classes - 1) +
                                 " for loss='log_loss': it is " + format_display(label) +
                                 " in row " + std::to_string(i));
            labels_[i] = static_cast<std::uint64_t>(label);
        }
        const auto rows = static_cast<Eigen::Index>(n);
        const auto columns = static_cast<Eigen::Index>(outputs_);
        scores_.assign(outputs_, {Eigen::MatrixXd(rows, 0), Eigen::MatrixXd(0, 0),
                                  Eigen::VectorXd(0), Eigen::MatrixXd(0, 0), Eigen::VectorXd(0)});
        raw_ = Eigen::MatrixXd::Zero(rows, columns);
        probability_.resize(rows, columns);
        responses_.resize(rows, columns);
        tree_weights_.resize(rows, columns);
        total_weight_ = sample_weight.empty()
                            ? static_cast<double>(n)
                            : std::accumulate(sample_weight.begin(), sample_weight.end(), 0.0);
        error_ = mean_loss(raw_);
        update_targets();
    }

    std::size_t n_outputs() const override { return outputs_; }
    bool has_epoch_weights() const override { return true; }

    stage_predictor::TreeTarget target(std::size_t output) const override {
        const auto k = static_cast<Eigen::Index>(output);
        const auto n = static_cast<std::size_t>(responses_.rows());
        return {VectorView(responses_.col(k).data(), n, sizeof(double)),
                std::span<const double>(tree_weights_.col(k).data(), n)};
    }

    // The weights of all stages minimise the mean log-loss plus the ridge penalty. Each
    // iteration steps along the minimiser of the objective's quadratic bound (the curvature of
    // every row at its bound, kCurvatureBound), halved while the objective does not drop; the
    // bound's system, fixed within the epoch, is decomposed once with the threshold rule of the
    // least squares: directions whose eigenvalue is at most max(n, columns) * machine epsilon
    // times the largest are left where they are.
    std::vector<std::optional<Eigen::VectorXd>> add_stages(
        std::uint64_t epoch, const std::vector<StageParts>& parts) override {
        for (std::size_t k = 0; k < outputs_; ++k) append(scores_[k], parts[k]);
        start_from_best(parts);
        for (ScoreStages& score : scores_) decompose(score);
        iterate();
        std::vector<std::optional<Eigen::VectorXd>> weights;
        for (std::size_t k = 0; k < outputs_; ++k) {
            const ScoreStages& score = scores_[k];
            check_finite(epoch, "a log-loss stage weight", score.weights);
            KAV_LOG_INFO(kTarget, "New stage weights" + class_text(k) +
                                      " (log-loss): " + weights_text(score.weights));
            // The raw scores as the model computes them from its weights, free of the drift of
            // the steps that led there.
            raw_.col(static_cast<Eigen::Index>(k)) = score.projection * score.weights;
            weights.emplace_back(score.weights);
        }
        check_finite(epoch, "a raw score of the training rows",
                     Eigen::Map<const Eigen::VectorXd>(raw_.data(), raw_.size()));
        error_ = mean_loss(raw_);
        update_targets();
        return weights;
    }

    double error() const override { return error_; }

    grid_tensor::FitResult training_result() const override {
        grid_tensor::FitResult result;
        const Eigen::Index n = probability_.rows();
        const auto columns = static_cast<Eigen::Index>(outputs_);
        result.residuals.reserve(static_cast<std::size_t>(n * columns));
        result.y_hat.reserve(static_cast<std::size_t>(n * columns));
        for (Eigen::Index i = 0; i < n; ++i) {
            for (Eigen::Index k = 0; k < columns; ++k) {
                const double p = probability_(i, k);
                result.y_hat.push_back(p);
                result.residuals.push_back(indicator(static_cast<std::size_t>(i), k) - p);
            }
        }
        result.error = error_;
        return result;
    }

  private:
    // 1 where row i belongs to the class of raw score k (class 1 for two classes), else 0.
    double indicator(std::size_t i, Eigen::Index k) const {
        const auto own = static_cast<std::uint64_t>(outputs_ == 1 ? 1 : k);
        return labels_[i] == own ? 1.0 : 0.0;
    }

    double row_weight(Eigen::Index i) const {
        return sample_weight_.empty() ? 1.0 : sample_weight_[static_cast<std::size_t>(i)];
    }

    std::string class_text(std::size_t output) const {
        return outputs_ == 1 ? std::string() : " of class " + std::to_string(output);
    }

    // The projection and Gram matrix of a raw score gain a stage's columns: O(n * columns).
    void append(ScoreStages& score, const StageParts& stage) const {
        append_stage(score.projection, stage);
        const Eigen::MatrixXd& a = score.projection;
        const Eigen::Index columns = a.cols();
        Eigen::MatrixXd weighted_new = a.rightCols(2);
        if (!sample_weight_.empty())
            weighted_new =
                Eigen::Map<const Eigen::VectorXd>(sample_weight_.data(), a.rows()).asDiagonal() *
                weighted_new;
        const Eigen::MatrixXd products = a.transpose() * weighted_new / total_weight_;
        score.gram.conservativeResize(columns, columns);
        score.gram.rightCols(2) = products;
        score.gram.bottomRows(2) = products.transpose();
    }

    // This epoch's system of a raw score and its thresholded inverse.
    static void decompose(ScoreStages& score) {
        Eigen::MatrixXd system = kCurvatureBound * score.gram;
        system.diagonal() += kStageRidge * score.gram.diagonal();
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(system);
        const Eigen::VectorXd& values = eigen.eigenvalues();
        const double largest = values.size() > 0 ? values.maxCoeff() : 0.0;
        const double cutoff =
            static_cast<double>(std::max(score.projection.rows(), score.projection.cols())) *
            largest * std::numeric_limits<double>::epsilon();
        score.eigenvectors = eigen.eigenvectors();
        score.inverse_eigenvalues =
            values.unaryExpr([cutoff](double value) { return value > cutoff ? 1.0 / value : 0.0; });
    }

    // The class probabilities of raw scores: the sigmoid of the one score of two classes, the
    // softmax of the scores of more.
    void probabilities(const Eigen::MatrixXd& raw, Eigen::MatrixXd& p) const {
        const Eigen::Index n = raw.rows();
        if (outputs_ == 1) {
            for (Eigen::Index i = 0; i < n; ++i) p(i, 0) = sigmoid(raw(i, 0));
            return;
        }
        for (Eigen::Index i = 0; i < n; ++i) {
            const double top = raw.row(i).maxCoeff();
            double total = 0.0;
            for (Eigen::Index k = 0; k < raw.cols(); ++k) {
                p(i, k) = std::exp(raw(i, k) - top);
                total += p(i, k);
            }
            p.row(i) /= total;
        }
    }

    // The weighted mean over the rows of -log p(row's class) under the raw scores.
    double mean_loss(const Eigen::MatrixXd& raw) const {
        double sum = 0.0;
        const Eigen::Index n = raw.rows();
        for (Eigen::Index i = 0; i < n; ++i) {
            const std::uint64_t label = labels_[static_cast<std::size_t>(i)];
            double loss;
            if (outputs_ == 1) {
                const double f = raw(i, 0);
                loss = softplus(f) - (label == 1 ? f : 0.0);
            } else {
                const double top = raw.row(i).maxCoeff();
                const double total = (raw.row(i).array() - top).exp().sum();
                loss = top + std::log(total) - raw(i, static_cast<Eigen::Index>(label));
            }
            sum += row_weight(i) * loss;
        }
        return sum / total_weight_;
    }

    // The ridge penalty of stage weights w (one vector per raw score).
    double penalty(const std::vector<Eigen::VectorXd>& w) const {
        double total = 0.0;
        for (std::size_t k = 0; k < outputs_; ++k)
            total += w[k].cwiseAbs2().dot(scores_[k].gram.diagonal());
        return 0.5 * kStageRidge * total;
    }

    std::vector<Eigen::VectorXd> current_weights() const {
        std::vector<Eigen::VectorXd> w;
        for (const ScoreStages& score : scores_) w.push_back(score.weights);
        return w;
    }

    // The working response z = (y_k - p_k) / h_k and the weights w h_k (scaled to mean 1, so
    // that the trees' penalties keep their meaning in rows) of every raw score's next trees.
    void update_targets() {
        probabilities(raw_, probability_);
        const Eigen::Index n = raw_.rows();
        for (Eigen::Index k = 0; k < static_cast<Eigen::Index>(outputs_); ++k) {
            double total = 0.0;
            for (Eigen::Index i = 0; i < n; ++i) {
                const double p = probability_(i, k);
                const double curvature = std::max(p * (1.0 - p), kMinCurvature);
                responses_(i, k) = (indicator(static_cast<std::size_t>(i), k) - p) / curvature;
                tree_weights_(i, k) = row_weight(i) * curvature;
                total += tree_weights_(i, k);
            }
            if (n > 0) tree_weights_.col(k) *= static_cast<double>(n) / total;
        }
    }

    // The weights start from the last epoch's with the new stages either at 0 (the last
    // epoch's model) or at the weights of their aggregation (the Newton step their trees
    // fitted), whichever has the lower objective.
    void start_from_best(const std::vector<StageParts>& parts) {
        std::vector<Eigen::VectorXd> at_zero = current_weights();
        std::vector<Eigen::VectorXd> stepped = at_zero;
        Eigen::MatrixXd stepped_raw = raw_;
        for (std::size_t k = 0; k < outputs_; ++k) {
            const StageParts& stage = parts[k];
            at_zero[k].conservativeResize(at_zero[k].size() + 2);
            at_zero[k].tail(2).setZero();
            stepped[k].conservativeResize(stepped[k].size() + 2);
            stepped[k].tail(2) << stage.provisional_plus, stage.provisional_minus;
            stepped_raw.col(static_cast<Eigen::Index>(k)) +=
                stage.provisional_plus * stage.plus - stage.provisional_minus * stage.minus;
        }
        const double stepped_loss = mean_loss(stepped_raw);
        const bool step = stepped_loss + penalty(stepped) < error_ + penalty(at_zero);
        for (std::size_t k = 0; k < outputs_; ++k)
            scores_[k].weights = std::move(step ? stepped[k] : at_zero[k]);
        if (step) {
            raw_ = std::move(stepped_raw);
            error_ = stepped_loss;
        }
    }

    void iterate() {
        const auto columns = static_cast<Eigen::Index>(outputs_);
        std::vector<Eigen::VectorXd> directions(outputs_);
        std::vector<Eigen::VectorXd> trial(outputs_);
        Eigen::MatrixXd change(raw_.rows(), columns);
        Eigen::VectorXd residual(raw_.rows());
        double objective = error_ + penalty(current_weights());
        for (int iteration = 0; iteration < kWeightIterations; ++iteration) {
            probabilities(raw_, probability_);
            for (Eigen::Index k = 0; k < columns; ++k) {
                ScoreStages& score = scores_[static_cast<std::size_t>(k)];
                for (Eigen::Index i = 0; i < residual.size(); ++i)
                    residual[i] = row_weight(i) *
                                  (probability_(i, k) - indicator(static_cast<std::size_t>(i), k));
                const Eigen::VectorXd gradient =
                    score.projection.transpose() * residual / total_weight_ +
                    kStageRidge * score.gram.diagonal().cwiseProduct(score.weights);
                Eigen::VectorXd& direction = directions[static_cast<std::size_t>(k)];
                direction = -(score.eigenvectors * score.inverse_eigenvalues.cwiseProduct(
                                                       score.eigenvectors.transpose() * gradient));
                change.col(k) = score.projection * direction;
            }
            double step = 1.0;
            double loss = 0.0;
            double stepped = 0.0;
            for (int halving = 0;; ++halving, step *= 0.5) {
                for (std::size_t k = 0; k < outputs_; ++k)
                    trial[k] = scores_[k].weights + step * directions[k];
                loss = mean_loss(raw_ + step * change);
                stepped = loss + penalty(trial);
                if (stepped <= objective || halving == kStepHalvings) break;
            }
            if (!(stepped <= objective)) return;
            for (std::size_t k = 0; k < outputs_; ++k) scores_[k].weights = std::move(trial[k]);
            raw_ += step * change;
            error_ = loss;
            const double gain = objective - stepped;
            objective = stepped;
            if (gain <= kConvergedShare * objective) return;
        }
    }

    std::size_t outputs_;
    const std::vector<double>& sample_weight_;
    double total_weight_ = 0.0;
    std::vector<std::uint64_t> labels_;
    std::vector<ScoreStages> scores_;  // per raw score
    // n x raw scores: the scores, the class probabilities, and the next trees' responses and
    // weights (column k those of score k).
    Eigen::MatrixXd raw_;
    Eigen::MatrixXd probability_;
    Eigen::MatrixXd responses_;
    Eigen::MatrixXd tree_weights_;
    double error_ = 0.0;
};

}  // namespace

const char* loss_name(LossKind kind) {
    return kind == LossKind::LogLoss ? "log_loss" : "squared_error";
}

LossKind parse_loss(const std::string& name) {
    if (name == "squared_error") return LossKind::SquaredError;
    if (name == "log_loss") return LossKind::LogLoss;
    throw ValueError("loss must be 'squared_error' or 'log_loss', got '" + name + "'");
}

std::unique_ptr<Loss> make_loss(const LossSpec& spec, const VectorView& y,
                                const std::vector<double>& sample_weight, bool exact,
                                std::uint64_t epochs) {
    if (spec.kind == LossKind::LogLoss)
        return std::make_unique<LogLoss>(spec.n_classes, y, sample_weight);
    return std::make_unique<SquaredError>(y, sample_weight, exact, epochs);
}

double mean_square(const Eigen::VectorXd& v, const std::vector<double>& weights) {
    if (weights.empty()) return v.squaredNorm() / static_cast<double>(v.size());
    return grid_tensor::weighted_mean_square({v.data(), static_cast<std::size_t>(v.size())},
                                             weights);
}

void check_finite(std::uint64_t epoch, const char* what,
                  const Eigen::Ref<const Eigen::VectorXd>& v) {
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        if (std::isfinite(v[i])) continue;
        throw NumericalError("training went non-finite in epoch " + std::to_string(epoch) + ": " +
                             what + " is " + format_display(v[i]) + " at index " +
                             std::to_string(i));
    }
}

}  // namespace kav::boosting
