/*
 * Turns boosted-fit parameters into a JSON record and a debug text, works out how many rows each
 * tree of a stage fits, and builds parameter sets from the library's defaults. tree_rows resolves
 * a Share, a Rows count or Auto against the fit's row count, Auto through the per-loss AutoRule
 * constants. The builder holds one KAVBoostedParams that each setter overwrites in place, so later
 * calls win over earlier ones; build() copies it out, or moves it out of an rvalue builder.
 */
#include "boosting/params.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "boosting/loss.hpp"
#include "common/float_format.hpp"

namespace kav::boosting {
namespace {

// A text in double quotes with quotes, backslashes and control characters escaped, as
// diagnostics show strings.
std::string debug_quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// "auto": a share of the first rows and a smaller share of the rows beyond them, chosen for each
// loss by the time-aware studies of bench/sweep.py. KAVRegressor's eight trees a stage on five
// eighths of the rows of a small fit draw as many rows as five trees on all of them, and average
// better; a classifier's working responses gain from every row of a small fit.
struct AutoRule {
    // first_share covers the first first_rows rows of a fit, share_beyond every row past them.
    double first_share;
    std::uint64_t first_rows;
    double share_beyond;
};
// A least-squares fit of 50000 rows gets round(0.625 * 20000) + round(0.15 * 30000) = 12500 + 4500
// = 17000 rows per tree.
constexpr AutoRule kAutoLeastSquares{0.625, 20000, 0.15};
// A log-loss fit of 50000 rows gets 20000 + 7500 = 27500; a fit of at most 20000 rows keeps them
// all.
constexpr AutoRule kAutoLogLoss{1.0, 20000, 0.25};

std::uint64_t auto_tree_rows(std::uint64_t n, LossKind loss) {
    // Any loss but SquaredError takes the log-loss rule.
    const AutoRule& rule = loss == LossKind::SquaredError ? kAutoLeastSquares : kAutoLogLoss;
    const std::uint64_t first = std::min(n, rule.first_rows);
    // Each part is rounded before the sum: 3 least-squares rows give round(1.875) = 2.
    const auto rows =
        static_cast<std::uint64_t>(std::round(rule.first_share * static_cast<double>(first)) +
                                   std::round(rule.share_beyond * static_cast<double>(n - first)));
    return std::clamp<std::uint64_t>(rows, 1, n);
}

}  // namespace

// subsample is written only when set, so a record without the key means no subsampling; a share
// goes out as a double, a row count as an integer and Auto as the string auto.
Json to_json(const KAVBoostedParams& p) {
    Json j;
    j["epochs"] = p.epochs;
    j["decay"] = p.decay;
    j["sp_params"] = stage_predictor::to_json(p.sp_params);
    j["seed"] = p.seed;
    j["log_level"] = p.log_level;
    j["visualdb_path"] = optional_to_json(p.visualdb_path);
    if (const auto& subsample = p.subsample) {
        switch (subsample->kind) {
            case Subsample::Kind::Share:
                j["subsample"] = subsample->share;
                break;
            case Subsample::Kind::Rows:
                j["subsample"] = subsample->rows;
                break;
            case Subsample::Kind::Auto:
                j["subsample"] = "auto";
                break;
        }
    }
    return j;
}

// Auto comes out in quotes, as debug_quoted shows strings; a share is a bare number and a count
// carries the word rows.
std::string subsample_text(const Subsample& subsample) {
    switch (subsample.kind) {
        case Subsample::Kind::Share:
            return format_debug(subsample.share);
        case Subsample::Kind::Rows:
            return std::to_string(subsample.rows) + " rows";
        case Subsample::Kind::Auto:
            break;
    }
    return "\"auto\"";
}

std::uint64_t tree_rows(const std::optional<Subsample>& subsample, std::uint64_t n, bool binned,
                        LossKind loss) {
    // Without a setting, or on a fit that is not binned, every row is kept whatever the setting;
    // loss matters only for Auto.
    if (!subsample || !binned) return n;
    switch (subsample->kind) {
        case Subsample::Kind::Share: {
            // std::round takes halves away from zero: a share of 0.5 on 7 rows gives 4, and 0.01
            // on 20 rows rounds to 0 and is lifted to 1 by the clamp.
            const double rows = std::round(subsample->share * static_cast<double>(n));
            return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(rows), 1, n);
        }
        case Subsample::Kind::Rows:
            // A count above the fit's rows is cut to n: 100000 rows on a fit of 5000 gives 5000.
            return std::min(subsample->rows, n);
        case Subsample::Kind::Auto:
            break;
    }
    return auto_tree_rows(n, loss);
}

