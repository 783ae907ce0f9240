#include "orv/common/thread_pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "orv/common/fit_context.hpp"

namespace orv::common {

namespace detail {

namespace {

thread_local Pool* tl_pool = nullptr;
thread_local int tl_depth = 0;  // depth of the loop whose item this thread runs; 0: none

// A thread out of work spins this long before it sleeps: loops follow each
// other closely within a tree, and a wake-up through the kernel costs more
// than many short items.
constexpr auto kSpinTime = std::chrono::microseconds(50);


// Memory that must be obtainable for a thread to start (room_for_a_thread).
constexpr std::size_t kThreadRoom = std::size_t{1} << 20;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until done() or kSpinTime has passed; returns done().
template <class Done>
bool spin_until(Done&& done) noexcept {
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            if (done()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
}

CallContext capture_context() noexcept {
    return CallContext{fit_threads(), current_cancel_token(), current_event_slot(), current_epoch(),
                       current_tree_id()};
}

// Installs a loop's context on a helping thread and puts the thread's own back.
class ContextSwap {
public:
    explicit ContextSwap(const CallContext& c)
        : threads_(c.fit_threads), cancel_(c.cancel), slot_(current_event_slot()),
          epoch_(current_epoch()), tree_id_(current_tree_id()) {
        set_current_event_slot(c.slot);
        set_epoch(c.epoch);
        set_tree_id(c.tree_id);
    }
    ~ContextSwap() {
        set_current_event_slot(slot_);
        set_epoch(epoch_);
        set_tree_id(tree_id_);
    }
    ContextSwap(const ContextSwap&) = delete;
    ContextSwap& operator=(const ContextSwap&) = delete;

private:
    FitThreadsScope threads_;
    CancelScope cancel_;
    EventSlot* slot_;
    std::optional<std::uint64_t> epoch_;
    std::optional<std::uint64_t> tree_id_;
};

}  // namespace

class Pool {
public:
    explicit Pool(int threads) noexcept : threads_(threads) {}
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void run(Loop& loop);
    bool has_spare() const noexcept { return spare_.load(std::memory_order_relaxed) > 0; }

private:
    void start_workers(std::unique_lock<std::mutex>& lock) noexcept;
    void worker_main() noexcept;
    Loop* open_loop(int min_depth) const noexcept;
    void help(Loop& loop, std::unique_lock<std::mutex>& lock) noexcept;
    void run_items(Loop& loop) noexcept;
    void link(Loop& loop) noexcept;
    void unlink(Loop& loop) noexcept;

    const int threads_;  // the calling thread included
    bool started_ = false;
    std::vector<std::thread> workers_;

