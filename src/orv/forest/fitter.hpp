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

// Observes the boosting loop; the default does nothing and never stops it.
class BoostingHook {
public:
    virtual ~BoostingHook() = default;
    // Called on the fitting thread after epoch `epoch`'s projection and
    // residual update, outside the epoch context. `stages` holds every stage so
    // far with the weights of this epoch's projection, `train_err` the mean
    // squared residual after it. Returning true ends the fit after this epoch,
    // as if it had been the last; an exception ends the fit and propagates.
    virtual bool after_epoch(std::size_t epoch, const std::vector<stage_predictor::StagePredictor>& stages,
                             double train_err) {
        (void)epoch;
        (void)stages;
        (void)train_err;
        return false;
    }
};

// Rejects unusable data (grid_tensor::validate_training_data), an epoch count
// too large to allocate and an empty visualdb path with ValueError, before any
// console line. A failed final flush of the run database does not fail the fit:
// it is logged and returned in the FitResult's flush_error.
// Between epochs and tree jobs it polls the calling thread's cancel token
// (common/cancel.hpp) and stops with orv::Cancelled when it is set.
std::pair<grid_tensor::FitResult, std::vector<stage_predictor::StagePredictor>> fit_boosted(
    const MatrixView& x, const VectorView& y, const ORVBoostedParams& params, BoostingHook* hook = nullptr);

// Minimum-norm least squares by SVD; absent when the solve fails.
std::optional<std::vector<double>> solve_least_squares(const MatrixView& a, const VectorView& b);

}  // namespace orv::forest
