// Fit-time telemetry producers of a grid tensor fit.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "orv/grid_tensor/action.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/grid_tensor/state.hpp"
#include "orv/logging/reducer.hpp"
#include "orv/logging/types.hpp"

namespace orv::grid_tensor::logging_helpers {

double percentile(const std::vector<double>& values, double q);

std::pair<logging::ComponentStats, logging::ComponentStats> compute_f_component_stats(
    const std::vector<double>& f_plus, const std::vector<double>& f_minus);

// For Split, Resplit and Merge only; other actions throw InternalError.
logging::RawLoggingEvent create_simple_split_event(const FittingState& state, const FittingAction& action,
                                                   double err_before);

logging::RawLoggingEvent create_raw_component_event(const FittingState& state, std::size_t feature,
                                                    std::uint64_t iter_no);

logging::ComponentStateSnapshot create_component_snapshot_from_data(const std::vector<Bounds>& intervals,
                                                                    const std::vector<double>& values,
                                                                    std::uint64_t col, std::uint64_t iter_no);

// Append a round's component snapshots (one per feature) and the f_plus and
// f_minus statistics; an absent state passes through untouched.
std::optional<logging::LoggingState> log_component_reducer(std::optional<logging::LoggingState> state,
                                                           const FittingState& fitting_state, std::uint64_t iter_no);
std::optional<logging::LoggingState> log_f_component_reducer(std::optional<logging::LoggingState> state,
                                                             const FittingState& fitting_state, std::uint64_t iter_no);

void log_final_component_states(std::optional<logging::LoggingState> logging_state, const GridTensor& tensor,
                                std::uint64_t iter_no);

}  // namespace orv::grid_tensor::logging_helpers
