#include "boosting/fitter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "boosting/run_setup.hpp"
#include "boosting/validation.hpp"
#include "common/console.hpp"
#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/float_format.hpp"
#include "common/interrupt.hpp"
#include "common/rng.hpp"
#include "common/warnings.hpp"
#include "stage_predictor/fitter.hpp"
#include "stage_predictor/stage_predictor.hpp"
#include "telemetry/context.hpp"
#include "telemetry/producers.hpp"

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
    if (2 * epochs <= n_rows) return;
    warnings::warn(warnings::Category::User,
                   "the stage weights are fitted by least squares on 2 * epochs = " +
                       std::to_string(2 * epochs) + " projection columns but only " +
                       std::to_string(n_rows) + " training rows: from epoch " +
                       std::to_string(n_rows / 2) + " on they interpolate the training data " +
                       "and can grow very large. Use at most epochs = " +
                       std::to_string(n_rows / 2) + " for this many rows, or more rows.");
}

}  // namespace

std::uint64_t decayed_n_iter(std::uint64_t n_iter, double decay) {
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

BoostingRun::BoostingRun(const MatrixView& x, const VectorView& y, KAVBoostedParams params,
                         FitWeights weights)
    : x_(x), params_(std::move(params)), weights_(std::move(weights)), rng_(params_.seed) {
    validate_boosted_fit(x, y, params_);
    if (!weights_.values.empty() && weights_.values.size() != x.rows())
        internal_error(std::to_string(weights_.values.size()) + " sample weights for " +
                       std::to_string(x.rows()) + " rows");
    console::install_logger();
    console::set_max_level(params_.level_filter());
    KAV_LOG_INFO(kTarget,
                 "Fitting boosted model with hyperparameters: " + to_debug_string(params_));

    const auto n = static_cast<Eigen::Index>(y.size());
    telemetry_ = setup_logging(params_.visualdb_path, params_, x.rows(), x.cols(), weights_.given);
    if (!weights_.values.empty())
        root_weights_ = Eigen::Map<const Eigen::VectorXd>(weights_.values.data(), n).cwiseSqrt();

    y_.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) y_[i] = y[static_cast<std::size_t>(i)];
    residual_ = y_;
    if (params_.sp_params.tg_params.max_bins) {
        stage_weights_ = std::make_unique<QrStageWeights>(y_, root_weights_);
    } else {
        stage_weights_ = std::make_unique<SvdStageWeights>(y_, root_weights_);
    }
    stages_.reserve(params_.epochs);
    stage_params_ = params_.sp_params;
    tree_rows_ = boosting::tree_rows(params_.subsample, x.rows(),
                                     params_.sp_params.tg_params.max_bins.has_value());
    if (params_.epochs > 0 && x.rows() > 0) {
        warn_where_floors_decide(y);
        if (const auto max_bins = params_.sp_params.tg_params.max_bins) {
            // Trees of rows of their own need no rows grouped by bin of all of x.
            binned_ = std::make_shared<const grid_tensor::BinnedColumns>(
                grid_tensor::BinnedColumns::build(x, *max_bins, binning_seed(), weights_.values,
                                                  tree_rows_ == x.rows()));
        } else {
            sorted_ = std::make_shared<const grid_tensor::SortedColumns>(
                grid_tensor::SortedColumns::build(x));
            warn_about_tied_features(x, *sorted_);
        }
    }
    warn_about_wide_projection(x.rows(), params_.epochs);
}

BoostingRun::~BoostingRun() = default;

void BoostingRun::check_not_abandoned() const {
    if (abandoned_epoch_)
        throw StateError("this boosted fit stopped with an error in epoch " +
                         std::to_string(*abandoned_epoch_) + " and cannot go on");
}

StageTasks BoostingRun::begin_epoch() {
    check_not_abandoned();
    if (done() || epoch_open_) internal_error("no epoch left to begin in this boosted fit");
    interrupt::checkpoint();
    const std::uint64_t epoch = stages_.size();
    epoch_open_ = true;
    KAV_LOG_INFO(kTarget, "Fitting epoch " + std::to_string(epoch));
    auto& n_iter = stage_params_.tg_params.n_iter;
    if (epoch > 0) n_iter = decayed_n_iter(n_iter, params_.decay);
    return {
        epoch, stage_params_.tg_params,
        stage_predictor::draw_tree_seeds(stage_params_.n_trees, rng_),
        VectorView(residual_.data(), static_cast<std::size_t>(residual_.size()), sizeof(double))};
}

