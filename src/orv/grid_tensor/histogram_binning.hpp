#pragma once

#include <cstdint>
#include <optional>

#include "orv/grid_tensor/state.hpp"

namespace orv::grid_tensor {

// The binning rule on the per-position state: every position that is not a
// bin edge loses its gain, and binned features keep per-bin prefix sums.
// Fits pick the binned engine (binned::fit_tree) whenever max_bins >= 2, so
// this masked per-position path is kept as the test oracle the binned engine
// is checked against (tests/cpp/test_binned_fit.cpp); only
// prepare_fit and grid_tensor::fit called directly with max_bins reach it.
FittingState apply_histogram_binning_mask(FittingState state, std::optional<std::uint16_t> max_bins);

}  // namespace orv::grid_tensor
