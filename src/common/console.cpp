/*
 * Sends each record to one of three places, in this order: the thread's LineCapture, the thread's
 * LineRoute, or the process-wide SimpleLogger that prints to stdout. A global atomic level filter
 * decides which levels are admitted. Captures and routes live per thread, so a pool worker joins a
 * fit's route only through its own RouteScope. Nothing is printed until install_logger has
 * published the logger.
 */
#include "common/console.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <utility>

#include "common/errors.hpp"

namespace kav::console {
namespace {

// Off is 0 and the lowest level, Error, is 1, so while Off no level passes level_enabled.
std::atomic<LevelFilter> g_max_level{LevelFilter::Off};

const SimpleLogger LOGGER;
// Null until install_logger stores &LOGGER; log reads it with acquire ordering.
std::atomic<const SimpleLogger*> g_installed{nullptr};
std::once_flag INIT_LOGGER;

}  // namespace

void set_max_level(LevelFilter filter) { g_max_level.store(filter, std::memory_order_relaxed); }

LevelFilter max_level() { return g_max_level.load(std::memory_order_relaxed); }

bool level_enabled(Level level) {
    // Levels and filters share one numbering, so filter Warn (2) admits Error (1) and Warn (2) but
    // not Info (3).
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(max_level());
}

LevelFilter parse_level_filter(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "off") return LevelFilter::Off;
    if (lower == "error") return LevelFilter::Error;
    if (lower == "warn") return LevelFilter::Warn;
    if (lower == "info") return LevelFilter::Info;
    if (lower == "debug") return LevelFilter::Debug;
    if (lower == "trace") return LevelFilter::Trace;
    return LevelFilter::Info;
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "INFO";
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
    std::string line;
    // Seven fixed characters plus at most five for the level name make 12, so only target and
    // message add to the length.
    line.reserve(target.size() + message.size() + 12);
    line += '[';
    line += target;
    line += "] [";
    line += level_name(level);
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void SimpleLogger::log(Level level, std::string_view target, std::string_view message) const {
    if (!enabled(level)) return;
    const std::string line = format_line(level, target, message);
    // One locked write per line keeps lines from different threads whole.
    std::FILE* out = stdout;
    flockfile(out);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    funlockfile(out);
}

void install_logger() {
    std::call_once(INIT_LOGGER, [] {
        const SimpleLogger* expected = nullptr;
        // call_once keeps later calls from getting here; the exchange fails only when some logger
        // pointer is already stored.
        if (!g_installed.compare_exchange_strong(expected, &LOGGER)) {
            internal_error("failed to install SimpleLogger");
        }
    });
}

namespace {
thread_local LineCapture* CAPTURE = nullptr;
thread_local LineRoute* ROUTE = nullptr;
}  // namespace

LineCapture::LineCapture() {
    if (CAPTURE != nullptr) internal_error("a thread captures one piece of work at a time");
    CAPTURE = this;
}

// Clears the pointer rather than restoring an earlier one, since captures do not nest.
LineCapture::~LineCapture() { CAPTURE = nullptr; }

std::vector<Record> LineCapture::take() { return std::exchange(records_, {}); }

std::string LineRoute::take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(text_, {});
}

// Keeps the earlier route so that nested scopes unwind in reverse order.
RouteScope::RouteScope(LineRoute* route) : previous_(ROUTE) { ROUTE = route; }

RouteScope::~RouteScope() { ROUTE = previous_; }

LineRoute* current_route() { return ROUTE; }

void log(Level level, std::string_view target, std::string_view message) {
    // Only SimpleLogger checks the level itself; a capture or route keeps whatever reaches log, so
    // callers filter through KAV_LOG.
    if (CAPTURE != nullptr) {
        CAPTURE->records_.push_back({level, std::string(target), std::string(message)});
        return;
    }
    if (ROUTE != nullptr) {
        const std::string line = format_line(level, target, message);
        // Several threads can share one route, so each append is taken under its mutex.
        const std::lock_guard lock(ROUTE->mutex_);
        ROUTE->text_ += line;
        return;
    }
    if (const SimpleLogger* logger = g_installed.load(std::memory_order_acquire)) {
        logger->log(level, target, message);
    }
}

}  // namespace kav::console
