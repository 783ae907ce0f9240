// The combined grid rows of the run database, built from a stage. They are
// made here, above grid_tensor/, because the run database takes plain records
// and knows nothing of grid tensors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace orv::forest {

// The grid document of a tensor (seven keys, alphabetical), stored as grid_json.
std::string grid_json(const grid_tensor::GridTensor& tensor);

// Sends the epoch's combined grid row (the stage's weights, its grid document
// and the per-sample f_plus and f_minus) to this fit's run database.
void log_combined_grid_snapshot(const stage_predictor::StagePredictor& stage, std::uint64_t epoch,
                                std::vector<double> f_plus, std::vector<double> f_minus);

}  // namespace orv::forest
