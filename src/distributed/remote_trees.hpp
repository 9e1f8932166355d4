#pragma once
// The trees of a boosted fit fitted in other processes (the workers of a cluster): the settings
// a stage's trees share, the tree fit a worker runs, and the trees' way back into the run.
// A worker's tree is bit for bit the tree the local pool fits from the same task, and what its
// fit logs (console lines, telemetry) is recorded there and replayed by the driving process.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "boosting/fitter.hpp"
#include "common/views.hpp"
#include "grid_tensor/binned_columns.hpp"
#include "grid_tensor/fit.hpp"
#include "grid_tensor/grid_tensor.hpp"
#include "grid_tensor/sorted_columns.hpp"

namespace kav::distributed {

// x as a worker holds it for every tree of a fit: a row-major copy of its kept rows with their
// sample weights (see boosting/sample_weights.hpp), and its sorted orders or bins, built on
// first use and then shared by the trees (also by trees on several threads).
class TreeData {
  public:
    // `sample_weight`: the caller's weights, one per row of x (ValueError as
    // boosting::prepare_sample_weights gives), or none.
    explicit TreeData(const MatrixView& x,
                      const std::optional<VectorView>& sample_weight = std::nullopt);
    TreeData(const TreeData&) = delete;
    TreeData& operator=(const TreeData&) = delete;

    const MatrixView& x() const { return view_; }
    // The caller's weights of the kept rows (empty: none given), for a copy of the data.
    const std::vector<double>& given_sample_weight() const { return given_weights_; }
    // The weights the trees fit with (empty: none).
    const std::vector<double>& sample_weight() const { return weights_.values; }
    // The digest of x (its kept rows), as BoostingRun::data_digest gives it for the run's x.
    std::uint64_t digest() const { return digest_; }
    // Throws ValueError when x has a NaN (then nothing is kept and the next call tries again).
    std::shared_ptr<const grid_tensor::SortedColumns> sorted() const;
    // Its bins for a binned fit, built on first use for `spec` and kept until asked for others;
    // with its rows grouped by bin only when a tree fits all of them (`with_order`, see
    // BinnedColumns::build); with the categorical features' bins in category `orders` (the last
    // orders asked for are kept too). Throws ValueError as BinnedColumns::build and
    // in_category_order do.
    std::shared_ptr<const grid_tensor::BinnedColumns> binned(
        const grid_tensor::BinningSpec& spec, bool with_order,
        const grid_tensor::CategoryOrders& orders = {}) const;

    // A workspace for one tree fit: the storage of an earlier tree (given back with take_back)
    // when there is one, so that the trees a worker fits one after another reuse it.
    std::unique_ptr<grid_tensor::TreeWorkspace> lend_workspace() const;
    void take_back(std::unique_ptr<grid_tensor::TreeWorkspace> workspace) const;

  private:
    boosting::FitWeights weights_;
    std::vector<double> given_weights_;
    std::vector<double> values_;
    MatrixView view_;
    std::uint64_t digest_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const grid_tensor::SortedColumns> sorted_;
    mutable std::shared_ptr<const grid_tensor::BinnedColumns> binned_;
    // binned_ in the category orders last asked for.
    mutable std::shared_ptr<const grid_tensor::BinnedColumns> ordered_;
    // The workspaces of trees fitted before, one per tree fitted at the same time at most.
    mutable std::vector<std::unique_ptr<grid_tensor::TreeWorkspace>> idle_workspaces_;
};

// What every tree of the open epoch shares besides x and the residual: the epoch, its split
// budget and strategies, and what the run logs. Opaque bytes for the executor to pass on.
std::vector<std::uint8_t> tree_settings(const boosting::BoostingRun& run,
                                        const boosting::StageTasks& tasks);

// One tree as a worker fits it, under the epoch of `settings` and tree index `tree`, with its
// console lines (at the run's level) and its telemetry (when the run records a database)
// recorded instead of delivered; returns the encoded tree report, which carries the tree's
// index, seed and the digests of its x and of what it fitted. The tree fits `response` with
// `epoch_weights` when the settings say its task brings them (boosting::StageTasks), else with
// the data's sample weights. Sets the process's console level to the run's. Throws ValueError
// for settings that do not decode, for data other than the run's x or weights (naming the
// tree), for epoch weights given where none are expected or missing where they are (or of the
// wrong length, or not positive), and whatever the tree fit throws.
std::vector<std::uint8_t> fit_tree_report(const TreeData& data, const VectorView& response,
                                          std::span<const std::uint8_t> settings,
                                          std::uint64_t tree, std::uint64_t seed,
                                          std::span<const double> epoch_weights = {});

// The trees of the open epoch from their reports, in tree order. Every report is decoded and
// checked first (ValueError, naming the tree, for a wrong count of reports, a report that does
// not decode, a report of another tree or seed, one fitted on other data than x or on another
// residual than the epoch's, or a tree without the shape of a tree fitted on x); then what the
// trees logged is replayed in tree order, as if they had been fitted in this process.
std::vector<grid_tensor::GridTensor> accept_tree_reports(
    const boosting::BoostingRun& run, const boosting::StageTasks& tasks,
    const std::vector<std::span<const std::uint8_t>>& reports);

}  // namespace kav::distributed
