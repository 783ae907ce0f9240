// The boosting loop.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/forest/params.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace orv::forest {

// Rejects unusable data (grid_tensor::validate_training_data) and an epoch
// count too large to allocate with ValueError, before any console line.
std::pair<grid_tensor::FitResult, std::vector<stage_predictor::StagePredictor>> fit_boosted(
    const MatrixView& x, const VectorView& y, const ORVBoostedParams& params);

// Minimum-norm least squares by SVD; absent when the solve fails.
std::optional<std::vector<double>> solve_least_squares(const MatrixView& a, const VectorView& b);

}  // namespace orv::forest
