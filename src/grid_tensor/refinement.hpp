#pragma once
// The loss model of a grid tensor fit: sample weights (L2 or Huber), the starting scales, the
// prefix statistics of every feature's sorted order, and the caches that say, for every
// possible cut and every existing cut, which update of f+ and f- would be applied there and
// how much the weighted squared error would drop. All of it is maintained incrementally: an
// action only touches the samples it changed and the ranges of positions they occupy.
#include <cstdint>
#include <utility>
#include <vector>

#include "grid_tensor/params.hpp"
#include "grid_tensor/state.hpp"

namespace kav::grid_tensor {

// The Huber threshold is fixed, not a parameter.
inline constexpr double kHuberThreshold = 1.345;

// A group's update (u+, u-) and the error reduction it brings.
struct GroupFit {
    double u_plus = 0.0;
    double u_minus = 0.0;
    double error_reduction = 0.0;
};

// A cut at one position: the updates of both sides and their error reductions. A position that
// is no cut candidate has NaN everywhere.
struct SplitEvaluation {
    UpdatePair left;
    UpdatePair right;
    double left_error_reduction = 0.0;
    double right_error_reduction = 0.0;
    double error_reduction = 0.0;  // left + right
};

class RefinementStrategy {
  public:
    static RefinementStrategy l2(double alpha, double tilt_tau, double tilt_rho,
                                 double prior_sample_size, double update_clamp);
    static RefinementStrategy huber(double alpha, double huber_threshold, double tilt_tau,
                                    double tilt_rho, double prior_sample_size, double update_clamp);
    // The strategy of a fit's parameters; Huber gets the fixed threshold.
    static RefinementStrategy from_params(const RefinementStrategyParams& params);

    RefinementKind kind() const { return kind_; }
    double alpha() const { return alpha_; }
    double huber_threshold() const { return huber_threshold_; }  // Huber only
    double tilt_tau() const { return tilt_tau_; }
    double tilt_rho() const { return tilt_rho_; }
    // Carried along with the strategy; no computation reads them.
    double prior_sample_size() const { return prior_sample_size_; }
    double update_clamp() const { return update_clamp_; }

    // 1 under L2; under Huber 1 for |r| <= threshold, else threshold / |r|.
    double sample_weight(double residual) const {
        if (kind_ == RefinementKind::L2) return 1.0;
        const double magnitude = residual < 0 ? -residual : residual;
        return magnitude <= huber_threshold_ ? 1.0 : huber_threshold_ / magnitude;
    }

    // The update and error reduction of refitting a group with the sums `sums`.
    GroupFit fit_group(const PrefixStats& sums, bool two_tensor) const;

    // A sample's five terms from its f+ (fp), f- (fm) and residual (r); `row_weight` (the
    // fit's sample weight) multiplies the loss's weight, exactly so at 1.
    PrefixStats terms(double fp, double fm, double r, double row_weight = 1.0) const {
        const double w = row_weight * sample_weight(r);
        return {w * fp * fp, w * fm * fm, w * fp * fm, w * r * fp, w * r * fm};
    }
    // The same from a sample's current values (and weight) in the state.
    PrefixStats sample_terms(const FittingState& state, std::size_t i) const {
        return terms(state.f_plus[i], state.f_minus[i], state.residuals[i],
                     state.sample_weight.empty() ? 1.0 : state.sample_weight[i]);
    }
    // The starting scales lambda+ and lambda- from the targets, with f+, f-, the residuals and
    // the (weighted) error set to them (the first step of initialize, shared by every engine).
    void initialize_scales(FittingState& state) const;

    // Once per fit, right after FittingState::create: starting scales, sorted orders, ranks,
    // prefix statistics, interval statistics and the split caches of every feature. Throws
    // ValueError when a feature value is NaN.
    void initialize(FittingState& state) const;

    // After f+ and f- of the samples at positions [start, end) of `col` changed: brings the
    // per-sample terms and every feature's prefix sums up to date. `ranges` holds per feature
    // the inclusive range of its positions spanned by the changed samples (lo > hi: none).
    void update_statistics(FittingState& state, std::uint64_t col, std::uint64_t start,
                           std::uint64_t end, const std::vector<PositionRange>& ranges) const;

    // Refreshes split caches, interval statistics and pair caches where the affected ranges
    // say they may have changed.
    void refresh_error_reduction_caches_for_affected(
        FittingState& state, const std::vector<AffectedRange>& affected_ranges) const;

    // Refreshes the split caches of every interval of `col` that overlaps positions [lo, hi]:
    // their first and last positions stop being candidates, and the values of the others are
    // from now on those of the interval's current sums.
    void update_error_reductions_split_for_col_range(FittingState& state, std::uint64_t col,
                                                     std::uint64_t lo, std::uint64_t hi) const;

    // The split caches at `position` of `col`: the cut evaluated from the sums its interval
    // had at its last refresh.
    SplitEvaluation evaluate_split(const FittingState& state, std::uint64_t col,
                                   std::uint64_t position) const;
    // The same reduced to its error reduction (NaN: no candidate).
    double split_error_reduction(const FittingState& state, std::uint64_t col,
                                 std::uint64_t position) const;

  private:
    RefinementStrategy(RefinementKind kind, double alpha, double huber_threshold, double tilt_tau,
                       double tilt_rho, double prior_sample_size, double update_clamp);

    // update_error_reductions_split_for_col_range in the fit's mode `two_tensor`, which a
    // caller refreshing many features evaluates once: it scans every tilt of every feature,
    // and once per feature would make each refresh quadratic in the features.
    void refresh_split_caches(FittingState& state, std::uint64_t col, std::uint64_t lo,
                              std::uint64_t hi, bool two_tensor) const;
    void refresh_interval_and_pair_caches(FittingState& state, std::uint64_t col, std::uint64_t lo,
                                          std::uint64_t hi, bool two_tensor) const;
    // The left sums and the interval total of a cut at `position`, with the interval's mode;
    // false when the position is no candidate.
    bool cut_sums(const FittingState& state, std::uint64_t col, std::uint64_t position,
                  PrefixStats& left, PrefixStats& total, bool& two_tensor) const;

    RefinementKind kind_;
    double alpha_;
    double huber_threshold_;
    double tilt_tau_;
    double tilt_rho_;
    double prior_sample_size_;
    double update_clamp_;
};

// The split caches of a running fit as the split search reads them.
class SplitCacheView {
  public:
    SplitCacheView(const FittingState& state, const RefinementStrategy& refinement)
        : state_(state), refinement_(refinement) {}

    double error_reduction(std::uint64_t col, std::uint64_t position) const {
        return refinement_.split_error_reduction(state_, col, position);
    }
    std::pair<UpdatePair, UpdatePair> updates(std::uint64_t col, std::uint64_t position) const {
        const SplitEvaluation e = refinement_.evaluate_split(state_, col, position);
        return {e.left, e.right};
    }

  private:
    const FittingState& state_;
    const RefinementStrategy& refinement_;
};

}  // namespace kav::grid_tensor
