#include "logging/reducer.hpp"

#include <utility>

namespace kav::logging {

std::optional<LoggingState> log_split_reducer(std::optional<LoggingState> state,
                                              RawLoggingEvent event) {
    if (state) state->events.push_back(std::move(event));
    return state;
}

}  // namespace kav::logging
