#pragma once
// The boosting driver: one stage per epoch and raw score on what the loss gives its trees, then
// the loss's fit of the weights of all stages (squared error: a joint least squares against the
// target).
#include <Eigen/Dense>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "boosting/kav.hpp"
#include "boosting/loss.hpp"
#include "boosting/params.hpp"
#include "boosting/run_setup.hpp"
#include "boosting/sample_weights.hpp"
#include "common/rng.hpp"
#include "common/views.hpp"
#include "grid_tensor/binned_columns.hpp"
#include "grid_tensor/fit.hpp"
#include "grid_tensor/sorted_columns.hpp"
#include "stage_predictor/stage_predictor.hpp"
#include "telemetry/context.hpp"

namespace kav::boosting {

// What the trees of one epoch need: every tree fits its raw score's target with `tree_params`
// (the split budget of this epoch) and its own generator seeded from seeds[t], cutting the
// categories of a categorical feature in its raw score's order of them this epoch.
struct StageTasks {
    std::uint64_t epoch = 0;
    grid_tensor::GridTensorParams tree_params;
    // One per tree, in tree order: the trees of raw score k come k-th, trees_per_output() each.
    std::vector<std::uint64_t> seeds;
    // One per raw score: the response its trees fit and the rows' weights; valid until the epoch
    // ends.
    std::vector<stage_predictor::TreeTarget> targets;
    // Whether the targets' weights are the epoch's own (the loss's Newton weights), which travel
    // with the tasks; otherwise they are the run's sample weights, which a worker has with x.
    bool epoch_weights = false;
    // One per raw score: the order of every categorical feature's categories that its trees cut
    // (grid_tensor/category_order.hpp); empty without categorical features.
    std::vector<grid_tensor::CategoryOrders> category_orders{};

    std::size_t trees_per_output() const { return seeds.size() / targets.size(); }
    // The raw score tree t fits.
    std::size_t output_of(std::size_t tree) const { return tree / trees_per_output(); }
};

// The epochs of one boosted fit, one at a time. train() below drives them; the steps are
// public for a driver of its own:
//     while (!run.done()) { StageTasks t = run.begin_epoch(); run.end_epoch(trees for t); }
// x and y must outlive the run, and one thread at a time drives it.
class BoostingRun {
  public:
    // Logs the hyper-parameters, opens the run database when one is asked for (before any
    // training work), and sorts x (exact fit) or bins it (binned fit) once for all trees.
    // `weights` (see sample_weights.hpp) weigh the rows of x in every statistic of the fit: x
    // and y are its kept rows already, and its values (empty or one per row) the weights. `loss`
    // says what the fit minimises (see loss.hpp; ValueError for a y it cannot take).
    // `categorical` names the columns of x that hold category codes (ascending; a binned fit
    // only, see grid_tensor::BinningSpec): ValueError for them in an exact fit, and as
    // BinnedColumns::build gives.
    BoostingRun(const MatrixView& x, const VectorView& y, KAVBoostedParams params,
                FitWeights weights = {}, LossSpec loss = {},
                std::vector<std::uint64_t> categorical = {});
    ~BoostingRun();
    BoostingRun(const BoostingRun&) = delete;
    BoostingRun& operator=(const BoostingRun&) = delete;

