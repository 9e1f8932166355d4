/*
 * Tests for fit diagnostics. They cover percentiles and per-iteration summaries of the two f
 * components, the byte packing of component snapshots, and the log reducers that append split,
 * component and summary records to an optional FitRecord. They also cover the function that sends
 * a finished record, followed by final per-feature snapshots, through the telemetry channel.
 * Records are built both from a hand-made five-sample fitting state and from a short real fit.
 * Each log reducer is a no-op when given nullopt. Sending needs epoch and tree_id context and a
 * live receiver; otherwise events are dropped with warnings printed to stdout.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "common/errors.hpp"
#include "common/rng.hpp"
#include "grid_tensor/fit.hpp"
#include "grid_tensor/fit_diagnostics.hpp"
#include "grid_tensor/reducer.hpp"
#include "telemetry_test_support.hpp"
#include "test_grid_tensor_support.hpp"

namespace {

using namespace kav::telemetry;
using kav::VectorView;
using kav::grid_tensor::ComponentEntry;
using kav::grid_tensor::FitRecord;
using kav::grid_tensor::FittingAction;
using kav::grid_tensor::FittingState;
using kav::grid_tensor::GridTensor;
using kav::grid_tensor::Resplit;
using kav::grid_tensor::SortedColumns;
using kav::grid_tensor::Split;
using kav::grid_tensor::SplitCacheView;
using kav::grid_tensor::SplitEntry;
using kav::test::captured_stdout;
using kav::test::RecordingHandle;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reverses the snapshot packing: each group of eight bytes is a little-endian double. Bytes are
// shifted in starting from the most significant, at index 7, down to index 0. A trailing partial
// group is skipped after the size check reports it.
std::vector<double> decode_f64(const Bytes& bytes) {
    EXPECT_EQ(bytes.size() % 8, 0u);
    std::vector<double> out;
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t bits = 0;
        for (int b = 7; b >= 0; --b) bits = (bits << 8) | bytes[i + static_cast<std::size_t>(b)];
        out.push_back(std::bit_cast<double>(bits));
    }
    return out;
}

// Equality that treats NaN as equal to NaN.
void expect_same(double actual, double expected) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
    } else {
        EXPECT_EQ(actual, expected);
    }
}

TEST(Percentile, LinearInterpolationBetweenClosestRanks) {
    struct Case {
        std::vector<double> values;
        double p;
        double expected;
    };
    // With n sorted values, the rank p * (n - 1) splits into an index and a fraction. For {1, 2,
    // 3, 4} at 0.25 the rank is 0.75, giving 1 + 0.75 * (2 - 1) = 1.75. For five values at 0.95
    // the rank is 3.8, giving 4 + 0.8 = 4.8. An empty input gives NaN.
    const Case cases[] = {
        {{5.0}, 0.0, 5.0},
        {{5.0}, 0.99, 5.0},
        {{}, 0.5, kNaN},
        {{1, 2, 3, 4}, 0.25, 1.75},
        {{3, 1, 2}, 0.5, 2.0},
        {{4, 3, 2, 1}, 1.0, 4.0},
        {{1, 2, 3, 4, 5}, 0.95, 4.8},
        {{2, 1}, -0.5, 1.0},       // negative ranks clamp to the smallest value
        {{2, 1}, kNaN, 1.0},       // so does a NaN rank
        {{kNaN, 3, 1}, 0.5, 3.0},  // NaNs sort after every number
        {{kNaN, 3, 1}, 0.0, 1.0},
        {{kNaN, 3, 1}, 1.0, kNaN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.values) + " at " + std::to_string(c.p));
        expect_same(kav::grid_tensor::percentile(c.values, c.p), c.expected);
    }
    // Strided views are read element by element.
    const double strided[] = {9, -1, 1, -1, 5, -1};
    EXPECT_EQ(kav::grid_tensor::percentile(VectorView(strided, 3, 2 * sizeof(double)), 0.5), 5.0);
    // A rank beyond the values is refused instead of reading past them.
    EXPECT_THROW(kav::grid_tensor::percentile(std::vector<double>{1, 2}, 1.5), kav::InternalError);
}

// The summary percentiles are counted or selected, not sorted for: they must be the sorted
// ones bit for bit, whatever the values (few distinct ones, all distinct, NaN, zeros of both
// signs) and their count (the working space reused from longer calls).
TEST(FComponentStats, SummaryPercentilesAreTheSortedOnes) {
    kav::Rng rng(7);
    kav::grid_tensor::PercentileScratch scratch;
    // The sizes mix tiny, odd, even and large counts. Ending with 3 after 20000 runs on scratch
    // space already grown by longer calls.
    for (std::size_t n : {2, 3, 4, 5, 7, 10, 21, 100, 101, 1000, 20000, 4097, 3}) {
        // Pattern 0 spreads values over 1000 levels, and pattern 1 uses five levels so ties
        // dominate. Pattern 2 puts one NaN at a random position. Pattern 3 uses 1e9 levels so
        // values are nearly all distinct. Pattern 4 turns every value below 30 into +0 or -0 at
        // random.
        for (int pattern = 0; pattern < 5; ++pattern) {
            std::vector<double> values(n);
            for (double& v : values) {
                const double levels = pattern == 1 ? 5.0 : pattern == 3 ? 1e9 : 1000.0;
                v = static_cast<double>(rng.gen_range(static_cast<std::uint64_t>(levels))) / 7.0;
                if (pattern == 4 && v < 30.0) v = rng.gen_range(2) == 0 ? 0.0 : -0.0;
            }
            if (pattern == 2) values[rng.gen_range(n)] = kNaN;
            const auto percentiles = kav::grid_tensor::summary_percentiles(values, scratch);
            for (std::size_t k = 0; k < percentiles.size(); ++k) {
                const double p = kav::grid_tensor::kSummaryPercentiles[k];
                // Comparing bit patterns makes NaN equal to NaN and tells +0 from -0.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(percentiles[k]),
                          std::bit_cast<std::uint64_t>(kav::grid_tensor::percentile(values, p)))
                    << "n = " << n << ", pattern " << pattern << ", p = " << p;
            }
        }
    }
}

TEST(FComponentStats, SummarisesEachComponent) {
    const std::vector<double> plus{4, 1, 3, 2};
    const std::vector<double> minus{1, kNaN, 3};
    kav::grid_tensor::PercentileScratch scratch;
    // For plus, sorted as {1, 2, 3, 4}, the mean is 2.5 and the squared deviations sum to 5, so
    // the variance is 5 / 4 = 1.25. p95 has rank 0.95 * 3 = 2.85, giving 3 + 0.85 = 3.85, and p99
    // similarly gives 3.97. These two results carry rounding from the rank, so they are compared
    // within a few ulps.
    const auto [p, m] = kav::grid_tensor::compute_f_component_stats(plus, minus, scratch);

    EXPECT_EQ(p.min_val, 1.0);
    EXPECT_EQ(p.max_val, 4.0);
    EXPECT_EQ(p.mean_val, 2.5);
    EXPECT_EQ(p.std_val, std::sqrt(1.25));  // population form: divides by n
    EXPECT_EQ(p.p25, 1.75);
    EXPECT_EQ(p.p50, 2.5);
    EXPECT_EQ(p.p75, 3.25);
    EXPECT_DOUBLE_EQ(p.p95, 3.85);
    EXPECT_DOUBLE_EQ(p.p99, 3.97);
    EXPECT_EQ(p.n_samples, 4u);

    EXPECT_EQ(m.min_val, 1.0);  // NaNs ignored for the extremes...
    EXPECT_EQ(m.max_val, 3.0);
    EXPECT_TRUE(std::isnan(m.mean_val));  // ...but they propagate into mean and spread
    EXPECT_TRUE(std::isnan(m.std_val));
    EXPECT_EQ(m.p25, 2.0);  // sorted as [1, 3, NaN]
    EXPECT_EQ(m.n_samples, 3u);

    // An empty component gets the neutral extremes (+inf for min, -inf for max), a mean of 0, and
    // NaN for its spread and every percentile. The second component is summarised on its own.
    const auto [e, unused] =
        kav::grid_tensor::compute_f_component_stats(std::vector<double>{}, plus, scratch);
    EXPECT_EQ(e.min_val, kInf);
    EXPECT_EQ(e.max_val, -kInf);
    EXPECT_EQ(e.mean_val, 0.0);
    for (double v : {e.std_val, e.p25, e.p50, e.p75, e.p95, e.p99}) EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(e.n_samples, 0u);
    EXPECT_EQ(unused.n_samples, 4u);
}

// The layout is k lower bounds, then k upper bounds, then k values, eight bytes each. Two
// intervals therefore give 6 * 8 = 48 bytes, and the first value starts at byte 4 * 8 = 32. A
// snapshot built from plain data carries no backbone, tilt or lambda fields.
TEST(ComponentSnapshot, PacksBoundsThenValuesLittleEndian) {
    const auto snapshot = kav::grid_tensor::create_component_snapshot_from_data(
        {{-kInf, 2.5}, {2.5, kInf}}, {1.0, 3.0}, 4, 9);
    ASSERT_EQ(snapshot.data.size(), 6u * 8u);
    EXPECT_EQ(decode_f64(snapshot.data), (std::vector<double>{-kInf, 2.5, 2.5, kInf, 1.0, 3.0}));
    // 1.0 = 0x3FF0000000000000, least significant byte first.
    EXPECT_EQ(Bytes(snapshot.data.begin() + 32, snapshot.data.begin() + 40),
              (Bytes{0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
    EXPECT_EQ(snapshot.intervals_count, 2u);
    EXPECT_EQ(snapshot.col, 4u);
    EXPECT_EQ(snapshot.iter_no, 9u);
    EXPECT_FALSE(snapshot.backbone_data || snapshot.tilt_data || snapshot.lambda_plus ||
                 snapshot.lambda_minus);
}

// Passing nullopt keeps recording switched off. Given an accumulator, each entry is appended in
// call order.
TEST(LogSplitReducer, AppendsOnlyWithAnAccumulator) {
    SplitEvent event;
    event.iter_no = 3;
    EXPECT_FALSE(log_split_reducer(std::nullopt, SplitEntry{event}).has_value());
    auto state = log_split_reducer(FitRecord{}, SplitEntry{event});
    state = log_split_reducer(std::move(state), ComponentEntry{});
    ASSERT_TRUE(state);
    ASSERT_EQ(state->events.size(), 2u);
    EXPECT_EQ(std::get<SplitEntry>(state->events[0]).event.iter_no, 3u);
    EXPECT_TRUE(std::holds_alternative<ComponentEntry>(state->events[1]));
}

// A grid with one split feature and one feature without splits.
GridTensor two_feature_grid() {
    GridTensor g;
    g.splits = {{2.5}, {}};
    g.interval_counts = {{3, 2}, {5}};
    g.intervals = {{{-kInf, 2.5}, {2.5, kInf}}, {{-kInf, kInf}}};
    g.backbone_values = {{2.0, 0.5}, {1.0}};
    g.tilt_values = {{0.0, 1.0}, {0.0}};
    g.lambda_plus = 3.0;
    g.lambda_minus = 0.25;
    return g;
}

// The record holds one split entry at iteration 0, one component snapshot of column 1, and
// summaries for iterations 0 and 1. The plus and minus means differ, so a sink's stored half can
// be identified.
FitRecord recorded_fit() {
    FitRecord state;
    SplitEvent split;
    split.iter_no = 0;
    state.events.emplace_back(SplitEntry{split});
    ComponentStateSnapshot snap;
    snap.iter_no = 0;
    snap.col = 1;
    state.events.emplace_back(ComponentEntry{snap});
    FComponentSummary plus, minus;
    plus.mean_val = 1.0;
    minus.mean_val = 2.0;
    state.f_stats.push_back({plus, 0, minus});
    state.f_stats.push_back({plus, 1, minus});
    return state;
}

using FinalStatesTest = kav::test::TelemetryFixture;

// With context and a live channel nothing is printed. Every call string carries epoch 2 and tree 5
// from the guards. Recorded events keep their own iteration 0, the final snapshots use the passed
// iteration 7 for columns 0 and 1, and the summaries come last.
TEST_F(FinalStatesTest, SendsRecordedEventsThenFinalSnapshotsThenSummaries) {
    TelemetrySession session;
    context::EpochGuard epoch(2);
    context::TreeIdGuard tree(5);
    const std::string out = captured_stdout([] {
        kav::grid_tensor::log_final_component_states(recorded_fit(), two_feature_grid(), 7);
    });
    EXPECT_EQ(out, "");

    RecordingHandle rec;
    session.finish(*rec.handle);
    EXPECT_EQ(rec.sink->calls, (std::vector<std::string>{
                                   "split 2 5 0",
                                   "component 2 5 0 1",
                                   "component 2 5 7 0",
                                   "component 2 5 7 1",
                                   "f_stats 2 5 0",
                                   "f_stats 2 5 1",
                               }));
    // Index 0 is the recorded snapshot, so index 1 is the final snapshot of the split feature.
    // Each of its values is backbone * cosh(tilt): 2.0 * cosh(0) = 2.0, then 0.5 * cosh(1.0).
    const auto& split_feature = rec.sink->component_states[1];
    EXPECT_EQ(decode_f64(split_feature.data),
              (std::vector<double>{-kInf, 2.5, 2.5, kInf, 2.0, 0.5 * std::cosh(1.0)}));
    EXPECT_EQ(split_feature.intervals_count, 2u);
    EXPECT_EQ(decode_f64(*split_feature.backbone_data), (std::vector<double>{2.0, 0.5}));
    EXPECT_EQ(decode_f64(*split_feature.tilt_data), (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(split_feature.lambda_plus, 3.0);
    EXPECT_EQ(split_feature.lambda_minus, 0.25);
    // Without a cut, the final snapshot still packs the single interval's bounds and its value,
    // 1.0 * cosh(0). A raw component event for such a feature leaves data empty.
    const auto& plain_feature = rec.sink->component_states[2];
    EXPECT_EQ(decode_f64(plain_feature.data), (std::vector<double>{-kInf, kInf, 1.0}));
    EXPECT_EQ(plain_feature.intervals_count, 1u);
    EXPECT_EQ(rec.sink->f_stats[1].second.mean_val, 2.0);
}

// A missing epoch or tree_id drops the whole batch with a single warning. A sender whose receiver
// is gone fails each of the six sends with its own warning.
TEST_F(FinalStatesTest, DropsWithAWarningWithoutContextOrChannel) {
    const std::string target = "[kav::grid_tensor::logging_helpers] [WARN] ";
    struct Case {
        const char* name;
        std::optional<std::uint64_t> epoch;
        std::optional<std::uint64_t> tree_id;
        bool receiver_alive;
        std::string expected;
    };
    const std::string closed = target + "Failed to send logging event (channel may be closed)\n";
    std::string six_closed;
    for (int i = 0; i < 6; ++i) six_closed += closed;  // 2 events + 2 finals + 2 summaries
    const Case cases[] = {
        {"no epoch", std::nullopt, 1, true,
         target + "Logging events dropped: epoch context not set\n"},
        {"no tree", 0, std::nullopt, true,
         target + "Logging events dropped: tree_id context not set\n"},
        {"receiver gone", 0, 1, false, six_closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TelemetrySession> session(std::in_place);
        if (!c.receiver_alive) {
            // Leave the sender installed while the receiving end goes away.
            auto channel = create_event_channel();
            set_event_sender(std::move(channel.sender));
        }
        context::set_epoch(c.epoch);
        context::set_tree_id(c.tree_id);
        const std::string out = captured_stdout([] {
            kav::grid_tensor::log_final_component_states(recorded_fit(), two_feature_grid(), 3);
        });
        EXPECT_EQ(out, c.expected);
        // Nothing was queued for the session's receiver when a context was missing.
        if (c.receiver_alive) {
            EXPECT_EQ(session->receiver().pending(), 0u);
        }
        // Removes this case's sender so it does not carry into the next case.
        clear_event_sender();
    }
    // Without an accumulator nothing happens at all, context or not.
    context::set_epoch(std::nullopt);
    EXPECT_EQ(captured_stdout([] {
                  kav::grid_tensor::log_final_component_states(std::nullopt, two_feature_grid(), 3);
              }),
              "");
}

// ---- Records derived from a fitting state ----

// Five samples, two features. Sorted orders: feature 0 -> samples 1,3,0,4,2 (values 1..5);
// feature 1 -> samples 1,3,2,4,0.
struct SmallState {
    // Row-major 5x2: row i is (x[2i], x[2i + 1]), so feature 0 holds 3, 1, 5, 2, 4 and feature 1
    // holds 0.5, 0.1, 0.3, 0.2, 0.4.
    std::vector<double> x{3.0, 0.5, 1.0, 0.1, 5.0, 0.3, 2.0, 0.2, 4.0, 0.4};
    std::vector<double> y{1, 2, 3, 4, 5};
    FittingState state;

    SmallState() : state(FittingState::create(kav::MatrixView::row_major(x.data(), 5, 2), y)) {
        // Split positions index each feature's sorted order. Cut 2 therefore takes feature 0's
        // third smallest value, 3.0, and cut 4 takes 5.0.
        state.statistics.sorted =
            std::make_shared<const SortedColumns>(SortedColumns::build(state.x));
        // Feature 0 cut at positions 2 and 4: intervals [0,2) [2,4) [4,5).
        state.split_positions = {{2, 4}, {}};
        state.backbone_values = {{2.0, 0.5, 1.5}, {1.25}};
        state.tilt_values = {{0.0, 1.0, -0.5}, {0.0}};
        state.lambda_plus = 3.0;
        state.lambda_minus = 0.25;
        state.error = 1.5;
        state.iteration = 4;
    }
};

// Builds the split entry for an action already applied to state and unwraps the event. err_before
// defaults to 2.0, so it differs from err_after, which is the state's error of 1.5.
SplitEvent split_event_of(const FittingState& state, const FittingAction& action,
                          double err_before = 2.0) {
    const auto raw = kav::grid_tensor::create_simple_split_event(state, action, err_before);
    return std::get<SplitEntry>(raw).event;
}

TEST(SplitEventOfState, DescribesTheActionOnTheNewState) {
    SmallState s;
    struct Case {
        const char* name;
        FittingAction action;
        SplitAction code;
        double split_value;
        std::uint64_t left_idx, left_count, right_count;
        double update_a, update_b;
    };
    const double b1 = 0.5 * std::cosh(1.0);
    const double b2 = 1.5 * std::cosh(-0.5);
    // At cut 2, the left interval is index 0 and the right is index 1, with two samples each. At
    // cut 4, the left is index 1 with two samples and the right is index 2 with one. update_a and
    // update_b are backbone * cosh(tilt) of those two intervals. Three intervals times one gives 3
    // cells.
    const Case cases[] = {
        {"split at the first cut", Split{{}, {}, 0, 0.25, 0, 2}, SplitAction::Split, 3.0, 0, 2, 2,
         2.0, b1},
        {"split at the last cut", Split{{}, {}, 0, 0.25, 3, 4}, SplitAction::Split, 5.0, 1, 2, 1,
         b1, b2},
        {"resplit of the first cut", Resplit{{}, {}, 0, 0.25, 0, 2}, SplitAction::Resplit, 3.0, 0,
         2, 2, 2.0, b1},
        {"resplit of the last cut", Resplit{{}, {}, 0, 0.25, 1, 4}, SplitAction::Resplit, 5.0, 1, 2,
         1, b1, b2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SplitEvent e = split_event_of(s.state, c.action);
        EXPECT_EQ(e.action, c.code);
        EXPECT_EQ(e.split_value, c.split_value);
        EXPECT_EQ(e.left_interval_idx, c.left_idx);
        EXPECT_EQ(e.left_count, c.left_count);
        EXPECT_EQ(e.right_count, c.right_count);
        EXPECT_EQ(e.update_a, c.update_a);
        EXPECT_EQ(e.update_b, c.update_b);
        EXPECT_EQ(e.gain, 0.25);
        EXPECT_EQ(e.err_before, 2.0);
        EXPECT_EQ(e.err_after, 1.5);
        EXPECT_EQ(e.n_cells_after, 3u);
        EXPECT_EQ(e.col, 0u);
        EXPECT_EQ(e.iter_no, 4u);
    }

    // A right neighbour without grid values reads as 0.
    s.state.backbone_values[0].pop_back();
    EXPECT_EQ(split_event_of(s.state, Split{{}, {}, 0, 0.0, 0, 4}).update_b, 0.0);
}

TEST(SplitEventOfState, RefusesActionsThatDoNotFitTheState) {
    SmallState s;
    // Each action names a feature, split or position that SmallState does not have, and each is
    // refused with InternalError.
    const FittingAction bad[] = {
        Split{{}, {}, 0, 0.0, 0, 3},    // not a cut of feature 0
        Split{{}, {}, 2, 0.0, 0, 2},    // no feature 2
        Resplit{{}, {}, 0, 0.0, 5, 2},  // no split 5
        Resplit{{}, {}, 0, 0.0, 2, 4},  // split indexes stop at 1 (the last interval is 2)
        Resplit{{}, {}, 0, 0.0, 0, 9},  // position beyond the samples
    };
    for (const auto& action : bad)
        EXPECT_THROW(split_event_of(s.state, action), kav::InternalError);
}

TEST(SplitEventOfState, CellCountSaturatesAtTheLargestStorableInteger) {
    for (const auto& [features, expected] :
         {std::pair<std::size_t, std::uint64_t>{62, std::uint64_t{1} << 62},
          std::pair<std::size_t, std::uint64_t>{63, 9223372036854775807u},
          std::pair<std::size_t, std::uint64_t>{80, 9223372036854775807u}}) {
        // Every feature is zero except feature 0 of row 1, so feature 0 sorts as row 0 then row 1,
        // and cut position 1 falls between them. Each feature gets two grid values, so the cells
        // number 2^features: 2^62 fits, while 63 or more features saturate at 2^63 - 1.
        std::vector<double> x(2 * features, 0.0);
        x[features] = 1.0;  // feature 0 of row 1
        const std::vector<double> y{0.0, 1.0};
        FittingState state =
            FittingState::create(kav::MatrixView::row_major(x.data(), 2, features), y);
        state.statistics.sorted =
            std::make_shared<const SortedColumns>(SortedColumns::build(state.x));
        state.split_positions[0] = {1};
        state.backbone_values.assign(features, {1.0, 1.0});
        state.tilt_values.assign(features, {0.0, 0.0});
        EXPECT_EQ(split_event_of(state, Split{{}, {}, 0, 0.0, 0, 1}).n_cells_after, expected)
            << features << " features";
    }
}

TEST(ComponentEventOfState, PacksIntervalsValuesAndRawLists) {
    SmallState s;
    const auto raw = kav::grid_tensor::create_raw_component_event(s.state, 0, 8);
    const auto& cut = std::get<ComponentEntry>(raw).snapshot;
    // Feature 0's three intervals are bounded by the cut values 3.0 and 5.0. They are laid out as
    // lower bounds, upper bounds, then backbone * cosh(tilt) values. The raw backbone and tilt
    // lists follow unchanged.
    EXPECT_EQ(decode_f64(cut.data),
              (std::vector<double>{-kInf, 3.0, 5.0, 3.0, 5.0, kInf, 2.0, 0.5 * std::cosh(1.0),
                                   1.5 * std::cosh(-0.5)}));
    EXPECT_EQ(cut.intervals_count, 3u);
    EXPECT_EQ(decode_f64(*cut.backbone_data), (std::vector<double>{2.0, 0.5, 1.5}));
    EXPECT_EQ(decode_f64(*cut.tilt_data), (std::vector<double>{0.0, 1.0, -0.5}));
    EXPECT_EQ(cut.lambda_plus, 3.0);
    EXPECT_EQ(cut.lambda_minus, 0.25);
    EXPECT_EQ(cut.col, 0u);
    EXPECT_EQ(cut.iter_no, 8u);

    const auto plain_raw = kav::grid_tensor::create_raw_component_event(s.state, 1, 8);
    const auto& plain = std::get<ComponentEntry>(plain_raw).snapshot;
    EXPECT_TRUE(plain.data.empty());
    EXPECT_EQ(plain.intervals_count, 1u);
    EXPECT_EQ(decode_f64(*plain.backbone_data), (std::vector<double>{1.25}));
    EXPECT_EQ(decode_f64(*plain.tilt_data), (std::vector<double>{0.0}));
    EXPECT_EQ(plain.lambda_plus, 3.0);

    // A cut at the end of the sorted order has no sample to take its value from.
    s.state.split_positions[1] = {5};
    s.state.backbone_values[1] = {1.0, 1.0};
    s.state.tilt_values[1] = {0.0, 0.0};
    const auto end_raw = kav::grid_tensor::create_raw_component_event(s.state, 1, 0);
    const auto& end_cut = std::get<ComponentEntry>(end_raw).snapshot;
    // Position 5 equals the sample count, so the cut reads as +inf and the second interval becomes
    // [inf, inf].
    EXPECT_EQ(decode_f64(end_cut.data), (std::vector<double>{-kInf, kInf, kInf, kInf, 1.0, 1.0}));

    // Column 2 does not exist in the two-feature state.
    EXPECT_THROW(kav::grid_tensor::create_raw_component_event(s.state, 2, 0), kav::InternalError);
}

TEST(StateReducers, FillOnlyAnExistingAccumulator) {
    SmallState s;
    s.state.f_plus = {1, 2, 3, 4, 5};
    s.state.f_minus = {0, 0, 0, 0, 2};
    EXPECT_FALSE(log_component_reducer(std::nullopt, s.state, 1).has_value());
    EXPECT_FALSE(log_f_component_reducer(std::nullopt, s.state, 1).has_value());

    // Here f_plus has mean 3 and f_minus has max 2. The summary reducer records the iteration it
    // is given, and the component reducer appends one snapshot per feature in column order.
    auto acc = log_f_component_reducer(FitRecord{}, s.state, 6);
    acc = log_component_reducer(std::move(acc), s.state, 6);
    ASSERT_TRUE(acc);
    ASSERT_EQ(acc->f_stats.size(), 1u);
    EXPECT_EQ(acc->f_stats[0].iter_no, 6u);
    EXPECT_EQ(acc->f_stats[0].plus.mean_val, 3.0);
    EXPECT_EQ(acc->f_stats[0].minus.max_val, 2.0);
    ASSERT_EQ(acc->events.size(), 2u);
    for (std::uint64_t col = 0; col < 2; ++col) {
        const auto& snap = std::get<ComponentEntry>(acc->events[col]).snapshot;
        EXPECT_EQ(snap.col, col);
        EXPECT_EQ(snap.iter_no, 6u);
    }
}

// The records against the real engine: drive the fit loop the way the fit driver does, and
// check the records against the engine's own bookkeeping and against the converted grid.
TEST_F(FinalStatesTest, RecordsOfARealFitAgreeWithTheEngine) {
    using namespace kav::grid_tensor;
    const auto d = kav::grid_tensor::testing::make_dataset(150, 21);
    GridTensorParams params;
    params.split_strategy_params = BestSplit{3, 0.0, 0.0};
    params.refinement_strategy_params = {RefinementKind::L2, 0.1, 0.05, 0.0, 0.0, kInf};
    const RefinementStrategy refinement =
        RefinementStrategy::from_params(params.refinement_strategy_params);
    SplitStrategy split(params.split_strategy_params);
    FittingState state = kav::grid_tensor::testing::prepared_state(d, refinement, split);
    std::optional<FitRecord> record = FitRecord{};
    kav::Rng rng(5);

    std::size_t actions = 0;
    // Each iteration proposes an action and applies it with fitting_reducer. It then builds the
    // split event from the updated state and the prior error, and feeds the split, the summary and
    // the per-feature snapshots into the record. The loop stops as soon as no action is proposed.
    for (std::uint64_t i = 0; i < 25; ++i) {
        state.iteration = i;
        const auto action =
            split.propose_next_action(state, SplitCacheView(state, refinement), rng);
        if (!action) break;
        const double err_before = state.error;
        fitting_reducer(state, *action, refinement, split);
        auto raw = create_simple_split_event(state, *action, err_before);
        const SplitEvent& e = std::get<SplitEntry>(raw).event;
        const auto& stats = state.statistics.interval_stats[e.col];
        // The two sides of the split hold exactly the samples of the engine's two adjacent
        // intervals, and the gain equals the error drop exactly.
        EXPECT_EQ(*e.left_count + *e.right_count,
                  stats[e.left_interval_idx].count + stats[e.left_interval_idx + 1].count);
        EXPECT_EQ(*e.err_after, err_before - *e.gain);
        EXPECT_EQ(e.iter_no, i);
        record = log_split_reducer(std::move(record), std::move(raw));
        record = log_f_component_reducer(std::move(record), state, i);
        record = log_component_reducer(std::move(record), state, i);
        ++actions;
    }
    ASSERT_GE(actions, 10u);
    FitRecord acc = std::move(*record);
    const std::uint64_t last_iteration = state.iteration;
    const std::size_t m = state.n_cols;
    // Each action adds one split entry plus one snapshot per feature to events, and one entry to
    // f_stats.
    ASSERT_EQ(acc.events.size(), actions * (1 + m));
    ASSERT_EQ(acc.f_stats.size(), actions);

    const auto [result, grid] = convert_state_to_result(std::move(state));
    // The last per-iteration snapshots carry exactly the converted grid's intervals, and every
    // recorded split value is one of its cuts.
    for (std::size_t j = 0; j < m; ++j) {
        // The last m events are the final iteration's snapshots, in column order.
        const auto& snap = std::get<ComponentEntry>(acc.events[acc.events.size() - m + j]).snapshot;
        const std::vector<double> data = decode_f64(snap.data);
        const std::size_t k = grid.intervals[j].size();
        ASSERT_EQ(snap.intervals_count, k);
        if (k == 1) continue;  // no cut: empty data
        for (std::size_t i = 0; i < k; ++i) {
            EXPECT_EQ(data[i], grid.intervals[j][i].first);
            EXPECT_EQ(data[k + i], grid.intervals[j][i].second);
        }
    }
    for (const auto& event : acc.events) {
        if (const auto* split_entry = std::get_if<SplitEntry>(&event)) {
            const auto& cuts = grid.splits[split_entry->event.col];
            EXPECT_NE(std::find(cuts.begin(), cuts.end(), *split_entry->event.split_value),
                      cuts.end());
        }
    }

    // Sent at the end: recorded events, one final snapshot per feature, then the summaries.
    TelemetrySession session;
    context::EpochGuard epoch(0);
    context::TreeIdGuard tree(3);
    const std::size_t recorded = acc.events.size();
    log_final_component_states(std::move(acc), grid, last_iteration);
    RecordingHandle rec;
    session.finish(*rec.handle);
    // The sent calls are the recorded events, then one final snapshot per feature, then one
    // summary per action. Iterations start at 0 and each yields an action, so the last summary
    // carries iteration actions - 1.
    ASSERT_EQ(rec.sink->calls.size(), recorded + m + actions);
    EXPECT_EQ(rec.sink->calls[recorded], "component 0 3 " + std::to_string(last_iteration) + " 0");
    EXPECT_EQ(rec.sink->calls.back(), "f_stats 0 3 " + std::to_string(actions - 1));
    EXPECT_EQ(rec.sink->split_events.size(), actions);
}

}  // namespace
