// Captures what the process writes to file descriptor 1 (where log lines go).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "orv/logging/simple.hpp"

namespace orv::testing {

// Redirects file descriptor 1 into a pipe drained by a reader thread, so a
// test may write more than the pipe holds.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fds_[1], STDOUT_FILENO);
        ::close(fds_[1]);
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
        });
    }
    ~StdoutCapture() { finish(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);  // drops the last write end: the reader sees EOF
            ::close(saved_);
            saved_ = -1;
            reader_.join();
            ::close(fds_[0]);
        }
        return text_;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

// Console lines at a given level for the duration of the object; the earlier
// level is restored when the capture is taken.
class CapturedLog {
public:
    explicit CapturedLog(logging::Level level) : saved_(logging::max_level()) {
        logging::install_simple_logger();
        logging::set_max_level(level);
    }
    ~CapturedLog() { take(); }
    std::string take() {
        std::string out = capture_.finish();
        logging::set_max_level(saved_);
        return out;
    }

private:
    logging::Level saved_;
    StdoutCapture capture_;
};

}  // namespace orv::testing
