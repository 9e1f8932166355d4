#include "boosting/validation.hpp"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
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

// alpha or tilt_tau above this keep a group's update system regular where its two parts
// coincide; y = 3 x0 x1 + x2 on 500 rows fits a constant at tilt_tau = 1e-12 and alpha = 0.
constexpr double kRegularPenalty = 1e-6;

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

// How the tie threshold treats a feature's distinct values: how many sorted neighbours it
// merges although they differ, and whether it merges them all (then no split is possible).
struct MergedValues {
    std::size_t pairs = 0;
    bool all = false;
};

MergedValues merged_values(const MatrixView& x, const grid_tensor::SortedColumns& sorted,
                           std::size_t c) {
    const auto ties = sorted.ties(c);
    const auto order = sorted.order(c);
    MergedValues merged;
    bool every_neighbour_ties = true;
    for (std::size_t p = 1; p < ties.size(); ++p) {
        if (!ties[p]) {
            every_neighbour_ties = false;
        } else if (x(order[p], c) != x(order[p - 1], c)) {
            ++merged.pairs;
        }
    }
    merged.all = every_neighbour_ties && merged.pairs > 0;
    return merged;
}

std::string feature_list(const std::vector<std::size_t>& features) {
    std::string text;
    for (const std::size_t c : features) text += (text.empty() ? "" : ", ") + std::to_string(c);
    return text;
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
    std::vector<std::size_t> all_tied;
    std::vector<std::size_t> partly_tied;
    std::size_t partly_merged = 0;
    for (std::size_t c = 0; c < sorted.cols(); ++c) {
        const MergedValues merged = merged_values(x, sorted, c);
        if (merged.all) {
            all_tied.push_back(c);
        } else if (merged.pairs > 0) {
            partly_tied.push_back(c);
            partly_merged += merged.pairs;
        }
    }
    const std::string threshold = format_display(grid_tensor::kTieEpsilon);
    if (!all_tied.empty()) {
        warnings::warn(warnings::Category::User,
                       "feature(s) " + feature_list(all_tied) + ": all distinct values lie " +
                           "closer to each other than the tie threshold " + threshold +
                           ", so no split is possible on them. Scale x up.");
    }
    if (!partly_tied.empty()) {
        warnings::warn(warnings::Category::User,
                       "feature(s) " + feature_list(partly_tied) + ": " +
                           std::to_string(partly_merged) + " pair(s) of neighbouring values " +
                           "differ by less than the tie threshold " + threshold +
                           " without being equal; the fit takes each pair as one value and " +
                           "never splits between them. Scale x up.");
    }
}

void warn_about_constant_model(std::span<const double> y, std::span<const double> y_hat,
                               const KAVBoostedParams& params) {
    if (y.size() == 0 || y_hat.size() != y.size()) return;
    const auto [y_min, y_max] = std::minmax_element(y.begin(), y.end());
    const auto [p_min, p_max] = std::minmax_element(y_hat.begin(), y_hat.end());
    // y_hat is y minus the residual: a constant prediction comes back with the rounding of
    // both, a few units in the last place of the largest value.
    const double largest =
        std::max({std::abs(*y_min), std::abs(*y_max), std::abs(*p_min), std::abs(*p_max)});
    const double rounding = 8.0 * std::numeric_limits<double>::epsilon() * largest;
    if (!(*y_max - *y_min > rounding) || *p_max - *p_min > rounding) return;
    const auto& refinement = params.sp_params.tg_params.refinement_strategy_params;
    std::string cause =
        " Likely cause: an update penalty too small to keep the update systems regular, "
        "alpha = " +
        format_debug(refinement.alpha) + " and tilt_tau = " + format_debug(refinement.tilt_tau) +
        ": where a group's positive and negative parts coincide its two-part update system "
        "is singular, and a singular system gives the zero update. Give tilt_tau (the default "
        "is 0.01) or alpha a positive value.";
    if (refinement.alpha > kRegularPenalty || refinement.tilt_tau > kRegularPenalty)
        cause = " Check min_split_loss, n_iter and the penalties.";
    warnings::warn(warnings::Category::User,
                   "the fitted model predicts the same value, " + format_debug(y_hat[0]) +
                       ", for every training row although y varies: its trees changed "
                       "nothing." +
                       cause);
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
