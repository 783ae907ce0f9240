// The pool of one native call: nested loops, failures, thread count and the
// per-call context items see on whichever thread runs them.
#include "orv/common/thread_pool.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orv/common/cancel.hpp"
#include "orv/common/fit_context.hpp"
#include "orv/common/threads.hpp"

namespace {

namespace common = orv::common;

std::size_t threads_of_process() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// A joined thread leaves /proc a moment after its join returns.
std::size_t threads_of_process_settled(std::size_t expected) {
    for (int k = 0; k < 200 && threads_of_process() != expected; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return threads_of_process();
}

// Outer items each run an inner loop; every (outer, inner) pair must run
// exactly once, with idle threads helping inside other items.
::testing::AssertionResult nested_loops_run_every_item_once(int threads) {
    common::FitThreadsScope scope(threads);
    constexpr std::size_t kOuter = 13, kInner = 57;
    std::vector<std::atomic<int>> runs(kOuter * kInner);
    common::parallel_for(kOuter, [&](std::size_t o) {
        common::parallel_for(kInner, [&](std::size_t i) {
            // A third level on some items, as a tree's loops nest in a stage.
            if (i % 19 == 0) common::parallel_for(3, [](std::size_t) {});
            runs[o * kInner + i].fetch_add(1);
        });
    });
    for (std::size_t k = 0; k < runs.size(); ++k)
        if (runs[k].load() != 1)
            return ::testing::AssertionFailure() << "item " << k << " ran " << runs[k].load() << " times on "
                                                 << threads << " threads";
    return ::testing::AssertionSuccess();
}

TEST(ThreadPool, NestedLoopsRunEveryItemOnceOnAnyThreadCount) {
    for (int threads : {1, 2, 4, 15}) EXPECT_TRUE(nested_loops_run_every_item_once(threads));
    common::FitThreadsScope scope(4);
    common::ThreadPoolScope pool;  // the same on a pool kept for a whole call
    for (int round = 0; round < 3; ++round) EXPECT_TRUE(nested_loops_run_every_item_once(4));
}

TEST(ThreadPool, ItemsRunConcurrentlyOnAtMostTheCallsThreads) {
    common::FitThreadsScope scope(4);
    std::atomic<int> started{0};
    std::mutex m;
    std::set<std::thread::id> ids;
    // Each item waits until all four have started: only four threads at once
    // get through.
    common::parallel_for(8, [&](std::size_t i) {
        {
            std::lock_guard<std::mutex> lock(m);
            ids.insert(std::this_thread::get_id());
        }
        if (i >= 4) return;
        started.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (started.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    });
    EXPECT_EQ(started.load(), 4);
    EXPECT_EQ(ids.size(), 4u);
}

TEST(ThreadPool, ZeroItemsOrOneThreadRunOnTheCallerInOrder) {
    common::FitThreadsScope scope(1);
    std::vector<std::size_t> order;
    common::parallel_for(0, [&](std::size_t i) { order.push_back(i); });
    EXPECT_TRUE(order.empty());
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    common::parallel_for(5, [&](std::size_t i) {
        order.push_back(i);
        elsewhere |= std::this_thread::get_id() != caller;
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(elsewhere);
}

// Items 5 and 9 fail (at the outer or the inner level, with a logic error or
// bad_alloc): the caller gets item 5's exception once the loop has stopped,
// and the pool keeps working.
TEST(ThreadPool, TheLowestFailedItemIsRethrownAndThePoolStaysUsable) {
    struct Case {
        const char* name;
        bool inner;
        bool bad_alloc;
    };
    for (const Case& c : {Case{"outer", false, false}, Case{"inner", true, false}, Case{"inner bad_alloc", true, true}}) {
        SCOPED_TRACE(c.name);
        for (int threads : {1, 4, 15}) {
            common::FitThreadsScope scope(threads);
            common::ThreadPoolScope pool;
            auto fail = [&](std::size_t i) {
                if (i != 5 && i != 9) return;
                if (c.bad_alloc) {
                    if (i == 5) throw std::bad_alloc();
                    throw std::length_error("item 9");
                }
                throw std::runtime_error("item " + std::to_string(i));
            };
            std::atomic<int> ran{0};
            auto run = [&] {
                common::parallel_for(40, [&](std::size_t o) {
                    ran.fetch_add(1);
                    if (!c.inner) {
                        fail(o);
                        return;
                    }
                    common::parallel_for(12, [&](std::size_t i) { fail(o == 0 ? i : 0); });
                });
            };
            if (c.bad_alloc) {
                EXPECT_THROW(run(), std::bad_alloc);
            } else {
                try {
                    run();
                    ADD_FAILURE() << "no exception on " << threads << " threads";
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "item 5");
                }
            }
            if (c.inner) EXPECT_LE(ran.load(), 40);
            else EXPECT_GE(ran.load(), 6);  // every item before the failed one ran
            std::atomic<std::size_t> sum{0};
            common::parallel_for(100, [&](std::size_t i) { sum.fetch_add(i); });
            EXPECT_EQ(sum.load(), 4950u);
        }
    }
}

// An address-space limit leaves no room for a worker's stack: the loop still
// runs, on the caller. 0 when it did.
int loop_without_room_for_workers() {
    struct rlimit saved {};
    if (::getrlimit(RLIMIT_AS, &saved) != 0) return 2;
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return 2;
    struct rlimit tight = saved;
    tight.rlim_cur = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (2u << 20);
    std::atomic<std::size_t> sum{0};
    std::atomic<int> elsewhere{0};
    const auto caller = std::this_thread::get_id();
    if (::setrlimit(RLIMIT_AS, &tight) != 0) return 2;
    {
        common::FitThreadsScope scope(8);
        common::parallel_for(1000, [&](std::size_t i) {
            sum.fetch_add(i);
            if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
        });
    }
    ::setrlimit(RLIMIT_AS, &saved);
    return sum.load() == 499500u && elsewhere.load() == 0 ? 0 : 1;
}

// In a fresh process (the death-test machinery runs the test binary again): a
// process that has run threads keeps their stacks and freed memory at hand,
// room enough for workers.
TEST(ThreadPoolDeathTest, WithoutThreadsToBeHadTheLoopRunsOnTheCaller) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(loop_without_room_for_workers()), ::testing::ExitedWithCode(0), "");
}

TEST(ThreadPool, ChunkedReductionIsTheSameOnAnyThreadCount) {
    // Partial sums per fixed chunk, added in chunk order: the pattern the
    // fitters use, whose last bits must not depend on the schedule.
    std::vector<double> v(100000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 / static_cast<double>(i + 3) * ((i % 7) ? 1.0 : -3.0);
    auto reduce = [&](int threads) {
        common::FitThreadsScope scope(threads);
        constexpr std::size_t kChunk = 4096;
        std::vector<double> part((v.size() + kChunk - 1) / kChunk, 0.0);
        common::parallel_for(part.size(), [&](std::size_t c) {
            for (std::size_t i = c * kChunk; i < std::min(v.size(), (c + 1) * kChunk); ++i) part[c] += v[i];
        });
        double total = 0.0;
        for (double p : part) total += p;
        return total;
    };
    const double one = reduce(1);
    for (int threads : {2, 4, 15}) EXPECT_EQ(reduce(threads), one) << threads << " threads";
}

TEST(ThreadPool, ItemsSeeTheCallersContextAndTheWorkersEndWithTheScope) {
    const std::size_t before = threads_of_process_settled(1);
    common::CancelToken token;
    {
        common::FitThreadsScope scope(6);
        common::CancelScope cancel(&token);
        common::set_epoch(7);
        common::ThreadPoolScope pool;
        std::atomic<int> wrong{0};
        std::atomic<int> nested_wrong{0};
        common::parallel_for(24, [&](std::size_t o) {
            const bool ok = common::fit_threads() == 6 && common::current_cancel_token() == &token &&
                            common::current_epoch() == std::optional<std::uint64_t>(7) && common::in_parallel();
            if (!ok) wrong.fetch_add(1);
            common::set_tree_id(o);
            common::parallel_for(8, [&](std::size_t) {
                if (common::current_tree_id() != std::optional<std::uint64_t>(o)) nested_wrong.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            });
            common::set_tree_id(std::nullopt);
        });
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(nested_wrong.load(), 0);
        EXPECT_FALSE(common::in_parallel());
        EXPECT_EQ(threads_of_process(), before + 5);  // the caller counts as one of the six
        common::set_epoch(std::nullopt);
    }
    EXPECT_EQ(threads_of_process_settled(before), before);
}

}  // namespace
