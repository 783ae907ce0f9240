#include "orv/common/threads.hpp"

#include <omp.h>

namespace orv::common {

namespace {
thread_local int tl_fit_threads = 0;  // 0: follow this thread's OpenMP default
}

int fit_threads() { return tl_fit_threads > 0 ? tl_fit_threads : omp_get_max_threads(); }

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
