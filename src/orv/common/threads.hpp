// The thread count of one native call (one fit, one prediction).
#pragma once

#include <cstddef>

namespace orv::common {

// Threads the current native call may use: the count set for this thread by a
// FitThreadsScope, else the process's OpenMP setting as this thread sees it
// (omp_get_max_threads(), which follows OMP_NUM_THREADS and threadpoolctl).
// The work itself runs on the call's own pool (thread_pool.hpp), not on
// OpenMP's.
int fit_threads();

// Whether a pass over `rows` independent rows of `work_per_row` steps each is
// worth a parallel loop: large enough, and not already inside one. Rows are
// split among threads in blocks; every row is computed by the same operations
// whatever the thread count.
bool predict_in_parallel(std::size_t rows, std::size_t work_per_row);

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
