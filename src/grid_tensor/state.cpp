/*
 * Holds and queries the mutable state of one grid tensor fit: interval arithmetic, resetting the
 * precomputed statistics, and building a fresh FittingState for the exact fit (with shared sorted
 * orders) or the binned fit (with binned columns and an optional row subset). Both builders can
 * take a previous state and move it in, so its buffers are reused. The queries map sorted
 * positions to intervals, cut values and allowed runs. get_affected_ranges combines them: for a
 * range of touched positions in one feature, it reports for every feature the position span those
 * samples reach and the allowed runs overlapping the intervals that contain them.
 */
#include "grid_tensor/state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/errors.hpp"

namespace kav::grid_tensor {
namespace {

// Walk the orders (rather than look up every touched sample) once at least one sample in this
// many is touched.
constexpr std::uint64_t kScanRatio = 16;

}  // namespace
// Gives zero, one or two pieces: the part before the window and the part after it. Example: [2,
// 10) minus [4, 7) gives [2, 4) and [7, 10); a window covering the whole interval gives none.
std::vector<Interval> Interval::subtract(const Interval& interval, const Interval& window) {
    const std::uint64_t a = interval.start;
    const std::uint64_t a_end = interval.end();
    const std::uint64_t w0 = window.start;
    const std::uint64_t w1 = window.end();
    if (w1 <= a || w0 >= a_end) return {interval};
    std::vector<Interval> pieces;
    if (a < w0) pieces.push_back({a, w0 - a});
    if (w1 < a_end) pieces.push_back({w1, a_end - w1});
    return pieces;
}

PrecomputedStatistics PrecomputedStatistics::create(std::size_t n, std::size_t m) {
    PrecomputedStatistics s;
    s.reset(n, m);
    return s;
}

void PrecomputedStatistics::reset(std::size_t n, std::size_t m) {
    // The per-position lists are emptied but keep their storage for the next fit.
    prefix_stats.resize(m);
    for (auto& prefix : prefix_stats) prefix.clear();
    not_candidate.resize(m);
    for (auto& excluded : not_candidate) excluded.clear();
    // sample_terms has one entry per sample. interval_stats and interval_caches start with one
    // entry per feature, because every feature starts as a single interval.
    sample_terms.assign(n, PrefixStats{});
    interval_stats.assign(m, std::vector<IntervalStats>(1));
    interval_caches.assign(m, std::vector<IntervalCache>(1));
    pair_left_updates.assign(m, {});
    pair_right_updates.assign(m, {});
    pair_error_reductions.assign(m, {});
    pair_side_error_reductions.assign(m, {});
    // The sorted orders are dropped here; create installs the new ones right after the reset.
    sorted.reset();
    // SplitStrategy::initialize refuses to run until this flag is set again.
    initialized = false;
}

namespace {

void check_target_length(const MatrixView& x, const VectorView& y) {
    if (y.size() != x.rows()) {
        internal_error("x has " + std::to_string(x.rows()) + " rows but y has " +
                       std::to_string(y.size()) + " entries");
    }
}

void check_columns_shape(const char* what, std::size_t rows, std::size_t cols,
                         const MatrixView& x) {
    if (rows != x.rows() || cols != x.cols()) {
        internal_error(std::string(what) + " of a " + std::to_string(rows) + " x " +
                       std::to_string(cols) + " matrix for x of " + std::to_string(x.rows()) +
                       " x " + std::to_string(x.cols()));
    }
}

// What every fit starts from: one interval per feature, f+ = f- = 1e-10, residuals = y, no
// candidates yet and the counters at zero.
void reset_grid(FittingState& s, const MatrixView& x, const VectorView& y) {
    const std::size_t n = y.size();
    const std::size_t m = x.cols();
    s.backbone_values.assign(m, {1.0});
    s.tilt_values.assign(m, {0.0});
    s.f_plus.assign(n, 1e-10);
    s.f_minus.assign(n, 1e-10);
    s.residuals.resize(n);
    // Example: y = {1, -2} gives residuals of about 1 and -2 and an error of about 5.
    double error = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        s.residuals[i] = y[i] - (s.f_plus[i] - s.f_minus[i]);
        error += s.residuals[i] * s.residuals[i];
    }
    s.split_positions.assign(m, {});
    s.split_count = 0;
    s.resplit_count = 0;
    s.consecutive_resplits = 0;
    s.iteration = 0;
    s.x = x;
    s.y = y;
    s.lambda_plus = 1e-10;
    s.lambda_minus = 1e-10;
    s.error = error;
    s.n_rows = n;
    s.n_cols = m;
    // The allowed runs stay empty until SplitStrategy::initialize builds them from the statistics.
    s.split_strategy_state.allowed_intervals.assign(m, {});
    s.split_strategy_state.candidate_counts.assign(m, 0);
    s.missing_intervals.clear();
}

}  // namespace

