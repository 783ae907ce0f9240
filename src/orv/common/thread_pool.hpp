// The worker threads of one native call and the parallel loops that run on
// them.
//
// A pool lives for one call (a fit, a prediction): it is made current on the
// call's thread by a ThreadPoolScope, starts its workers when the first loop
// that can use them runs, and joins them when the scope ends, so nothing is
// left between calls (a fork()ed child starts with no pool at all).
//
// Everything the pool needs while loops run is allocated before they run: a
// loop is a descriptor on its caller's stack, items are handed out by an
// atomic counter, open loops form an intrusive list under one mutex. Running
// out of memory inside a loop therefore fails only the item that allocates,
// and reaches the caller as that item's exception.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>

#include "orv/common/cancel.hpp"
#include "orv/common/fit_context.hpp"
#include "orv/common/threads.hpp"

namespace orv::common {

namespace detail {
class Pool;
}

// Makes a pool of fit_threads() threads (the calling thread counted) current
// on this thread until the scope ends. Inside a current pool a scope does
// nothing: nested calls share the outer call's threads. Never throws: a pool
// that cannot get its threads runs its loops with as many as it got.
class ThreadPoolScope {
public:
    ThreadPoolScope() noexcept;
    ~ThreadPoolScope();
    ThreadPoolScope(const ThreadPoolScope&) = delete;
    ThreadPoolScope& operator=(const ThreadPoolScope&) = delete;

private:
    detail::Pool* owned_ = nullptr;
};

// Whether this thread is running an item of a parallel loop.
bool in_parallel() noexcept;

// Whether some thread of the current pool runs no item at the moment (the
// last trees of a stage, say): work split finer then finds helpers. A hint
// only: the result of a loop never depends on it.
bool spare_threads() noexcept;

// Makes the C library allocate this thread's thread-local blocks of this
// library and of the C++ runtime (its exception state) now, while there is
// memory: they are allocated on first use, and the C library ends the process
// when that fails, as it would on a first throw of std::bad_alloc. First
// thing on a thread that runs a call's work.
void prepare_thread() noexcept;

// Whether a little memory can still be had: a thread for a call's work is
// started only then, so that prepare_thread finds some.
bool room_for_a_thread() noexcept;

namespace detail {

// What an item sees of the thread that started its loop, whichever thread
// runs it: the call's thread count, cancel token and fit context
// (fit_context.hpp).
struct CallContext {
    int fit_threads;
    const CancelToken* cancel;
    EventSlot* slot;
    std::optional<std::uint64_t> epoch;
    std::optional<std::uint64_t> tree_id;
};

struct Loop {
    void (*invoke)(const void* body, std::size_t i);
    const void* body;
    std::size_t count;
    std::atomic<std::size_t> next{0};          // next item to hand out
    std::atomic<std::size_t> stop_at;          // lowest failed item: none at or after it starts
    std::exception_ptr failure;                // of item stop_at; under the pool's mutex
    int depth = 0;                             // 1 + the depth of the item that started it
    std::atomic<int> helpers{0};               // threads other than the owner in it; changed under the mutex
    bool owner_waiting = false;
    CallContext context{};
    Loop* prev = nullptr;                      // the pool's list of open loops
    Loop* next_open = nullptr;
};

// Runs the loop on the current pool (one started for the loop when there is
// none) and rethrows the failure of its lowest failed item.
void run_parallel(Loop& loop);

}  // namespace detail

// Runs body(i) for every i in [0, count), on the current pool's threads when
// `parallel` and the call has more than one thread, else on this thread in
// order. The items must be independent: any distribution over threads gives
// the same result. Items are handed out one at a time in index order; while
// its items run, the calling thread runs items itself and, once they are all
// handed out, helps with loops nested in them, so nested loops never wait for
// threads that are waiting too.
//
// An exception of an item stops the loop from starting items after it; once
// the running items have finished, the exception of the lowest failed item is
// rethrown here (the same one whatever the schedule, when failures depend on
// the item only).
template <class Body>
void parallel_for(std::size_t count, const Body& body, bool parallel = true) {
    if (count == 0) return;
    if (!parallel || count == 1 || fit_threads() <= 1) {
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    detail::Loop loop;
    loop.invoke = [](const void* b, std::size_t i) { (*static_cast<const Body*>(b))(i); };
    loop.body = &body;
    loop.count = count;
    loop.stop_at.store(count, std::memory_order_relaxed);
    detail::run_parallel(loop);
}

// Runs body(i) for every i in [0, count) over blocks of `block` consecutive
// indices, each block one item of a parallel loop when `parallel`: for items
// too short to be handed out one at a time. Blocks start in index order, so
// the exception rethrown is that of the lowest failed index.
template <class Body>
void for_blocks(std::size_t count, std::size_t block, const Body& body, bool parallel = true) {
    parallel_for(
        (count + block - 1) / block,
        [&](std::size_t b) {
            const std::size_t end = std::min(count, (b + 1) * block);
            for (std::size_t i = b * block; i < end; ++i) body(i);
        },
        parallel);
}

// Whether a pass over `rows` independent rows of `work_per_row` steps each is
// worth a parallel loop: large enough, and not already inside one.
bool rows_worth_parallel(std::size_t rows, std::size_t work_per_row) noexcept;

// Runs row(i) for every i in [0, rows), rows being independent and of
// `work_per_row` steps each: in blocks of rows on the pool's threads when
// rows_worth_parallel, else in order. Every row is computed by the same
// operations whatever the thread count.
template <class Row>
void for_rows(std::size_t rows, std::size_t work_per_row, const Row& row) {
    for_blocks(rows, 1024, row, rows_worth_parallel(rows, work_per_row));
}

}  // namespace orv::common
