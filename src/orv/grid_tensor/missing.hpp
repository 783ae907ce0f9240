// Missing values on the per-position state: each feature's NaN rows form an
// interval of their own from the start of the fit.
#pragma once

#include "orv/grid_tensor/refinement.hpp"
#include "orv/grid_tensor/state.hpp"

namespace orv::grid_tensor::missing {

// Gives the initialised state its missing cells: per feature, the rows whose
// value is NaN (the end of its sorted order) get a boundary of their own at
// the first of them, with the values of the interval they leave. No position
// inside them is a split candidate (refinement::initialize marks NaN values
// like ties), and since no action removes a boundary, the missing rows are
// refined as one interval (by resplits of that boundary) and never move.
FittingState separate_missing_rows(const refinement::RefinementStrategy& r, FittingState state);

}  // namespace orv::grid_tensor::missing
