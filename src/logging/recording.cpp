/*
 * Buffers a thread's log lines and telemetry messages in the ThreadRecording that its thread-local
 * pointer names, from construction to destruction, so that take can hand them over and replay can
 * emit them.
 */
#include "logging/recording.hpp"

#include <utility>

#include "common/errors.hpp"
#include "logging/manager.hpp"

namespace kav::logging {
namespace {

thread_local ThreadRecording* RECORDING = nullptr;

}  // namespace

ThreadRecording::ThreadRecording(bool telemetry) : telemetry_(telemetry) {
    if (RECORDING != nullptr) internal_error("a thread records one piece of work at a time");
    RECORDING = this;
}

ThreadRecording::~ThreadRecording() { RECORDING = nullptr; }

// Leaves an empty buffer in place, so recording can go on after a take.
Recorded ThreadRecording::take() { return std::exchange(recorded_, Recorded{}); }

bool recording_active() { return RECORDING != nullptr; }

bool recording_telemetry() { return RECORDING != nullptr && RECORDING->telemetry_; }

void record_line(Level level, std::string_view target, std::string_view message) {
    RECORDING->recorded_.lines.push_back({level, std::string(target), std::string(message)});
}

bool record_message(LoggingMessage& message) {
    // Returns false, leaving the message unmoved, when no recording is active or the active one is
    // without telemetry.
    if (!recording_telemetry()) return false;
    RECORDING->recorded_.messages.push_back(std::move(message));
    return true;
}

void replay(Recorded recorded) {
    // Every line is emitted before any message.
    for (const LogRecord& line : recorded.lines) KAV_LOG(line.level, line.target, line.message);
    for (LoggingMessage& message : recorded.messages) try_send_event(std::move(message));
}

}  // namespace kav::logging
