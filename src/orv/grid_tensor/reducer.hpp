#pragma once

#include <cstddef>
#include <vector>

#include "orv/grid_tensor/action.hpp"
#include "orv/grid_tensor/params.hpp"
#include "orv/grid_tensor/refinement.hpp"
#include "orv/grid_tensor/state.hpp"

namespace orv::grid_tensor::reducer {

FittingState fitting_reducer(FittingState state, const FittingAction& action,
                             const refinement::RefinementStrategy& refinement, const SplitStrategyParams& split_params);

FittingState reduce_grid_statistics_and_refresh_caches(FittingState state, std::size_t feature, std::size_t lo,
                                                       std::size_t hi, const std::vector<AffectedRange>& ranges,
                                                       const refinement::RefinementStrategy& refinement);

}  // namespace orv::grid_tensor::reducer
