#pragma once
// The working state of one grid tensor fit: the grid being built, the per-sample model
// outputs and residuals, the sorted orders with their prefix statistics and error-reduction
// caches, the split strategy's candidate bookkeeping, and the loop counters.
//
// Positions index a feature's ascending sorted sample order (in the binned fit: its samples
// grouped by ascending bin, see BinnedColumns). A split stored as position p puts the positions
// before p into the left interval and p onward into the right one. The exact fit's statistics
// (PrecomputedStatistics) are kept by the refinement; the binned fit keeps its own per-bin
// statistics in BinnedEngine and uses only the pair caches of this record.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/views.hpp"
#include "grid_tensor/action.hpp"
#include "grid_tensor/binned_columns.hpp"
#include "grid_tensor/sorted_columns.hpp"

namespace kav::grid_tensor {

// Weighted per-sample products summed over a set of samples (w: the refinement's sample
// weight, r: the residual).
struct PrefixStats {
    double s_pp = 0.0;  // w * f+^2
    double s_mm = 0.0;  // w * f-^2
    double s_pm = 0.0;  // w * f+ * f-
    double s_rp = 0.0;  // w * r * f+
    double s_rm = 0.0;  // w * r * f-

    PrefixStats& operator+=(const PrefixStats& o) {
        s_pp += o.s_pp;
        s_mm += o.s_mm;
        s_pm += o.s_pm;
        s_rp += o.s_rp;
        s_rm += o.s_rm;
        return *this;
    }
    PrefixStats& operator-=(const PrefixStats& o) {
        s_pp -= o.s_pp;
        s_mm -= o.s_mm;
        s_pm -= o.s_pm;
        s_rp -= o.s_rp;
        s_rm -= o.s_rm;
        return *this;
    }
    friend PrefixStats operator+(PrefixStats a, const PrefixStats& b) { return a += b; }
    friend PrefixStats operator-(PrefixStats a, const PrefixStats& b) { return a -= b; }
    bool operator==(const PrefixStats&) const = default;
};

// The sums of one interval with its sample count.
struct IntervalStats {
    double s_pp = 0.0;
    double s_mm = 0.0;
    double s_pm = 0.0;
    double s_rp = 0.0;
    double s_rm = 0.0;
    std::uint64_t count = 0;

    PrefixStats sums() const { return {s_pp, s_mm, s_pm, s_rp, s_rm}; }
    static IntervalStats from(const PrefixStats& s, std::uint64_t count) {
        return {s.s_pp, s.s_mm, s.s_pm, s.s_rp, s.s_rm, count};
    }
    bool operator==(const IntervalStats&) const = default;
};

// A run of cut positions [start, start + len) of one feature.
struct Interval {
    std::uint64_t start = 0;
    std::uint64_t len = 0;

    std::uint64_t end() const { return start + len; }

    // The parts of `interval` outside `window`, in ascending order (zero, one or two pieces).
    static std::vector<Interval> subtract(const Interval& interval, const Interval& window);

    bool operator==(const Interval&) const = default;
};

// Candidate bookkeeping of the split strategy.
struct SplitStrategyState {
    // Per feature: disjoint runs of positions that may still be cut, ascending by start.
    std::vector<std::vector<Interval>> allowed_intervals;
    // Per feature: the sum of the lengths of its allowed runs.
    std::vector<std::uint64_t> candidate_counts;
};

// Where an action touched a feature. An empty inclusive range is encoded as (1, 0).
struct AffectedRange {
    std::uint64_t pos_lo = 0;     // inclusive range of sorted positions of `col`
    std::uint64_t pos_hi = 0;     //   that hold touched samples
    std::uint64_t first_run = 1;  // inclusive index range of `col`'s allowed runs that overlap
    std::uint64_t last_run = 0;   //   the intervals covering those positions
    std::uint64_t col = 0;

