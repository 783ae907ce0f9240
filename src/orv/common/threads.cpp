#include "orv/common/threads.hpp"

#include <omp.h>

namespace orv::common {

namespace {
thread_local int tl_fit_threads = 0;  // 0: follow the OpenMP setting
}

// Only reads OpenMP's setting: no OpenMP region runs anywhere, so the runtime
// allocates nothing it could fail to get.
int fit_threads() { return tl_fit_threads > 0 ? tl_fit_threads : omp_get_max_threads(); }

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
