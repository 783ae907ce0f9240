// Run database events of a grid tensor fit: split events, component
// snapshots and the reducers that collect them during the fit.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "orv/grid_tensor/action.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/grid_tensor/state.hpp"
#include "orv/run_database/events.hpp"
#include "orv/run_database/logging_state.hpp"

namespace orv::grid_tensor::logging_helpers {

double percentile(const std::vector<double>& values, double q);

std::pair<run_database::ComponentStats, run_database::ComponentStats> compute_f_component_stats(
    const std::vector<double>& f_plus, const std::vector<double>& f_minus);

// For Split, Resplit and Merge only; other actions throw InternalError.
run_database::RawLoggingEvent create_simple_split_event(const FittingState& state, const FittingAction& action,
                                                   double err_before);

run_database::RawLoggingEvent create_raw_component_event(const FittingState& state, std::size_t feature,
                                                    std::uint64_t iter_no);

run_database::ComponentStateSnapshot create_component_snapshot_from_data(const std::vector<Bounds>& intervals,
                                                                    const std::vector<double>& values,
                                                                    std::uint64_t col, std::uint64_t iter_no);

// Append a round's component snapshots (one per feature) and the f_plus and
// f_minus statistics; an absent state passes through untouched.
std::optional<run_database::LoggingState> log_component_reducer(std::optional<run_database::LoggingState> state,
                                                           const FittingState& fitting_state, std::uint64_t iter_no);
std::optional<run_database::LoggingState> log_f_component_reducer(std::optional<run_database::LoggingState> state,
                                                             const FittingState& fitting_state, std::uint64_t iter_no);

void log_final_component_states(std::optional<run_database::LoggingState> logging_state, const GridTensor& tensor,
                                std::uint64_t iter_no);

}  // namespace orv::grid_tensor::logging_helpers
