// The thread count of one native call (one fit, one prediction).
#pragma once

#include <cstddef>

namespace orv::common {

// Threads the current native call may use: the count set for this thread by a
// FitThreadsScope, else omp_get_max_threads() of this thread.
int fit_threads();

// Whether a pass over `rows` independent rows of `work_per_row` steps each is
// worth a parallel region: large enough, and not already inside one. Rows are
// split among threads in blocks; every row is computed by the same operations
// whatever the thread count.
bool predict_in_parallel(std::size_t rows, std::size_t work_per_row);

// Sets the thread count of the native calls this thread runs until the scope
// ends. It also sets this thread's own OpenMP default, so parallel regions
// without a num_threads clause follow it; other threads and the process-wide
// OpenMP setting are not touched. n <= 0 leaves everything as it is.
class FitThreadsScope {
public:
    explicit FitThreadsScope(int n);
    ~FitThreadsScope();
    FitThreadsScope(const FitThreadsScope&) = delete;
    FitThreadsScope& operator=(const FitThreadsScope&) = delete;

private:
    int previous_override_ = 0;
    int previous_omp_ = 0;
    bool active_ = false;
};

}  // namespace orv::common
