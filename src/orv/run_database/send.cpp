/*
 * Sends run database events from fitting code into the logging channel. The log functions take the
 * epoch, and for a fitted error also the tree id, from the current fit context, and drop the event
 * with a warning when that context is not set. A refused send also ends in a warning only, so the
 * fit carries on.
 */
#include "orv/run_database/send.hpp"

#include "orv/common/fit_context.hpp"
#include "orv/logging/simple.hpp"
#include "orv/run_database/channel.hpp"

namespace orv::run_database {

namespace {
// The console target keeps the name these warnings have always had.
constexpr const char* kTarget = "orv::logging::buffers";
constexpr const char* kSendFailed = "Failed to send logging event (channel may be closed)";

void send_or_warn(LoggingMessage message) {
    if (!try_send_event(std::move(message))) ORV_WARN(kTarget, kSendFailed);
}
}  // namespace

void send_message(LoggingMessage message) {
    if (!is_logging_enabled()) return;
    send_or_warn(std::move(message));
}

void log_grid_error_fitted(bool is_test, double err) {
    // This test comes before the context is read, so a fit without a run database gets no warnings
    // about a missing epoch.
    if (!is_logging_enabled()) return;
    const auto epoch = common::current_epoch();
    if (!epoch) {
        ORV_WARN(kTarget, "Logging event dropped: epoch context not set");
        return;
    }
    const auto tree_id = common::current_tree_id();
    if (!tree_id) {
        ORV_WARN(kTarget, "Logging event dropped: tree_id context not set");
        return;
    }
    send_or_warn(GridErrorFittedMsg{*epoch, *tree_id, err, is_test});
}

void log_grid_error_combined(bool is_test, double err) {
    if (!is_logging_enabled()) return;
    const auto epoch = common::current_epoch();
    if (!epoch) {
        ORV_WARN(kTarget, "Logging event dropped: epoch context not set");
        return;
    }
    send_or_warn(GridErrorCombinedMsg{*epoch, err, is_test});
}

void log_combination_choice(std::string_view method, std::optional<std::uint64_t> best_index,
                            const std::vector<std::pair<std::uint64_t, double>>& candidates) {
    if (!is_logging_enabled()) return;
    const auto epoch = common::current_epoch();
    if (!epoch) {
        ORV_WARN(kTarget, "Logging event dropped: epoch context not set");
        return;
    }
    // The method name and the candidates are copied into the message, which then needs nothing
    // from the caller's arguments.
    send_or_warn(CombinationChoiceMsg{*epoch, std::string(method), best_index, candidates});
}

}  // namespace orv::run_database
