// Producer entry points of telemetry; none returns anything and none fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "orv/logging/types.hpp"

namespace orv::logging {

void send_message(LoggingMessage message);
void log_grid_error_fitted(bool is_test, double err);
void log_grid_error_combined(bool is_test, double err);
void log_combination_choice(std::string_view method, std::optional<std::uint64_t> best_index,
                            const std::vector<std::pair<std::uint64_t, double>>& candidates);

}  // namespace orv::logging
