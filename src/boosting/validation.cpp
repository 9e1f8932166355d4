#include "boosting/validation.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "common/errors.hpp"
#include "common/float_format.hpp"

namespace kav::boosting {
namespace {

// A NaN in these turns every error reduction or update into NaN: no cut is ever taken, and
// the model silently degenerates to a constant. prior_sample_size, update_clamp and
// complexity_penalty are carried along but enter no computation; a NaN decay or
// colsample_bytree has a defined meaning.
void check_not_nan(const char* name, double value) {
    if (std::isnan(value)) throw ValueError(std::string(name) + " must not be NaN");
}

void check_penalties(const KAVBoostedParams& params) {
    const auto& tg = params.sp_params.tg_params;
    const auto& refinement = tg.refinement_strategy_params;
    check_not_nan("alpha", refinement.alpha);
    check_not_nan("tilt_tau", refinement.tilt_tau);
    check_not_nan("tilt_rho", refinement.tilt_rho);
    std::visit([](const auto& split) { check_not_nan("min_split_loss", split.min_split_loss); },
               tg.split_strategy_params);
}

// The projection of the stage weights is an n x 2*epochs matrix, allocated up front.
void check_projection_size(std::uint64_t n_rows, std::uint64_t epochs) {
    constexpr std::uint64_t kMaxEntries =
        static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);
    if (epochs > kMaxEntries / 2 || 2 * epochs > kMaxEntries / n_rows) {
        throw ValueError("epochs = " + std::to_string(epochs) + " is too large: the stage " +
                         "weights of " + std::to_string(n_rows) + " training rows would need " +
                         "a projection matrix beyond the addressable memory");
    }
}

}  // namespace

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
}

}  // namespace kav::boosting
