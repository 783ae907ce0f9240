// The thread count of one native call (one fit, one prediction).
#pragma once

namespace orv::common {

// Threads the current native call may use: the count set for this thread by a
// FitThreadsScope, else the process's OpenMP setting as this thread sees it
// (omp_get_max_threads(), which follows OMP_NUM_THREADS and threadpoolctl).
// The work itself runs on the call's own pool (thread_pool.hpp), not on
// OpenMP's.
int fit_threads();

// Sets the thread count of the native calls this thread runs until the scope
// ends; other threads are not touched. n <= 0 leaves everything as it is.
class FitThreadsScope {
public:
    explicit FitThreadsScope(int n) noexcept;
    ~FitThreadsScope();
    FitThreadsScope(const FitThreadsScope&) = delete;
    FitThreadsScope& operator=(const FitThreadsScope&) = delete;

private:
    int previous_override_ = 0;
    bool active_ = false;
};

}  // namespace orv::common
