/*
 * Runs one native call either inline or on a worker thread while the calling thread waits. In the
 * threaded case the caller loops: it drops the interpreter lock, sleeps on wake_, takes the lock
 * back, then serves a posted callback, ends, or polls for signals and interruption marks. The
 * worker posts callbacks through on_caller and blocks until serve answers. A failure cancels the
 * token, but the loop goes on until the worker has finished; finish then picks the one error to
 * raise. mutex_ guards the request and done_ fields shared by the two threads.
 */
#include "runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "orv/common/thread_pool.hpp"
#include "orv/common/threads.hpp"
#include "pyref.hpp"

namespace orv_py {

namespace {
// The longest sleep between two signal checks; a posted callback or the end of the work wakes the
// caller sooner.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

std::mutex interrupted_mutex;
std::vector<unsigned long> interrupted_threads;
std::atomic<bool> any_interrupted{false};  // spares the lock while nothing is interrupted

bool thread_interrupted() {
    // Relaxed order is enough: a stale false only puts the interruption off to a later poll, and
    // the list itself is read under the mutex.
    if (!any_interrupted.load(std::memory_order_relaxed)) return false;
    const unsigned long me = PyThread_get_thread_ident();
    std::lock_guard<std::mutex> lock(interrupted_mutex);
    return std::find(interrupted_threads.begin(), interrupted_threads.end(), me) != interrupted_threads.end();
}
}  // namespace

// Marking an ident twice or clearing an absent one changes nothing, so the list holds each ident
// at most once. The flag is updated under the same lock to stay in step with the list.
void set_threads_interrupted(const std::vector<unsigned long>& idents, bool on) {
    std::lock_guard<std::mutex> lock(interrupted_mutex);
    for (const unsigned long id : idents) {
        auto it = std::find(interrupted_threads.begin(), interrupted_threads.end(), id);
        if (on && it == interrupted_threads.end()) interrupted_threads.push_back(id);
        if (!on && it != interrupted_threads.end()) interrupted_threads.erase(it);
    }
    any_interrupted.store(!interrupted_threads.empty(), std::memory_order_relaxed);
}

// The comparison is strict, so the default work_size, equal to kInlineWork, takes the threaded
// path.
NativeCall::NativeCall(int n_threads, double work_size)
    : n_threads_(n_threads > 0 ? n_threads : orv::common::fit_threads()), inline_(work_size < kInlineWork) {}

void NativeCall::run_inline(const std::function<void()>& work) {
    std::exception_ptr failure;
    {
        // One thread: workers started here would make the caller wait for
        // them to start and end for a call this short.
        orv::common::FitThreadsScope one_thread(1);
        orv::common::CancelScope cancel(&token_);
        try {
            work();
        } catch (...) {
            // Kept until both scopes have closed, because finish may have a Python error to raise
            // in its place.
            failure = std::current_exception();
        }
    }
    finish(failure);
}

void NativeCall::run_erased(const std::function<void()>& work) {
    if (inline_) {
        run_inline(work);
        return;
    }
    std::exception_ptr worker_failure;
    auto body = [&] {
        orv::common::prepare_thread();
        orv::common::FitThreadsScope threads(n_threads_);
        orv::common::CancelScope cancel(&token_);
        // The call's workers: started by its first parallel loop, joined
        // before the call returns.
        orv::common::ThreadPoolScope pool;
        try {
            work();
        } catch (...) {
            // An exception leaving a std::thread function would terminate the process, so it is
            // carried to the calling thread.
            worker_failure = std::current_exception();
        }
        {
            // Changing done_ under the mutex keeps the caller from missing the wake-up between
            // testing its condition and going to sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
    };
    std::thread worker;
    try {
        if (orv::common::room_for_a_thread()) worker = std::thread(body);
    } catch (const std::system_error&) {
    }
    if (!worker.joinable()) {
        // No thread to be had (a process or container thread limit, memory
        // exhausted): the call still runs, only without releasing the lock.
        inline_ = true;  // callbacks are then served directly too
        run_inline(work);
        return;
    }

    for (;;) {
        const std::function<void()>* request = nullptr;
        bool finished = false;
        // The interpreter lock is released before mutex_ is taken and regained after mutex_ is
        // dropped, so this thread never waits for one while holding the other.
        PyThreadState* saved = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, kPollInterval, [&] { return done_ || (request_ && !request_taken_); });
            finished = done_;
            if (request_ && !request_taken_) {
                request = request_;
                // Keeps the next wait from picking up the same request again; on_caller resets it
                // for a new one.
                request_taken_ = true;
            }
        }
        PyEval_RestoreThread(saved);
        if (request) {
            serve(*request);
            continue;
        }
        if (finished) break;
        // After a failure the polling stops but the loop does not, since a worker blocked in
        // on_caller still needs its answer.
        if (!failed_ && PyErr_CheckSignals() < 0) fail_with_python_error();
        if (!failed_ && thread_interrupted()) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            fail_with_python_error();
        }
    }
    // done_ is set before the worker's pool scope closes, so the join can still take time; other
    // Python threads may run meanwhile.
    PyThreadState* saved = PyEval_SaveThread();
    worker.join();
    PyEval_RestoreThread(saved);
    finish(worker_failure);
}

void NativeCall::finish(std::exception_ptr worker_failure) {
    if (error_type_) {
        // The Python error that ended the call wins over whatever the worker
        // threw while unwinding (orv::Cancelled, as a rule).
        PyErr_Restore(error_type_, error_value_, error_traceback_);
        // PyErr_Restore has taken over the three references, so the members must not keep them.
        error_type_ = error_value_ = error_traceback_ = nullptr;
        throw PythonError{};
    }
    if (callback_failure_) std::rethrow_exception(callback_failure_);
    if (worker_failure) std::rethrow_exception(worker_failure);
}

void NativeCall::fail_with_python_error() {
    if (failed_) {
        PyErr_Clear();  // the first error is the one reported
        return;
    }
    // Fetching also clears the error indicator, so the caller can go on waiting and calling Python
    // until finish restores the error.
    PyErr_Fetch(&error_type_, &error_value_, &error_traceback_);
    failed_ = true;
    token_.cancel();
}

void NativeCall::serve(const std::function<void()>& fn) {
    bool ok = false;
    // Once the call has failed, fn is skipped, yet the request is still answered with ok = false
    // so that the worker wakes and unwinds.
    if (!failed_) {
        try {
            fn();
            ok = true;
        } catch (const PythonError&) {
            fail_with_python_error();
        } catch (...) {
            callback_failure_ = std::current_exception();
            failed_ = true;
            token_.cancel();
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        request_ = nullptr;
        request_ok_ = ok;
        request_done_ = true;
    }
    wake_.notify_all();
}

void NativeCall::on_caller(const std::function<void()>& fn) {
    if (token_.cancelled()) throw orv::Cancelled();
    if (inline_) {
        serve(fn);
        if (!request_ok_) throw orv::Cancelled();
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Storing a bare pointer is enough, as this function does not return before request_done_ is
    // set and fn therefore outlives its use.
    request_ = &fn;
    request_taken_ = false;
    request_done_ = false;
    wake_.notify_all();
    wake_.wait(lock, [&] { return request_done_; });
    request_done_ = false;
    if (!request_ok_) throw orv::Cancelled();
}

}  // namespace orv_py
