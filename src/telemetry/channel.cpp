/*
 * Implements the telemetry channel as one mutex-guarded deque that a shared_ptr shares between any
 * number of EventSender copies and one EventReceiver. A sender count and a receiver-alive flag
 * decide when sends fail and when the channel reads as closed. A process-wide slot holds at most
 * one sender, and try_send_event and is_logging_enabled consult it unless a thread recording is
 * active. drain_logging_events empties a receiver into a logger, routing each message alternative
 * to its sink method. TelemetrySession ties installing the sender in the slot, detach and attach,
 * and the final drain to the life of one fit.
 */
#include "telemetry/channel.hpp"

#include <deque>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/errors.hpp"
#include "telemetry/recording.hpp"

namespace kav::telemetry {

namespace detail {

// Shared by every end of one channel; each read or write of its fields happens with mutex held.
struct ChannelState {
    std::mutex mutex;
    std::deque<LoggingMessage> queue;
    // Counts the live sending ends; only is_closed reads it.
    std::size_t senders = 0;
    // Cleared once, when the receiver is released; from then on every send fails.
    bool receiver_alive = true;
};

}  // namespace detail

// ---- EventSender ----

EventSender::EventSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

// A copy of a moved-from sender holds no state and adds nothing to the count.
EventSender::EventSender(const EventSender& other) : state_(other.state_) {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
}

EventSender& EventSender::operator=(const EventSender& other) {
    if (this != &other) {
        // The copy raises the other channel's count by one, and the move assignment then releases
        // this sender's old end.
        EventSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The moved-from sender is left without state, so its destructor decrements nothing and the count
// is unchanged.
EventSender::EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
    if (this != &other) {
        // Released first, so the old channel's count drops by one before the new state is taken
        // over.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

EventSender::~EventSender() { release(); }

void EventSender::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }
    // Reset only after the lock_guard's block ends: dropping the last shared_ptr while holding the
    // lock would destroy a locked mutex.
    state_.reset();
}

bool EventSender::send(LoggingMessage message) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    // Once the receiver is gone, messages are refused rather than queued where nothing will read
    // them.
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(message));
    return true;
}

// ---- EventReceiver ----

EventReceiver::EventReceiver(std::shared_ptr<detail::ChannelState> state)
    : state_(std::move(state)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

EventReceiver::~EventReceiver() { release(); }

void EventReceiver::release() {
    if (!state_) return;
    std::deque<LoggingMessage> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        // Swapped out in the same critical section that clears receiver_alive, so no send can slip
        // a message in between.
        dropped.swap(state_->queue);
    }
    // The messages are destroyed outside the lock; they may be large.
    state_.reset();
}

std::optional<LoggingMessage> EventReceiver::try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    LoggingMessage message = std::move(state_->queue.front());
    state_->queue.pop_front();
    return message;
}

bool EventReceiver::is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    // A channel with no senders left still counts as open while queued messages remain.
    return state_->queue.empty() && state_->senders == 0;
}

std::size_t EventReceiver::pending() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

EventChannel create_event_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    // Both ends share one state, so their channel_id values are equal; the sender count is 1 at
    // this point.
    return EventChannel{EventSender(state), EventReceiver(state)};
}

// ---- The global slot ----

namespace {

struct SenderSlot {
    std::mutex mutex;
    std::optional<EventSender> sender;
};

// Created on first use and never destroyed, so producers running during static destruction
// still find a valid (empty) slot.
SenderSlot& EVENT_SENDER() {
    static SenderSlot* slot = new SenderSlot();
    return *slot;
}

// Empties the slot only when it holds a sending end of the given channel.
void clear_event_sender_of(const void* channel_id) {
    // released is declared before lock and so is destroyed after it, which means the sender's own
    // mutex is never taken while the slot's is held.
    std::optional<EventSender> released;
    SenderSlot& slot = EVENT_SENDER();
    std::lock_guard lock(slot.mutex);
    if (slot.sender && slot.sender->channel_id() == channel_id) released.swap(slot.sender);
}

}  // namespace

void set_event_sender(EventSender sender) {
    SenderSlot& slot = EVENT_SENDER();
    std::lock_guard lock(slot.mutex);
    // Replacing a stored sender releases the old one here, under the slot lock, so its channel's
    // count drops at once.
    slot.sender = std::move(sender);
}

void clear_event_sender() {
    SenderSlot& slot = EVENT_SENDER();
    std::lock_guard lock(slot.mutex);
    slot.sender.reset();
}

bool is_logging_enabled() {
    // A thread recording overrides the slot entirely, whether or not a sender is stored.
    if (recording_active()) return recording_telemetry();
    SenderSlot& slot = EVENT_SENDER();
    std::lock_guard lock(slot.mutex);
    return slot.sender.has_value();
}

