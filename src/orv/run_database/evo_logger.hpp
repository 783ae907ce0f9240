// The run database writer's interface (EvoLogger) and its factory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv/run_database/events.hpp"

namespace orv::run_database {

struct LoggerConfig {
    std::optional<std::string> path;
    std::optional<std::string> label;
    bool record_residual_updates = false;
    bool residual_updates_as_blobs = false;
};

class EvoLogger {
public:
    virtual ~EvoLogger() = default;
    // Throws orv::IoError ("Failed to open sqlite database for logging: ..." and the
    // three other texts) when the database cannot be opened, configured or registered.
    virtual std::int64_t start_run(const std::string& params_json, std::uint64_t n_rows, std::uint64_t n_cols) = 0;
    virtual void push_split_event(std::uint64_t epoch, std::uint64_t tree_id, SplitEvent event) = 0;
    virtual void push_combined_grid(CombinedGridSnapshot snapshot) = 0;
    virtual void push_epoch_scaling(std::uint64_t epoch, double scaling, std::uint64_t optimization_epoch) = 0;
    virtual void push_component_state(std::uint64_t epoch, std::uint64_t tree_id, ComponentStateSnapshot s) = 0;
    virtual void push_grid_error_combined(std::uint64_t epoch, bool is_test, double err) = 0;
    virtual void push_grid_error_fitted(std::uint64_t epoch, std::uint64_t tree_id, bool is_test, double err) = 0;
    virtual void push_combination_choice(std::uint64_t epoch, std::string_view method,
                                         std::optional<std::uint64_t> best_index,
                                         std::vector<std::pair<std::uint64_t, double>> candidates) = 0;
    virtual void push_f_component_stats(std::uint64_t epoch, std::uint64_t tree_id, std::uint64_t iter_no,
                                        ComponentStats plus, ComponentStats minus) = 0;
    // Empty optional on success, otherwise the error message.
    virtual std::optional<std::string> flush() = 0;
};

// Discards every event: start_run gives 0 and flush always succeeds.
class NoopLogger final : public EvoLogger {
public:
    std::int64_t start_run(const std::string&, std::uint64_t, std::uint64_t) override { return 0; }
    void push_split_event(std::uint64_t, std::uint64_t, SplitEvent) override {}
    void push_combined_grid(CombinedGridSnapshot) override {}
    void push_epoch_scaling(std::uint64_t, double, std::uint64_t) override {}
    void push_component_state(std::uint64_t, std::uint64_t, ComponentStateSnapshot) override {}
    void push_grid_error_combined(std::uint64_t, bool, double) override {}
    void push_grid_error_fitted(std::uint64_t, std::uint64_t, bool, double) override {}
    void push_combination_choice(std::uint64_t, std::string_view, std::optional<std::uint64_t>,
                                 std::vector<std::pair<std::uint64_t, double>>) override {}
    void push_f_component_stats(std::uint64_t, std::uint64_t, std::uint64_t, ComponentStats,
                                ComponentStats) override {}
    std::optional<std::string> flush() override { return std::nullopt; }
};

// A NoopLogger without a path, otherwise a SqliteBufferedLogger that has not
// touched the file yet.
std::unique_ptr<EvoLogger> create_logger(const LoggerConfig& config);

}  // namespace orv::run_database
