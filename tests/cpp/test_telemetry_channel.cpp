/*
 * Checks the telemetry path. Producers stamp events with the current epoch and tree context and
 * send them through a global sender slot into a FIFO channel that many senders can share. Draining
 * then replays the queued events into a logger sink in send order. A receiver reports closed only
 * once every sender is gone and its queue is empty, and sends fail once the receiver is released.
 * TelemetrySession installs a fresh sender in the slot; finish drains into a LoggerHandle and
 * clears the slot, and destruction or a move must leave the slot set only for a live session.
 * While the slot is empty, producers do nothing; when context is missing or the receiver is gone,
 * they print a warning.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/errors.hpp"
#include "telemetry/channel.hpp"
#include "telemetry/context.hpp"
#include "telemetry/producers.hpp"
#include "telemetry_test_support.hpp"

namespace {

using namespace kav::telemetry;
using kav::test::captured_stdout;
using kav::test::RecordingHandle;

using ChannelTest = kav::test::TelemetryFixture;

// Dereferences the optional unchecked, so use it only where a message is expected. std::get throws
// std::bad_variant_access if the message is of another kind.
double err_of(const std::optional<LoggingMessage>& m) {
    return std::get<GridErrorCombined>(*m).err;
}

TEST(Channel, DeliversInFifoOrderAndAfterSendersAreGone) {
    auto [tx, rx] = create_event_channel();
    // A copy is a second sender into the same channel; the channel stays open while either copy
    // lives.
    EventSender second = tx;
    EXPECT_TRUE(tx.send(GridErrorCombined{0, 1.0, false}));
    EXPECT_TRUE(second.send(GridErrorCombined{0, 2.0, false}));
    EXPECT_TRUE(tx.send(GridErrorCombined{0, 3.0, false}));
    {
        // Moving into a scope-local object and letting it die releases tx's share of the channel.
        EventSender gone = std::move(tx);
    }
    EXPECT_FALSE(rx.is_closed());  // `second` is still alive
    {
        EventSender gone = std::move(second);
    }
    // Queued messages survive the last sender; only then does the channel report closed.
    EXPECT_FALSE(rx.is_closed());
    EXPECT_EQ(err_of(rx.try_recv()), 1.0);
    EXPECT_EQ(err_of(rx.try_recv()), 2.0);
    EXPECT_EQ(err_of(rx.try_recv()), 3.0);
    // The queue is now empty and no sender is left, so the channel is closed from here on.
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, SendFailsOnceTheReceiverIsReleased) {
    auto channel = create_event_channel();
    EventSender tx = channel.sender;
    EXPECT_TRUE(tx.send(GridErrorCombined{}));
    {
        // Destroying the receiver makes every later send return false.
        EventReceiver gone = std::move(channel.receiver);
    }
    EXPECT_FALSE(tx.send(GridErrorCombined{}));
}

TEST_F(ChannelTest, SlotControlsEnabledStateAndSends) {
    // With no sender in the slot, logging reports disabled, and try_send_event returns false
    // instead of queueing.
    EXPECT_FALSE(is_logging_enabled());
    EXPECT_FALSE(try_send_event(GridErrorCombined{}));

    auto first = create_event_channel();
    set_event_sender(std::move(first.sender));
    EXPECT_TRUE(is_logging_enabled());
    EXPECT_TRUE(try_send_event(GridErrorCombined{0, 5.0, false}));
    // pending counts the queued messages not yet received.
    EXPECT_EQ(first.receiver.pending(), 1u);

    // Installing a new sender releases the old one: the old channel closes once drained.
    auto second = create_event_channel();
    set_event_sender(std::move(second.sender));
    EXPECT_TRUE(try_send_event(GridErrorCombined{0, 6.0, false}));
    EXPECT_EQ(err_of(first.receiver.try_recv()), 5.0);
    // The slot dropped first's sender, and try_recv took the last queued message, so the channel
    // closes.
    EXPECT_TRUE(first.receiver.is_closed());
    EXPECT_EQ(second.receiver.pending(), 1u);

    // Clearing drops second's sender; its queued message can still be received, after which it
    // reports closed.
    clear_event_sender();
    EXPECT_FALSE(is_logging_enabled());
    EXPECT_FALSE(try_send_event(GridErrorCombined{}));
    EXPECT_TRUE(second.receiver.try_recv().has_value());
    EXPECT_TRUE(second.receiver.is_closed());
}

TEST_F(ChannelTest, ProducersDoNothingWhenDisabled) {
    context::set_epoch(std::nullopt);  // would warn if the producers got past the check
    const std::string out = captured_stdout([] {
        // send_message and the log_* producers alike print and queue nothing.
        send_message(GridErrorCombined{});
        log_grid_error_fitted(false, 1.0);
        log_grid_error_combined(false, 1.0);
        log_combination_choice("BaggedTwoTensor", 0, {{0, 1.0}});
    });
    EXPECT_EQ(out, "");
    EXPECT_FALSE(is_logging_enabled());
}

// One producer scenario: the context to install, the call to make, and the single sink line (or
// nothing) and the console text expected from it.
struct ProducerCase {
    const char* name;
    std::optional<std::uint64_t> epoch;
    std::optional<std::uint64_t> tree_id;
    void (*produce)();
    const char* expected_call;  // nullptr: nothing is queued
    const char* expected_warning;
};

void produce_fitted() { log_grid_error_fitted(true, 0.25); }
void produce_combined() { log_grid_error_combined(false, 0.5); }
// The candidates are deliberately not in index order, to show they are passed through unsorted.
void produce_choice() {
    const std::vector<std::pair<std::uint64_t, double>> candidates{{2, 0.0}, {0, 1.5}};
    log_combination_choice("BaggedTwoTensor", 2, candidates);
}

// Exactly one warning is printed per dropped event. When both contexts are missing, only the epoch
// warning appears, as in "choice without epoch".
constexpr const char* kEpochWarning =
    "[kav::logging::buffers] [WARN] Logging event dropped: epoch context not set\n";
constexpr const char* kTreeWarning =
    "[kav::logging::buffers] [WARN] Logging event dropped: tree_id context not set\n";

TEST_F(ChannelTest, ContextStampedProducers) {
    // The boolean picks the label: log_grid_error_fitted(true, 0.25) yields "test",
    // log_grid_error_combined(false, 0.5) yields "train". Combined and choice events need no
    // tree_id.
    const ProducerCase cases[] = {
        {"fitted", 3, 7, produce_fitted, "error_fitted 3 7 0.250000 test", ""},
        {"fitted without tree", 3, std::nullopt, produce_fitted, nullptr, kTreeWarning},
        {"fitted without epoch", std::nullopt, 7, produce_fitted, nullptr, kEpochWarning},
        {"combined", 4, std::nullopt, produce_combined, "error_combined 4 0.500000 train", ""},
        {"combined without epoch", std::nullopt, 1, produce_combined, nullptr, kEpochWarning},
        {"choice", 5, std::nullopt, produce_choice, "choice 5 BaggedTwoTensor 2", ""},
        {"choice without epoch", std::nullopt, std::nullopt, produce_choice, nullptr,
         kEpochWarning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session per case, so the sink holds only this case's event.
        TelemetrySession session;
        context::set_epoch(c.epoch);
        context::set_tree_id(c.tree_id);
        const std::string out = captured_stdout(c.produce);
        EXPECT_EQ(out, c.expected_warning);
        RecordingHandle rec;
        // finish drains the session's channel into the recording handle.
        session.finish(*rec.handle);
        if (c.expected_call) {
            ASSERT_EQ(rec.sink->calls.size(), 1u);
            EXPECT_EQ(rec.sink->calls[0], c.expected_call);
        } else {
            EXPECT_TRUE(rec.sink->calls.empty());
        }
    }
    // The choice's candidates are copied in unchanged.
    TelemetrySession session;
    // The choice needs only an epoch; the last case left both contexts unset.
    context::set_epoch(0);
    produce_choice();
    RecordingHandle rec;
    session.finish(*rec.handle);
    ASSERT_EQ(rec.sink->candidate_lists.size(), 1u);
    EXPECT_EQ(rec.sink->candidate_lists[0],
              (std::vector<std::pair<std::uint64_t, double>>{{2, 0.0}, {0, 1.5}}));
}

TEST_F(ChannelTest, WarnsWhenTheReceiverIsGoneButTheSlotIsSet) {
    {
        auto channel = create_event_channel();
        // The receiver dies at the end of this block, while the moved sender lives on in the slot.
        set_event_sender(std::move(channel.sender));
    }  // receiver released, sender still installed
    context::set_epoch(0);
    context::set_tree_id(0);
    const std::string out = captured_stdout([] {
        // Each failed send prints one warning line, so these two sends produce two lines.
        send_message(EpochScaling{0, 1.0, 0});
        log_grid_error_fitted(false, 1.0);
    });
    const std::string line =
        "[kav::logging::buffers] [WARN] Failed to send logging event (channel may be closed)\n";
    EXPECT_EQ(out, line + line);

    // Warnings obey the console level.
    kav::console::set_max_level(kav::console::LevelFilter::Error);
    // At Error level the WARN line is suppressed, though the send still fails.
    EXPECT_EQ(captured_stdout([] { log_grid_error_fitted(false, 1.0); }), "");
}

TEST_F(ChannelTest, DrainDispatchesEveryKindInSendOrder) {
    auto channel = create_event_channel();
    set_event_sender(std::move(channel.sender));
    SplitEvent split;
    split.iter_no = 11;
    ComponentStateSnapshot snapshot;
    snapshot.iter_no = 12;
    snapshot.col = 2;
    CombinedGridSnapshot grid;
    grid.epoch = 4;
    grid.grid_json = "{}";
    FComponentSummary plus;
    plus.mean_val = 1.5;
    FComponentSummary minus;
    minus.mean_val = -2.5;
    ASSERT_TRUE(try_send_event(CombinedGrid{grid}));
    ASSERT_TRUE(try_send_event(SplitEventMessage{split, 1, 2}));
    ASSERT_TRUE(try_send_event(ComponentState{snapshot, 1, 3}));
    ASSERT_TRUE(try_send_event(GridErrorCombined{1, 0.5, false}));
    ASSERT_TRUE(try_send_event(GridErrorFitted{1, 4, 0.75, true}));
    ASSERT_TRUE(try_send_event(FComponentStats{plus, minus, 1, 5, 13}));
    // An empty chosen value is recorded as "none"; the epoch is the last field.
    ASSERT_TRUE(try_send_event(CombinationChoice{std::nullopt, "m", {{1, 2.0}}, 6}));
    ASSERT_TRUE(try_send_event(EpochScaling{2, 0.125, 3}));

    RecordingHandle rec;
    // Each queued message is dispatched to its own sink method, and the recording sink logs one
    // line per call.
    drain_logging_events(channel.receiver, *rec.handle);
    EXPECT_EQ(rec.sink->calls, (std::vector<std::string>{
                                   "combined_grid 4 {}",
                                   "split 1 2 11",
                                   "component 1 3 12 2",
                                   "error_combined 1 0.500000 train",
                                   "error_fitted 1 4 0.750000 test",
                                   "f_stats 1 5 13",
                                   "choice 6 m none",
                                   "epoch_scaling 2 0.125000 3",
                               }));
    // The f_stats record keeps both summaries, f+ first.
    ASSERT_EQ(rec.sink->f_stats.size(), 1u);
    EXPECT_EQ(rec.sink->f_stats[0].first.mean_val, 1.5);
    EXPECT_EQ(rec.sink->f_stats[0].second.mean_val, -2.5);

    // Draining again (empty channel) calls nothing.
    drain_logging_events(channel.receiver, *rec.handle);
    // Still eight: the second drain added nothing.
    EXPECT_EQ(rec.sink->calls.size(), 8u);
}

TEST_F(ChannelTest, ConcurrentProducersKeepSendOrder) {
    constexpr int kPerThread = 2000;
    TelemetrySession session;
    std::mutex order;  // makes the global send order observable: err = sequence number
    int next = 0;
    auto worker = [&](std::uint64_t tree) {
        context::EpochGuard epoch(0);
        context::TreeIdGuard tree_id(tree);
        for (int i = 0; i < kPerThread; ++i) {
            if (i % 2 == 0) {
                std::lock_guard lock(order);
                // The increment happens under the lock, so sequence numbers follow the order in
                // which sends happened. If the channel keeps send order, the recorded values read
                // 0, 1, 2 and so on.
                log_grid_error_fitted(false, next++);
            } else {
                // Marked -1.0 so the check below skips it; it only interleaves with the ordered
                // sends.
                log_grid_error_fitted(false, -1.0);  // unordered traffic in between
            }
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    // Two threads times 2000 sends: 4000 messages queued before finish.
    EXPECT_EQ(session.receiver().pending(), 2u * kPerThread);

    RecordingHandle rec;
    session.finish(*rec.handle);
    ASSERT_EQ(rec.sink->calls.size(), 2u * kPerThread);
    int expected = 0;
    int from_tree[2] = {0, 0};
    for (const auto& call : rec.sink->calls) {
        // "error_fitted 0 <tree> <err> train"
        const auto tree = std::stoi(call.substr(15, 1));
        const double err = std::stod(call.substr(17));
        ++from_tree[tree];
        if (err >= 0) {
            EXPECT_EQ(err, expected++);
        }
    }
    // Each thread makes 1000 ordered sends (even i), so the counter ends at 2000.
    EXPECT_EQ(expected, kPerThread);
    EXPECT_EQ(from_tree[0], kPerThread);
    EXPECT_EQ(from_tree[1], kPerThread);
}

TEST(LoggerHandle, GrantsOneAccessAtATime) {
    RecordingHandle rec;
    // A copy shares the same sink, so the use count is 2.
    LoggerHandle copy = *rec.handle;
    EXPECT_EQ(copy.use_count(), 2);
    {
        auto access = copy.access();
        // Access is exclusive across all copies: a second access while the first is alive throws.
        EXPECT_THROW((void)rec.handle->access(), kav::InternalError);
        access->push_grid_error_combined({0, 1.0, false});
    }
    rec.handle->access()->push_grid_error_combined({0, 2.0, false});
    EXPECT_EQ(rec.sink->calls.size(), 2u);
    EXPECT_THROW(LoggerHandle(nullptr), kav::InternalError);
}

TEST_F(ChannelTest, SessionFinishDrainsAndDisables) {
    TelemetrySession session;
    EXPECT_TRUE(is_logging_enabled());
    send_message(EpochScaling{0, 1.0, 0});
    send_message(EpochScaling{1, 2.0, 1});
    RecordingHandle rec;
    session.finish(*rec.handle);
    EXPECT_FALSE(is_logging_enabled());
    EXPECT_FALSE(session.active());
    EXPECT_EQ(rec.sink->calls, (std::vector<std::string>{"epoch_scaling 0 1.000000 0",
                                                         "epoch_scaling 1 2.000000 1"}));
    // A finished session cannot be finished again.
    EXPECT_THROW(session.finish(*rec.handle), kav::InternalError);
}

TEST_F(ChannelTest, AbnormalEndOfAFitLeavesTelemetryOff) {
    try {
        TelemetrySession session;
        context::EpochGuard epoch(0);
        log_grid_error_combined(false, 1.0);
        // Unwinding destroys the session, which must clear the slot even though finish was never
        // called.
        throw std::runtime_error("fit failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(is_logging_enabled());
    // A later fit without a run database: no telemetry, no warnings, even without context.
    const std::string out = captured_stdout([] {
        log_grid_error_fitted(false, 1.0);
        log_grid_error_combined(false, 1.0);
        send_message(EpochScaling{});
    });
    EXPECT_EQ(out, "");
}

TEST_F(ChannelTest, SessionOnlyClearsItsOwnSender) {
    std::optional<TelemetrySession> older(std::in_place);
    TelemetrySession newer;  // replaces the older session's sender
    // The older session's destruction must not clear the slot, since it now holds the newer
    // session's sender.
    older.reset();
    EXPECT_TRUE(is_logging_enabled());
    send_message(EpochScaling{3, 1.0, 3});
    EXPECT_EQ(newer.receiver().pending(), 1u);

    // Moving hands over the active state: the source becomes inactive, and the slot stays set.
    TelemetrySession moved = std::move(newer);
    EXPECT_FALSE(newer.active());
    EXPECT_TRUE(moved.active());
    EXPECT_TRUE(is_logging_enabled());
}

}  // namespace
