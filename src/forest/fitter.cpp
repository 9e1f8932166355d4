/*
 * Fits a boosted model epoch by epoch, each epoch fitting one stage predictor to the current
 * residual. Boosting holds the state the epochs share: the target, the residual, a projection
 * matrix gaining two columns per stage (its positive part and its negated negative part), and the
 * fitted stages. After each stage, solve_least_squares refits the weights of every stage so far
 * against the target, and the residual becomes the target minus that projection. fit_boosted
 * validates the input, sets up logging and telemetry, runs the epochs with an interrupt checkpoint
 * before each, and returns the stages with the final fitted values and error.
 */
#include "forest/fitter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "common/float_format.hpp"
#include "common/interrupt.hpp"
#include "common/rng.hpp"
#include "common/warnings.hpp"
#include "forest/run_setup.hpp"
#include "forest/validation.hpp"
#include "logging/buffers.hpp"
#include "logging/context.hpp"
#include "logging/simple.hpp"
#include "stage_predictor/fitter.hpp"
#include "stage_predictor/stage_predictor.hpp"

namespace kav::forest {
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

// The mean square, used both as the energy of a stage part and as the training error of an epoch.
double mean_square(const Eigen::VectorXd& v) { return v.squaredNorm() / static_cast<double>(v.size()); }

// Training that left the finite numbers stops here, naming what went non-finite: the next
// epoch would otherwise fit its trees on a NaN residual and blame the caller's target.
void check_finite(std::uint64_t epoch, const char* what,
                  const Eigen::Ref<const Eigen::VectorXd>& v) {
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        if (std::isfinite(v[i])) continue;
        throw NumericalError("training went non-finite in epoch " + std::to_string(epoch) + ": " +
                             what + " is " + format_display(v[i]) + " at index " +
                             std::to_string(i));
    }
}

// With more projection columns than rows the stage weights interpolate the training data.
void warn_about_wide_projection(std::uint64_t n_rows, std::uint64_t epochs) {
    // 2 * epochs columns are set against n_rows rows: e.g. 10 rows and 6 epochs give 12 columns
    // and a warning suggesting epochs = 5, while 10 epochs on 20 rows stay silent.
    if (2 * epochs <= n_rows) return;
    warnings::warn(warnings::Category::User,
                   "the stage weights are fitted by least squares on 2 * epochs = " +
                       std::to_string(2 * epochs) + " projection columns but only " +
                       std::to_string(n_rows) + " training rows: from epoch " +
                       std::to_string(n_rows / 2) + " on they interpolate the training data " +
                       "and can grow very large. Use at most epochs = " +
                       std::to_string(n_rows / 2) + " for this many rows, or more rows.");
}

// Mutable state of one boosted fit.
struct Boosting {
    // Borrowed, so x must outlive the Boosting.
    const MatrixView& x;
    Eigen::VectorXd y;
    stage_predictor::StagePredictorParams stage_params;
    // Seeded once from params.seed and passed to every epoch's fit.
    Rng rng;
    // Starts equal to y, since no stage has been fitted yet.
    Eigen::VectorXd residual;
    // Zero-filled for every planned epoch up front; a solve only uses the leftmost 2 * (epoch + 1)
    // columns.
    Eigen::MatrixXd projection;  // column 2k: stage k's f+, column 2k+1: its -f-
    std::vector<stage_predictor::StagePredictor> stages;
    const logging::LoggerHandle* telemetry = nullptr;  // present with a run database

    void run_epoch(std::uint64_t epoch, double decay);
    void report_scalings(std::uint64_t epoch, const stage_predictor::StagePredictor& stage) const;
};

// Only the positive weight of each stage is reported, earlier stages first.
void Boosting::report_scalings(std::uint64_t epoch,
                               const stage_predictor::StagePredictor& stage) const {
    // A stage whose positive weight is unset is skipped.
    auto report = [epoch](std::uint64_t stage_epoch, const std::optional<double>& scaling) {
        if (scaling) logging::send_message(logging::EpochScaling{stage_epoch, *scaling, epoch});
    };
    // The new stage is not yet in stages when this runs, so it is reported last under its own
    // epoch; stage k was fitted in epoch k, so its index doubles as its epoch.
    for (std::size_t k = 0; k < stages.size(); ++k) report(k, stages[k].scaling_plus);
    report(epoch, stage.scaling_plus);
}

