/*
 * Builds the telemetry of a fit. During the action loop, the log reducers collect split events,
 * per-feature component snapshots and summaries of the f_plus/f_minus outputs into a FitRecord.
 * log_final_component_states then appends snapshots of the converted grid and sends everything
 * over the telemetry channel. Numeric arrays are serialized as little-endian 64-bit floats.
 * Sending needs both the epoch and the tree id context; without either, the whole record is
 * dropped with a warning.
 */
#include "grid_tensor/fit_diagnostics.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <tuple>
#include <variant>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "telemetry/channel.hpp"
#include "telemetry/context.hpp"

namespace kav::grid_tensor {
namespace {

// Writes the bits of value lowest byte first, eight bytes per double, whatever the host's byte
// order.
void append_f64_le(telemetry::Bytes& out, double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8) {
        out.push_back(static_cast<std::uint8_t>((bits >> shift) & 0xffu));
    }
}

// The extremes (NaNs left out), mean and spread of each of K value lists of one length: one
// pass for the sums of all of them and one for the squares, each sum added up in sample order.
// The K sums are independent chains of additions, which the processor runs side by side.
template <std::size_t K>
std::array<telemetry::FComponentSummary, K> moments(
    const std::array<std::span<const double>, K>& lists) {
    // Every list must have the length of the first one. With n = 0 the result is min +inf, max
    // -inf, mean 0 and std NaN.
    const std::size_t n = lists[0].size();
    std::array<telemetry::FComponentSummary, K> out{};
    std::array<double, K> sum{};
    for (auto& s : out) {
        s.n_samples = n;
        s.min_val = std::numeric_limits<double>::infinity();
        s.max_val = -std::numeric_limits<double>::infinity();
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < K; ++k) {
            const double x = lists[k][i];
            if (!std::isnan(x)) {
                out[k].min_val = std::min(out[k].min_val, x);
                out[k].max_val = std::max(out[k].max_val, x);
            }
            // NaNs are skipped only for the extremes. A NaN still enters the sum, which makes the
            // mean and std NaN.
            sum[k] += x;
        }
    }
    if (n == 0) {
        for (auto& s : out) {
            s.mean_val = 0.0;
            s.std_val = std::numeric_limits<double>::quiet_NaN();
        }
        return out;
    }
    std::array<double, K> squares{};
    for (std::size_t k = 0; k < K; ++k) out[k].mean_val = sum[k] / static_cast<double>(n);
    // The second pass measures deviations from the mean and divides by n, not n - 1. For example,
    // {1, 3} has mean 2 and squares 1 + 1, so std = sqrt(2/2) = 1.
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < K; ++k) {
            const double d = lists[k][i] - out[k].mean_val;
            squares[k] += d * d;
        }
    }
    for (std::size_t k = 0; k < K; ++k)
        out[k].std_val = std::sqrt(squares[k] / static_cast<double>(n));
    return out;
}

void add_percentiles(telemetry::FComponentSummary& s, std::span<const double> values,
                     PercentileScratch& scratch) {
    // The five entries are read as the 25th, 50th, 75th, 95th and 99th percentiles, in that order.
    const std::array<double, 5> percentiles = summary_percentiles(values, scratch);
    s.p25 = percentiles[0];
    s.p50 = percentiles[1];
    s.p75 = percentiles[2];
    s.p95 = percentiles[3];
    s.p99 = percentiles[4];
}

// A failed send is only logged, and the fit goes on.
void send_or_warn(telemetry::LoggingMessage message) {
    if (!telemetry::try_send_event(std::move(message))) {
        KAV_LOG_WARN(kLoggingHelpersTarget, "Failed to send logging event (channel may be closed)");
    }
}

// Product of the interval counts of all features. Many features can push it past what a 64-bit
// (and an SQLite) integer holds; it then saturates at the largest value the run database can
// store instead of wrapping around to a meaningless count.
std::uint64_t cell_count(const std::vector<std::vector<double>>& backbone_values) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t cells = 1;
    for (const auto& feature : backbone_values) {
        const std::uint64_t k = feature.size();
        // Testing cells > kMax / k before multiplying keeps the product at or below kMax. A
        // feature with no values (k = 0) makes the product 0.
        if (k != 0 && cells > kMax / k) return kMax;
        cells *= k;
    }
    return cells;
}

// The split value of a cut at position `pos` of `col`.
double value_at_position(const FittingState& state, std::uint64_t col, std::uint64_t pos) {
    return state.cut_value(col, pos);
}

double grid_value(const std::vector<double>& backbone, const std::vector<double>& tilt,
                  std::size_t k) {
    // An interval's grid value is backbone times cosh(tilt). Because cosh is at least 1, its
    // magnitude is never below the backbone's.
    return checked_at(backbone, k) * std::cosh(checked_at(tilt, k));
}

}  // namespace

