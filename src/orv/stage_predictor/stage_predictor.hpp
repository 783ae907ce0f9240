// One boosting stage: the bag, the aggregated tensor and the stage weights.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/stage_predictor/params.hpp"

namespace orv::stage_predictor {

struct StagePredictor {
    std::vector<grid_tensor::GridTensor> grid_tensors;
    grid_tensor::GridTensor primary_grid_tensor;
    std::optional<std::vector<std::uint64_t>> candidate_indices;
    Aggregation aggregation_method = Aggregation::Combined;
    std::optional<double> scaling_plus;
    std::optional<double> scaling_minus;
    std::optional<double> energy;

    // s+ * f_plus - s- * f_minus of the primary tensor (s+ defaults to 1, s- to 0).
    std::vector<double> predict(const MatrixView& x) const;

    bool operator==(const StagePredictor&) const = default;
};

// Per row lambda+ * prod b e^d and lambda- * prod b e^-d, without stage scalings.
// Throws InternalError when x has more columns than the tensor has features or
// a tilt list is shorter than its backbone list.
std::pair<std::vector<double>, std::vector<double>> extract_two_tensor_predictions_unscaled(
    const grid_tensor::GridTensor& tensor, const MatrixView& x);

}  // namespace orv::stage_predictor
