// Fit driver of one grid tensor.
#pragma once

#include <memory>
#include <utility>

#include "orv/common/matrix.hpp"
#include "orv/common/random.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/grid_tensor/params.hpp"
#include "orv/grid_tensor/state.hpp"

namespace orv::grid_tensor {

// One tree on the per-position state (max_bins, if set, masks positions that
// are not bin edges; binned::fit_tree picks the binned engine instead).
// x must be free of NaN and y of non-finite values (see validate_training_data).
// `order`, when given, is the shared sorted order of this x.
std::pair<FitResult, GridTensor> fit(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                                     random::ChaCha12Rng& rng, std::shared_ptr<const FeatureOrder> order = nullptr);

// The state every tree of a stage starts from (statistics initialised, binning
// applied, admissible positions derived): it depends on x, y and the
// parameters only, so a stage prepares it once and fits each tree from a copy.
// `lazy_gains` = false keeps the per-position gain cache for every strategy
// (the results are the same either way).
FittingState prepare_fit(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                         std::shared_ptr<const FeatureOrder> order = nullptr, bool lazy_gains = true);

std::pair<FitResult, GridTensor> fit_prepared(FittingState state, const GridTensorParams& params,
                                              random::ChaCha12Rng& rng);

std::pair<FitResult, GridTensor> convert_state_to_result(FittingState state);

// Rejects unusable training data with ValueError before any work: x and y of
// different lengths, no rows, NaN in x, NaN or infinite values in y, n >= 2^32.
void validate_training_data(const MatrixView& x, const VectorView& y);

}  // namespace orv::grid_tensor
