/*
 * Tests the diagnostic helpers that summarise and log a fitted grid's components. It covers
 * percentiles interpolated between sorted ranks and per-component summary statistics. It checks
 * that snapshots pack interval bounds and then values as little-endian doubles, and that the
 * reducer accumulates logging events. The final-state tests send recorded events, one final
 * snapshot per feature and the summaries through the telemetry channel. Those tests need an epoch
 * and tree id in context and a live event sender; otherwise events are dropped and a warning is
 * printed to standard output.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "common/errors.hpp"
#include "grid_tensor/logging_helpers.hpp"
#include "logging/reducer.hpp"
#include "logging_test_support.hpp"

namespace {

using namespace kav::logging;
using kav::VectorView;
using kav::grid_tensor::GridTensor;
using kav::test::captured_stdout;
using kav::test::RecordingHandle;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads bytes as consecutive 8-byte little-endian doubles. A trailing partial group fails the size
// check and is skipped by the loop bound.
std::vector<double> decode_f64(const Bytes& bytes) {
    EXPECT_EQ(bytes.size() % 8, 0u);
    std::vector<double> out;
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t bits = 0;
        // Starting at the highest byte of the group and shifting left puts byte i + 0 in the
        // lowest position, which is the little-endian order.
        for (int b = 7; b >= 0; --b) bits = (bits << 8) | bytes[i + static_cast<std::size_t>(b)];
        out.push_back(std::bit_cast<double>(bits));
    }
    return out;
}

// Equality that treats NaN as equal to NaN.
void expect_same(double actual, double expected) {
    // Needed because several percentile and summary cases expect NaN, which EXPECT_EQ never
    // matches.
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
    // The rank is p * (n - 1) over the sorted values. For {1, 2, 3, 4} at 0.25 the rank is 0.75,
    // giving 1 + 0.75 * (2 - 1) = 1.75. For five values at 0.95 the rank is 3.8, giving 4 + 0.8 =
    // 4.8.
    const Case cases[] = {
        {{5.0}, 0.0, 5.0},
        {{5.0}, 0.99, 5.0},
        {{}, 0.5, kNaN},
        {{1, 2, 3, 4}, 0.25, 1.75},
        {{3, 1, 2}, 0.5, 2.0},
        {{4, 3, 2, 1}, 1.0, 4.0},
        {{1, 2, 3, 4, 5}, 0.95, 4.8},
        {{2, 1}, -0.5, 1.0},   // negative ranks clamp to the smallest value
        {{2, 1}, kNaN, 1.0},   // so does a NaN rank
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
    // Three elements with a stride of two doubles read 9, 1 and 5 and skip the interleaved -1
    // entries, so the median is 5.
    EXPECT_EQ(kav::grid_tensor::percentile(VectorView(strided, 3, 2 * sizeof(double)), 0.5), 5.0);
    // A rank beyond the values is refused instead of reading past them.
    EXPECT_THROW(kav::grid_tensor::percentile(std::vector<double>{1, 2}, 1.5), kav::InternalError);
}

TEST(FComponentStats, SummarisesEachComponent) {
    const std::vector<double> plus{4, 1, 3, 2};
    const std::vector<double> minus{1, kNaN, 3};
    // Plus sorts to 1, 2, 3, 4 with mean 2.5. The squared deviations sum to 5, and 5 / 4 gives a
    // variance of 1.25. p95 has rank 0.95 * 3 = 2.85, so it is 3 + 0.85 = 3.85.
    const auto [p, m] = kav::grid_tensor::compute_f_component_stats(plus, minus);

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
    // With three values the p25 rank is 0.5, halfway between 1 and 3.
    EXPECT_EQ(m.p25, 2.0);  // sorted as [1, 3, NaN]
    EXPECT_EQ(m.n_samples, 3u);

    // An empty component keeps its extremes at the starting infinities and reports mean 0 but NaN
    // spread and percentiles. The second component is summarised independently, so it still counts
    // four samples.
    const auto [e, unused] =
        kav::grid_tensor::compute_f_component_stats(std::vector<double>{}, plus);
    EXPECT_EQ(e.min_val, kInf);
    EXPECT_EQ(e.max_val, -kInf);
    EXPECT_EQ(e.mean_val, 0.0);
    for (double v : {e.std_val, e.p25, e.p50, e.p75, e.p95, e.p99}) EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(e.n_samples, 0u);
    EXPECT_EQ(unused.n_samples, 4u);
}

TEST(ComponentSnapshot, PacksBoundsThenValuesLittleEndian) {
    // Two intervals give four bounds plus two values, which is six doubles or 48 bytes. Column and
    // iteration are copied as given.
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

TEST(LogSplitReducer, AppendsOnlyWithAnAccumulator) {
    SplitEvent event;
    event.iter_no = 3;
    // Without an accumulator the reducer returns nothing. With one, every entry is appended in
    // arrival order whatever its kind.
    EXPECT_FALSE(log_split_reducer(std::nullopt, SplitEntry{event}).has_value());
    auto state = log_split_reducer(LoggingState{}, SplitEntry{event});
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
    // In feature 0's interval 1, backbone 0.5 and tilt 1.0 give the one non-trivial final value
    // checked below.
    g.backbone_values = {{2.0, 0.5}, {1.0}};
    g.tilt_values = {{0.0, 1.0}, {0.0}};
    g.lambda_plus = 3.0;
    g.lambda_minus = 0.25;
    return g;
}

LoggingState recorded_fit() {
    // Holds one split and one component event at iteration 0 for column 1, and summaries for
    // features 0 and 1. The plus mean is 1 and the minus mean is 2, so the sink check can tell the
    // two apart.
    LoggingState state;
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

TEST_F(FinalStatesTest, SendsRecordedEventsThenFinalSnapshotsThenSummaries) {
    TelemetrySession session;
    context::EpochGuard epoch(2);
    context::TreeIdGuard tree(5);
    const std::string out = captured_stdout([] {
        kav::grid_tensor::log_final_component_states(recorded_fit(), two_feature_grid(), 7);
    });
    // Successful sends print nothing.
    EXPECT_EQ(out, "");

    RecordingHandle rec;
    session.finish(*rec.handle);
    // Recorded events keep their own iteration 0. The final snapshots carry the iteration 7 passed
    // in, one per feature, before the summaries. Every call carries epoch 2 and tree 5 from the
    // guards.
    EXPECT_EQ(rec.sink->calls, (std::vector<std::string>{
                                   "split 2 5 0",
                                   "component 2 5 0 1",
                                   "component 2 5 7 0",
                                   "component 2 5 7 1",
                                   "f_stats 2 5 0",
                                   "f_stats 2 5 1",
                               }));
    // Index 0 is the recorded component event, so index 1 is feature 0's final snapshot.
    const auto& split_feature = rec.sink->component_states[1];
    // Bounds come first. The values shown equal backbone times cosh of tilt: 2.0 * cosh(0) = 2.0
    // and 0.5 * cosh(1.0).
    EXPECT_EQ(decode_f64(split_feature.data),
              (std::vector<double>{-kInf, 2.5, 2.5, kInf, 2.0, 0.5 * std::cosh(1.0)}));
    EXPECT_EQ(split_feature.intervals_count, 2u);
    EXPECT_EQ(decode_f64(*split_feature.backbone_data), (std::vector<double>{2.0, 0.5}));
    EXPECT_EQ(decode_f64(*split_feature.tilt_data), (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(split_feature.lambda_plus, 3.0);
    EXPECT_EQ(split_feature.lambda_minus, 0.25);
    const auto& plain_feature = rec.sink->component_states[2];
    EXPECT_EQ(decode_f64(plain_feature.data), (std::vector<double>{-kInf, kInf, 1.0}));
    EXPECT_EQ(plain_feature.intervals_count, 1u);
    EXPECT_EQ(rec.sink->f_stats[1].second.mean_val, 2.0);
}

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
    // Missing context gives a single warning for the whole call. A closed channel instead gives
    // one warning per failed send.
    const Case cases[] = {
        {"no epoch", std::nullopt, 1, true,
         target + "Logging events dropped: epoch context not set\n"},
        {"no tree", 0, std::nullopt, true,
         target + "Logging events dropped: tree_id context not set\n"},
        {"receiver gone", 0, 1, false, six_closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh session so the sender state does not leak from case to
        // case.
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
        if (c.receiver_alive) {
            // Dropped events never reach the live receiver.
            EXPECT_EQ(session->receiver().pending(), 0u);
        }
        // Removes the sender so the next case and later tests start without it.
        clear_event_sender();
    }
    // Without an accumulator nothing happens at all, context or not.
    context::set_epoch(std::nullopt);
    // Epoch is cleared first, so empty output shows that a missing accumulator returns before the
    // context check could warn.
    EXPECT_EQ(captured_stdout([] {
                  kav::grid_tensor::log_final_component_states(std::nullopt, two_feature_grid(),
                                                               3);
              }),
              "");
}

}  // namespace
