#pragma once
// The loss a boosted fit minimises, the seam of its epoch loop: what the trees of an epoch fit,
// how the weights of all stages are fitted after it, the training error, and what the training
// rows report.
//
// Squared error (regression): the trees fit the residual y - F with the run's sample weights, and
// the stage weights are the least squares of y on the projection of all stages' two parts.
//
// Log-loss (classification into K classes, y holding the class indices 0 .. K-1): the model
// keeps raw scores F, one for K = 2 (the log-odds of class 1) and one per class for K > 2 (the
// class probabilities are their softmax), each an ordinary sequence of stages. Every epoch takes
// a Newton step per raw score: its trees fit the working response z = (y_k - p_k) / h_k with the
// second-order weights h_k = p_k (1 - p_k) (times the run's sample weights), and the weights of
// all stages are then fitted by a few Newton (IRLS) iterations of the log-likelihood.
#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/views.hpp"
#include "grid_tensor/fit.hpp"
#include "stage_predictor/fitter.hpp"

namespace kav::boosting {

// Stored as a byte in the tree settings; the values must never change.
enum class LossKind : std::uint8_t { SquaredError = 0, LogLoss = 1 };

// "squared_error" or "log_loss".
const char* loss_name(LossKind kind);
// The loss a name gives; ValueError naming `loss` for any other text.
LossKind parse_loss(const std::string& name);

struct LossSpec {
    LossKind kind = LossKind::SquaredError;
    std::uint64_t n_classes = 2;  // log-loss only: y holds the classes 0 .. n_classes - 1

    // Raw scores per row: one for squared error and for two classes, one per class beyond.
    std::size_t n_outputs() const {
        return kind == LossKind::LogLoss && n_classes > 2 ? n_classes : 1;
    }
};

// A new stage of one raw score on the training rows: its two parts before any weight, and the
// weights its aggregation gave it (with which it predicts the response its trees fitted).
struct StageParts {
    Eigen::Map<const Eigen::VectorXd> plus;
    Eigen::Map<const Eigen::VectorXd> minus;
    double provisional_plus = 1.0;
    double provisional_minus = 0.0;
};

class Loss {
  public:
    virtual ~Loss() = default;

    virtual std::size_t n_outputs() const = 0;
    // Whether the trees fit with weights of their own that change every epoch (Newton's), which
    // then travel with the trees' tasks; otherwise they fit with the run's sample weights.
    virtual bool has_epoch_weights() const = 0;
    // What the trees of raw score `output` fit in the next epoch; valid until the epoch ends.
    virtual stage_predictor::TreeTarget target(std::size_t output) const = 0;
    // Adds the epoch's stage of every raw score (parts[k] of score k), fits the weights of every
    // stage so far and updates the trees' targets. Returns per raw score the weights of its stages
    // in projection order (stage s's plus weight at 2s, its minus weight at 2s + 1), absent where
    // a solve failed (the stages then keep the weights they had). Throws NumericalError when
    // training went non-finite.
    virtual std::vector<std::optional<Eigen::VectorXd>> add_stages(
        std::uint64_t epoch, const std::vector<StageParts>& parts) = 0;
    // The mean loss over the training rows (weighted) as the model stands.
    virtual double error() const = 0;
    // The training rows as the model stands: squared error gives y - F and F; log-loss gives
    // y_k - p_k and p_k (row-major, n_outputs values per row), p_k the probability of class k
    // (of class 1 for two classes) and y_k 1 for the row's class and 0 otherwise.
    virtual grid_tensor::FitResult training_result() const = 0;
};

// The loss of a fit to y with the rows' sample weights (empty: alike; else one per row, of mean
// 1, which the loss borrows for its lifetime). Squared error solves its least squares by SVD for
// an exact fit (`exact`) and by an updated QR otherwise (see stage_weights.hpp), sized for
// `epochs` stages at most. Throws ValueError, naming y, when log-loss meets a y that is not a
// class index below n_classes, or n_classes below 2.
std::unique_ptr<Loss> make_loss(const LossSpec& spec, const VectorView& y,
                                const std::vector<double>& sample_weight, bool exact,
                                std::uint64_t epochs);

// The mean of the squares of v over the rows, weighted when there are weights.
double mean_square(const Eigen::VectorXd& v, const std::vector<double>& weights);

// Training that left the finite numbers stops here, naming what went non-finite: the next
// epoch would otherwise fit its trees on a NaN response and blame the caller's target.
void check_finite(std::uint64_t epoch, const char* what,
                  const Eigen::Ref<const Eigen::VectorXd>& v);

}  // namespace kav::boosting