void Boosting::run_epoch(std::uint64_t epoch, double decay) {
    const logging::context::EpochGuard epoch_guard(epoch);
    KAV_LOG_INFO(kTarget, "Fitting epoch " + std::to_string(epoch));
    // Changed in place, so the decay compounds: n_iter 100 with decay 0.9 gives 90 in epoch 1 and
    // 81 in epoch 2.
    auto& n_iter = stage_params.tg_params.n_iter;
    if (epoch > 0) n_iter = decayed_n_iter(n_iter, decay);

    const std::vector<double> residual_values(residual.data(), residual.data() + residual.size());
    auto [report, stage] = stage_predictor::fit_ensemble(x, residual_values, stage_params, rng);
    const auto [f_plus, f_minus] =
        stage_predictor::extract_two_tensor_predictions_unscaled(stage.primary_grid_tensor, x);

    const Eigen::Index n = projection.rows();
    const Eigen::Map<const Eigen::VectorXd> plus(f_plus.data(), n);
    const Eigen::Map<const Eigen::VectorXd> minus(f_minus.data(), n);
    const double energy_plus = mean_square(plus);
    const double energy_minus = mean_square(minus);
    stage.energy = energy_plus + energy_minus;
    KAV_LOG_INFO(kTarget, "Energy of epoch " + std::to_string(epoch) +
                              ": f+=" + format_fixed(energy_plus, 6) +
                              ", f-=" + format_fixed(energy_minus, 6) +
                              ", total=" + format_fixed(energy_plus + energy_minus, 6));

    check_finite(epoch, "the positive part f+ of the new stage", plus);
    check_finite(epoch, "the negative part f- of the new stage", minus);
    // Epoch e owns columns 2e and 2e+1; e.g. epoch 2 writes columns 4 and 5 and solves on the
    // first 6.
    const auto column = static_cast<Eigen::Index>(2 * epoch);
    projection.col(column) = plus;
    projection.col(column + 1) = -minus;
    const auto used = projection.leftCols(column + 2);

    // Solved against y, not the residual, so each epoch refits the weight pair of every earlier
    // stage as well as the new one's.
    if (const auto w = solve_least_squares(used, y)) {
        KAV_LOG_INFO(kTarget, "New projected weights (two-tensor mode): " + weights_text(*w));
        for (std::size_t k = 0; k < stages.size(); ++k) {
            stages[k].scaling_plus = (*w)[2 * k];
            stages[k].scaling_minus = (*w)[2 * k + 1];
        }
        stage.scaling_plus = (*w)[column];
        stage.scaling_minus = (*w)[column + 1];
        check_finite(epoch, "a least-squares stage weight", *w);
        residual = y - used * *w;
    } else {
        KAV_LOG_WARN(kTarget,
                     "OLS solve failed for OrthogonalGreedy, falling back to unscaled predictions");
        // Without weights the residual becomes y minus the new stage's unscaled f+ - f-, and the
        // stages keep whatever scalings they already hold.
        residual = y - (plus - minus);
    }
    check_finite(epoch, "the training residual", residual);
    if (telemetry != nullptr) report_scalings(epoch, stage);
    const double epoch_error = mean_square(residual);
    if (telemetry != nullptr) log_combined_grid_snapshot(telemetry, stage, epoch, f_plus, f_minus);
    KAV_LOG_INFO(kTarget, "Epoch " + std::to_string(epoch) + ", error: " + format_debug(epoch_error));
    // Pushed last, so stages.size() equals the next epoch's index.
    stages.push_back(std::move(stage));
}

}  // namespace

