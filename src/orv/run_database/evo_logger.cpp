/*
 * Chooses the logger from the path alone, so callers can push events without testing whether
 * logging is on.
 */
#include "orv/run_database/evo_logger.hpp"

#include "orv/run_database/sqlite_logger.hpp"

namespace orv::run_database {

std::unique_ptr<EvoLogger> create_logger(const LoggerConfig& config) {
    if (!config.path) return std::make_unique<NoopLogger>();
    return std::make_unique<SqliteBufferedLogger>(config);
}

}  // namespace orv::run_database