FittingState FittingState::create(const MatrixView& x, const VectorView& y,
                                  std::shared_ptr<const SortedColumns> sorted,
                                  FittingState* recycled) {
    const std::size_t n = x.rows();
    const std::size_t m = x.cols();
    check_target_length(x, y);
    // Sorted orders are optional at this point; order() and rank() throw later when they are
    // absent.
    if (sorted) check_columns_shape("sorted orders", sorted->rows(), sorted->cols(), x);
    // A recycled state is moved in, which leaves the caller's object moved-from.
    FittingState s = recycled != nullptr ? std::move(*recycled) : FittingState{};
    s.statistics.reset(n, m);
    s.statistics.sorted = std::move(sorted);
    s.binned.reset();
    reset_grid(s, x, y);
    s.rows = {};
    // One delta per sample and one range slot per feature, every slot starting empty.
    s.scratch.deltas.assign(n, SampleDelta{});
    s.scratch.marks.clear();
    s.scratch.range_table.assign(m, kEmptyRange);
    s.scratch.affected.reserve(m);
    return s;
}

FittingState FittingState::create_binned(const MatrixView& x, const VectorView& y,
                                         std::shared_ptr<const BinnedColumns> binned,
                                         FittingState* recycled,
                                         std::span<const std::uint32_t> rows) {
    // An empty row list means every row of x; otherwise y and the binned columns must match the
    // subset's length.
    const std::size_t n = rows.empty() ? x.rows() : rows.size();
    if (y.size() != n)
        internal_error("a fit of " + std::to_string(n) + " rows with " + std::to_string(y.size()) +
                       " targets");
    // Only the last row is compared with x's row count, which bounds every row when the rows
    // ascend.
    if (!rows.empty() && rows.back() >= x.rows())
        internal_error("row " + std::to_string(rows.back()) + " of x with " +
                       std::to_string(x.rows()) + " rows");
    if (!binned) internal_error("a binned fit without binned columns");
    if (binned->rows() != n || binned->cols() != x.cols())
        internal_error("binned columns of " + std::to_string(binned->rows()) + " x " +
                       std::to_string(binned->cols()) + " for a fit of " + std::to_string(n) +
                       " rows of x with " + std::to_string(x.cols()) + " columns");
    FittingState s = recycled != nullptr ? std::move(*recycled) : FittingState{};
    // Only the pair caches of the exact statistics serve the binned fit (the resplit search).
    s.statistics.reset(0, x.cols());
    s.binned = std::move(binned);
    reset_grid(s, x, y);
    s.rows = rows;
    // Every row starts in the one interval of every feature.
    if (s.binned->learns_missing()) s.missing_intervals.assign(x.cols(), 0);
    s.scratch.deltas.clear();
    s.scratch.marks.clear();
    return s;
}