std::uint64_t decayed_n_iter(std::uint64_t n_iter, double decay) {
    // Rounded to nearest first: 7 * 0.5 = 3.5 rounds to 4, and 3 * 0.1 = 0.3 rounds to 0, which
    // the final max lifts to 1.
    const double scaled = std::round(static_cast<double>(n_iter) * decay);
    std::uint64_t rounded;
    if (!(scaled > 0.0)) {
        rounded = 0;  // negative or NaN
    } else if (scaled >= 18446744073709551616.0) {
        rounded = std::numeric_limits<std::uint64_t>::max();
    } else {
        rounded = static_cast<std::uint64_t>(scaled);
    }
    return std::max<std::uint64_t>(1, rounded);
}

std::optional<Eigen::VectorXd> solve_least_squares(const Eigen::Ref<const Eigen::MatrixXd>& a,
                                                   const Eigen::Ref<const Eigen::VectorXd>& b) {
    if (a.rows() == 0) internal_error("cannot solve least squares on a matrix without rows");
    Eigen::BDCSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (svd.info() != Eigen::Success) return std::nullopt;
    const auto& sigma = svd.singularValues();
    double sigma_max = 0.0;
    for (Eigen::Index i = 0; i < sigma.size(); ++i)
        if (!std::isnan(sigma[i])) sigma_max = std::max(sigma_max, sigma[i]);
    // Singular values at or below max(rows, cols) * sigma_max * epsilon count as zero, giving the
    // minimum-norm solution when columns are dependent, such as two identical projection columns.
    // NaN singular values are left out of sigma_max and, failing the > test, drop their component
    // too.
    const double cutoff = static_cast<double>(std::max(a.rows(), a.cols())) * sigma_max *
                          std::numeric_limits<double>::epsilon();
    Eigen::VectorXd projected = svd.matrixU().transpose() * b;
    for (Eigen::Index i = 0; i < sigma.size(); ++i)
        projected[i] = sigma[i] > cutoff ? projected[i] / sigma[i] : 0.0;
    return Eigen::VectorXd(svd.matrixV() * projected);
}

std::pair<KAV, grid_tensor::FitResult> fit_boosted(const MatrixView& x, const VectorView& y,
                                                   const KAVBoostedParams& params) {
    validate_boosted_fit(x, y, params);
    logging::install_logger();
    logging::set_max_level(params.level_filter());
    KAV_LOG_INFO(kTarget, "Fitting boosted model with hyperparameters: " + to_debug_string(params));

    const auto n = static_cast<Eigen::Index>(y.size());
    std::optional<TelemetryLink> telemetry =
        setup_logging(params.visualdb_path, params, x.rows(), x.cols());

    Eigen::VectorXd target(n);
    for (Eigen::Index i = 0; i < n; ++i) target[i] = y[static_cast<std::size_t>(i)];

    // Fields in declaration order: target seeds both y and the residual, and the projection starts
    // as zeros with two columns per epoch.
    Boosting boosting{x,
                      target,
                      params.sp_params,
                      Rng(params.seed),
                      target,
                      Eigen::MatrixXd::Zero(n, static_cast<Eigen::Index>(2 * params.epochs)),
                      {}};
    boosting.stages.reserve(params.epochs);
    if (telemetry) boosting.telemetry = &telemetry->logger;
    // Warned once before fitting, from the planned number of epochs.
    warn_about_wide_projection(x.rows(), params.epochs);
    for (std::uint64_t epoch = 0; epoch < params.epochs; ++epoch) {
        // Checked before each epoch, so an interrupt stops the fit between stages.
        interrupt::checkpoint();
        boosting.run_epoch(epoch, params.decay);
    }

    grid_tensor::FitResult result;
    result.residuals.assign(boosting.residual.data(), boosting.residual.data() + n);
    result.y_hat.resize(static_cast<std::size_t>(n));
    // Fitted values are recovered as target minus the final residual, whichever path the last
    // epoch took.
    for (Eigen::Index i = 0; i < n; ++i) result.y_hat[i] = target[i] - boosting.residual[i];
    result.error = boosting.residual.squaredNorm() / static_cast<double>(n);
    if (telemetry) {
        telemetry->session.finish(telemetry->logger);
        flush_logger(telemetry->logger);
    }
    return {KAV{std::move(boosting.stages)}, std::move(result)};
}

}  // namespace kav::forest