    std::uint64_t epochs_done() const { return scores_.front().stages.size(); }
    bool done() const { return epochs_done() >= params_.epochs; }
    const KAVBoostedParams& params() const { return params_; }
    const LossSpec& loss() const { return loss_spec_; }
    // Raw scores per row, each its own sequence of stages (one but for log-loss beyond two
    // classes).
    std::size_t n_outputs() const { return scores_.size(); }
    const MatrixView& x() const { return x_; }
    // x's sorted orders, shared by the trees (absent without rows or epochs).
    const std::shared_ptr<const grid_tensor::SortedColumns>& sorted() const { return sorted_; }
    // x's bins in a binned fit (max_bins set), shared by the trees; absent otherwise.
    const std::shared_ptr<const grid_tensor::BinnedColumns>& binned() const { return binned_; }
    // Whether the fit learns where missing values go: a binned fit of x with NaN in it or with
    // categorical features. Its model's grids then name the interval of missing values of every
    // feature, and its predictions take NaN.
    bool learns_missing() const { return binned_ && binned_->learns_missing(); }
    // How x is binned in a binned fit (the seed derived from the fit's seed).
    const grid_tensor::BinningSpec& binning_spec() const { return binning_spec_; }
    // The weight of every row of x, scaled to mean 1; empty when the rows weigh the same.
    const std::vector<double>& sample_weight() const { return weights_.values; }
    // The rows of x each tree fits (all of them, or a draw of this many from the tree's seed).
    std::uint64_t tree_rows() const { return tree_rows_; }
    // A fingerprint of x (common/digest.hpp), which a copy of it elsewhere must match; computed
    // on first use, as only a fit whose trees run elsewhere needs it.
    std::uint64_t data_digest() const;

    // Opens the next epoch: its log line, this epoch's split budget and one seed per tree.
    // Throws StateError once an epoch has been abandoned.
    StageTasks begin_epoch();
    // The trees of the open epoch on the worker pool, in tree order.
    std::vector<grid_tensor::GridTensor> fit_trees_locally(const StageTasks& tasks) const;
    // Closes the open epoch with its trees (in tree order): aggregation into a stage per raw
    // score, the loss's weights of all stages and the next epoch's targets.
    void end_epoch(std::vector<grid_tensor::GridTensor> trees);
    // Gives up the open epoch after a failure in it. Its seeds are drawn and the run cannot
    // repeat them, so no further epoch can begin and the run cannot finish.
    void abandon_epoch();

    // The model of a raw score as it stands: every stage so far with the weights of the latest
    // solve. After k epochs it is exactly the model of a k-epoch fit.
    const std::vector<stage_predictor::StagePredictor>& stages(std::size_t output = 0) const {
        return scores_.at(output).stages;
    }
    KAV model() const { return KAV{stages()}; }
    // The model of a raw score as it stood after its first `epochs` epochs (at most
    // epochs_done()): those stages with the weights of that epoch's solve, exactly its model of
    // that time.
    KAV model(std::uint64_t epochs, std::size_t output = 0) const;
    // The prediction of a raw score's model as it stands for every row of x (which must have
    // the training columns).
    std::vector<double> predict(const MatrixView& x, std::size_t output = 0) const;
    // Rows to score the model on after every epoch (early stopping's held-out rows), which must
    // have the training columns and outlive the run: every stage's parts on them are kept as
    // the stage is added, so that their prediction evaluates no stage again.
    void hold_out(const MatrixView& x);
    bool has_held_out() const { return held_out_.has_value(); }
    // The prediction of a raw score's model as it stands for the held-out rows: exactly
    // predict() of them.
    std::vector<double> held_out_prediction(std::size_t output = 0) const;
    // The training rows as the model stands (see Loss::training_result).
    grid_tensor::FitResult training_result() const;
    // Its mean loss (weighted; squared error: the mean squared residual), without copying the
    // rows out.
    double training_error() const;
    // The id of the run's row in its run database; absent without one.
    std::optional<std::int64_t> run_id() const;
    // Delivers the telemetry and hands over the models (one per raw score) and the training
    // result.
    std::pair<std::vector<KAV>, grid_tensor::FitResult> finish();

    // A run driven in several calls takes its telemetry out of the process-wide slot between
    // them, so that other fits of the process do not report into its run database meanwhile
    // (see telemetry::TelemetrySession::detach). Nothing happens without a run database.
    void detach_telemetry();
    void attach_telemetry();

  private:
    void report_scalings(std::uint64_t epoch, std::size_t output,
                         const stage_predictor::StagePredictor& stage) const;
    void check_not_abandoned() const;
    // A stage's parts on the held-out rows.
    stage_predictor::TwoTensorPredictions held_out_parts(
        const stage_predictor::StagePredictor& stage) const;

