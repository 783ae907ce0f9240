/*
 * Checks the simple logger by capturing standard output and comparing it with the exact lines
 * expected. Messages arrive through the macros, through emit or straight at a logger object, and
 * all three routes obey one process-wide maximum level. That level and the installed logger
 * outlive a single test, so the fixture installs the logger and puts the level back afterwards.
 * The remaining tests cover the parsing of level names and the rule that a second logger is
 * refused.
 */
#include "orv/logging/simple.hpp"

#include <gtest/gtest.h>

#include "stdout_capture.hpp"
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using orv::testing::StdoutCapture;

using orv::logging::Level;

class SimpleLoggerTest : public ::testing::Test {
protected:
    // Installing again for each test is harmless, since a repeated install does not throw.
    void SetUp() override {
        saved_level_ = orv::logging::max_level();
        orv::logging::install_simple_logger();
    }
    void TearDown() override { orv::logging::set_max_level(saved_level_); }
    Level saved_level_ = Level::Off;
};

TEST_F(SimpleLoggerTest, WritesTargetLevelAndMessageAsOneLine) {
    orv::logging::set_max_level(Level::Trace);
    StdoutCapture cap;
    ORV_INFO("orv::forest::fitter", "Fitting epoch 0");
    ORV_WARN("orv::logging::buffers", std::string("Failed to send logging event (channel may be closed)"));
    // An empty message still gets its prefix and the space after it, so the expected line ends in
    // a blank.
    orv::logging::emit("orv::grid_tensor::fit", Level::Error, "");
    // Line breaks inside a message are written as they are, so one message can span several output
    // lines.
    orv::logging::SimpleLogger().log("t", Level::Trace, "multi\nline");
    ORV_DEBUG("d", "x");
    EXPECT_EQ(cap.finish(),
              "[orv::forest::fitter] [INFO] Fitting epoch 0\n"
              "[orv::logging::buffers] [WARN] Failed to send logging event (channel may be closed)\n"
              "[orv::grid_tensor::fit] [ERROR] \n"
              "[t] [TRACE] multi\nline\n"
              "[d] [DEBUG] x\n");
}

TEST_F(SimpleLoggerTest, FiltersByMaxLevelWithoutFormattingFilteredMessages) {
    int formatted = 0;
    // Counts how often a message is built. The macros must test the level before evaluating this
    // argument, so only two of the five calls below may run it.
    auto message = [&formatted](const char* text) {
        ++formatted;
        return std::string(text);
    };
    StdoutCapture cap;
    orv::logging::set_max_level(Level::Warn);
    ORV_ERROR("a", message("error passes"));
    ORV_WARN("a", message("warn passes"));
    ORV_INFO("a", message("info filtered"));
    ORV_TRACE("a", message("trace filtered"));
    orv::logging::emit("a", Level::Info, "emit filtered too");
    orv::logging::SimpleLogger().log("a", Level::Debug, "direct log filtered too");
    orv::logging::set_max_level(Level::Off);
    ORV_ERROR("a", message("off silences errors"));
    orv::logging::emit("a", Level::Error, "and direct emits");
    EXPECT_EQ(cap.finish(), "[a] [ERROR] error passes\n[a] [WARN] warn passes\n");
    EXPECT_EQ(formatted, 2);
    // Off is a threshold, not a level to log at.
    EXPECT_FALSE(orv::logging::enabled(Level::Off));
}

TEST_F(SimpleLoggerTest, ConcurrentLinesNeverInterleave) {
    orv::logging::set_max_level(Level::Info);
    constexpr int kThreads = 8, kLines = 300;
    StdoutCapture cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // A body holds one letter repeated 200 times, a different letter per thread, so text
            // from two threads in one line can be detected.
            const std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) ORV_INFO("thread", body);
        });
    // All writers must be done before the capture is finished, or lines would be missing from the
    // count.
    for (auto& th : threads) th.join();
    std::istringstream lines(cap.finish());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.size(), std::string("[thread] [INFO] ").size() + 200) << "line " << count;
        // The prefix is 16 characters long. From there on each character must equal the last one
        // of the line.
        ASSERT_EQ(line.find_first_not_of(line.back(), 16), std::string::npos) << "mixed line " << count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// Names must match in full apart from case: a longer word such as "warning" or a leading space
// falls back to Info.
TEST(LevelFilter, ParsesNamesIgnoringCaseAndDefaultsToInfo) {
    const struct {
        const char* text;
        Level level;
    } cases[] = {
        {"off", Level::Off},      {"OFF", Level::Off},      {"error", Level::Error}, {"Warn", Level::Warn},
        {"info", Level::Info},    {"dEbUg", Level::Debug},  {"trace", Level::Trace}, {"TRACE", Level::Trace},
        {"verbose", Level::Info}, {"", Level::Info},        {"warning", Level::Info}, {" debug", Level::Info},
        {"tracex", Level::Info},
    };
    for (const auto& c : cases) EXPECT_EQ(orv::logging::parse_level_filter(c.text), c.level) << '"' << c.text << '"';
    EXPECT_STREQ(orv::logging::level_name(Level::Warn), "WARN");
    EXPECT_STREQ(orv::logging::level_name(Level::Debug), "DEBUG");
}

TEST(LoggerInstall, InstallsOnceAndRefusesAnotherLogger) {
    // Installing first makes the refusals below independent of which tests ran before.
    EXPECT_NO_THROW(orv::logging::install_simple_logger());
    EXPECT_NO_THROW(orv::logging::install_simple_logger());
    // A local object: had it been accepted, the global logger would dangle once this test returns.
    orv::logging::SimpleLogger other;
    EXPECT_FALSE(orv::logging::set_logger(&other));
    EXPECT_FALSE(orv::logging::set_logger(nullptr));
}

}  // namespace
