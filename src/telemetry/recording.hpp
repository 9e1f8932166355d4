#pragma once
// What one piece of work logs, kept instead of delivered: a tree fitted in another process
// records its console lines and its telemetry messages here, and the process that drives the
// fit replays them as if the tree had been fitted there.
#include <string>
#include <vector>

#include "common/console.hpp"
#include "telemetry/types.hpp"

namespace kav::telemetry {

struct Recorded {
    std::vector<console::Record> lines;    // console records, in logging order
    std::vector<LoggingMessage> messages;  // telemetry messages, in send order
};

// While it lives, the calling thread's console records (those admitted by the process's
// level) and, with `telemetry`, its telemetry messages go into the recording instead of to
// standard output and the telemetry slot. Telemetry counts as enabled on the thread exactly
// when `telemetry` is set, whatever the slot holds, so that work recorded in a process that
// also drives a fit (an in-process cluster) never reports into that fit's channel directly.
// Recordings do not nest.
class ThreadRecording {
  public:
    explicit ThreadRecording(bool telemetry);
    ~ThreadRecording();
    ThreadRecording(const ThreadRecording&) = delete;
    ThreadRecording& operator=(const ThreadRecording&) = delete;

    // What was recorded so far; the recording is empty afterwards.
    Recorded take();

  private:
    friend bool recording_active();
    friend bool recording_telemetry();
    friend bool record_message(LoggingMessage&);
    bool telemetry_;
    console::LineCapture lines_;
    std::vector<LoggingMessage> messages_;
};

// The hooks of the telemetry slot.
bool recording_active();
bool recording_telemetry();  // false without a recording
// Takes the message when the thread records telemetry; false (message left) otherwise.
bool record_message(LoggingMessage& message);

// Delivers what another thread or process recorded: the console records through the console
// logger (its level applies again), the telemetry messages through the telemetry slot.
void replay(Recorded recorded);

}  // namespace kav::telemetry
