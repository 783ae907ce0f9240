#include "orv/common/threads.hpp"

#include <omp.h>

#include <algorithm>

#include "orv/common/thread_pool.hpp"

namespace orv::common {

namespace {
thread_local int tl_fit_threads = 0;  // 0: follow the OpenMP setting
}

// Only reads OpenMP's setting: no OpenMP region runs anywhere, so the runtime
// allocates nothing it could fail to get.
int fit_threads() { return tl_fit_threads > 0 ? tl_fit_threads : omp_get_max_threads(); }

bool predict_in_parallel(std::size_t rows, std::size_t work_per_row) {
    return rows >= 2048 && rows * std::max<std::size_t>(work_per_row, 1) >= 100000 && !in_parallel();
}

FitThreadsScope::FitThreadsScope(int n) noexcept {
    if (n <= 0) return;
    active_ = true;
    previous_override_ = tl_fit_threads;
    tl_fit_threads = n;
}

FitThreadsScope::~FitThreadsScope() {
    if (active_) tl_fit_threads = previous_override_;
}

}  // namespace orv::common