    bool operator==(const AffectedRange&) const = default;
};

// An inclusive range of sorted positions; lo > hi means empty (canonically (1, 0)).
using PositionRange = std::pair<std::uint64_t, std::uint64_t>;
inline constexpr PositionRange kEmptyRange{1, 0};

// The split values of one interval of a feature are not stored: they are computed from the
// interval's prefix entries when the search reads them. Those entries therefore stay exactly
// as they were at the interval's last refresh; an action that shifts the whole interval (every
// entry and the one before it by the same amount) without refreshing it parks the shift in
// `pending` instead, to be added, in order, when the entries are next changed or read as sums.
struct IntervalCache {
    PrefixStats base;                  // the prefix entry before the interval at its last refresh
    bool two_tensor = false;           // the fit's mode at its last refresh
    std::vector<PrefixStats> pending;  // shifts not yet added to its entries, oldest first
};

struct PrecomputedStatistics {
    // Per feature, per position: inclusive prefix sums of the per-sample terms in sorted order,
    // short of the pending shifts of the position's interval (see IntervalCache).
    std::vector<std::vector<PrefixStats>> prefix_stats;
    // Per sample: the terms its statistics currently contribute (the baseline of the next delta).
    std::vector<PrefixStats> sample_terms;
    // Per feature, per interval.
    std::vector<std::vector<IntervalStats>> interval_stats;
    std::vector<std::vector<IntervalCache>> interval_caches;
    // Per feature, per position: 1 once the position is no cut candidate (for good).
    std::vector<std::vector<std::uint8_t>> not_candidate;
    // Per feature, per split: refitting the two intervals beside it (NaN: stale).
    std::vector<std::vector<UpdatePair>> pair_left_updates;
    std::vector<std::vector<UpdatePair>> pair_right_updates;
    std::vector<std::vector<double>> pair_error_reductions;
    std::vector<std::vector<std::pair<double, double>>> pair_side_error_reductions;
    // The sorted orders of x; shared by every tree of a boosted fit.
    std::shared_ptr<const SortedColumns> sorted;
    bool initialized = false;

    static PrecomputedStatistics create(std::size_t n, std::size_t m);
    // Puts the record into its created form, keeping the storage of its large lists.
    void reset(std::size_t n, std::size_t m);
};

// The change of one sample's terms during an action. The statistics update gathers these by
// sample in every other feature's order, so each fills exactly one cache line.
struct alignas(64) SampleDelta {
    PrefixStats change;         // new terms - stored terms
    std::uint32_t changed = 0;  // 1 when the running action changed the sample
};

// One sample of the binned fit: its outputs and target side by side and aligned, so that an
// action reads and writes one cache line per changed sample (the rows of a bin lie far apart).
struct alignas(32) BinnedSample {
    double f_plus;
    double f_minus;
    double residual;
    double y;
};

// Work buffers reused by every action so that the hot loops allocate nothing. They carry no
// meaning between calls; `deltas` is all zero whenever no call is running.
struct FitScratch {
    std::vector<SampleDelta> deltas;  // per sample
    std::vector<std::uint8_t> marks;  // per sample: touched by the action (affected ranges)
    std::vector<PositionRange> range_table;
    std::vector<AffectedRange> affected;
    std::vector<BinnedSample> binned_samples;  // per sample, the binned engine's
};

struct FittingState {
    SplitStrategyState split_strategy_state;
    std::vector<std::vector<double>> backbone_values;
    std::vector<std::vector<double>> tilt_values;
    std::vector<std::vector<std::uint64_t>> split_positions;
    PrecomputedStatistics statistics;
    // Per sample: f+ and f-; the prediction f = f+ - f- and the residual y - f. The residual is
    // the one the statistics are built from as well, and the prediction is never stored: it is
    // y - residual.
    std::vector<double> f_plus;
    std::vector<double> f_minus;
    std::vector<double> residuals;
    // The binned fit's quantised x (absent in the exact fit): its positions are the rows
    // grouped by bin, and its cuts fall on bin starts only.
    std::shared_ptr<const BinnedColumns> binned;
    // Per feature, the interval that holds the rows whose value is missing (NaN), in a binned
    // fit that learns where missing values go (BinnedColumns::learns_missing); empty otherwise.
    // Those rows sit after every bin in the feature's order (the positions from
    // present_end(col) on), outside every interval's run of positions.
    std::vector<std::uint64_t> missing_intervals;
    MatrixView x;  // borrowed for the duration of the fit
    // The rows of x the fit is on, ascending (borrowed; a binned fit of some rows only): sample
    // i is row rows[i] of x. Empty: sample i is row i, and every row is a sample.
    std::span<const std::uint32_t> rows;
    VectorView y;  // one entry per sample; borrowed for the duration of the fit
    // Per sample: its weight in every sum of the fit (borrowed); empty when all weigh 1.
    std::span<const double> sample_weight;
    double lambda_plus = 1e-10;
    double lambda_minus = 1e-10;
    double error = 0.0;
    std::uint64_t n_rows = 0;
    std::uint64_t n_cols = 0;
    std::uint64_t split_count = 0;
    std::uint64_t resplit_count = 0;
    std::uint64_t consecutive_resplits = 0;
    std::uint64_t iteration = 0;
    mutable FitScratch scratch;  // work buffers, no part of the state's value

