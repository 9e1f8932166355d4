/*
 * Keeps a thread-local pointer to the thread's active ThreadRecording: the constructor installs
 * it, the destructor clears it, and the free hooks read it to decide whether a message is stored
 * rather than sent. replay later hands stored console lines to the logger and stored messages to
 * the slot, in recorded order.
 */
#include "telemetry/recording.hpp"

#include <utility>

#include "common/errors.hpp"
#include "telemetry/channel.hpp"

namespace kav::telemetry {
namespace {

thread_local ThreadRecording* RECORDING = nullptr;

}  // namespace

ThreadRecording::ThreadRecording(bool telemetry) : telemetry_(telemetry) {
    // A second recording on the same thread is an internal error; it never replaces the first.
    if (RECORDING != nullptr) internal_error("a thread records one piece of work at a time");
    RECORDING = this;
}

ThreadRecording::~ThreadRecording() { RECORDING = nullptr; }

Recorded ThreadRecording::take() { return {lines_.take(), std::exchange(messages_, {})}; }

bool recording_active() { return RECORDING != nullptr; }

bool recording_telemetry() { return RECORDING != nullptr && RECORDING->telemetry_; }

bool record_message(LoggingMessage& message) {
    if (!recording_telemetry()) return false;
    RECORDING->messages_.push_back(std::move(message));
    return true;
}

void replay(Recorded recorded) {
    for (const console::Record& line : recorded.lines)
        KAV_LOG(line.level, line.target, line.message);
    for (LoggingMessage& message : recorded.messages) try_send_event(std::move(message));
}

}  // namespace kav::telemetry