std::pair<telemetry::FComponentSummary, telemetry::FComponentSummary> compute_f_component_stats(
    std::span<const double> plus_values, std::span<const double> minus_values,
    PercentileScratch& scratch) {
    telemetry::FComponentSummary plus;
    telemetry::FComponentSummary minus;
    // Lists of equal length share one pass, and otherwise each list is summarized on its own.
    if (plus_values.size() == minus_values.size()) {
        const auto both = moments<2>({plus_values, minus_values});
        plus = both[0];
        minus = both[1];
    } else {
        plus = moments<1>({plus_values})[0];
        minus = moments<1>({minus_values})[0];
    }
    // Both percentile calls reuse the one scratch buffer, one after the other.
    add_percentiles(plus, plus_values, scratch);
    add_percentiles(minus, minus_values, scratch);
    return {plus, minus};
}

telemetry::Bytes f64_bytes(const std::vector<double>& values) {
    telemetry::Bytes out;
    out.reserve(values.size() * 8);
    for (double v : values) append_f64_le(out, v);
    return out;
}

telemetry::ComponentStateSnapshot create_component_snapshot_from_data(
    const std::vector<IntervalBounds>& intervals, const std::vector<double>& values,
    std::uint64_t col, std::uint64_t iter_no) {
    telemetry::ComponentStateSnapshot snapshot;
    // The data holds all lower bounds, then all upper bounds, then the values, each as 8
    // little-endian bytes.
    snapshot.data.reserve((2 * intervals.size() + values.size()) * 8);
    for (const auto& bounds : intervals) append_f64_le(snapshot.data, bounds.first);
    for (const auto& bounds : intervals) append_f64_le(snapshot.data, bounds.second);
    for (double v : values) append_f64_le(snapshot.data, v);
    snapshot.intervals_count = intervals.size();
    snapshot.col = col;
    snapshot.iter_no = iter_no;
    return snapshot;
}

RawLoggingEvent create_simple_split_event(const FittingState& state, const FittingAction& action,
                                          double err_before) {
    // Both kinds carry the feature, the position and the gain.
    const auto [c, pos, gain] = std::visit(
        [](const auto& a) {
            return std::tuple<std::uint64_t, std::uint64_t, double>(a.col, a.position, a.gain);
        },
        action);
    const auto& splits = checked_at(state.split_positions, c);
    const auto& backbone = checked_at(state.backbone_values, c);
    const auto& tilt = checked_at(state.tilt_values, c);

    telemetry::SplitEvent event;
    std::size_t l = 0;
    // A resplit names its interval index directly. For a split, the index l is found by binary
    // search among the feature's sorted split positions, which already hold pos because the event
    // is made after the action is applied.
    if (const auto* resplit = std::get_if<Resplit>(&action)) {
        l = resplit->split_index;
        check_index(l, splits.size());
        event.action = telemetry::SplitAction::Resplit;
    } else {
        const auto it = std::lower_bound(splits.begin(), splits.end(), pos);
        if (it == splits.end() || *it != pos) {
            internal_error("split position " + std::to_string(pos) +
                           " is not among the splits of feature " + std::to_string(c));
        }
        l = static_cast<std::size_t>(it - splits.begin());
        event.action = telemetry::SplitAction::Split;
    }

    const std::uint64_t present = state.present_end(c);
    // The interval that was cut spans [start, end), from the split before l (0 for the first) to
    // the split after l, or to the end of the present rows. With splits {2, 5, 9}, l = 1, pos 5
    // and 12 present rows: start 2, end 9, left 3, right 4.
    const std::uint64_t start = l == 0 ? 0 : checked_at(splits, l - 1);
    const std::uint64_t end = l + 1 < splits.size() ? splits[l + 1] : present;

    event.split_value = value_at_position(state, c, pos);
    // Each count is clamped to 0 when pos lies outside [start, end).
    std::uint64_t left = pos > start ? pos - start : 0;
    std::uint64_t right = end > pos ? end - pos : 0;
    // The rows missing the feature count to the side that holds them after the action, which
    // tells where a split of their interval sent them.
    if (!state.missing_intervals.empty()) {
        const std::uint64_t missing = state.n_rows - present;
        // Missing rows count to the left side when their interval is l and to the right side when
        // it is l + 1.
        if (state.missing_intervals[c] == l) left += missing;
        if (state.missing_intervals[c] == l + 1) right += missing;
    }
    event.left_count = left;
    event.right_count = right;
    event.update_a = grid_value(backbone, tilt, l);
    event.update_b =
        l + 1 < backbone.size() && l + 1 < tilt.size() ? grid_value(backbone, tilt, l + 1) : 0.0;
    event.gain = gain;
    event.err_before = err_before;
    event.err_after = state.error;
    // Saturates at the largest int64 instead of wrapping around.
    event.n_cells_after = cell_count(state.backbone_values);
    event.col = c;
    event.left_interval_idx = l;
    event.iter_no = state.iteration;
    return SplitEntry{std::move(event)};
}