    // The state before refinement: f+ = f- = 1e-10, residuals = y, one interval per feature.
    // `sorted` holds the sorted orders of x when the caller has them already; otherwise the
    // refinement's initialize computes them. `recycled`, the state of an earlier fit, lends
    // its storage (and is left empty). Throws InternalError when y does not have one entry per
    // row of x or `sorted` does not have the shape of x.
    static FittingState create(const MatrixView& x, const VectorView& y,
                               std::shared_ptr<const SortedColumns> sorted = nullptr,
                               FittingState* recycled = nullptr);

    // The state of a binned fit: as `create`, without the exact fit's statistics (the binned
    // engine keeps its own). With `rows` it fits those rows of x only (ascending, see `rows`
    // above), and y and `binned` hold those rows. Throws InternalError when y or `binned` does
    // not have the fit's rows and x's columns.
    static FittingState create_binned(const MatrixView& x, const VectorView& y,
                                      std::shared_ptr<const BinnedColumns> binned,
                                      FittingState* recycled = nullptr,
                                      std::span<const std::uint32_t> rows = {});

    // The samples in ascending order of feature `col` (grouped by bin in a binned fit), and
    // every sample's position in it (exact fit only).
    std::span<const std::uint32_t> order(std::uint64_t col) const;
    std::span<const std::uint32_t> rank(std::uint64_t col) const;

    // The split value of a cut at `position` of `col`: the value of the first sample right of
    // it (exact fit) or the threshold that opens the bin starting there (binned fit).
    double cut_value(std::uint64_t col, std::uint64_t position) const;

    // The inclusive prefix sum at `position` of `col`, pending shifts included.
    PrefixStats prefix_value(std::uint64_t col, std::uint64_t position) const;

    // The parts of every feature touched when the samples at positions [lo, hi) of `col`
    // change: `col` first, then the other features in ascending order.
    std::vector<AffectedRange> get_affected_ranges(std::uint64_t col, std::uint64_t lo,
                                                   std::uint64_t hi) const;
    // The same, written into `out` (reuses its storage).
    void get_affected_ranges(std::uint64_t col, std::uint64_t lo, std::uint64_t hi,
                             std::vector<AffectedRange>& out) const;

    // The index range (first, last) of the runs of `runs[col]` that overlap the inclusive
    // position range [a, b]; (1, 0) when none does.
    static PositionRange compute_allowed_interval_index_range(
        const std::vector<std::vector<Interval>>& runs, std::uint64_t col, std::uint64_t a,
        std::uint64_t b);

    // Two-tensor mode: lambda_minus above 1e-10 or any tilt of magnitude >= 1e-10 (NaN too).
    bool is_two_tensor_mode() const;

    // The index of the interval of `col` that holds `position`: the number of splits <= it.
    std::size_t interval_of_position(std::uint64_t col, std::uint64_t position) const;
    // The half-open position range [start, end) of interval k of `col` (its rows whose value is
    // present).
    std::pair<std::uint64_t, std::uint64_t> interval_bounds(std::uint64_t col, std::size_t k) const;
    // The end of the positions of `col` whose value is present: n_rows but in a binned fit of
    // a feature with missing values.
    std::uint64_t present_end(std::uint64_t col) const;
};

}  // namespace kav::grid_tensor
