#pragma once

#include <cstdint>
#include <optional>

#include "orv/grid_tensor/state.hpp"

namespace orv::grid_tensor {

// The binning rule on the per-position state: every position that is not a
// bin edge loses its gain, and binned features keep per-bin prefix sums.
// fit() takes the binned engine (orv/binned) whenever max_bins >= 2, so this
// masked per-position path is kept as the test oracle the binned engine must
// agree with bit for bit (tests/cpp/test_binned_fit.cpp), reached only
// through prepare_fit.
FittingState apply_histogram_binning_mask(FittingState state, std::optional<std::uint16_t> max_bins);

}  // namespace orv::grid_tensor
