// Runs long native calls without the interpreter lock, on a fresh thread, so
// other Python threads keep running and Ctrl-C cancels the call. The call's
// worker threads belong to that thread and end with the call (a fork()ed
// child never inherits workers it does not have).
#pragma once

#include <Python.h>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "orv/common/cancel.hpp"

namespace orv_py {

// Marks (on=true) or clears the Python threads `idents` (threading.get_ident())
// as interrupted: a native call waiting on such a thread fails with
// KeyboardInterrupt at its next wake-up, as on Ctrl-C. Signals reach only the
// main thread; this is how it stops the calls it started on other threads.
void set_threads_interrupted(const std::vector<unsigned long>& idents, bool on);

// Work estimates below this run inline (a few milliseconds at most).
inline constexpr double kInlineWork = 1e5;

// One native call. Created and run on the calling thread with the interpreter
// lock held.
class NativeCall {
public:
    // n_threads: the thread count of the call; 0 takes the calling thread's
    // OpenMP setting (which follows OMP_NUM_THREADS and threadpoolctl).
    // work_size: a rough cost estimate (about 50 ns per unit for a fit); a call
    // below kInlineWork runs inline instead: on this thread, with the lock
    // held and one thread, since a thread hand-off would cost more than
    // the call and a short call needs no cancelling. Results are the same
    // either way (they never depend on the thread count).
    explicit NativeCall(int n_threads = 0, double work_size = kInlineWork);
    NativeCall(const NativeCall&) = delete;
    NativeCall& operator=(const NativeCall&) = delete;

    // Runs work() on a fresh thread while this thread waits without the lock,
    // waking every ~50 ms to run pending signal handlers and the callbacks the
    // worker asks for. A handler that raises (KeyboardInterrupt on Ctrl-C)
    // cancels the call through its token; once the worker has stopped, that
    // exception is raised (PythonError). An exception of work() is rethrown.
    template <class F>
    auto run(F&& work) -> decltype(work()) {
        using R = decltype(work());
        if constexpr (std::is_void_v<R>) {
            run_erased([&] { work(); });
        } else {
            std::optional<R> result;
            run_erased([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    // Called from the worker: runs fn on the calling thread with the lock held
    // and returns when it is done. fn reports a Python error by throwing
    // PythonError; the call then fails with that error. Throws orv::Cancelled
    // (in the worker) when fn failed or the call is being cancelled, so the
    // native work unwinds.
    void on_caller(const std::function<void()>& fn);

    // The thread count the work runs with.
    int threads() const { return n_threads_; }

private:
    void run_erased(const std::function<void()>& work);
    void run_inline(const std::function<void()>& work);
    void finish(std::exception_ptr worker_failure);
    void serve(const std::function<void()>& fn);
    void fail_with_python_error();

    int n_threads_;
    bool inline_;
    orv::common::CancelToken token_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    const std::function<void()>* request_ = nullptr;  // posted by the worker
    bool request_taken_ = false;
    bool request_done_ = false;
    bool request_ok_ = false;

    // Calling thread only.
    bool failed_ = false;
    PyObject* error_type_ = nullptr;  // the fetched Python error that ends the call
    PyObject* error_value_ = nullptr;
    PyObject* error_traceback_ = nullptr;
    std::exception_ptr callback_failure_;
};

// Runs work through a NativeCall with the caller's thread count.
template <class F>
auto run_native(double work_size, F&& work) -> decltype(work()) {
    NativeCall call(0, work_size);
    return call.run(std::forward<F>(work));
}

}  // namespace orv_py
