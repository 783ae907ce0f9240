#include "orv/common/threads.hpp"

#include <omp.h>

#include <algorithm>

namespace orv::common {

namespace {
thread_local int tl_fit_threads = 0;  // 0: follow this thread's OpenMP default
}

int fit_threads() { return tl_fit_threads > 0 ? tl_fit_threads : omp_get_max_threads(); }

bool predict_in_parallel(std::size_t rows, std::size_t work_per_row) {
    return rows >= 2048 && rows * std::max<std::size_t>(work_per_row, 1) >= 100000 && !omp_in_parallel();
}

FitThreadsScope::FitThreadsScope(int n) {
    if (n <= 0) return;
    active_ = true;
    previous_override_ = tl_fit_threads;
    previous_omp_ = omp_get_max_threads();
    tl_fit_threads = n;
    // Outside a parallel region this sets the calling thread's own ICV only.
    omp_set_num_threads(n);
}

FitThreadsScope::~FitThreadsScope() {
    if (!active_) return;
    omp_set_num_threads(previous_omp_);
    tl_fit_threads = previous_override_;
}

}  // namespace orv::common
