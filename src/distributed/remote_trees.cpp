/*
 * Lets the trees of a boosting stage be fitted in another process and brought back unchanged. The
 * driving process encodes what a stage's trees share with tree_settings. A worker builds one
 * TreeData from x and its sample weights, and for each task calls fit_tree_report. That call
 * checks the decoded settings against the data, fits the tree with a pooled workspace and returns
 * an encoded report carrying the tree, its seed and digests of what it fitted. accept_tree_reports
 * decodes and checks every report against the run before any recorded logging is replayed, so a
 * wrong or reordered report is refused rather than folded into the model.
 */
#include "distributed/remote_trees.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "boosting/sample_weights.hpp"
#include "common/console.hpp"
#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/float_format.hpp"
#include "grid_tensor/category_order.hpp"
#include "model_file/codec.hpp"
#include "model_file/tree_wire.hpp"
#include "stage_predictor/fitter.hpp"
#include "telemetry/channel.hpp"
#include "telemetry/context.hpp"
#include "telemetry/recording.hpp"

namespace kav::distributed {
namespace {

// A tree from elsewhere must have the shape of a fitted one before the stage uses it: every
// per-feature list has one entry per feature of x, and every feature has one interval, count,
// backbone and tilt value more than it has splits, none of which is NaN; and in a fit that
// learns where missing values go (and only there), every feature names one of its intervals
// for them; and it cuts the stage's category orders.
void check_tree_shape(const grid_tensor::GridTensor& tree, std::size_t tree_index,
                      std::size_t n_features, bool learns_missing,
                      const grid_tensor::CategoryOrders& category_orders) {
    const std::string which = "tree " + std::to_string(tree_index);
    // The orders are compared as a whole; when the stage has no category orders the caller passes
    // an empty set, so a tree carrying orders is refused there too.
    if (tree.category_orders != category_orders)
        throw ValueError(which + " does not cut the category orders of its stage");
    if (tree.splits.size() != n_features)
        throw ValueError(which + " has " + std::to_string(tree.splits.size()) +
                         " features, but x has " + std::to_string(n_features));
    if (tree.intervals.size() != n_features || tree.interval_counts.size() != n_features ||
        tree.backbone_values.size() != n_features || tree.tilt_values.size() != n_features)
        throw ValueError(which + " is malformed: its feature lists differ in length");
    // missing_intervals is either empty or one per feature, as learns_missing decides; e.g. with 3
    // features and learning on, a size of 0 or 2 is refused.
    if (tree.missing_intervals.size() != (learns_missing ? n_features : 0))
        throw ValueError(which + (learns_missing ? " does not name" : " names") +
                         " the intervals of missing values, but the fit " +
                         (learns_missing ? "learns" : "does not learn") + " them");
    for (std::size_t f = 0; f < n_features; ++f) {
        // k intervals follow from k-1 splits: a feature with splits {0.5, 2.0} must have 3
        // intervals, counts, backbone and tilt values.
        const std::size_t k = tree.splits[f].size() + 1;
        if (tree.intervals[f].size() != k || tree.interval_counts[f].size() != k ||
            tree.backbone_values[f].size() != k || tree.tilt_values[f].size() != k)
            throw ValueError(which + " is malformed: feature " + std::to_string(f) +
                             " does not have one interval more than splits");
        // Only the splits are scanned for NaN here; the per-interval lists are checked by length
        // alone.
        for (double split : tree.splits[f])
            if (std::isnan(split))
                throw ValueError(which + " is malformed: a split of feature " + std::to_string(f) +
                                 " is NaN");
        // Read only when learns_missing, since otherwise missing_intervals is empty; the index
        // must be below k, e.g. 0 to 2 for a feature with 2 splits.
        if (learns_missing && tree.missing_intervals[f] >= k)
            throw ValueError(which + " is malformed: the interval of missing values of feature " +
                             std::to_string(f) + " is beyond its intervals");
    }
}

// A report must come from the task it stands in for: a custom executor that returns the
// trees in another order, or fits them on another x or residual, would change the model
// without a sign.
void check_report_origin(const model_file::TreeReport& report, std::size_t t,
                         const boosting::StageTasks& tasks, std::uint64_t data_digest,
                         std::uint64_t residual_digest) {
    const std::string which = "tree " + std::to_string(t);
    // Reports are checked in the order the executor returned them, so position t must hold tree
    // t's report.
    if (report.tree_index != t)
        throw ValueError(which + ": the tree executor returned the report of tree " +
                         std::to_string(report.tree_index) +
                         " in its place: return the reports in tree order");
    if (report.seed != tasks.seeds[t])
        throw ValueError(which + " was fitted with the seed " + std::to_string(report.seed) +
                         ", not with its task's seed " + std::to_string(tasks.seeds[t]));
    if (report.data_digest != data_digest)
        throw ValueError(which + " was fitted on another x than the fit's (other values, rows " +
                         "or order)");
    // residual_digest must equal the digest of the target this tree's output was meant to fit,
    // with the epoch's weights when the task brings them.
    if (report.residual_digest != residual_digest)
        throw ValueError(which + " was fitted on another residual than its epoch's");
}

// The digest of what a tree fits: its response, and the epoch's weights when its task brings
// them.
std::uint64_t target_digest(const VectorView& response, std::span<const double> epoch_weights) {
    // The weights are added after the response, so worker and driver must feed both parts in the
    // same order; an empty span adds nothing, leaving the digest of the response alone.
    Digest digest;
    digest.add(response);
    for (const double w : epoch_weights) digest.add(w);
    return digest.value();
}

boosting::FitWeights weights_of(const std::optional<VectorView>& sample_weight,
                                std::size_t n_rows) {
    // Without caller weights the default FitWeights is used and no weights are prepared.
    if (!sample_weight) return {};
    return boosting::prepare_sample_weights(*sample_weight, n_rows);
}

}  // namespace

// The members are initialised in declaration order, which this list follows: values_ copies x's
// kept rows using weights_, view_ points into values_ and digest_ hashes view_, so reordering the
// fields would read them before they are set. When weights drop rows the view has kept_rows.size()
// rows rather than x.rows().
TreeData::TreeData(const MatrixView& x, const std::optional<VectorView>& sample_weight)
    : weights_(weights_of(sample_weight, x.rows())),
      given_weights_(sample_weight ? boosting::kept_entries_of(*sample_weight, weights_)
                                   : std::vector<double>{}),
      values_(boosting::kept_rows_of(x, weights_)),
      view_(MatrixView::row_major(
          values_.data(), weights_.drops_rows() ? weights_.kept_rows.size() : x.rows(), x.cols())),
      digest_(Digest().add(view_).value()) {}

std::shared_ptr<const grid_tensor::SortedColumns> TreeData::sorted() const {
    // The lock is held while the columns are built, so concurrent trees wait for the one build and
    // then share it; if the build throws, sorted_ stays null and a later call builds again. With
    // no kept rows it returns null.
    const std::lock_guard lock(mutex_);
    if (!sorted_ && view_.rows() > 0)
        sorted_ = std::make_shared<const grid_tensor::SortedColumns>(
            grid_tensor::SortedColumns::build(view_));
    return sorted_;
}

std::shared_ptr<const grid_tensor::BinnedColumns> TreeData::binned(
    const grid_tensor::BinningSpec& spec, bool with_order,
    const grid_tensor::CategoryOrders& orders) const {
    const std::lock_guard lock(mutex_);
    if (view_.rows() == 0) return nullptr;
    // Rebuilt when the spec changes, or when rows grouped by bin are asked for and the cached bins
    // lack them; bins with the order also serve a request without it, so calls with with_order
    // false, true, false build twice. A rebuild drops ordered_, which was made from the old bins.
    if (!binned_ || binned_->spec() != spec || (with_order && !binned_->has_order())) {
        ordered_.reset();
        binned_ = std::make_shared<const grid_tensor::BinnedColumns>(
            grid_tensor::BinnedColumns::build(view_, spec, weights_.values, with_order));
    }
    if (orders.empty()) return binned_;
    // Only the last category orders are kept: alternating between two sets of orders rebuilds on
    // every call.
    if (!ordered_ || ordered_->category_orders() != orders)
        ordered_ =
            std::make_shared<const grid_tensor::BinnedColumns>(binned_->in_category_order(orders));
    return ordered_;
}

std::unique_ptr<grid_tensor::TreeWorkspace> TreeData::lend_workspace() const {
    const std::lock_guard lock(mutex_);
    // The pool grows only through take_back, so it never holds more workspaces than were out on
    // loan at the same time.
    if (idle_workspaces_.empty()) return std::make_unique<grid_tensor::TreeWorkspace>();
    std::unique_ptr<grid_tensor::TreeWorkspace> workspace = std::move(idle_workspaces_.back());
    idle_workspaces_.pop_back();
    return workspace;
}

void TreeData::take_back(std::unique_ptr<grid_tensor::TreeWorkspace> workspace) const {
    const std::lock_guard lock(mutex_);
    idle_workspaces_.push_back(std::move(workspace));
}

std::vector<std::uint8_t> tree_settings(const boosting::BoostingRun& run,
                                        const boosting::StageTasks& tasks) {
    // Besides what the trees fit with, the bytes carry what the worker checks against its own data
    // (the sample-weight and data digests); the database appears only as whether a path is set.
    return model_file::encode_tree_settings(
        {tasks.epoch, tasks.tree_params, run.params().level_filter(),
         run.params().visualdb_path.has_value(), run.binning_spec(),
         boosting::sample_weight_digest(run.sample_weight()), run.data_digest(), run.tree_rows(),
         tasks.epoch_weights});
}

std::vector<std::uint8_t> fit_tree_report(const TreeData& data, const VectorView& response,
                                          std::span<const std::uint8_t> settings,
                                          std::uint64_t tree, std::uint64_t seed,
                                          std::span<const double> epoch_weights) {
    model_file::TreeSettings decoded;
    // A decode failure is rethrown as ValueError, so a caller sees one exception type for bad
    // settings.
    try {
        decoded = model_file::decode_tree_settings(settings);
    } catch (const model_file::DecodeError& error) {
        throw ValueError(std::string("Failed to deserialize the tree settings: ") + error.what());
    }
    // The TreeData's weights are compared by digest with those the run was given, before anything
    // is built or fitted.
    if (decoded.sample_weight_digest != boosting::sample_weight_digest(data.sample_weight()))
        throw ValueError(
            "the tree's data do not have the sample weights of its fit: build the "
            "TreeData with the sample_weight the fit was given");
    // The presence of epoch weights must match the settings both ways; e.g. when the fit gives
    // every epoch's trees weights of their own, an empty span is refused.
    if (decoded.epoch_weights != !epoch_weights.empty())
        throw ValueError(decoded.epoch_weights
                             ? "the tree's task brings no weights, but its fit gives every "
                               "epoch's trees weights of their own: pass the task's weights"
                             : "the tree's task brings weights, but its fit's trees fit with "
                               "the sample weights of their data");
    if (!epoch_weights.empty() && epoch_weights.size() != data.x().rows())
        throw ValueError("the tree's task has " + std::to_string(epoch_weights.size()) +
                         " weights but its data " + std::to_string(data.x().rows()) + " rows");
    // Written as a negation so that NaN, which fails every comparison, is refused along with 0,
    // negatives and infinities.
    for (std::size_t i = 0; i < epoch_weights.size(); ++i)
        if (!(epoch_weights[i] > 0.0 && std::isfinite(epoch_weights[i])))
            throw ValueError("the weights of the tree's task must be finite and > 0: it is " +
                             format_display(epoch_weights[i]) + " in row " + std::to_string(i));
    console::install_logger();
    console::set_max_level(decoded.console_level);
    // The task's weights are used in place of the data's sample weights, not combined with them.
    const std::span<const double> weights =
        decoded.epoch_weights ? epoch_weights : std::span<const double>(data.sample_weight());
    // The exact fit shares x's sorted orders, the binned fit its bins, whose categorical
    // features the tree cuts in the order of their categories by what it fits (the order the
    // run gives the trees of its raw score, from the same response and weights).
    std::shared_ptr<const grid_tensor::SortedColumns> sorted;
    std::shared_ptr<const grid_tensor::BinnedColumns> binned;
    if (decoded.params.max_bins) {
        // Rows grouped by bin are asked for only when each tree fits at least as many rows as x
        // has, i.e. all of them.
        const bool with_order = decoded.tree_rows >= data.x().rows();
        // The first call gives the bins in their own order; with categorical features it yields
        // the category orders for this response and weights, and the second call returns the bins
        // cut in those orders.
        binned = data.binned(decoded.binning, with_order);
        if (binned && !decoded.binning.categorical.empty())
            binned = data.binned(decoded.binning, with_order,
                                 grid_tensor::order_categories(*binned, response, weights));
    } else {
        sorted = data.sorted();
    }
    // After the data's own checks, which a local fit makes alike.
    if (decoded.data_digest != data.digest())
        throw ValueError("tree " + std::to_string(tree) +
                         ": the TreeData holds another x than the fit's (other values, rows or " +
                         "order): build it from the x the fit was given");

    // The guards tag whatever the fit logs with this epoch and tree, and the recording holds it
    // until take so the driver can replay it.
    const telemetry::context::EpochGuard epoch_context(decoded.epoch);
    const telemetry::context::TreeIdGuard tree_context(tree);
    telemetry::ThreadRecording recording(decoded.telemetry);
    model_file::TreeReport report;
    report.tree_index = tree;
    report.seed = seed;
    report.data_digest = data.digest();
    // Digested with the raw epoch_weights span, empty when the task brings none, just as
    // accept_tree_reports digests each target.
    report.residual_digest = target_digest(response, epoch_weights);
    // Given back only after a fit that returns; if fit_tree throws, the workspace is destroyed
    // with its pointer and the pool does not regain it.
    std::unique_ptr<grid_tensor::TreeWorkspace> workspace = data.lend_workspace();
    grid_tensor::TreeFitOptions options;
    options.sorted = sorted;
    options.evaluate_training_rows = stage_predictor::tree_results_are_read();
    options.workspace = workspace.get();
    options.binned = binned;
    options.sample_weight = weights;
    report.tree = stage_predictor::fit_tree(data.x(), response, decoded.params, seed,
                                            decoded.tree_rows, options);
    data.take_back(std::move(workspace));
    report.recorded = recording.take();
    return model_file::encode_tree_report(report);
}

std::vector<grid_tensor::GridTensor> accept_tree_reports(
    const boosting::BoostingRun& run, const boosting::StageTasks& tasks,
    const std::vector<std::span<const std::uint8_t>>& reports) {
    // One report per seed, that is per tree of the stage.
    if (reports.size() != tasks.seeds.size())
        throw ValueError("the tree executor returned " + std::to_string(reports.size()) +
                         " trees for a stage of " + std::to_string(tasks.seeds.size()));
    // One digest per output target, computed once; the epoch's weights enter only when the stage's
    // tasks bring them, matching fit_tree_report.
    std::vector<std::uint64_t> target_digests;
    for (const stage_predictor::TreeTarget& target : tasks.targets)
        target_digests.push_back(target_digest(
            target.response, tasks.epoch_weights ? target.weights : std::span<const double>()));
    std::vector<model_file::TreeReport> decoded;
    decoded.reserve(reports.size());
    for (std::size_t t = 0; t < reports.size(); ++t) {
        try {
            decoded.push_back(model_file::decode_tree_report(reports[t]));
        } catch (const model_file::DecodeError& error) {
            throw ValueError("Failed to deserialize tree " + std::to_string(t) + ": " +
                             error.what());
        }
        // tasks.output_of maps the tree to the output it fits, which picks both its residual
        // digest and its category orders.
        check_report_origin(decoded.back(), t, tasks, run.data_digest(),
                            target_digests[tasks.output_of(t)]);
        check_tree_shape(decoded.back().tree, t, run.x().cols(), run.learns_missing(),
                         tasks.category_orders.empty() ? grid_tensor::CategoryOrders{}
                                                       : tasks.category_orders[tasks.output_of(t)]);
    }
    // Telemetry is replayed only after every report has passed, so a refused stage replays
    // nothing; replay and the returned trees follow tree order.
    std::vector<grid_tensor::GridTensor> trees;
    trees.reserve(decoded.size());
    for (model_file::TreeReport& report : decoded) {
        telemetry::replay(std::move(report.recorded));
        trees.push_back(std::move(report.tree));
    }
    return trees;
}

}  // namespace kav::distributed
