#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "orv/grid_tensor/action.hpp"
#include "orv/grid_tensor/params.hpp"
#include "orv/grid_tensor/refinement.hpp"
#include "orv/grid_tensor/state.hpp"

namespace orv::grid_tensor::reducer {

// Value rules of an accepted update (also those of the binned fit): the factor
// of a relative change, the ranges of backbone and tilt values, and the ratio
// of a sample's new factor to its old one (1 when the old one is negligible).
inline double multiplier(double delta) { return std::clamp(1.0 + delta, 0.05, 20.0); }
inline double clamp_backbone(double b) { return std::clamp(b, 1e-10, 1e10); }
inline double clamp_tilt(double d) { return std::clamp(d, -10.0, 10.0); }
inline double ratio(double now, double before, double guard) { return std::abs(before) > guard ? now / before : 1.0; }

// What an update pair does to one side: its backbone factor and tilt increment.
struct SideChange {
    double backbone_factor;
    double tilt_increment;
};
SideChange side_change(const UpdatePair& u, bool single);

FittingState fitting_reducer(FittingState state, const FittingAction& action,
                             const refinement::RefinementStrategy& refinement, const SplitStrategyParams& split_params);

FittingState reduce_grid_statistics_and_refresh_caches(FittingState state, std::size_t feature, std::size_t lo,
                                                       std::size_t hi, const std::vector<AffectedRange>& ranges,
                                                       const refinement::RefinementStrategy& refinement);

}  // namespace orv::grid_tensor::reducer
