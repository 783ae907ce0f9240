// The EvoLogger that buffers events and writes them to the SQLite run database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orv/run_database/events.hpp"
#include "orv/run_database/evo_logger.hpp"

namespace orv::run_database {

class SqliteConnection;  // connection plus its prepared-statement cache

// The connection waits up to kBusyTimeoutMs for a lock held by another
// connection (another fit writing the same file, a reader checkpointing)
// before a statement fails with "database is locked". A fit holds the write
// lock only for its run row and for its one final flush, so a minute covers
// many concurrent writers; a lock held longer than that still fails the
// statement, and a failed final flush is reported (the fit's model survives).
class SqliteBufferedLogger final : public EvoLogger {
public:
    static constexpr int kBusyTimeoutMs = 60000;

    explicit SqliteBufferedLogger(const LoggerConfig& config);
    ~SqliteBufferedLogger() override;  // closes the connection; never flushes
    SqliteBufferedLogger(const SqliteBufferedLogger&) = delete;
    SqliteBufferedLogger& operator=(const SqliteBufferedLogger&) = delete;

    std::int64_t start_run(const std::string& params_json, std::uint64_t n_rows, std::uint64_t n_cols) override;
    void push_split_event(std::uint64_t epoch, std::uint64_t tree_id, SplitEvent event) override;
    void push_combined_grid(CombinedGridSnapshot snapshot) override;
    void push_epoch_scaling(std::uint64_t epoch, double scaling, std::uint64_t optimization_epoch) override;
    void push_component_state(std::uint64_t epoch, std::uint64_t tree_id, ComponentStateSnapshot s) override;
    void push_grid_error_combined(std::uint64_t epoch, bool is_test, double err) override;
    void push_grid_error_fitted(std::uint64_t epoch, std::uint64_t tree_id, bool is_test, double err) override;
    void push_combination_choice(std::uint64_t epoch, std::string_view method, std::optional<std::uint64_t> best_index,
                                 std::vector<std::pair<std::uint64_t, double>> candidates) override;
    void push_f_component_stats(std::uint64_t epoch, std::uint64_t tree_id, std::uint64_t iter_no,
                                ComponentStats plus, ComponentStats minus) override;
    std::optional<std::string> flush() override;

    std::optional<std::int64_t> run_id() const { return run_id_; }
    // Number of elements held in the seven buffers (not yet written).
    std::size_t buffered_count() const;

private:
    struct FStatsEntry {
        ComponentStats plus;
        std::uint64_t epoch, tree_id, iter_no;
        ComponentStats minus;
    };
    struct ChoiceEntry {
        std::optional<std::uint64_t> best_index;
        std::string method;
        std::uint64_t epoch;
        std::vector<std::pair<std::uint64_t, double>> candidates;
    };
    using GridError = std::variant<GridErrorCombinedMsg, GridErrorFittedMsg>;

    std::optional<std::string> write_buffers();

    std::optional<std::int64_t> run_id_;
    std::optional<std::string> path_;
    std::optional<std::string> label_;
    bool record_residual_updates_ = false;
    bool residual_updates_as_blobs_ = false;
    std::string params_json_;
    std::uint64_t n_rows_ = 0, n_cols_ = 0;

    std::vector<std::tuple<std::uint64_t, std::uint64_t, SplitEvent>> split_events_;
    std::vector<CombinedGridSnapshot> combined_grids_;
    std::vector<std::tuple<std::uint64_t, double, std::uint64_t>> epoch_scalings_;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, ComponentStateSnapshot>> component_states_;
    std::vector<FStatsEntry> f_component_stats_;
    std::vector<GridError> grid_errors_;
    std::vector<ChoiceEntry> combination_choices_;

    std::unique_ptr<SqliteConnection> conn_;
    // The database file as opened, checked again by flush.
    struct DbFile {
        std::string path;
        std::uint64_t dev, ino;
    };
    std::optional<DbFile> db_file_;
};

// Current UTC time as RFC 3339 ("2026-12-18T16:37:11.5Z"; fraction only when non-zero).
std::string rfc3339_now();

}  // namespace orv::run_database
