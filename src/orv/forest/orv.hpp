// The fitted boosted model: the ordered list of stages.
#pragma once

#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace orv::forest {

struct ORV {
    std::vector<stage_predictor::StagePredictor> stages;

    // Sum of the stage predictions (n zeros without stages).
    std::vector<double> predict(const MatrixView& x) const;

    bool operator==(const ORV&) const = default;
};

}  // namespace orv::forest
