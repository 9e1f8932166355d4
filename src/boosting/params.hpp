#pragma once
// The complete training parameters of a KAV model, their builder with the library's
// defaults, and their JSON and debug texts.
#include <cstdint>
#include <optional>
#include <string>

#include "common/console.hpp"
#include "common/json.hpp"
#include "grid_tensor/params.hpp"
#include "stage_predictor/params.hpp"

namespace kav::boosting {

enum class LossKind : std::uint8_t;

// The rows each tree of a stage fits (row subsampling, a binned fit's): a share of the fit's
// rows, a number of them, or "auto", a number that follows the fit's rows. The trees of a fit
// without it fit every row.
struct Subsample {
    enum class Kind : std::uint8_t { Share, Rows, Auto };
    Kind kind = Kind::Auto;
    double share = 1.0;      // Share: in (0, 1]
    std::uint64_t rows = 0;  // Rows: in [1, the fit's rows]

    bool operator==(const Subsample&) const = default;
};

// The rows a tree of a fit of n rows fits under `subsample` (n without it): a share rounds to
// the nearest count, and at least one row. "auto" takes a share of the first rows and a smaller
// one of those beyond them, the shares the loss's own (see auto_tree_rows). Rows of an exact fit
// are never subsampled.
std::uint64_t tree_rows(const std::optional<Subsample>& subsample, std::uint64_t n, bool binned,
                        LossKind loss);

struct KAVBoostedParams {
    std::uint64_t epochs = 0;
    double decay = 1.0;
    stage_predictor::StagePredictorParams sp_params;
    std::uint64_t seed = 0;
    std::string log_level = "info";  // any letter case; an unknown name means "info"
    std::optional<std::string> visualdb_path;
    std::optional<Subsample> subsample;  // absent: every tree fits every row

    // The console level `log_level` names.
    console::LevelFilter level_filter() const { return console::parse_level_filter(log_level); }
};

// {"epochs":…,"decay":…,"sp_params":{…},"seed":…,"log_level":"…","visualdb_path":null}, and
// "subsample" (a share, a number of rows or "auto") last when it is set.
Json to_json(const KAVBoostedParams& params);

// KAVBoostedParams { epochs: 5, decay: 1.0, sp_params: StagePredictorParams { … }, seed: 42,
// log_level: "info", visualdb_path: None }, and ", subsample: …" before the brace when set.
std::string to_debug_string(const KAVBoostedParams& params);

// The text of a subsample setting: 0.5, 100000 rows or "auto".
std::string subsample_text(const Subsample& subsample);

// Starts from the library's defaults; every setter replaces one value and returns the builder.
class KAVBoostedParamsBuilder {
  public:
    KAVBoostedParamsBuilder();

    KAVBoostedParamsBuilder& epochs(std::uint64_t value);
    KAVBoostedParamsBuilder& decay(double value);
    KAVBoostedParamsBuilder& sp_params(stage_predictor::StagePredictorParams value);
    KAVBoostedParamsBuilder& seed(std::uint64_t value);
    KAVBoostedParamsBuilder& log_level(std::string value);
    KAVBoostedParamsBuilder& visualdb_path(std::optional<std::string> value);

    // Shortcuts into the nested stage and grid tensor parameters.
    KAVBoostedParamsBuilder& n_trees(std::uint64_t value);
    KAVBoostedParamsBuilder& similarity_threshold(double value);
    KAVBoostedParamsBuilder& aggregation_method(stage_predictor::Aggregation value);
    KAVBoostedParamsBuilder& tg_params(grid_tensor::GridTensorParams value);
    KAVBoostedParamsBuilder& n_iter(std::uint64_t value);
    KAVBoostedParamsBuilder& split_strategy_params(grid_tensor::SplitStrategyParams value);
    KAVBoostedParamsBuilder& refinement_strategy_params(
        grid_tensor::RefinementStrategyParams value);
    KAVBoostedParamsBuilder& max_bins(std::optional<std::uint16_t> value);
    KAVBoostedParamsBuilder& subsample(std::optional<Subsample> value);

    const KAVBoostedParams& params() const { return params_; }
    KAVBoostedParams build() const& { return params_; }
    KAVBoostedParams build() && { return std::move(params_); }

  private:
    KAVBoostedParams params_;
};

}  // namespace kav::boosting
