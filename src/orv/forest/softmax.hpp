// Boosting of K classes at once on the multinomial log-loss: one raw model per
// class, their softmax the class probabilities.
//
// Each epoch fits one stage per class from the same raw scores: class k's
// trees fit its Newton working response (y_k - p_k) / h_k with weights
// h_k = p_k (1 - p_k) (times the sample's own weight), the diagonal of the
// softmax's hessian. Then the weights of every class's stages (and a constant
// per class) are re-projected together so that they minimise the multinomial
// log-loss: reweighted Newton steps on the per-class blocks of its hessian,
// with a step-halving line search on the joint loss so that it never rises.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "orv/forest/fitter.hpp"
#include "orv/forest/params.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace orv::forest {

// Observes a softmax fit, as BoostingHook observes one model's.
class SoftmaxHook {
public:
    virtual ~SoftmaxHook() = default;
    // After epoch `epoch`'s projection: every class's stages so far and base
    // score, the mean training log-loss and that of the evaluation set
    // (absent without one). Returning true ends the fit after this epoch.
    virtual bool after_epoch(std::size_t epoch, const std::vector<std::vector<stage_predictor::StagePredictor>>& stages,
                             const std::vector<double>& base_scores, double train_err,
                             std::optional<double> eval_err) = 0;
};

struct SoftmaxOptions {
    std::optional<EvalSet> eval;  // y: class indices, as the training target's
    SoftmaxHook* hook = nullptr;
    // A softmax fit to continue: per class, its model's stages and base
    // score (see fit_boosted_softmax).
    std::optional<std::vector<std::vector<stage_predictor::StagePredictor>>> init_stages;
    std::vector<double> init_base_scores;
};

struct SoftmaxFit {
    // error: the mean training log-loss; y_hat: the probability of each row's
    // own class; residuals: 1 - y_hat.
    grid_tensor::FitResult result;
    std::vector<std::vector<stage_predictor::StagePredictor>> stages;  // per class
    std::vector<double> base_scores;                                   // per class
};

// The multinomial log-loss of raw scores `raw` (n_classes blocks of y.size
// values, class after class) for class indices y: the weighted mean of
// log(sum_k e^{raw_k}) - raw_{y}.
double softmax_mean_loss(const VectorView& y, const std::vector<double>& raw, std::size_t n_classes,
                         const std::vector<double>& weights);

// Fits n_classes (>= 2) models on y, the class index of each row (an integer
// in [0, n_classes)), with the epochs, seeds and trees' parameters of
// fit_boosted. Every class starts from the log of its weighted frequency
// (floored at 1e-12). A class no row of positive weight belongs to gets no
// stages. Results do not depend on the thread count. A target that is not a
// class index, an evaluation target that is not one, projection_rows below
// the row count and a run database are a ValueError.
// options.init_stages continues the class models of a softmax fit: they are
// its first epochs (the generator's draws of every class and n_iter
// replayed) and the fit goes on from their weights and base scores, so that
// on the same data and parameters it gives the models of one longer fit bit
// for bit. Another class count, a class with rows whose model has fewer
// stages than the others (or a class without rows whose model has any),
// stages of another feature count, more stages than epochs or a base score
// that is not finite are a ValueError.
SoftmaxFit fit_boosted_softmax(const grid_tensor::CheckedData& data, const ORVBoostedParams& params,
                               std::size_t n_classes, SoftmaxOptions options = {});

}  // namespace orv::forest
