// Independent pieces of work of one grid tensor fit (one per feature, or
// chunks of samples) spread over threads.
#pragma once

#include <cstddef>

#include "orv/common/thread_pool.hpp"

namespace orv::grid_tensor {

// Runs body(i) for i in [0, count) where the i are independent (one feature
// each), so any distribution over threads gives the same result. Inside a
// tree that is one job of a stage, threads without a tree of their own help.
// Only worth it when every item walks many positions. The first failure by
// item is rethrown.
template <class Body>
inline void for_each_independent(std::size_t count, std::size_t work, Body&& body) {
    common::parallel_for(count, body, work >= 50000);
}

}  // namespace orv::grid_tensor
