#include "boosting/validation.hpp"

#include <sys/sysinfo.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "common/float_format.hpp"
#include "common/warnings.hpp"
#include "grid_tensor/fit.hpp"
#include "grid_tensor/grid_tensor.hpp"
#include "stage_predictor/stage_predictor.hpp"

namespace kav::boosting {
namespace {

// A NaN in these turns every error reduction or update into NaN: no cut is ever taken, and
// the model silently degenerates to a constant. prior_sample_size, update_clamp and
// complexity_penalty are carried along but enter no computation; a NaN decay or
// colsample_bytree has a defined meaning.
void check_not_nan(const char* name, double value) {
    if (std::isnan(value)) throw ValueError(std::string(name) + " must not be NaN");
}

// A penalty below zero rewards what it should penalise: the penalised 2 x 2 system of an
// update stops being positive definite and its "maximum" is no longer one, and a large one
// (alpha = -1e6) leaves every update at zero, a model that predicts a constant.
void check_penalty(const char* name, double value) {
    check_not_nan(name, value);
    if (value < 0.0)
        throw ValueError(std::string(name) + " must be >= 0, got " + format_display(value));
}

void check_penalties(const KAVBoostedParams& params) {
    const auto& tg = params.sp_params.tg_params;
    const auto& refinement = tg.refinement_strategy_params;
    check_penalty("alpha", refinement.alpha);
    check_penalty("tilt_tau", refinement.tilt_tau);
    check_penalty("tilt_rho", refinement.tilt_rho);
    std::visit([](const auto& split) { check_not_nan("min_split_loss", split.min_split_loss); },
               tg.split_strategy_params);
}

// A share in (0, 1] of the rows, a number of them from 1 to all, or "auto"; rows drawn for
// each tree need the binned engine (an exact fit keeps "auto" by fitting every row).
void check_subsample(const KAVBoostedParams& params, std::uint64_t n_rows) {
    const auto& subsample = params.subsample;
    if (!subsample) return;
    const std::string given = "subsample = " + subsample_text(*subsample);
    if (subsample->kind == Subsample::Kind::Share &&
        !(subsample->share > 0.0 && subsample->share <= 1.0))
        throw ValueError(given + ": a share of the rows must be in (0, 1]");
    if (subsample->kind == Subsample::Kind::Rows &&
        (subsample->rows == 0 || subsample->rows > n_rows))
        throw ValueError(given + ": the number of rows each tree fits must be from 1 to the " +
                         std::to_string(n_rows) + " rows of the fit");
    const bool all_rows = subsample->kind == Subsample::Kind::Auto ||
                          (subsample->kind == Subsample::Kind::Share && subsample->share == 1.0) ||
                          (subsample->kind == Subsample::Kind::Rows && subsample->rows == n_rows);
    if (!all_rows && !params.sp_params.tg_params.max_bins)
        throw ValueError(given +
                         " draws rows for each tree, which the exact engine does not: "
                         "set max_bins, or leave subsample at None or \"auto\"");
}

// The projection of the stage weights grows to an n x 2*epochs matrix.
void check_projection_size(std::uint64_t n_rows, std::uint64_t epochs) {
    constexpr std::uint64_t kMaxEntries =
        static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);
    if (epochs > kMaxEntries / 2 || 2 * epochs > kMaxEntries / n_rows) {
        throw ValueError("epochs = " + std::to_string(epochs) + " is too large: the stage " +
                         "weights of " + std::to_string(n_rows) + " training rows would need " +
                         "a projection matrix beyond the addressable memory");
    }
}

// RAM and swap together: a fit that needs more than both cannot finish on this machine.
double memory_bytes() {
    struct sysinfo info{};
    if (::sysinfo(&info) != 0) return std::numeric_limits<double>::infinity();
    return (static_cast<double>(info.totalram) + static_cast<double>(info.totalswap)) *
           static_cast<double>(info.mem_unit);
}

// The least a tree of n_features features takes: its lists, and one interval per feature.
double min_tree_bytes(std::uint64_t n_features) {
    constexpr double per_feature = 5 * sizeof(std::vector<double>) + 3 * sizeof(double) +
                                   sizeof(std::uint64_t) + sizeof(grid_tensor::IntervalBounds);
    return sizeof(grid_tensor::GridTensor) + static_cast<double>(n_features) * per_feature;
}

std::string gigabytes(double bytes) { return format_fixed(bytes / 1e9, 1) + " GB"; }

// The model keeps every tree of every epoch, and each epoch adds two columns to the stage
// weights' projection: sizes whose least allocation is beyond the machine's memory (estimated
// from the smallest tree there can be) are refused before any work, naming the argument that
// makes them so.
void check_allocation(const MatrixView& x, std::uint64_t epochs, std::uint64_t n_trees) {
    const double memory = memory_bytes();
    const double tree = min_tree_bytes(x.cols());
    const double per_epoch = 2.0 * static_cast<double>(x.rows()) * sizeof(double) +
                             sizeof(stage_predictor::StagePredictor) + 2.0 * tree;
    const double for_epochs = static_cast<double>(epochs) * per_epoch;
    const double for_trees = static_cast<double>(n_trees) * (tree + sizeof(std::uint64_t));
    const double total = for_epochs + static_cast<double>(epochs) * for_trees;
    const std::string beyond = ", beyond the " + gigabytes(memory) + " of this machine";
    if (for_epochs > memory) {
        throw ValueError("epochs = " + std::to_string(epochs) + " is too large: the stages " +
                         "and stage weights alone would take at least " + gigabytes(for_epochs) +
                         beyond);
    }
    if (for_trees > memory) {
        throw ValueError("n_trees = " + std::to_string(n_trees) + " is too large: the trees " +
                         "of one epoch would take at least " + gigabytes(for_trees) + beyond);
    }
    if (total > memory) {
        throw ValueError("n_trees = " + std::to_string(n_trees) + " is too large for epochs = " +
                         std::to_string(epochs) + ": the model would keep " +
                         "their product of trees, at least " + gigabytes(total) + beyond);
    }
}

// Root mean squares of y between which the fit follows the target as it does at scale 1.
// Measured with KAV.fit(x, y * s, 3) on 200 uniform rows of 4 features and
// y = sin(3 x0) + x1 x2 (root mean square 0.98), four data seeds: the relative RMSE is 0.08
// to 0.09 for s from 1e-10 to 1e75; it grows from s = 1e-11 (0.11, then 0.13 at 1e-12, 0.18 at
// 1e-14, 0.36 below 1e-22: the floors of 1e-10 swamp the residual) and from s = 1e76 (0.15,
// then 0.33 from 1e78: sums of squares leave the finite numbers).
constexpr double kSmallestTarget = 1e-11;
constexpr double kLargestTarget = 1e75;

// sqrt(mean(y^2)), scaled by the largest magnitude so that no square overflows or underflows.
double root_mean_square(const VectorView& y) {
    double largest = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) largest = std::fmax(largest, std::abs(y[i]));
    if (!(largest > 0.0)) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double scaled = y[i] / largest;
        sum += scaled * scaled;
    }
    return largest * std::sqrt(sum / static_cast<double>(y.size()));
}

