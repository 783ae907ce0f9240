#pragma once

#include <vector>

#include "orv/grid_tensor/grid_tensor.hpp"

namespace orv::stage_predictor::combine_grids {

// Re-expresses every tensor on the per-feature union of all split values.
std::vector<grid_tensor::GridTensor> refine_grids_to_union_two_tensor(const std::vector<grid_tensor::GridTensor>& grids);

}  // namespace orv::stage_predictor::combine_grids
