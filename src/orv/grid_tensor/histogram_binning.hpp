#pragma once

#include <cstdint>
#include <optional>

#include "orv/grid_tensor/state.hpp"

namespace orv::grid_tensor {

FittingState apply_histogram_binning_mask(FittingState state, std::optional<std::uint16_t> max_bins);

}  // namespace orv::grid_tensor
