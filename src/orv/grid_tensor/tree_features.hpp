// Per-tree column sampling: the features one tree may split when
// GridTensorParams::tree_feature_fraction is set. The columns are drawn from
// the tree's own generator before its first step, so a fit without the option
// draws nothing and is unchanged; both the per-position and the binned fit
// apply it to their admissible positions right after they are derived.
#pragma once

#include <cstddef>
#include <vector>

#include "orv/common/random.hpp"
#include "orv/grid_tensor/params.hpp"
#include "orv/grid_tensor/state.hpp"

namespace orv::grid_tensor {

// max(1, round(fraction * p)) distinct features (all of them from fraction 1 on),
// as a mask over the p features.
std::vector<bool> draw_tree_features(random::ChaCha12Rng& rng, std::size_t p, double fraction);

// Removes every admissible position of the features outside `keep`; since
// admissible positions only ever shrink, those features are never split.
void keep_features(SplitStrategyState& split, const std::vector<bool>& keep);

// Both, when params ask for column sampling; nothing otherwise.
void restrict_tree_features(const GridTensorParams& params, SplitStrategyState& split, random::ChaCha12Rng& rng);

}  // namespace orv::grid_tensor
