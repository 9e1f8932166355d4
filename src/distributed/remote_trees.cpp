#include "distributed/remote_trees.hpp"

#include <string>
#include <utility>

#include "common/errors.hpp"
#include "telemetry/context.hpp"
#include "telemetry/channel.hpp"
#include "telemetry/recording.hpp"
#include "common/console.hpp"
#include "model_file/codec.hpp"
#include "model_file/tree_wire.hpp"
#include "stage_predictor/fitter.hpp"

namespace kav::distributed {

TreeData::TreeData(const MatrixView& x)
    : values_(x.to_row_major()), view_(MatrixView::row_major(values_.data(), x.rows(), x.cols())) {}

std::shared_ptr<const grid_tensor::SortedColumns> TreeData::sorted() const {
    const std::lock_guard lock(mutex_);
    if (!sorted_ && view_.rows() > 0)
        sorted_ = std::make_shared<const grid_tensor::SortedColumns>(
            grid_tensor::SortedColumns::build(view_));
    return sorted_;
}

std::vector<std::uint8_t> tree_settings(const boosting::BoostingRun& run, const boosting::StageTasks& tasks) {
    return model_file::encode_tree_settings({tasks.epoch, tasks.tree_params,
                                             run.params().level_filter(),
                                             run.params().visualdb_path.has_value()});
}

std::vector<std::uint8_t> fit_tree_report(const TreeData& data, const VectorView& residual,
                                          std::span<const std::uint8_t> settings,
                                          std::uint64_t tree, std::uint64_t seed) {
    model_file::TreeSettings decoded;
    try {
        decoded = model_file::decode_tree_settings(settings);
    } catch (const model_file::DecodeError& error) {
        throw ValueError(std::string("Failed to deserialize the tree settings: ") + error.what());
    }
    console::install_logger();
    console::set_max_level(decoded.console_level);
    const std::shared_ptr<const grid_tensor::SortedColumns> sorted = data.sorted();

    const telemetry::context::EpochGuard epoch_context(decoded.epoch);
    const telemetry::context::TreeIdGuard tree_context(tree);
    telemetry::ThreadRecording recording(decoded.telemetry);
    model_file::TreeReport report;
    report.tree = stage_predictor::fit_tree(data.x(), residual, decoded.params, seed,
                                            {sorted, stage_predictor::tree_results_are_read(),
                                             nullptr});
    report.recorded = recording.take();
    return model_file::encode_tree_report(report);
}

std::vector<grid_tensor::GridTensor> accept_tree_reports(
    const boosting::BoostingRun& run, const boosting::StageTasks& tasks,
    const std::vector<std::span<const std::uint8_t>>& reports) {
    if (reports.size() != tasks.seeds.size())
        throw ValueError("the tree executor returned " + std::to_string(reports.size()) +
                         " trees for a stage of " + std::to_string(tasks.seeds.size()));
    std::vector<model_file::TreeReport> decoded;
    decoded.reserve(reports.size());
    for (std::size_t t = 0; t < reports.size(); ++t) {
        try {
            decoded.push_back(model_file::decode_tree_report(reports[t]));
        } catch (const model_file::DecodeError& error) {
            throw ValueError("Failed to deserialize tree " + std::to_string(t) + ": " +
                             error.what());
        }
        const std::size_t features = decoded.back().tree.splits.size();
        if (features != run.x().cols())
            throw ValueError("tree " + std::to_string(t) + " has " + std::to_string(features) +
                             " features, but x has " + std::to_string(run.x().cols()));
    }
    std::vector<grid_tensor::GridTensor> trees;
    trees.reserve(decoded.size());
    for (model_file::TreeReport& report : decoded) {
        telemetry::replay(std::move(report.recorded));
        trees.push_back(std::move(report.tree));
    }
    return trees;
}

}  // namespace kav::distributed
