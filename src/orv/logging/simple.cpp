#include "orv/logging/simple.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>

namespace orv::logging {
namespace {

// Off until the first boosted fit sets it. A plain filter value: no ordering
// with other memory is needed, only that every thread sees one whole value.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
std::atomic<Logger*> g_logger{nullptr};

SimpleLogger LOGGER;
std::once_flag INIT_LOGGER;
bool g_installed = false;  // written once inside INIT_LOGGER; read after it

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// One write(2) per line, so lines of concurrent threads never interleave; the
// loop only finishes a partial write or retries after a signal.
void write_stdout(const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed or invalid stdout drops the line; logging never fails a fit
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

const char* level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "OFF";
}

Level parse_level_filter(std::string_view text) {
    static constexpr struct {
        const char* name;
        Level level;
    } filters[] = {{"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
                   {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace}};
    for (const auto& f : filters)
        if (equals_ignore_case(text, f.name)) return f.level;
    return Level::Info;
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

bool SimpleLogger::enabled(Level level) const { return logging::enabled(level); }

void SimpleLogger::log(std::string_view target, Level level, std::string_view message) {
    if (!enabled(level)) return;
    const char* name = level_name(level);
    std::string line;
    line.reserve(target.size() + message.size() + 16);
    line += '[';
    line += target;
    line += "] [";
    line += name;
    line += "] ";
    line += message;
    line += '\n';
    write_stdout(line);
}

bool set_logger(Logger* logger) {
    if (logger == nullptr) return false;
    Logger* expected = nullptr;
    return g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

void install_simple_logger() {
    std::call_once(INIT_LOGGER, [] { g_installed = set_logger(&LOGGER); });
    // The guard runs once: after a failed registration every later call fails too.
    if (!g_installed) throw std::runtime_error("failed to install SimpleLogger");
}

void emit(std::string_view target, Level level, std::string_view message) {
    Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger != nullptr && logger->enabled(level)) logger->log(target, level, message);
}

}  // namespace orv::logging
