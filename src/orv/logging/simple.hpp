// The console log: the process-wide logging facade and its one logger (lines
// on file descriptor 1). The run database is a separate floor (run_database/).
#pragma once

#include <string>
#include <string_view>

namespace orv::logging {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// Case-insensitive filter name ("off", "error", ..., "trace"); anything else gives Info.
Level parse_level_filter(std::string_view text);

void set_max_level(Level level);  // atomic, process-wide; Off before the first boosted fit
Level max_level();
inline bool enabled(Level level) { return level != Level::Off && static_cast<int>(level) <= static_cast<int>(max_level()); }

// Facade logger interface; SimpleLogger is the only implementation.
class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level) const = 0;
    virtual void log(std::string_view target, Level level, std::string_view message) = 0;
    virtual void flush() = 0;
};

class SimpleLogger final : public Logger {
public:
    bool enabled(Level level) const override;
    // Writes "[target] [LEVEL] message\n" with one write(2) on fd 1.
    void log(std::string_view target, Level level, std::string_view message) override;
    void flush() override {}
};

// Registers `logger` with the facade; false when one is already registered.
bool set_logger(Logger* logger);
// Installs the SimpleLogger once per process (INIT_LOGGER); throws
// std::runtime_error("failed to install SimpleLogger") when registration fails.
void install_simple_logger();

// Hands a passing record to the registered logger (nothing when none is registered).
void emit(std::string_view target, Level level, std::string_view message);

}  // namespace orv::logging

// The message expression is evaluated only when the level passes.
#define ORV_LOG(level, target, message_expr)                                   \
    do {                                                                       \
        if (::orv::logging::enabled(level)) ::orv::logging::emit((target), (level), (message_expr)); \
    } while (0)
#define ORV_ERROR(target, msg) ORV_LOG(::orv::logging::Level::Error, target, msg)
#define ORV_WARN(target, msg) ORV_LOG(::orv::logging::Level::Warn, target, msg)
#define ORV_INFO(target, msg) ORV_LOG(::orv::logging::Level::Info, target, msg)
#define ORV_DEBUG(target, msg) ORV_LOG(::orv::logging::Level::Debug, target, msg)
#define ORV_TRACE(target, msg) ORV_LOG(::orv::logging::Level::Trace, target, msg)