double FittingState::cut_value(std::uint64_t col, std::uint64_t position) const {
    check_index(col, x.cols());
    if (binned) {
        // In a binned fit a cut must fall on a bin start. Bin 0 has no threshold below it, so bin
        // b's cut reads threshold b - 1.
        const std::size_t bin = binned->bin_of_position(col, position);
        if (bin == 0 || binned->bin_starts(col)[bin] != position)
            internal_error("position " + std::to_string(position) + " of feature " +
                           std::to_string(col) + " is no bin start");
        return binned->thresholds(col)[bin - 1];
    }
    const auto sorted = order(col);
    check_index(position, sorted.size());
    const std::uint64_t sample = sorted[position];
    check_index(sample, x.rows());
    // In the exact fit the cut value is the feature value of the sample at that sorted position.
    return x(sample, col);
}

std::span<const std::uint32_t> FittingState::order(std::uint64_t col) const {
    if (binned) {
        check_index(col, binned->cols());
        return binned->order(col);
    }
    const SortedColumns* sorted = statistics.sorted.get();
    if (sorted == nullptr) internal_error("Statistics are not initialized yet!");
    check_index(col, sorted->cols());
    return sorted->order(col);
}

std::span<const std::uint32_t> FittingState::rank(std::uint64_t col) const {
    const SortedColumns* sorted = statistics.sorted.get();
    if (sorted == nullptr) internal_error("Statistics are not initialized yet!");
    check_index(col, sorted->cols());
    return sorted->rank(col);
}

PrefixStats FittingState::prefix_value(std::uint64_t col, std::uint64_t position) const {
    PrefixStats value = checked_at(checked_at(statistics.prefix_stats, col), position);
    const auto& caches = checked_at(statistics.interval_caches, col);
    // Shifts are stored on the interval's cache and only added on read, so a prefix value is the
    // stored entry plus every pending shift of the interval that holds the position.
    for (const PrefixStats& shift : checked_at(caches, interval_of_position(col, position)).pending)
        value += shift;
    return value;
}

PositionRange FittingState::compute_allowed_interval_index_range(
    const std::vector<std::vector<Interval>>& runs, std::uint64_t col, std::uint64_t a,
    std::uint64_t b) {
    // Returns the inclusive index range of the runs that overlap the positions a..b, or
    // kEmptyRange.
    const auto& list = checked_at(runs, col);
    if (list.empty() || a > b) return kEmptyRange;
    // The runs are disjoint and sorted by start, so their ends ascend too.
    const auto first = static_cast<std::uint64_t>(
        std::partition_point(list.begin(), list.end(),
                             [a](const Interval& run) { return run.end() <= a; }) -
        list.begin());
    // starting counts the runs that begin at or before b. Example: with runs [2,5), [8,12),
    // [15,20), a = 4 and b = 9 give first 0 and last 1. a = 5 and b = 7 give first 1 and last 0,
    // which is empty.
    const auto starting = static_cast<std::uint64_t>(
        std::partition_point(list.begin(), list.end(),
                             [b](const Interval& run) { return run.start <= b; }) -
        list.begin());
    if (starting == 0) return kEmptyRange;
    const std::uint64_t last = starting - 1;
    if (first > last) return kEmptyRange;
    return {first, last};
}

std::vector<AffectedRange> FittingState::get_affected_ranges(std::uint64_t col, std::uint64_t lo,
                                                             std::uint64_t hi) const {
    std::vector<AffectedRange> out;
    get_affected_ranges(col, lo, hi, out);
    return out;
}