    std::mutex mutex_;
    std::condition_variable work_cv_;  // idle workers
    std::condition_variable done_cv_;  // owners waiting for their loop's helpers
    std::condition_variable started_cv_;
    std::size_t started_workers_ = 0;  // workers that hold their thread-locals
    Loop* head_ = nullptr;             // open loops, oldest first
    Loop* tail_ = nullptr;
    int idle_ = 0;                     // workers asleep on work_cv_
    int wake_tokens_ = 0;              // of those, how many were told to wake
    int waiting_owners_ = 0;
    bool stopping_ = false;
    std::atomic<std::uint64_t> posted_{0};  // counts new loops, for spinning threads
    // Threads that run no item now (workers looking for work, owners waiting
    // for their helpers): a hint for splitting work finer, never for results.
    std::atomic<int> spare_{0};
};

Pool::~Pool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        posted_.fetch_add(1, std::memory_order_release);
    }
    work_cv_.notify_all();
    for (auto& t : workers_) t.join();
}

void Pool::start_workers(std::unique_lock<std::mutex>& lock) noexcept {
    started_ = true;
    // A worker that cannot be had (a thread limit, no memory for a stack) only
    // makes the pool smaller. A worker starts only while there is some memory
    // left, and the work waits until every worker has its thread-locals (see
    // prepare_thread), so that the work cannot take that memory first.
    try {
        workers_.reserve(static_cast<std::size_t>(threads_ - 1));
        for (int k = 1; k < threads_ && room_for_a_thread(); ++k) workers_.emplace_back([this] { worker_main(); });
    } catch (...) {
    }
    started_cv_.wait(lock, [&] { return started_workers_ == workers_.size(); });
}

void Pool::link(Loop& loop) noexcept {
    loop.prev = tail_;
    loop.next_open = nullptr;
    if (tail_) tail_->next_open = &loop;
    else head_ = &loop;
    tail_ = &loop;
}

void Pool::unlink(Loop& loop) noexcept {
    if (loop.prev) loop.prev->next_open = loop.next_open;
    else head_ = loop.next_open;
    if (loop.next_open) loop.next_open->prev = loop.prev;
    else tail_ = loop.prev;
}

// The oldest open loop deeper than min_depth that still has items to hand out:
// idle workers take outer items (new trees) before helping inside them.
Loop* Pool::open_loop(int min_depth) const noexcept {
    for (Loop* l = head_; l; l = l->next_open) {
        if (l->depth <= min_depth) continue;
        const std::size_t next = l->next.load(std::memory_order_relaxed);
        if (next < l->count && next < l->stop_at.load(std::memory_order_relaxed)) return l;
    }
    return nullptr;
}

void Pool::run_items(Loop& loop) noexcept {
    const int saved_depth = tl_depth;
    tl_depth = loop.depth;
    for (;;) {
        const std::size_t i = loop.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= loop.count || i >= loop.stop_at.load(std::memory_order_acquire)) break;
        try {
            loop.invoke(loop.body, i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (i < loop.stop_at.load(std::memory_order_relaxed)) {
                loop.stop_at.store(i, std::memory_order_release);
                loop.failure = std::current_exception();
            }
        }
    }
    tl_depth = saved_depth;
}

void Pool::help(Loop& loop, std::unique_lock<std::mutex>& lock) noexcept {
    loop.helpers.store(loop.helpers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    lock.unlock();
    spare_.fetch_sub(1, std::memory_order_relaxed);
    {
        ContextSwap context(loop.context);
        run_items(loop);
    }
    spare_.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
    const int left = loop.helpers.load(std::memory_order_relaxed) - 1;
    loop.helpers.store(left, std::memory_order_release);
    if (left == 0 && loop.owner_waiting) done_cv_.notify_all();
}

void Pool::worker_main() noexcept {
    prepare_thread();
    tl_pool = this;
    spare_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(mutex_);
    ++started_workers_;
    started_cv_.notify_one();
    for (;;) {
        if (Loop* l = open_loop(0)) {
            help(*l, lock);
            continue;
        }
        if (stopping_) {
            spare_.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        const std::uint64_t seen = posted_.load(std::memory_order_acquire);
        lock.unlock();
        spin_until([&] { return posted_.load(std::memory_order_acquire) != seen; });
        lock.lock();
        if (stopping_ || open_loop(0)) continue;
        ++idle_;
        work_cv_.wait(lock, [&] { return wake_tokens_ > 0 || stopping_; });
        --idle_;
        if (wake_tokens_ > 0) --wake_tokens_;
    }
}

void Pool::run(Loop& loop) {
    loop.depth = tl_depth + 1;
    loop.context = capture_context();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) start_workers(lock);
    link(loop);
    // Wake only as many sleepers as there are items for beyond the caller's.
    const std::size_t spare = static_cast<std::size_t>(std::max(idle_ - wake_tokens_, 0));
    const int wake = static_cast<int>(std::min(loop.count - 1, spare));
    wake_tokens_ += wake;
    const bool owners_waiting = waiting_owners_ > 0;
    posted_.fetch_add(1, std::memory_order_release);
    lock.unlock();
    for (int k = 0; k < wake; ++k) work_cv_.notify_one();
    if (owners_waiting) done_cv_.notify_all();

    run_items(loop);

    // Every item is handed out: wait for the helpers still in one, running
    // items of loops nested deeper than this one meanwhile (those are what
    // the helpers may be waiting for; an outer item could take far longer).
    lock.lock();
    unlink(loop);
    spare_.fetch_add(1, std::memory_order_relaxed);
    while (loop.helpers.load(std::memory_order_relaxed) > 0) {
        if (Loop* other = open_loop(loop.depth)) {
            help(*other, lock);
            continue;
        }
        const std::uint64_t seen = posted_.load(std::memory_order_acquire);
        lock.unlock();
        spin_until([&] {
            return loop.helpers.load(std::memory_order_acquire) == 0 ||
                   posted_.load(std::memory_order_acquire) != seen;
        });
        lock.lock();
        if (loop.helpers.load(std::memory_order_relaxed) == 0 || open_loop(loop.depth)) continue;
        loop.owner_waiting = true;
        ++waiting_owners_;
        done_cv_.wait(lock);
        --waiting_owners_;
        loop.owner_waiting = false;
    }
    spare_.fetch_sub(1, std::memory_order_relaxed);
    lock.unlock();
    if (loop.failure) std::rethrow_exception(loop.failure);
}

void run_parallel(Loop& loop) {
    if (!tl_pool) {
        // A loop outside any call's pool gets threads of its own for its time.
        ThreadPoolScope transient;
        if (tl_pool) {
            tl_pool->run(loop);
            return;
        }
        for (std::size_t i = 0; i < loop.count; ++i) loop.invoke(loop.body, i);
        return;
    }
    tl_pool->run(loop);
}

}  // namespace detail

ThreadPoolScope::ThreadPoolScope() noexcept {
    if (detail::tl_pool) return;
    const int threads = fit_threads();
    if (threads <= 1) return;
    owned_ = new (std::nothrow) detail::Pool(threads);
    detail::tl_pool = owned_;
}

ThreadPoolScope::~ThreadPoolScope() {
    if (!owned_) return;
    detail::tl_pool = nullptr;
    delete owned_;
}

bool in_parallel() noexcept { return detail::tl_depth > 0; }

bool spare_threads() noexcept { return detail::tl_pool && detail::tl_pool->has_spare(); }

bool rows_worth_parallel(std::size_t rows, std::size_t work_per_row) noexcept {
    return rows >= 2048 && rows * std::max<std::size_t>(work_per_row, 1) >= 100000 && !in_parallel();
}

bool room_for_a_thread() noexcept {
    void* room = std::malloc(detail::kThreadRoom);
    std::free(room);
    return room != nullptr;
}

void prepare_thread() noexcept {
    // Reads the runtime's exception state; declared pure, so the value is kept
    // or the call would be dropped.
    volatile int exceptions = std::uncaught_exceptions();
    (void)exceptions;
    detail::tl_depth = 0;
}

}  // namespace orv::common
