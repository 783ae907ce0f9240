#pragma once

#include <cstdint>

#include "orv/common/matrix.hpp"
#include "orv/interpret/importance.hpp"

namespace orv::interpret {

// (n_obs, n_range, 2 S): [i, r, 2l] positive and [i, r, 2l+1] negative half of stage l.
Block3 compute_ice_curves(const Stages& stages, const MatrixView& observations, std::uint64_t feature_index,
                          const VectorView& x_range, const MatrixView& data_x);

}  // namespace orv::interpret
