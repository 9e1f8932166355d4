/*
 * Drives a boosted fit one epoch at a time, keeping one sequence of stages per raw score. The
 * constructor checks the inputs, builds the loss and sorts or bins x once, so every tree can share
 * it. Each epoch runs in a fixed order: begin_epoch draws seeds and collects the loss's targets,
 * an executor fits the trees, and end_epoch aggregates them into stages. The loss then re-solves
 * the weights of all stages, and their history and held-out parts are recorded. train() runs this
 * loop and abandons the open epoch on any failure, which blocks later epochs and finish();
 * finish() moves the stages out as one model per raw score.
 */
#include "boosting/fitter.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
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
#include "grid_tensor/category_order.hpp"
#include "stage_predictor/fitter.hpp"
#include "stage_predictor/stage_predictor.hpp"
#include "telemetry/context.hpp"
#include "telemetry/producers.hpp"

namespace kav::boosting {
namespace {

constexpr const char* kTarget = "kav::forest::fitter";

// With more projection columns than rows the stage weights interpolate the training data.
void warn_about_wide_projection(std::uint64_t n_rows, std::uint64_t epochs) {
    // Each epoch adds two least-squares columns, f+ and f-, which end_epoch reads at 2s and 2s+1.
    // For example, with 10 rows and 6 epochs there are 12 columns for 10 rows, so this warns and
    // suggests epochs = 5.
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

// Example: n_iter 10 and decay 0.85 give 8.5, which std::round takes away from zero to 9. Decay
// 0.01 gives round(0.1) = 0, which the final max lifts to 1.
std::uint64_t decayed_n_iter(std::uint64_t n_iter, double decay) {
    const double scaled = std::round(static_cast<double>(n_iter) * decay);
    std::uint64_t rounded;
    // The negated test also catches NaN, because every comparison with NaN is false. A zero result
    // lands here too and is then lifted to 1.
    if (!(scaled > 0.0)) {
        rounded = 0;  // negative or NaN
    } else if (scaled >= 18446744073709551616.0) {
        rounded = std::numeric_limits<std::uint64_t>::max();
    } else {
        rounded = static_cast<std::uint64_t>(scaled);
    }
    return std::max<std::uint64_t>(1, rounded);
}

// rng_ is seeded from params_ rather than the moved-from params. This works because params_ is
// declared before rng_ and is therefore already initialised.
BoostingRun::BoostingRun(const MatrixView& x, const VectorView& y, KAVBoostedParams params,
                         FitWeights weights, LossSpec loss, std::vector<std::uint64_t> categorical)
    : x_(x),
      y_(y),
      params_(std::move(params)),
      weights_(std::move(weights)),
      loss_spec_(loss),
      rng_(params_.seed) {
    // Validation runs before any logging, telemetry or column building, so bad input costs no
    // work.
    validate_boosted_fit(x, y, params_);
    if (!categorical.empty() && !params_.sp_params.tg_params.max_bins)
        throw ValueError(
            "categorical features need the binned engine: the exact one (max_bins=None) cuts "
            "between values, and categories have no order to cut");
    // binning_spec_ stays default-constructed in an exact fit; its seed comes from the fit's seed,
    // so equal seeds bin x the same way.
    if (const auto max_bins = params_.sp_params.tg_params.max_bins)
        binning_spec_ = {*max_bins, grid_tensor::binning_seed(params_.seed),
                         std::move(categorical)};
    // The weights must be empty (all rows weigh the same) or have exactly one entry per row; any
    // other count is an internal error, not a user error.
    if (!weights_.values.empty() && weights_.values.size() != x.rows())
        internal_error(std::to_string(weights_.values.size()) + " sample weights for " +
                       std::to_string(x.rows()) + " rows");
    loss_ = make_loss(loss_spec_, y, weights_.values,
                      !params_.sp_params.tg_params.max_bins.has_value(), params_.epochs);
    console::install_logger();
    console::set_max_level(params_.level_filter());
    KAV_LOG_INFO(kTarget,
                 "Fitting boosted model with hyperparameters: " + to_debug_string(params_));
    if (loss_spec_.kind != LossKind::SquaredError)
        KAV_LOG_INFO(kTarget, std::string("Loss: ") + loss_name(loss_spec_.kind) + " of " +
                                  std::to_string(loss_spec_.n_classes) + " classes, " +
                                  std::to_string(loss_->n_outputs()) + " raw score(s)");

    // The run database is opened before any sorting or binning, so an unusable database fails
    // early.
    telemetry_ = setup_logging(params_.visualdb_path, params_, x.rows(), x.cols(), weights_.given,
                               loss_spec_);
    // There is one Scores per raw score the loss produces. Reserving the epochs up front keeps
    // later push_backs from reallocating.
    scores_.resize(loss_->n_outputs());
    for (Scores& score : scores_) score.stages.reserve(params_.epochs);
    // This is a working copy, because begin_epoch decays its n_iter in place while params_ keeps
    // the value that was asked for.
    stage_params_ = params_.sp_params;
    tree_rows_ =
        boosting::tree_rows(params_.subsample, x.rows(),
                            params_.sp_params.tg_params.max_bins.has_value(), loss_spec_.kind);
    // With no rows or no epochs, no trees are fitted, so sorted_ and binned_ stay null.
    if (params_.epochs > 0 && x.rows() > 0) {
        if (loss_spec_.kind == LossKind::SquaredError) warn_where_floors_decide(y);
        if (params_.sp_params.tg_params.max_bins) {
            // Trees of rows of their own need no rows grouped by bin of all of x.
            binned_ = std::make_shared<const grid_tensor::BinnedColumns>(
                grid_tensor::BinnedColumns::build(x, binning_spec_, weights_.values,
                                                  tree_rows_ == x.rows()));
        } else {
            sorted_ = std::make_shared<const grid_tensor::SortedColumns>(
                grid_tensor::SortedColumns::build(x));
            warn_about_tied_features(x, *sorted_);
        }
    }
    // This runs whether or not the block above built anything.
    warn_about_wide_projection(x.rows(), params_.epochs);
}

BoostingRun::~BoostingRun() = default;

void BoostingRun::check_not_abandoned() const {
    if (abandoned_epoch_)
        throw StateError("this boosted fit stopped with an error in epoch " +
                         std::to_string(*abandoned_epoch_) + " and cannot go on");
}

// Only one epoch may be open at a time, and none once done(); a second call without end_epoch is
// an internal error.
StageTasks BoostingRun::begin_epoch() {
    check_not_abandoned();
    if (done() || epoch_open_) internal_error("no epoch left to begin in this boosted fit");
    // The checkpoint sits before epoch_open_ is set, so an interrupt here leaves no open epoch to
    // abandon.
    interrupt::checkpoint();
    // Stages are only pushed in end_epoch, so the count of finished epochs is the index of this
    // one.
    const std::uint64_t epoch = epochs_done();
    epoch_open_ = true;
    KAV_LOG_INFO(kTarget, "Fitting epoch " + std::to_string(epoch));
    // This is a reference into stage_params_, so the decay compounds. For example, n_iter 20 with
    // decay 0.5 gives 20, 10, 5, 3, 2, 1, 1 over successive epochs.
    auto& n_iter = stage_params_.tg_params.n_iter;
    if (epoch > 0) n_iter = decayed_n_iter(n_iter, params_.decay);
    // Seeds are drawn from the run's generator, n_trees per raw score. This advances rng_, which
    // is why an abandoned epoch cannot be redrawn.
    StageTasks tasks{epoch,
                     stage_params_.tg_params,
                     stage_predictor::draw_tree_seeds(stage_params_.n_trees * n_outputs(), rng_),
                     {},
                     loss_->has_epoch_weights()};
    for (std::size_t k = 0; k < n_outputs(); ++k) tasks.targets.push_back(loss_->target(k));
    // Category orders depend on each raw score's current response and weights, so they are
    // recomputed every epoch, and only in a binned fit with categorical features.
    if (binned_ && !binning_spec_.categorical.empty())
        for (const stage_predictor::TreeTarget& target : tasks.targets)
            tasks.category_orders.push_back(
                grid_tensor::order_categories(*binned_, target.response, target.weights));
    return tasks;
}

std::vector<grid_tensor::GridTensor> BoostingRun::fit_trees_locally(const StageTasks& tasks) const {
    const telemetry::context::EpochGuard epoch_context(tasks.epoch);
    stage_predictor::SharedTreeData shared;
    shared.sorted = sorted_;
    shared.binned = binned_;
    shared.tree_rows = tree_rows_;
    // The workspaces are lent through a mutable member so that this const method can reuse thread
    // storage across epochs.
    shared.workspaces = &workspaces_;
    if (tasks.category_orders.empty())
        return stage_predictor::fit_trees(x_, tasks.targets, tasks.tree_params, tasks.seeds,
                                          shared);
    // The trees of each raw score cut its category order.
    std::vector<stage_predictor::TreeTarget> targets = tasks.targets;
    for (std::size_t k = 0; k < targets.size(); ++k)
        targets[k].binned = std::make_shared<const grid_tensor::BinnedColumns>(
            binned_->in_category_order(tasks.category_orders[k]));
    return stage_predictor::fit_trees(x_, targets, tasks.tree_params, tasks.seeds, shared);
}

void BoostingRun::end_epoch(std::vector<grid_tensor::GridTensor> trees) {
    if (!epoch_open_) internal_error("no open epoch to end in this boosted fit");
    // This equals the epoch that begin_epoch opened, because no stage has been pushed since.
    const std::uint64_t epoch = epochs_done();
    const telemetry::context::EpochGuard epoch_context(epoch);
    const std::size_t outputs = n_outputs();
    // The trees must arrive as n_trees per raw score in tree order; a tree fitted for raw score k
    // starts at offset k * n_trees.
    if (trees.size() != stage_params_.n_trees * outputs)
        internal_error(std::to_string(trees.size()) + " trees for an epoch of " +
                       std::to_string(stage_params_.n_trees * outputs));
    std::vector<stage_predictor::EnsembleFit> fits;
    std::vector<StageParts> parts;
    // Reserving both vectors keeps fits from reallocating. That matters because the Eigen maps
    // stored in parts point into fits' f_plus and f_minus vectors until add_stages has run.
    fits.reserve(outputs);
    parts.reserve(outputs);
    for (std::size_t k = 0; k < outputs; ++k) {
        const auto first = trees.begin() + static_cast<std::ptrdiff_t>(k * stage_params_.n_trees);
        std::vector<grid_tensor::GridTensor> own(
            std::make_move_iterator(first),
            std::make_move_iterator(first + static_cast<std::ptrdiff_t>(stage_params_.n_trees)));
        // The loss still holds this epoch's targets here, because add_stages, which moves on to
        // the next targets, has not yet run.
        const stage_predictor::TreeTarget target = loss_->target(k);
        const telemetry::context::StageOutputGuard stage_context({k, k * stage_params_.n_trees});
        fits.push_back(stage_predictor::aggregate_trees(std::move(own), x_, target.response,
                                                        stage_params_, false, target.weights,
                                                        binned_.get()));
        stage_predictor::StagePredictor& stage = fits.back().stage;
        const std::vector<double>& f_plus = fits.back().unscaled.f_plus;
        const std::vector<double>& f_minus = fits.back().unscaled.f_minus;
        const auto n = static_cast<Eigen::Index>(f_plus.size());
        const Eigen::Map<const Eigen::VectorXd> plus(f_plus.data(), n);
        const Eigen::Map<const Eigen::VectorXd> minus(f_minus.data(), n);
        // The energy of a stage is the weighted mean square of each part, summed; it is logged and
        // stored on the stage.
        const double energy_plus = mean_square(plus, weights_.values);
        const double energy_minus = mean_square(minus, weights_.values);
        stage.energy = energy_plus + energy_minus;
        const std::string which = outputs == 1
                                      ? std::to_string(epoch)
                                      : std::to_string(epoch) + ", class " + std::to_string(k);
        KAV_LOG_INFO(kTarget, "Energy of epoch " + which + ": f+=" + format_fixed(energy_plus, 6) +
                                  ", f-=" + format_fixed(energy_minus, 6) +
                                  ", total=" + format_fixed(energy_plus + energy_minus, 6));
        // Non-finite parts are rejected before the loss solves with them, so the loss never sees
        // NaN or infinity.
        check_finite(epoch, "the positive part f+ of the new stage", plus);
        check_finite(epoch, "the negative part f- of the new stage", minus);
        parts.push_back({plus, minus, stage.plus_weight(), stage.minus_weight()});
    }

    // This yields one optional vector per raw score. When present, it holds 2 * (epoch + 1)
    // weights, one (plus, minus) pair per stage including the new one.
    const std::vector<std::optional<Eigen::VectorXd>> solved = loss_->add_stages(epoch, parts);
    for (std::size_t k = 0; k < outputs; ++k) {
        stage_predictor::StagePredictor& stage = fits[k].stage;
        // When the loss returns no weights, every stage keeps the scalings it already had.
        if (const auto& w = solved[k]) {
            std::vector<stage_predictor::StagePredictor>& earlier = scores_[k].stages;
            for (std::size_t s = 0; s < earlier.size(); ++s) {
                earlier[s].scaling_plus = (*w)[static_cast<Eigen::Index>(2 * s)];
                earlier[s].scaling_minus = (*w)[static_cast<Eigen::Index>(2 * s + 1)];
            }
            // Example: in epoch 2, w has 6 entries; stages 0 and 1 take w[0..3] and the new stage
            // takes w[4] and w[5].
            const auto column = static_cast<Eigen::Index>(2 * epoch);
            stage.scaling_plus = (*w)[column];
            stage.scaling_minus = (*w)[column + 1];
        }
        // report_scalings runs before the new stage is pushed, so its list of earlier stages
        // excludes the new stage, which it reports separately.
        if (telemetry_) {
            report_scalings(epoch, k, stage);
            // The unscaled parts are moved out only now, after add_stages no longer needs the maps
            // in parts.
            log_combined_grid_snapshot(&telemetry_->logger, stage, epoch, k,
                                       std::move(fits[k].unscaled.f_plus),
                                       std::move(fits[k].unscaled.f_minus));
        }
    }
    const double epoch_error = loss_->error();
    KAV_LOG_INFO(kTarget,
                 "Epoch " + std::to_string(epoch) + ", error: " + format_debug(epoch_error));
    // Each raw score records a snapshot of every stage's scalings after this solve, which
    // model(epochs) uses later. Held-out parts are computed for the new stage only, because they
    // are unscaled and do not change when the weights do.
    for (std::size_t k = 0; k < outputs; ++k) {
        Scores& score = scores_[k];
        score.stages.push_back(std::move(fits[k].stage));
        auto& scalings = score.scalings_after_epoch.emplace_back();
        for (const auto& kept : score.stages)
            scalings.emplace_back(kept.scaling_plus, kept.scaling_minus);
        if (held_out_) score.held_out_parts.push_back(held_out_parts(score.stages.back()));
    }
    epoch_open_ = false;
}

// An out-of-range output throws from at() rather than reaching internal_error.
KAV BoostingRun::model(std::uint64_t epochs, std::size_t output) const {
    const Scores& score = scores_.at(output);
    if (epochs > score.stages.size())
        internal_error("the model after epoch " + std::to_string(epochs) + " of a run of " +
                       std::to_string(score.stages.size()) + " epochs");
    KAV model{std::vector<stage_predictor::StagePredictor>(
        score.stages.begin(), score.stages.begin() + static_cast<std::ptrdiff_t>(epochs))};
    // A model of zero epochs has no stages and needs no snapshot.
    if (epochs == 0) return model;
    // Snapshot epochs-1 has exactly one pair per stage that existed then. For example, epochs = 2
    // reads the two pairs taken after epoch 1.
    const auto& scalings = score.scalings_after_epoch[epochs - 1];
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
    // Bins from an earlier hold_out would belong to other rows, so they are dropped before they
    // can be reused.
    held_out_bins_.reset();
    // The held-out rows are binned only when x has no categorical features; otherwise
    // held_out_parts places the raw values instead.
    if (binned_ && !binned_->has_categorical()) held_out_bins_ = binned_->bin_rows(x);
    // Parts are rebuilt for every stage already fitted, keeping held_out_parts aligned index by
    // index with stages.
    for (Scores& score : scores_) {
        score.held_out_parts.clear();
        for (const auto& stage : score.stages)
            score.held_out_parts.push_back(held_out_parts(stage));
    }
}

// By the held-out rows' bins when they have them: the parts of every row from its bins, with
// the bits of its values.
stage_predictor::TwoTensorPredictions BoostingRun::held_out_parts(
    const stage_predictor::StagePredictor& stage) const {
    if (held_out_bins_)
        return stage_predictor::extract_two_tensor_predictions_unscaled(
            stage.primary_grid_tensor, *held_out_, *held_out_bins_);
    return stage_predictor::extract_two_tensor_predictions_unscaled(stage.primary_grid_tensor,
                                                                    *held_out_);
}

std::vector<double> BoostingRun::held_out_prediction(std::size_t output) const {
    if (!held_out_) internal_error("a prediction of held-out rows without any");
    const Scores& score = scores_.at(output);
    std::vector<double> out(held_out_->rows(), 0.0);
    // Each stage scales its stored unscaled parts with its current weights, so no grid is
    // evaluated again.
    for (std::size_t k = 0; k < score.stages.size(); ++k)
        score.stages[k].add_prediction(score.held_out_parts[k], out);
    return out;
}

void BoostingRun::abandon_epoch() {
    // With nothing open this is a no-op, so a failure outside an epoch leaves the run usable.
    if (!epoch_open_) return;
    epoch_open_ = false;
    abandoned_epoch_ = epochs_done();
}

std::vector<double> BoostingRun::predict(const MatrixView& x, std::size_t output) const {
    std::vector<double> out(x.rows(), 0.0);
    const std::vector<stage_predictor::StagePredictor>& own = stages(output);
    // The stage's index is passed along with its parts.
    for (std::size_t i = 0; i < own.size(); ++i) own[i].add_prediction(x, out, i);
    return out;
}

// Only the positive weight of each stage is reported, earlier stages first.
void BoostingRun::report_scalings(std::uint64_t epoch, std::size_t output,
                                  const stage_predictor::StagePredictor& stage) const {
    // Stages without a positive scaling are skipped rather than sent as empty.
    auto report = [epoch, output](std::uint64_t stage_epoch, const std::optional<double>& scaling) {
        if (scaling)
            telemetry::send_message(telemetry::EpochScaling{stage_epoch, *scaling, epoch, output});
    };
    const std::vector<stage_predictor::StagePredictor>& earlier = scores_[output].stages;
    // Earlier stages already carry this epoch's solved weights, because end_epoch rewrote them
    // before calling here.
    for (std::size_t k = 0; k < earlier.size(); ++k) report(k, earlier[k].scaling_plus);
    report(epoch, stage.scaling_plus);
}

std::uint64_t BoostingRun::data_digest() const {
    // The digest is computed once and cached in a mutable member, so this const method can fill it
    // on first use.
    if (!data_digest_) data_digest_ = Digest().add(x_).value();
    return *data_digest_;
}

double BoostingRun::training_error() const { return loss_->error(); }

std::optional<std::int64_t> BoostingRun::run_id() const {
    if (!telemetry_) return std::nullopt;
    return telemetry_->run_id;
}

grid_tensor::FitResult BoostingRun::training_result() const { return loss_->training_result(); }

std::pair<std::vector<KAV>, grid_tensor::FitResult> BoostingRun::finish() {
    check_not_abandoned();
    if (epoch_open_) internal_error("a boosted fit cannot finish with an open epoch");
    grid_tensor::FitResult result = training_result();
    // The constant-model warning is skipped when no epoch ran.
    if (epochs_done() > 0) warn_about_constant_model(y_.to_vector(), result.y_hat, params_);
    if (telemetry_) {
        telemetry_->session.finish(telemetry_->logger);
        flush_logger(telemetry_->logger);
    }
    std::vector<KAV> models;
    // Each raw score's stages are moved into its model, so the run no longer holds them
    // afterwards.
    for (Scores& score : scores_) models.push_back(KAV{std::move(score.stages)});
    return {std::move(models), std::move(result)};
}

std::vector<grid_tensor::GridTensor> LocalTreeExecutor::fit(const BoostingRun& run,
                                                            const StageTasks& tasks) {
    return run.fit_trees_locally(tasks);
}

void train(BoostingRun& run, TreeExecutor& executor, const AfterEpoch& after_epoch) {
    while (!run.done()) {
        // The tasks stay alive in this frame for the whole executor call, as their targets must.
        const StageTasks tasks = run.begin_epoch();
        try {
            run.end_epoch(executor.fit(run, tasks));
        } catch (...) {
            run.abandon_epoch();
            throw;
        }
        // The callback runs outside the try because its epoch is already closed, so an exception
        // from it does not abandon anything.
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
    // The run gets default weights and the default loss, which gives one raw score, so front() is
    // the only model.
    BoostingRun run(x, y, params);
    LocalTreeExecutor local;
    train(run, local);
    auto [models, result] = run.finish();
    return {std::move(models.front()), std::move(result)};
}

}  // namespace kav::boosting
