/*
 * Tracks one borrowed cancel token per thread, with nested scopes saving and restoring it.
 */
#include "orv/common/cancel.hpp"

namespace orv::common {

namespace {
thread_local const CancelToken* tl_token = nullptr;
}

const CancelToken* current_cancel_token() noexcept { return tl_token; }

CancelScope::CancelScope(const CancelToken* token) noexcept : previous_(tl_token) { tl_token = token; }

// Must run on the constructing thread, innermost scope first.
CancelScope::~CancelScope() { tl_token = previous_; }

void throw_if_cancelled() {
    // Without a token, polling does nothing.
    if (tl_token && tl_token->cancelled()) throw Cancelled();
}

}  // namespace orv::common