// A feature with distinct values whose sorted neighbours all tie.
bool all_values_tie(const MatrixView& x, const grid_tensor::SortedColumns& sorted, std::size_t c) {
    const auto ties = sorted.ties(c);
    for (std::size_t p = 1; p < ties.size(); ++p) {
        if (!ties[p]) return false;
    }
    const auto order = sorted.order(c);
    return !order.empty() && x(order.front(), c) != x(order.back(), c);
}

}  // namespace

void warn_where_floors_decide(const VectorView& y) {
    const double scale = root_mean_square(y);
    if (scale > 0.0 && (scale < kSmallestTarget || scale > kLargestTarget)) {
        warnings::warn(warnings::Category::User,
                       "the target's root mean square is " + format_display(scale) + ", outside [" +
                           format_display(kSmallestTarget) + ", " + format_display(kLargestTarget) +
                           "] where the fit follows it: its " +
                           "fixed floors of 1e-10 (or, above, the range of squares) decide the "
                           "model, which will fit poorly. Scale y into that range.");
    }
}

void warn_about_tied_features(const MatrixView& x, const grid_tensor::SortedColumns& sorted) {
    std::string tied;
    for (std::size_t c = 0; c < sorted.cols(); ++c) {
        if (!all_values_tie(x, sorted, c)) continue;
        tied += (tied.empty() ? "" : ", ") + std::to_string(c);
    }
    if (!tied.empty()) {
        warnings::warn(warnings::Category::User,
                       "feature(s) " + tied + ": all distinct values lie closer to each other " +
                           "than the tie threshold " + format_display(grid_tensor::kTieEpsilon) +
                           ", so no split is possible on them. Scale x up.");
    }
}

void validate_boosted_fit(const MatrixView& x, const VectorView& y,
                          const KAVBoostedParams& params) {
    if (x.rows() != y.size()) {
        throw ValueError("x has " + std::to_string(x.rows()) + " rows but y has " +
                         std::to_string(y.size()) + " entries");
    }
    check_penalties(params);
    if (const auto max_bins = params.sp_params.tg_params.max_bins;
        max_bins && (*max_bins < 2 || *max_bins > 255)) {
        throw ValueError("max_bins must be an integer in [2, 255] or None, got " +
                         std::to_string(*max_bins));
    }
    check_subsample(params, x.rows());
    if (params.epochs == 0) return;
    if (x.rows() == 0) throw ValueError("training data must contain at least one sample");
    const auto& sp = params.sp_params;
    if (sp.n_trees == 0) throw ValueError("n_trees must be at least 1 to fit a stage");
    // Bagged aggregation keeps ceil((1 - similarity_threshold) * n_trees) trees; keeping none
    // of several trees leaves nothing to combine.
    if (sp.n_trees >= 2 && !(1.0 - sp.similarity_threshold > 0.0)) {
        throw ValueError("similarity_threshold must be below 1, got " +
                         format_display(sp.similarity_threshold) +
                         ": no tree of a stage would be kept");
    }
    check_projection_size(x.rows(), params.epochs);
    check_allocation(x, params.epochs, sp.n_trees);
    // The trees check the target themselves, but a fit whose trees run elsewhere would learn of
    // a non-finite target only from its workers.
    grid_tensor::reject_non_finite_targets(y);
}

}  // namespace kav::boosting