std::vector<grid_tensor::GridTensor> BoostingRun::fit_trees_locally(const StageTasks& tasks) const {
    const telemetry::context::EpochGuard epoch_context(tasks.epoch);
    stage_predictor::SharedTreeData shared;
    shared.sorted = sorted_;
    shared.binned = binned_;
    shared.sample_weight = weights_.values;
    shared.tree_rows = tree_rows_;
    shared.workspaces = &workspaces_;
    return stage_predictor::fit_trees(x_, tasks.residual, tasks.tree_params, tasks.seeds, shared);
}

void BoostingRun::end_epoch(std::vector<grid_tensor::GridTensor> trees) {
    if (!epoch_open_) internal_error("no open epoch to end in this boosted fit");
    const std::uint64_t epoch = stages_.size();
    const telemetry::context::EpochGuard epoch_context(epoch);
    const VectorView residual_values(residual_.data(), static_cast<std::size_t>(residual_.size()),
                                     sizeof(double));
    stage_predictor::EnsembleFit fit =
        stage_predictor::aggregate_trees(std::move(trees), x_, residual_values, stage_params_,
                                         false, weights_.values, binned_.get());
    stage_predictor::StagePredictor& stage = fit.stage;
    const std::vector<double>& f_plus = fit.unscaled.f_plus;
    const std::vector<double>& f_minus = fit.unscaled.f_minus;

    const auto n = static_cast<Eigen::Index>(f_plus.size());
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
    const auto column = static_cast<Eigen::Index>(2 * epoch);
    const std::optional<Eigen::VectorXd> solved = stage_weights_->add_stage(plus, minus);
    if (const auto& w = solved) {
        KAV_LOG_INFO(kTarget, "New projected weights (two-tensor mode): " + weights_text(*w));
        for (std::size_t k = 0; k < stages_.size(); ++k) {
            stages_[k].scaling_plus = (*w)[2 * k];
            stages_[k].scaling_minus = (*w)[2 * k + 1];
        }
        stage.scaling_plus = (*w)[column];
        stage.scaling_minus = (*w)[column + 1];
        check_finite(epoch, "a least-squares stage weight", *w);
        residual_ = y_ - stage_weights_->prediction(*w);
    } else {
        KAV_LOG_WARN(kTarget,
                     "OLS solve failed for OrthogonalGreedy, falling back to unscaled predictions");
        residual_ = y_ - (plus - minus);
    }
    check_finite(epoch, "the training residual", residual_);
    if (telemetry_) report_scalings(epoch, stage);
    const double epoch_error = mean_square(residual_);
    if (telemetry_) log_combined_grid_snapshot(&telemetry_->logger, stage, epoch, f_plus, f_minus);
    KAV_LOG_INFO(kTarget,
                 "Epoch " + std::to_string(epoch) + ", error: " + format_debug(epoch_error));
    stages_.push_back(std::move(stage));
    auto& scalings = scalings_after_epoch_.emplace_back();
    for (const auto& kept : stages_) scalings.emplace_back(kept.scaling_plus, kept.scaling_minus);
    if (held_out_)
        held_out_parts_.push_back(stage_predictor::extract_two_tensor_predictions_unscaled(
            stages_.back().primary_grid_tensor, *held_out_));
    epoch_open_ = false;
}

KAV BoostingRun::model(std::uint64_t epochs) const {
    if (epochs > stages_.size())
        internal_error("the model after epoch " + std::to_string(epochs) + " of a run of " +
                       std::to_string(stages_.size()) + " epochs");
    KAV model{std::vector<stage_predictor::StagePredictor>(
        stages_.begin(), stages_.begin() + static_cast<std::ptrdiff_t>(epochs))};
    if (epochs == 0) return model;
    const auto& scalings = scalings_after_epoch_[epochs - 1];
    for (std::size_t k = 0; k < epochs; ++k) {
        model.stage_predictors[k].scaling_plus = scalings[k].first;
        model.stage_predictors[k].scaling_minus = scalings[k].second;
    }
    return model;
}