RawLoggingEvent create_raw_component_event(const FittingState& state, std::uint64_t col,
                                           std::uint64_t iter_no) {
    const auto& splits = checked_at(state.split_positions, col);
    const auto& backbone = checked_at(state.backbone_values, col);
    const auto& tilt = checked_at(state.tilt_values, col);

    telemetry::ComponentStateSnapshot snapshot;
    // A feature without splits sends one interval with no bounds or values, but still sends its
    // backbone and tilt bytes.
    if (splits.empty()) {
        snapshot.intervals_count = 1;
        snapshot.col = col;
        snapshot.iter_no = iter_no;
    } else {
        constexpr double kInf = std::numeric_limits<double>::infinity();
        const std::uint64_t n = state.order(col).size();
        std::vector<IntervalBounds> intervals;
        intervals.reserve(splits.size() + 1);
        double lo = -kInf;
        for (const std::uint64_t s : splits) {
            // Here the limit is the size of the feature's order, not present_end. A split at or
            // past it has no cut value and closes its interval at +inf.
            const double boundary = s >= n ? kInf : value_at_position(state, col, s);
            intervals.emplace_back(lo, boundary);
            lo = boundary;
        }
        intervals.emplace_back(lo, kInf);
        // Values cover only the entries that both backbone and tilt have.
        const std::size_t m = std::min(backbone.size(), tilt.size());
        std::vector<double> values(m);
        for (std::size_t j = 0; j < m; ++j) values[j] = backbone[j] * std::cosh(tilt[j]);
        snapshot = create_component_snapshot_from_data(intervals, values, col, iter_no);
    }
    snapshot.backbone_data = f64_bytes(backbone);
    snapshot.tilt_data = f64_bytes(tilt);
    snapshot.lambda_plus = state.lambda_plus;
    snapshot.lambda_minus = state.lambda_minus;
    return ComponentEntry{std::move(snapshot)};
}

void log_final_component_states(std::optional<FitRecord> state, const GridTensor& grid,
                                std::uint64_t iter_no) {
    if (!state) return;

    // The final snapshots use the converted grid's intervals and mean factors, after l2_identify,
    // whereas the per-action snapshots read the raw state.
    const std::vector<std::vector<double>> values = grid.get_mean_factor();
    for (std::size_t j = 0; j < values.size(); ++j) {
        auto snapshot = create_component_snapshot_from_data(checked_at(grid.intervals, j),
                                                            values[j], j, iter_no);
        snapshot.backbone_data = f64_bytes(grid.backbone_values[j]);
        snapshot.tilt_data = f64_bytes(grid.tilt_values[j]);
        snapshot.lambda_plus = grid.lambda_plus;
        snapshot.lambda_minus = grid.lambda_minus;
        state->events.emplace_back(ComponentEntry{std::move(snapshot)});
    }

    // Without an epoch or a tree id, the events already collected are dropped unsent.
    const std::optional<std::uint64_t> epoch = telemetry::context::epoch();
    if (!epoch) {
        KAV_LOG_WARN(kLoggingHelpersTarget, "Logging events dropped: epoch context not set");
        return;
    }
    const std::optional<std::uint64_t> tree_id = telemetry::context::tree_id();
    if (!tree_id) {
        KAV_LOG_WARN(kLoggingHelpersTarget, "Logging events dropped: tree_id context not set");
        return;
    }

    // Events go out in recording order, split and component events interleaved, followed by all
    // f-component summaries.
    for (auto& event : state->events) {
        if (auto* split = std::get_if<SplitEntry>(&event)) {
            send_or_warn(telemetry::SplitEventMessage{std::move(split->event), *epoch, *tree_id});
        } else {
            // Every entry that is not a split is read as a component entry.
            auto& component = std::get<ComponentEntry>(event);
            send_or_warn(
                telemetry::ComponentState{std::move(component.snapshot), *epoch, *tree_id});
        }
    }
    for (const auto& entry : state->f_stats) {
        send_or_warn(
            telemetry::FComponentStats{entry.plus, entry.minus, *epoch, *tree_id, entry.iter_no});
    }
}

// The reducers take and return the record by value, so an empty record passes through untouched
// and the caller reassigns the result.
std::optional<FitRecord> log_split_reducer(std::optional<FitRecord> record, RawLoggingEvent event) {
    if (record) record->events.push_back(std::move(event));
    return record;
}

std::optional<FitRecord> log_component_reducer(std::optional<FitRecord> record,
                                               const FittingState& fitting_state,
                                               std::uint64_t iter_no) {
    if (!record) return record;
    // Adds one component event per feature for each action.
    record->events.reserve(record->events.size() + fitting_state.n_cols);
    for (std::uint64_t col = 0; col < fitting_state.n_cols; ++col) {
        record->events.push_back(create_raw_component_event(fitting_state, col, iter_no));
    }
    return record;
}

std::optional<FitRecord> log_f_component_reducer(std::optional<FitRecord> record,
                                                 const FittingState& fitting_state,
                                                 std::uint64_t iter_no) {
    if (!record) return record;
    auto [plus, minus] =
        compute_f_component_stats(fitting_state.f_plus, fitting_state.f_minus, record->scratch);
    // Each summary carries the action index under which it is sent.
    record->f_stats.push_back({plus, iter_no, minus});
    return record;
}

}  // namespace kav::grid_tensor
