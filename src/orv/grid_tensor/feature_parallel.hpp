// Independent pieces of work of one grid tensor fit (one per feature, or
// chunks of samples) spread over threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <vector>

#include <omp.h>

#include "orv/common/threads.hpp"

namespace orv::grid_tensor {

// Runs body(i) for i in [0, count) where the i are independent (one feature
// each), so any distribution over threads gives the same result. Inside a
// parallel region (a tree that is one job of a stage) the items become tasks,
// which threads without a tree of their own pick up; outside, a parallel loop.
// Only worth it when every item walks many positions.
template <class Body>
inline void for_each_independent(std::size_t count, std::size_t work, Body&& body) {
    std::vector<std::exception_ptr> failures(count);
    auto run = [&](std::size_t i) {
        try {
            body(i);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    const bool big = count > 1 && work >= 50000;
    if (big && omp_in_parallel() && omp_get_num_threads() > 1) {
#pragma omp taskloop grainsize(1)
        for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(count); ++i) run(static_cast<std::size_t>(i));
    } else if (big && !omp_in_parallel() && common::fit_threads() > 1) {
        const int threads = static_cast<int>(std::min<std::size_t>(count, static_cast<std::size_t>(common::fit_threads())));
#pragma omp parallel for schedule(dynamic) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(count); ++i) run(static_cast<std::size_t>(i));
    } else {
        for (std::size_t i = 0; i < count; ++i) run(i);
    }
    for (const auto& f : failures)
        if (f) std::rethrow_exception(f);
}

}  // namespace orv::grid_tensor