void BoostingRun::hold_out(const MatrixView& x) {
    if (x.cols() != x_.cols())
        internal_error("held-out rows of " + std::to_string(x.cols()) + " columns for x of " +
                       std::to_string(x_.cols()));
    held_out_ = x;
    held_out_parts_.clear();
    for (const auto& stage : stages_)
        held_out_parts_.push_back(
            stage_predictor::extract_two_tensor_predictions_unscaled(stage.primary_grid_tensor, x));
}

std::vector<double> BoostingRun::held_out_prediction() const {
    if (!held_out_) internal_error("a prediction of held-out rows without any");
    std::vector<double> out(held_out_->rows(), 0.0);
    for (std::size_t k = 0; k < stages_.size(); ++k)
        stages_[k].add_prediction(held_out_parts_[k], out);
    return out;
}

void BoostingRun::abandon_epoch() {
    if (!epoch_open_) return;
    epoch_open_ = false;
    abandoned_epoch_ = stages_.size();
}

std::vector<double> BoostingRun::predict(const MatrixView& x) const {
    std::vector<double> out(x.rows(), 0.0);
    for (std::size_t i = 0; i < stages_.size(); ++i) stages_[i].add_prediction(x, out, i);
    return out;
}

// Only the positive weight of each stage is reported, earlier stages first.
void BoostingRun::report_scalings(std::uint64_t epoch,
                                  const stage_predictor::StagePredictor& stage) const {
    auto report = [epoch](std::uint64_t stage_epoch, const std::optional<double>& scaling) {
        if (scaling) telemetry::send_message(telemetry::EpochScaling{stage_epoch, *scaling, epoch});
    };
    for (std::size_t k = 0; k < stages_.size(); ++k) report(k, stages_[k].scaling_plus);
    report(epoch, stage.scaling_plus);
}

double BoostingRun::mean_square(const Eigen::VectorXd& v) const {
    if (weights_.values.empty()) return v.squaredNorm() / static_cast<double>(v.size());
    return grid_tensor::weighted_mean_square({v.data(), static_cast<std::size_t>(v.size())},
                                             weights_.values);
}

std::uint64_t BoostingRun::data_digest() const {
    if (!data_digest_) data_digest_ = Digest().add(x_).value();
    return *data_digest_;
}

double BoostingRun::training_error() const { return mean_square(residual_); }

std::optional<std::int64_t> BoostingRun::run_id() const {
    if (!telemetry_) return std::nullopt;
    return telemetry_->run_id;
}

grid_tensor::FitResult BoostingRun::training_result() const {
    const auto n = residual_.size();
    grid_tensor::FitResult result;
    result.residuals.assign(residual_.data(), residual_.data() + n);
    result.y_hat.resize(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) result.y_hat[i] = y_[i] - residual_[i];
    result.error = training_error();
    return result;
}

std::pair<KAV, grid_tensor::FitResult> BoostingRun::finish() {
    check_not_abandoned();
    if (epoch_open_) internal_error("a boosted fit cannot finish with an open epoch");
    grid_tensor::FitResult result = training_result();
    if (epochs_done() > 0)
        warn_about_constant_model({y_.data(), static_cast<std::size_t>(y_.size())}, result.y_hat,
                                  params_);
    if (telemetry_) {
        telemetry_->session.finish(telemetry_->logger);
        flush_logger(telemetry_->logger);
    }
    return {KAV{std::move(stages_)}, std::move(result)};
}

std::vector<grid_tensor::GridTensor> LocalTreeExecutor::fit(const BoostingRun& run,
                                                            const StageTasks& tasks) {
    return run.fit_trees_locally(tasks);
}

void train(BoostingRun& run, TreeExecutor& executor, const AfterEpoch& after_epoch) {
    while (!run.done()) {
        const StageTasks tasks = run.begin_epoch();
        try {
            run.end_epoch(executor.fit(run, tasks));
        } catch (...) {
            run.abandon_epoch();
            throw;
        }
        if (after_epoch && after_epoch(run)) return;
    }
}

void BoostingRun::detach_telemetry() {
    if (telemetry_) telemetry_->session.detach();
}

void BoostingRun::attach_telemetry() {
    if (telemetry_) telemetry_->session.attach();
}

std::pair<KAV, grid_tensor::FitResult> fit_boosted(const MatrixView& x, const VectorView& y,
                                                   const KAVBoostedParams& params) {
    BoostingRun run(x, y, params);
    LocalTreeExecutor local;
    train(run, local);
    return run.finish();
}

}  // namespace kav::boosting
