// Split strategies: turn the cached gains into the next FittingAction.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "orv/common/random.hpp"
#include "orv/grid_tensor/action.hpp"
#include "orv/grid_tensor/params.hpp"
#include "orv/grid_tensor/state.hpp"

namespace orv::grid_tensor::splitting {

struct SplitCandidate {
    std::size_t feature = 0;
    std::size_t position = 0;
    std::size_t allowed_index = 0;
    double gain = 0.0;
};

FittingState initialize(const SplitStrategyParams& params, FittingState state);

std::optional<FittingAction> propose_next_action(const SplitStrategyParams& params, const FittingState& state,
                                                 random::ChaCha12Rng& rng);

std::optional<std::pair<double, ResplitAct>> propose_best_resplit(const FittingState& state);

// The action of a round from its best split and best resplit (gain, act): the
// resplit is consulted whether or not a split exists, and wins ties.
std::optional<FittingAction> choose_split_or_resplit(const std::optional<SplitAct>& split,
                                                     const std::optional<std::pair<double, ResplitAct>>& resplit);

FittingState forbid_around_split(const SplitStrategyParams& params, FittingState state, const SplitAct& split);

std::optional<SplitCandidate> sample_best_split(const std::vector<std::vector<Interval>>& allowed,
                                                const std::vector<std::vector<double>>& split_error_reductions);

// (position, allowed index); throws InternalError "Invalid abstract index: {}".
std::pair<std::size_t, std::size_t> map_abstract_to_position(const std::vector<std::vector<Interval>>& allowed,
                                                             std::size_t feature, std::size_t abstract_index);

}  // namespace orv::grid_tensor::splitting
