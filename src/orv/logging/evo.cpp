/*
 * Chooses the logger: without a path a NoopLogger, otherwise a SqliteBufferedLogger built from the
 * whole config.
 */
#include "orv/logging/evo.hpp"

#include "orv/logging/sqlite_logger.hpp"

namespace orv::logging {

std::unique_ptr<EvoLogger> create_logger(const LoggerConfig& config) {
    if (!config.path) return std::make_unique<NoopLogger>();
    return std::make_unique<SqliteBufferedLogger>(config);
}

}  // namespace orv::logging
