#pragma once

#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/grid_tensor/state.hpp"

namespace orv::stage_predictor::aggregate_bagged {

struct PrecomputedGrid {
    std::vector<std::vector<double>> log_plus;
    std::vector<std::vector<double>> log_minus;
};

PrecomputedGrid precompute_log_components(const grid_tensor::GridTensor& tensor);

// Throws ValueError "Cannot aggregate empty grid list", "Cannot combine empty candidate grids", ...
// `order`, when given, is the sorted order of x: the intervals' sample counts
// are then read from it (the same counts, without a pass over the rows).
// `sample_weight`, when not null, holds one weight per row of x: the shapes
// are then compared and identified by the intervals' weight sums (the stored
// interval counts stay row counts).
grid_tensor::GridTensor aggregate_bagged_two_tensor(const std::vector<grid_tensor::GridTensor>& bag,
                                                    const MatrixView& x, double trim_fraction,
                                                    const grid_tensor::FeatureOrder* order = nullptr,
                                                    const double* sample_weight = nullptr);

}  // namespace orv::stage_predictor::aggregate_bagged
