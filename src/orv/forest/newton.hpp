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
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/forest/boosting_steps.hpp"
#include "orv/forest/fitter.hpp"
#include "orv/forest/params.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/loss/loss.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace orv::forest {

// The projection stops when a step lowers the mean loss by less than this
// share of it (or by nothing), after at most kProjectionMaxSteps steps: the
// defaults of params.newton_tolerance and params.newton_max_steps.
inline constexpr double kProjectionTolerance = 1e-9;
inline constexpr std::size_t kProjectionMaxSteps = 50;
// The fit's ridge on the stage weights (see project_loss) is
// params.newton_ridge: without one, data a model separates (a class, a zero
// count) drives the weights to infinity.

struct LossProjection {
    std::vector<double> w;     // one weight per design column
    double mean_loss = 0.0;    // at w, without the ridge term
    std::size_t steps = 0;     // accepted reweighted steps
};

// Minimises the weighted mean of loss(y_i, base + (D w)_i) plus
// (ridge / 2) sum_j mean_i(D_ij^2) w_j^2 over w (the first `unpenalised`
// columns left out of the sum), starting from `w0` (k values). `design` holds
// the n x k matrix D column after column; `weights` are the samples' weights
// (empty: all 1). The objective never exceeds its value at w0. With
// `newest_only`, only column 0 and the last two columns move (the others keep
// their w0 weights): one stage's line search instead of a re-fit of all.
LossProjection project_loss(const loss::Loss& loss, const VectorView& y, const std::vector<double>& weights,
                            double base, const std::vector<double>& design, std::size_t k, std::vector<double> w0,
                            double ridge = 0.0, std::size_t unpenalised = 0, double tolerance = kProjectionTolerance,
                            std::size_t max_steps = kProjectionMaxSteps, bool newest_only = false);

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

// The pieces of the projection another Newton fit (forest/softmax.hpp)
// shares. Designs are n x k, column after column; every sum runs over fixed
// blocks of rows added in order, so any thread count gives the same bits.
namespace newton_detail {

// out_i = base + sum_c D[c][i] w_c, columns added in order.
void raw_scores(const std::vector<double>& design, std::size_t n, std::size_t k, double base,
                const std::vector<double>& w, std::vector<double>& out);

// The reweighted least-squares step from weights w given each sample's
// weighted gradient g_i and curvature c_i (n = g.size()): the minimiser of
// sum_i c_i (D delta)_i^2 / 2 + g_i (D delta)_i plus the ridge
// (penalty_j / 2) (w_j + delta_j)^2, solved on its k x k normal equations
// (minimum norm for a singular one). Absent when the solve fails.
std::optional<std::vector<double>> reweighted_step(const std::vector<double>& g, const std::vector<double>& c,
                                                   const std::vector<double>& design, std::size_t k,
                                                   const std::vector<double>& penalty, const std::vector<double>& w);

// The unscaled components of a stage on the evaluation rows.
void eval_components(const EvalSet& ev, const stage_predictor::StagePredictor& stage, std::vector<double>& f_plus,
                     std::vector<double>& f_minus);

// Appends a stage's two design columns, f+ - f- and f+ + f- (n values each).
void append_stage_columns(const std::vector<double>& f_plus, const std::vector<double>& f_minus,
                          std::vector<double>& design);

// One Newton stage: the trees of `jobs` fit run.residual (the working
// response -g/h on entry, shifted by its weighted root mean square, which the
// projection's constant column takes back out) with weights `tree_weights`
// (h times the samples' own), sharing `training`'s orders and bins. Appends
// the stage's design columns to `design` (append_stage_columns) and returns
// the stage, its weights still to be projected. Its split rules
// count rows by `counts` (null: each row counts one), never by hessians;
// `unscaled_out`, if given, receives the stage's unscaled f+ and f-.
stage_predictor::StagePredictor fit_newton_stage(boosting::BoostingRun& run, const ORVBoostedParams& params,
                                                 std::size_t epoch, std::uint64_t n_iter,
                                                 const std::vector<stage_predictor::fitter::TreeJob>& jobs,
                                                 const std::shared_ptr<const binned::TrainingData>& training,
                                                 std::shared_ptr<std::vector<double>> tree_weights,
                                                 std::vector<double>& design,
                                                 std::shared_ptr<const std::vector<double>> counts,
                                                 stage_predictor::fitter::UnscaledPredictions* unscaled_out = nullptr);

// The columns a projection moves (see project_loss's newest_only) while
// the others keep their weights: their design (n values each), and the
// scatter of a step on them into all k columns.
class MovingColumns {
public:
    MovingColumns(const std::vector<double>& design, std::size_t n, std::size_t k, bool newest_only);
    bool all() const { return index_.empty(); }
    std::size_t size() const { return all() ? k_ : index_.size(); }
    const std::vector<double>& design() const { return all() ? full_ : part_; }
    std::vector<double> gather(const std::vector<double>& v) const;
    std::vector<double> scatter(const std::vector<double>& part) const;

private:
    const std::vector<double>& full_;
    std::size_t k_;
    std::vector<std::size_t> index_;  // empty: every column moves
    std::vector<double> part_;
};

// Whether epoch e's projection moves every stage's weights.
inline bool projects_all(const ORVBoostedParams& params, std::size_t e) {
    return params.newton_full_every <= 1 || (e + 1) % params.newton_full_every == 0;
}

// Per column, the ridge weight in mean-loss units: ridge times the column's
// mean square, 0 for the first `unpenalised` columns.
std::vector<double> ridge_penalties(const std::vector<double>& design, std::size_t n, std::size_t k, double ridge,
                                    std::size_t unpenalised);

// The design weights a fit goes on from: those of the model as it stands
// (w[0] from its base score, a stage's two from its f+ and f- weights), not
// the projection's own, so that a fit continued from the model (init_model)
// stands exactly where this one stood.
void weights_of_model(const std::vector<stage_predictor::StagePredictor>& stages, double base, double model_base,
                      std::vector<double>& w);

}  // namespace newton_detail

}  // namespace orv::forest
