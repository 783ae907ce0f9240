// Fits one boosting stage: a bag of grid tensors on the worker pool, aggregated.
#pragma once

#include <memory>
#include <utility>

#include "orv/common/matrix.hpp"
#include "orv/common/random.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/grid_tensor/state.hpp"
#include "orv/stage_predictor/params.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace orv::stage_predictor::fitter {

// `order` is the shared sorted order of x (computed when null).
std::pair<grid_tensor::FitResult, StagePredictor> fit_ensemble(
    const MatrixView& x, const VectorView& y, const StagePredictorParams& params, random::ChaCha12Rng& rng,
    std::shared_ptr<const grid_tensor::FeatureOrder> order = nullptr);

}  // namespace orv::stage_predictor::fitter
