// Stage weights and feature importance of a fitted model.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace orv::interpret {

using Stages = std::vector<stage_predictor::StagePredictor>;

// (B, D), each S x p. ValueError "Feature dimension mismatch: ..." first.
std::pair<Matrix, Matrix> compute_per_stage_feature_importance_internal(const Stages& stages, const MatrixView& data_x);

// omega, length S. ValueError "Model has no stages".
std::vector<double> compute_stage_weights(const Stages& stages, const MatrixView& data_x);

struct AggregatedImportance {
    std::vector<double> backbone;       // I_b, length p
    std::vector<double> tilt;           // I_d, length p
    std::vector<double> stage_weights;  // omega, length S
};
AggregatedImportance compute_aggregated_feature_importance(const Stages& stages, const MatrixView& data_x);

struct CombinedImportance {
    std::vector<double> combined;  // I = I_b + gamma * I_d
    std::vector<double> backbone;
    std::vector<double> tilt;
};
CombinedImportance compute_combined_feature_importance(const Stages& stages, const MatrixView& data_x,
                                                       std::optional<double> gamma);

}  // namespace orv::interpret
