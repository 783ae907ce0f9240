// Per-fit accumulator of run database events and the reducer of split events
// (an absent accumulator passes through untouched). The reducers that read a
// fitting state live with it (grid_tensor/logging_helpers.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "orv/run_database/events.hpp"

namespace orv::run_database {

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

}  // namespace orv::run_database