// The path shows as Some("…") or None, and the subsample part is added before the closing brace
// only when set.
std::string to_debug_string(const KAVBoostedParams& p) {
    return "KAVBoostedParams { epochs: " + std::to_string(p.epochs) +
           ", decay: " + format_debug(p.decay) +
           ", sp_params: " + stage_predictor::to_debug_string(p.sp_params) +
           ", seed: " + std::to_string(p.seed) + ", log_level: " + debug_quoted(p.log_level) +
           ", visualdb_path: " +
           (p.visualdb_path ? "Some(" + debug_quoted(*p.visualdb_path) + ")" : "None") +
           (p.subsample ? ", subsample: " + subsample_text(*p.subsample) : "") + " }";
}

// These are the builder's defaults; a KAVBoostedParams made directly keeps its member
// initialisers, epochs 0 and seed 0 rather than 5 and 42. subsample stays unset, so every tree
// fits every row.
KAVBoostedParamsBuilder::KAVBoostedParamsBuilder() {
    params_.epochs = 5;
    params_.decay = 1.0;
    params_.seed = 42;
    params_.log_level = "info";
    params_.visualdb_path = std::nullopt;
    auto& sp = params_.sp_params;
    sp.n_trees = 100;
    sp.similarity_threshold = 0.0;
    sp.aggregation_method = stage_predictor::Aggregation::Combined;
    auto& tg = sp.tg_params;
    tg.n_iter = 25;
    tg.max_bins = std::nullopt;
    tg.split_strategy_params = grid_tensor::RandomSplit{.split_try = 10,
                                                        .colsample_bytree = 1.0,
                                                        .min_interval_samples = 1,
                                                        .min_split_loss = 0.0,
                                                        .complexity_penalty = 0.0};
    tg.refinement_strategy_params = grid_tensor::default_refinement_params();
}

KAVBoostedParamsBuilder& KAVBoostedParamsBuilder::epochs(std::uint64_t value) {
    params_.epochs = value;
    return *this;
}
KAVBoostedParamsBuilder& KAVBoostedParamsBuilder::decay(double value) {
    params_.decay = value;
    return *this;
}
// Replaces the whole stage block, tg_params included, so earlier n_trees, n_iter, max_bins or
// split shortcuts are lost; call it before them.
KAVBoostedParamsBuilder& KAVBoostedParamsBuilder::sp_params(
    stage_predictor::StagePredictorParams value) {
    params_.sp_params = std::move(value);
    return *this;
}
KAVBoostedParamsBuilder& KAVBoostedParamsBuilder::seed(std::uint64_t value) {
    params_.seed = value;
    return *this;
}
KAVBoostedParamsBuilder& KAVBoostedParamsBuilder::log_level(std::string value) {
    params_.log_level = std::move(value);
    return *this;
}
KAVBoostedParamsBuilder& KAVBoostedParamsBuilder::visualdb_path(std::optional<std::string> value) {
    params_.visualdb_path = std::move(value);
    return *this;
}
KAVBoostedParamsBuilder& KAVBoostedParamsBuilder::n_trees(std::uint64_t value) {
    params_.sp_params.n_trees = value;
    return *this;
}
KAVBoostedParamsBuilder& KAVBoostedParamsBuilder::similarity_threshold(double value) {
    params_.sp_params.similarity_threshold = value;
    return *this;
}
KAVBoostedParamsBuilder& KAVBoostedParamsBuilder::aggregation_method(
    stage_predictor::Aggregation value) {
    params_.sp_params.aggregation_method = value;
    return *this;
}
// Likewise drops whatever n_iter, split_strategy_params, refinement_strategy_params and max_bins
// set before it.
KAVBoostedParamsBuilder& KAVBoostedParamsBuilder::tg_params(grid_tensor::GridTensorParams value) {
    params_.sp_params.tg_params = std::move(value);
    return *this;
}
KAVBoostedParamsBuilder& KAVBoostedParamsBuilder::n_iter(std::uint64_t value) {
    params_.sp_params.tg_params.n_iter = value;
    return *this;
}
KAVBoostedParamsBuilder& KAVBoostedParamsBuilder::split_strategy_params(
    grid_tensor::SplitStrategyParams value) {
    params_.sp_params.tg_params.split_strategy_params = std::move(value);
    return *this;
}
KAVBoostedParamsBuilder& KAVBoostedParamsBuilder::refinement_strategy_params(
    grid_tensor::RefinementStrategyParams value) {
    params_.sp_params.tg_params.refinement_strategy_params = value;
    return *this;
}
KAVBoostedParamsBuilder& KAVBoostedParamsBuilder::max_bins(std::optional<std::uint16_t> value) {
    params_.sp_params.tg_params.max_bins = value;
    return *this;
}
KAVBoostedParamsBuilder& KAVBoostedParamsBuilder::subsample(std::optional<Subsample> value) {
    params_.subsample = value;
    return *this;
}

}  // namespace kav::boosting
