// Split strategies on the per-position state: its gain view for the shared
// search (search.hpp) and the admissible positions it starts from.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "orv/common/random.hpp"
#include "orv/grid_tensor/action.hpp"
#include "orv/grid_tensor/params.hpp"
#include "orv/grid_tensor/search.hpp"
#include "orv/grid_tensor/state.hpp"

namespace orv::grid_tensor::splitting {

using search::SplitCandidate;
using search::choose_split_or_resplit;
using search::map_abstract_to_position;

FittingState initialize(const SplitStrategyParams& params, FittingState state);

std::optional<FittingAction> propose_next_action(const SplitStrategyParams& params, const FittingState& state,
                                                 random::ChaCha12Rng& rng);

std::optional<std::pair<double, ResplitAct>> propose_best_resplit(const FittingState& state);

FittingState forbid_around_split(const SplitStrategyParams& params, FittingState state, const SplitAct& split);

std::optional<SplitCandidate> sample_best_split(const std::vector<std::vector<Interval>>& allowed,
                                                const std::vector<std::vector<double>>& split_error_reductions);

}  // namespace orv::grid_tensor::splitting
