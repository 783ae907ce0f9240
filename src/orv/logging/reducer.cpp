/*
 * Appends telemetry to an optional logging state that is passed in and handed back by value. An
 * absent state stays absent, so callers can chain these functions without testing whether logging
 * is on.
 */
#include "orv/logging/reducer.hpp"

#include "orv/grid_tensor/logging_helpers.hpp"
#include "orv/grid_tensor/state.hpp"

namespace orv::logging {

std::optional<LoggingState> log_split_reducer(std::optional<LoggingState> state, RawLoggingEvent event) {
    // Without a state the event is dropped.
    if (state) state->raw_events.push_back(std::move(event));
    return state;
}

std::optional<LoggingState> log_component_reducer(std::optional<LoggingState> state,
                                                  const grid_tensor::FittingState& fitting_state,
                                                  std::uint64_t iter_no) {
    if (!state) return state;
    // Adds one event per feature, in feature order, all tagged with the same iteration.
    for (std::size_t j = 0; j < fitting_state.n_features; ++j)
        state->raw_events.push_back(grid_tensor::logging_helpers::create_raw_component_event(fitting_state, j, iter_no));
    return state;
}

std::optional<LoggingState> log_f_component_reducer(std::optional<LoggingState> state,
                                                    const grid_tensor::FittingState& fitting_state,
                                                    std::uint64_t iter_no) {
    // Returning here also saves computing the statistics when nothing would store them.
    if (!state) return state;
    auto [plus, minus] =
        grid_tensor::logging_helpers::compute_f_component_stats(fitting_state.f_plus, fitting_state.f_minus);
    state->f_component_stats.push_back(FComponentEntry{plus, iter_no, minus});
    return state;
}

}  // namespace orv::logging
