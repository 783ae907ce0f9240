// Cooperative cancellation of one native call. The caller owns a CancelToken
// and installs it on the thread that runs the call; long loops poll it with
// throw_if_cancelled() between units of work (actions, trees, epochs) and stop
// by throwing Cancelled, so everything unwinds through the usual destructors.
#pragma once

#include <atomic>
#include <stdexcept>

namespace orv {

// The current call was cancelled by its caller (for example on Ctrl-C).
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("the native call was cancelled") {}
};

}  // namespace orv

namespace orv::common {

class CancelToken {
public:
    void cancel() noexcept { flag_.store(true, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return flag_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> flag_{false};
};

// The token of the call this thread is working for, or null.
const CancelToken* current_cancel_token() noexcept;

// Makes `token` this thread's token until the scope ends, then restores the
// previous one (worker threads install the fitting thread's token per job).
class CancelScope {
public:
    explicit CancelScope(const CancelToken* token) noexcept;
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    const CancelToken* previous_;
};

// Throws orv::Cancelled if this thread's token is set.
void throw_if_cancelled();

}  // namespace orv::common