bool try_send_event(LoggingMessage message) {
    // The recording takes the message and the slot is not touched at all.
    if (recording_active()) return record_message(message);
    SenderSlot& slot = EVENT_SENDER();
    std::lock_guard lock(slot.mutex);
    if (!slot.sender) return false;
    // Sending under the slot lock keeps the sender alive against a concurrent clear; the channel's
    // own lock is taken nested inside.
    return slot.sender->send(std::move(message));
}

// ---- Drain ----

namespace {

// Each alternative of LoggingMessage goes to its own sink method; the static_assert in the last
// branch stops compilation if an alternative gains no branch here.
void deliver(EvoLogger& sink, LoggingMessage&& message) {
    std::visit(
        [&sink](auto&& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, SplitEventMessage>) {
                sink.push_split_event(m.epoch, m.tree_id, std::move(m.event));
            } else if constexpr (std::is_same_v<T, ComponentState>) {
                sink.push_component_state(m.epoch, m.tree_id, std::move(m.snapshot));
            } else if constexpr (std::is_same_v<T, GridErrorCombined>) {
                sink.push_grid_error_combined(m);
            } else if constexpr (std::is_same_v<T, GridErrorFitted>) {
                sink.push_grid_error_fitted(m.epoch, m.tree_id, m.err, m.is_test);
            } else if constexpr (std::is_same_v<T, FComponentStats>) {
                sink.push_f_component_stats(m.epoch, m.tree_id, m.iter_no, m.plus, m.minus);
            } else if constexpr (std::is_same_v<T, CombinationChoice>) {
                sink.push_combination_choice(std::move(m));
            } else if constexpr (std::is_same_v<T, CombinedGrid>) {
                sink.push_combined_grid(std::move(m.snapshot));
            } else {
                static_assert(std::is_same_v<T, EpochScaling>);
                sink.push_epoch_scaling(m);
            }
        },
        std::move(message));
}

}  // namespace

void drain_logging_events(EventReceiver& receiver, const LoggerHandle& logger) {
    // Loops until try_recv finds the queue empty, so messages sent while the drain runs are
    // delivered too.
    while (std::optional<LoggingMessage> message = receiver.try_recv()) {
        auto sink = logger.access();
        deliver(*sink, std::move(*message));
    }
}

// ---- TelemetrySession ----

TelemetrySession::TelemetrySession() {
    // The session keeps the receiver and puts the channel's only sender in the slot, replacing any
    // sender already stored there.
    EventChannel channel = create_event_channel();
    receiver_.emplace(std::move(channel.receiver));
    set_event_sender(std::move(channel.sender));
}

TelemetrySession::~TelemetrySession() { close(); }

TelemetrySession& TelemetrySession::operator=(TelemetrySession&& other) noexcept {
    if (this != &other) {
        close();
        receiver_ = std::move(other.receiver_);
        detached_ = std::move(other.detached_);
        // Reset explicitly because a moved-from optional stays engaged, which would leave
        // other.active() true.
        other.receiver_.reset();
        other.detached_.reset();
    }
    return *this;
}

void TelemetrySession::detach() {
    // receiver() throws on an inactive session before the slot is touched.
    const void* id = receiver().channel_id();
    SenderSlot& slot = EVENT_SENDER();
    std::lock_guard lock(slot.mutex);
    // Only this session's own sender is taken; a sender that another session installed meanwhile
    // stays, and detach then does nothing.
    if (slot.sender && slot.sender->channel_id() == id) {
        detached_ = std::move(slot.sender);
        slot.sender.reset();
    }
}

void TelemetrySession::attach() {
    receiver();  // an inactive session has nothing to attach
    // A second attach, or one after a detach that found no sender of this channel, does nothing.
    if (!detached_) return;
    EventSender sender = std::move(*detached_);
    detached_.reset();
    // Installing replaces whatever sender the slot holds, another session's included.
    set_event_sender(std::move(sender));
}

void TelemetrySession::close() {
    // Dropping a kept sender lowers the channel's sender count as well.
    detached_.reset();
    if (!receiver_) return;
    const void* id = receiver_->channel_id();
    // A receiver whose state has been moved away has a null id, and the slot is then left alone.
    if (id != nullptr) clear_event_sender_of(id);
    receiver_.reset();
}

void TelemetrySession::finish(const LoggerHandle& logger) {
    EventReceiver& rx = receiver();
    // The kept sender of a detached session is dropped too, so it cannot feed the channel after
    // the drain.
    detached_.reset();
    clear_event_sender_of(rx.channel_id());
    drain_logging_events(rx, logger);
    // Released only after the drain, since releasing drops any message still queued.
    receiver_.reset();
}

EventReceiver& TelemetrySession::receiver() {
    if (!receiver_) internal_error("telemetry session is no longer active");
    return *receiver_;
}

}  // namespace kav::telemetry