void FittingState::get_affected_ranges(std::uint64_t col, std::uint64_t lo, std::uint64_t hi,
                                       std::vector<AffectedRange>& out) const {
    const auto col_order = order(col);
    if (lo > hi || hi > col_order.size()) {
        internal_error("affected position range [" + std::to_string(lo) + ", " +
                       std::to_string(hi) + ") is outside the " + std::to_string(col_order.size()) +
                       " sorted positions of feature " + std::to_string(col));
    }
    const auto& runs = split_strategy_state.allowed_intervals;
    out.clear();
    if (lo == hi) {
        // Nothing was touched: an empty range (also for hi = 0, where hi - 1 would wrap).
        const PositionRange none = compute_allowed_interval_index_range(runs, col, 1, 0);
        out.push_back({lo == 0 ? 1 : lo, lo == 0 ? 0 : lo - 1, none.first, none.second, col});
        return;
    }
    const PositionRange own = compute_allowed_interval_index_range(runs, col, lo, hi - 1);
    // The first entry is the touched feature itself, covering positions lo..hi-1 inclusive.
    out.push_back({lo, hi - 1, own.first, own.second, col});

    // With many touched samples the first and last of them in another feature's order are
    // found fastest by walking in from both ends of that order; with few, by looking up each.
    const std::uint64_t touched = hi - lo;
    // Example: with 1000 rows, touching 63 samples gives 63 * 16 = 1008 >= 1000, so the orders are
    // walked. Touching 62 gives 992, so each sample's rank is looked up instead.
    const bool scan = touched * kScanRatio >= n_rows;
    std::vector<std::uint8_t>& marks = scratch.marks;
    if (scan) {
        // Marks are indexed by sample. The two walks below stop because lo < hi guarantees at
        // least one marked sample.
        marks.assign(n_rows, 0);
        for (std::uint64_t p = lo; p < hi; ++p) marks[col_order[p]] = 1;
    }
    for (std::uint64_t j = 0; j < n_cols; ++j) {
        if (j == col) continue;
        std::uint64_t pmin = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t pmax = 0;
        if (scan) {
            const auto feature_order = order(j);
            pmin = 0;
            while (!marks[feature_order[pmin]]) ++pmin;
            pmax = n_rows - 1;
            while (!marks[feature_order[pmax]]) --pmax;
        } else {
            const auto ranks = rank(j);
            for (std::uint64_t p = lo; p < hi; ++p) {
                const std::uint64_t r = ranks[col_order[p]];
                pmin = std::min(pmin, r);
                pmax = std::max(pmax, r);
            }
        }
        // The span is widened to the whole intervals of feature j that hold pmin and pmax. The
        // exclusive end then becomes the inclusive bound end - 1, guarded at 0.
        const std::uint64_t start = interval_bounds(j, interval_of_position(j, pmin)).first;
        const std::uint64_t end = interval_bounds(j, interval_of_position(j, pmax)).second;
        const PositionRange run_range =
            compute_allowed_interval_index_range(runs, j, start, end == 0 ? 0 : end - 1);
        out.push_back({pmin, pmax, run_range.first, run_range.second, j});
    }
}

bool FittingState::is_two_tensor_mode() const {
    // Both lambda_minus and the tilts start at their idle values. Leaving them switches on
    // two-tensor mode, and the negated test also counts a NaN tilt as nonzero.
    if (lambda_minus > 1e-10) return true;
    for (const auto& tilts : tilt_values) {
        for (const double t : tilts) {
            if (!(std::abs(t) < 1e-10)) return true;
        }
    }
    return false;
}

std::size_t FittingState::interval_of_position(std::uint64_t col, std::uint64_t position) const {
    const auto& splits = checked_at(split_positions, col);
    // upper_bound counts the splits at or below the position, so a split at s starts a new
    // interval at s. Example: splits {3, 7} put position 2 in interval 0, 3 in interval 1 and 7 in
    // interval 2.
    return static_cast<std::size_t>(std::upper_bound(splits.begin(), splits.end(), position) -
                                    splits.begin());
}

std::pair<std::uint64_t, std::uint64_t> FittingState::interval_bounds(std::uint64_t col,
                                                                      std::size_t k) const {
    const auto& splits = checked_at(split_positions, col);
    check_index(k, splits.size() + 1);
    // Interval k spans [splits[k-1], splits[k]), with 0 before the first split and present_end
    // after the last.
    const std::uint64_t start = k == 0 ? 0 : splits[k - 1];
    const std::uint64_t end = k < splits.size() ? splits[k] : present_end(col);
    return {start, end};
}

std::uint64_t FittingState::present_end(std::uint64_t col) const {
    // A binned fit ends at the feature's last bin start; an exact fit ends at n_rows.
    return binned ? binned->bin_starts(col).back() : n_rows;
}

}  // namespace kav::grid_tensor
