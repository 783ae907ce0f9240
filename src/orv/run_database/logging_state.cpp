/*
 * Moves the event into the accumulator if there is one, then hands the accumulator back.
 */
#include "orv/run_database/logging_state.hpp"

namespace orv::run_database {

std::optional<LoggingState> log_split_reducer(std::optional<LoggingState> state, RawLoggingEvent event) {
    if (state) state->raw_events.push_back(std::move(event));
    return state;
}

}  // namespace orv::run_database
