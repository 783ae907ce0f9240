// Where fitting code sends run database events; none returns anything and
// none fails, and each does nothing unless this thread's fit has a run database.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "orv/run_database/events.hpp"

namespace orv::run_database {

void send_message(LoggingMessage message);
void log_grid_error_fitted(bool is_test, double err);
void log_grid_error_combined(bool is_test, double err);
void log_combination_choice(std::string_view method, std::optional<std::uint64_t> best_index,
                            const std::vector<std::pair<std::uint64_t, double>>& candidates);

}  // namespace orv::run_database
