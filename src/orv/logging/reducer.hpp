// Per-fit telemetry accumulator and the reducers through which a grid tensor
// fit appends to it (an absent accumulator passes through untouched).
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "orv/logging/types.hpp"

namespace orv::grid_tensor { struct FittingState; }

namespace orv::logging {

using RawLoggingEvent = std::variant<SplitEvent, ComponentStateSnapshot>;  // Split, ComponentState

struct FComponentEntry {
    ComponentStats plus;
    std::uint64_t iter_no = 0;
    ComponentStats minus;
};

struct LoggingState {
    std::vector<RawLoggingEvent> raw_events;
    std::vector<FComponentEntry> f_component_stats;
};

std::optional<LoggingState> log_split_reducer(std::optional<LoggingState> state, RawLoggingEvent event);
std::optional<LoggingState> log_component_reducer(std::optional<LoggingState> state,
                                                  const grid_tensor::FittingState& fitting_state,
                                                  std::uint64_t iter_no);
std::optional<LoggingState> log_f_component_reducer(std::optional<LoggingState> state,
                                                    const grid_tensor::FittingState& fitting_state,
                                                    std::uint64_t iter_no);

}  // namespace orv::logging
