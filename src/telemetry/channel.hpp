#pragma once
// The telemetry channel and the process-wide slot (EVENT_SENDER) that holds its sending end.
// A present sending end is what "telemetry enabled" means; every producer checks it first.
#include <cstddef>
#include <memory>
#include <optional>

#include "telemetry/sink.hpp"
#include "telemetry/types.hpp"

namespace kav::telemetry {

namespace detail {
struct ChannelState;
}

struct EventChannel;
// A fresh, empty channel: one sending end and its receiving end.
EventChannel create_event_channel();

// Sending end of an unbounded multi-producer single-consumer FIFO of LoggingMessage. Copies
// are further sending ends of the same channel; the channel counts as closed for the receiver
// once every sending end has been released.
class EventSender {
  public:
    EventSender(const EventSender& other);
    EventSender& operator=(const EventSender& other);
    EventSender(EventSender&& other) noexcept;
    EventSender& operator=(EventSender&& other) noexcept;
    ~EventSender();

    // Queues the message; false (message dropped) when the receiving end has been released.
    // Never blocks beyond the queue's short critical section.
    bool send(LoggingMessage message) const;

    // Identity of the channel, to tell whether two ends belong together.
    const void* channel_id() const { return state_.get(); }

  private:
    friend EventChannel create_event_channel();
    explicit EventSender(std::shared_ptr<detail::ChannelState> state);
    void release();
    std::shared_ptr<detail::ChannelState> state_;
};

// Receiving end. Releasing it drops every queued message and makes later sends fail.
class EventReceiver {
  public:
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    EventReceiver(EventReceiver&& other) noexcept = default;
    EventReceiver& operator=(EventReceiver&& other) noexcept;
    ~EventReceiver();

    // The oldest queued message, without waiting; nothing when the channel is empty (messages
    // queued before the last sender went away are still delivered).
    std::optional<LoggingMessage> try_recv();
    // True when no message is queued and no sending end is left.
    bool is_closed() const;
    std::size_t pending() const;

    const void* channel_id() const { return state_.get(); }

  private:
    friend EventChannel create_event_channel();
    explicit EventReceiver(std::shared_ptr<detail::ChannelState> state);
    void release();
    std::shared_ptr<detail::ChannelState> state_;
};

struct EventChannel {
    EventSender sender;
    EventReceiver receiver;
};

// ---- The global slot; every operation holds the slot's mutex for its whole duration ----

// Stores the sending end, releasing any previously stored one.
void set_event_sender(EventSender sender);
// Empties the slot, releasing the stored sending end.
void clear_event_sender();
// On a thread with a ThreadRecording (telemetry/recording.hpp) these two ask and feed the
// recording instead of the slot.
bool is_logging_enabled();
// Sends through the stored sending end. False when the slot is empty or the receiver is gone;
// the message is consumed either way.
bool try_send_event(LoggingMessage message);

// Hands every queued message to the sink, in the channel's order, one exclusive access per
// message. Stops at the first "empty"; an empty channel calls no sink operation.
void drain_logging_events(EventReceiver& receiver, const LoggerHandle& logger);

// Telemetry for the span of one boosted fit. Construction installs a fresh channel's sending
// end in the slot and keeps the receiving end; destruction empties the slot again if it still
// holds this session's sender, however the scope is left. Without this, a fit that ends by an
// exception would leave the slot enabled with a dead channel, and every later fit in the
// process (even one without a run database) would build telemetry and print warnings.
class TelemetrySession {
  public:
    TelemetrySession();
    ~TelemetrySession();
    TelemetrySession(TelemetrySession&& other) noexcept
        : receiver_(std::move(other.receiver_)), detached_(std::move(other.detached_)) {
        other.receiver_.reset();
        other.detached_.reset();
    }
    TelemetrySession& operator=(TelemetrySession&& other) noexcept;
    TelemetrySession(const TelemetrySession&) = delete;
    TelemetrySession& operator=(const TelemetrySession&) = delete;

    // End of the fit: empties the slot (so nothing can be queued any more), then hands every
    // queued message to the sink in send order. Clearing first means no message can arrive
    // after the drain and be lost with the receiver. Afterwards the session is inactive.
    void finish(const LoggerHandle& logger);

    // A fit driven in several calls hands the slot back between them, so that other fits of
    // the process do not report into this channel meanwhile: detach() takes this session's
    // sending end out of the slot (when the slot holds it) and keeps it, attach() puts it back.
    void detach();
    void attach();

    // False once finished or moved from.
    bool active() const { return receiver_.has_value(); }
    // The receiving end; InternalError when inactive.
    EventReceiver& receiver();

  private:
    void close();
    std::optional<EventReceiver> receiver_;
    std::optional<EventSender> detached_;  // this session's sending end while detached
};

}  // namespace kav::telemetry
