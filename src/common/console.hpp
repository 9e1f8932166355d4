#pragma once
// The process-wide console logging facade and its one logger, SimpleLogger, which prints
// every admitted record as "[target] [LEVEL] message" on standard output; a fit whose caller
// writes its lines itself gathers them in a LineRoute instead.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kav::console {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };
enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// The global threshold; Off until the first boosted fit sets it.
void set_max_level(LevelFilter filter);
LevelFilter max_level();

// True when a record of this level would be printed (a single comparison).
bool level_enabled(Level level);

// "off", "error", "warn", "info", "debug", "trace" in any letter case; anything else is Info.
LevelFilter parse_level_filter(std::string_view text);

const char* level_name(Level level);

// The line SimpleLogger prints for a record, newline included.
std::string format_line(Level level, std::string_view target, std::string_view message);

class SimpleLogger {
  public:
    bool enabled(Level level) const { return level_enabled(level); }
    void log(Level level, std::string_view target, std::string_view message) const;
    void flush() const {}
};

// Installs the logger into the facade once per process (later calls do nothing). Throws
// InternalError("failed to install SimpleLogger") if another logger holds the facade.
void install_logger();

// Hands a record to the installed logger; nothing happens before install_logger(). On a thread
// with a LineCapture the record goes into the capture instead, and on a thread with a route
// (RouteScope) into the route.
void log(Level level, std::string_view target, std::string_view message);

struct Record {
    Level level = Level::Info;
    std::string target;
    std::string message;

    bool operator==(const Record&) const = default;
};

// While it lives, the calling thread's admitted records are kept in it instead of printed:
// work done for another process keeps its lines, and that process prints them. Captures do
// not nest.
class LineCapture {
  public:
    LineCapture();
    ~LineCapture();
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;

    // The records captured so far; the capture is empty afterwards.
    std::vector<Record> take();

  private:
    friend void log(Level, std::string_view, std::string_view);
    std::vector<Record> records_;
};

// The lines of one fit that another runtime writes out itself (the Python estimator writes
// them to its sys.stdout), gathered from every thread that works for the fit: the thread that
// drives it and the pool workers that join it (see RouteScope). Lines keep the order in which
// they were logged.
class LineRoute {
  public:
    // The lines gathered so far, each ending in a newline; the route is empty afterwards.
    std::string take();

  private:
    friend void log(Level, std::string_view, std::string_view);
    std::mutex mutex_;
    std::string text_;
};

// While it lives, the calling thread's admitted records go to `route` (null: printed as usual),
// unless a LineCapture takes them first; then the thread's previous route is restored.
class RouteScope {
  public:
    explicit RouteScope(LineRoute* route);
    ~RouteScope();
    RouteScope(const RouteScope&) = delete;
    RouteScope& operator=(const RouteScope&) = delete;

  private:
    LineRoute* previous_;
};

// The calling thread's route, or null; work spread over the pool hands it to its workers.
LineRoute* current_route();

}  // namespace kav::console

// Formats the message only when its level is admitted.
#define KAV_LOG(level, target, message)                        \
    do {                                                       \
        if (::kav::console::level_enabled(level)) {            \
            ::kav::console::log((level), (target), (message)); \
        }                                                      \
    } while (0)

#define KAV_LOG_ERROR(target, message) KAV_LOG(::kav::console::Level::Error, target, message)
#define KAV_LOG_WARN(target, message) KAV_LOG(::kav::console::Level::Warn, target, message)
#define KAV_LOG_INFO(target, message) KAV_LOG(::kav::console::Level::Info, target, message)
#define KAV_LOG_DEBUG(target, message) KAV_LOG(::kav::console::Level::Debug, target, message)
#define KAV_LOG_TRACE(target, message) KAV_LOG(::kav::console::Level::Trace, target, message)