    MatrixView x_;
    VectorView y_;
    KAVBoostedParams params_;
    FitWeights weights_;
    LossSpec loss_spec_;
    std::unique_ptr<Loss> loss_;
    stage_predictor::StagePredictorParams stage_params_;  // n_iter decays epoch by epoch
    Rng rng_;
    // Per raw score: its stages; per epoch, every stage's (scaling_plus, scaling_minus) after
    // that epoch's solve; and every stage's parts on the held-out rows.
    struct Scores {
        std::vector<stage_predictor::StagePredictor> stages;
        std::vector<std::vector<std::pair<std::optional<double>, std::optional<double>>>>
            scalings_after_epoch;
        std::vector<stage_predictor::TwoTensorPredictions> held_out_parts;
    };
    std::vector<Scores> scores_;
    std::optional<MatrixView> held_out_;
    // The held-out rows in x's bins (a binned fit without categorical features), which evaluate
    // a stage without placing every value among the splits.
    std::optional<grid_tensor::BinnedColumns> held_out_bins_;
    std::optional<TelemetryLink> telemetry_;  // present with a run database
    std::shared_ptr<const grid_tensor::SortedColumns> sorted_;
    grid_tensor::BinningSpec binning_spec_;
    std::shared_ptr<const grid_tensor::BinnedColumns> binned_;
    std::uint64_t tree_rows_ = 0;
    // The storage of the pool's threads, lent to every tree they fit (no part of the run's
    // value: fit_trees_locally is const).
    mutable std::vector<grid_tensor::TreeWorkspace> workspaces_;
    bool epoch_open_ = false;
    std::optional<std::uint64_t> abandoned_epoch_;
    mutable std::optional<std::uint64_t> data_digest_;
};

// Fits the trees of one epoch somewhere: on this process's worker pool, or elsewhere.
class TreeExecutor {
  public:
    virtual ~TreeExecutor() = default;
    // The trees of `tasks` (tree t fits tasks.residual with tasks.tree_params and a generator
    // seeded from tasks.seeds[t]), in tree order.
    virtual std::vector<grid_tensor::GridTensor> fit(const BoostingRun& run,
                                                     const StageTasks& tasks) = 0;
};

// The trees on this process's worker pool, sharing the run's sorted orders of x.
class LocalTreeExecutor final : public TreeExecutor {
  public:
    std::vector<grid_tensor::GridTensor> fit(const BoostingRun& run,
                                             const StageTasks& tasks) override;
};

// Called after each epoch closes; true stops the training there (e.g. early stopping on
// held-out rows with run.predict()).
using AfterEpoch = std::function<bool(const BoostingRun&)>;

// The epoch loop of every boosted fit: each epoch's trees go to `executor`; after each epoch
// closes, `after_epoch` (when set) may stop the training. Returns when the run is done or
// stopped. An exception from the executor or the epoch abandons the open epoch and
// propagates; one from `after_epoch` propagates with the epoch closed.
void train(BoostingRun& run, TreeExecutor& executor, const AfterEpoch& after_epoch = {});

// Trains a KAV model by least squares. The result's residuals are y minus the model's training
// prediction.
// Throws ValueError for data or parameters it cannot train with (checked before any work),
// IoError for a run database that cannot be used, NumericalError when training goes
// non-finite, and interrupt::Interrupted when the calling thread's call is cancelled. Warns
// (common/warnings) when the projection has more columns than rows and when the run database
// cannot be written at the end. A fit that records a run database must not run beside other
// fits of the process: the telemetry slot is process-wide.
std::pair<KAV, grid_tensor::FitResult> fit_boosted(const MatrixView& x, const VectorView& y,
                                                   const KAVBoostedParams& params);

// The per-tree split budget after one more epoch of `decay`: max(1, round(n_iter * decay)),
// rounded half away from zero and saturated to the 64-bit range.
std::uint64_t decayed_n_iter(std::uint64_t n_iter, double decay);

}  // namespace kav::boosting
