// Boosting for a loss other than the squared error, by Newton steps.
//
// Each epoch's trees fit the working response -g/h of the current raw scores
// (g and h the loss's gradient and hessian per sample), and the weights of
// all stages so far are then re-projected so that they minimise the loss
// itself: iteratively reweighted least squares from the previous epoch's
// weights, with a step-halving line search so that no step raises the loss.
// The model's raw score is its base score plus the sum of its stages; the
// projection also moves the base score, by the weight of a constant column.
#pragma once

#include <cstddef>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/forest/fitter.hpp"
#include "orv/forest/params.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/loss/loss.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace orv::forest {

// The projection stops when a step lowers the mean loss by less than this
// share of it (or by nothing), after at most kProjectionMaxSteps steps.
inline constexpr double kProjectionTolerance = 1e-9;
inline constexpr std::size_t kProjectionMaxSteps = 50;
// The fit's ridge on the stage weights (see project_loss): without it, data a
// model separates (a class, a zero count) drives the weights to infinity.
inline constexpr double kProjectionRidge = 1e-3;

struct LossProjection {
    std::vector<double> w;     // one weight per design column
    double mean_loss = 0.0;    // at w, without the ridge term
    std::size_t steps = 0;     // accepted reweighted steps
};

// Minimises the weighted mean of loss(y_i, base + (D w)_i) plus
// (ridge / 2) sum_j mean_i(D_ij^2) w_j^2 over w (the first `unpenalised`
// columns left out of the sum), starting from `w0` (k values). `design` holds
// the n x k matrix D column after column; `weights` are the samples' weights
// (empty: all 1). The objective never exceeds its value at w0.
LossProjection project_loss(const loss::Loss& loss, const VectorView& y, const std::vector<double>& weights,
                            double base, const std::vector<double>& design, std::size_t k, std::vector<double> w0,
                            double ridge = 0.0, std::size_t unpenalised = 0);

struct LossFit {
    // error: the mean training loss; y_hat: the response (inverse link of the
    // raw score); residuals: y - y_hat.
    grid_tensor::FitResult result;
    std::vector<stage_predictor::StagePredictor> stages;
    double base_score = 0.0;  // the starting score plus the constant column's weight
};

// fit_boosted for `loss`: the same epochs, seeds and trees' parameters, fitted
// from the constant raw score `base_score` (loss.initial_raw of y, as a rule).
// The hook hears the model's base score before each after_epoch.
// The hook's train and eval errors are mean losses. y outside the loss's
// domain or an evaluation target outside it is a ValueError.
// options.init_stages and options.init_base_score continue a model fitted
// with this loss: its stages are the first epochs (the generator and n_iter
// replayed as for the squared error) and the fit goes on from its weights and
// base score, so that on the same data and parameters it gives the model of
// one longer fit bit for bit. With params.visualdb_path the run is recorded
// as the least-squares fit records it, its parameters naming the loss; the
// trees' errors are those of the working response.
LossFit fit_boosted_loss(const grid_tensor::CheckedData& data, const ORVBoostedParams& params,
                         const loss::Loss& loss, double base_score, BoostingOptions options = {});

}  // namespace orv::forest
