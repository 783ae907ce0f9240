// The boosting loop as steps a driver calls in order:
//
//   run = start(check_training_data(x, y), params, eval)
//   resume(run, stages)                               optional: continue an earlier fit
//   while (has_next_epoch(run)):
//       plan = plan_epoch(run)                        draws the epoch's tree seeds
//       bag  = fit_trees(x, residual, params, plan, jobs)   anywhere, in any split
//       err  = finish_epoch(run, bag)                 aggregate, project, residuals
//   result = finish(run)
//
// fit_boosted (fitter.hpp) is the local driver: it runs every step on this
// machine. A distributed driver runs fit_trees in other processes, each on a
// share of the epoch's trees, and gets the same model: a tree depends only on
// x, the residuals, the parameters and its seed, and the bag is assembled in
// tree order before it is aggregated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orv/binned/training_data.hpp"
#include "orv/common/matrix.hpp"
#include "orv/common/random.hpp"
#include "orv/forest/fitter.hpp"
#include "orv/forest/params.hpp"
#include "orv/forest/sampled_projection.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/grid_tensor/state.hpp"
#include "orv/stage_predictor/fitter.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace orv::forest::boosting {

// What the trees of one epoch need besides the data: the epoch (for the
// telemetry context), the split budget n_iter after decay, and one seed per
// tree in tree order.
struct EpochPlan {
    std::size_t epoch = 0;
    std::uint64_t n_iter = 0;
    std::vector<std::uint64_t> seeds;
};

// The state of one boosted fit between its steps. It reads x and y through
// views: the caller keeps both alive and unchanged until the fit ends.
struct BoostingRun {
    MatrixView x;
    VectorView y;
    ORVBoostedParams params;
    stage_predictor::StagePredictorParams sp;  // n_iter decays from epoch to epoch
    random::ChaCha12Rng rng = random::ChaCha12Rng::seed_from_u64(0);  // seeded by start
    std::vector<double> residual;
    // Sample weights of a weighted fit (null: unweighted) and their square
    // roots, by which the projection scales the design's rows and y.
    std::shared_ptr<const std::vector<double>> weights;
    std::vector<double> sqrt_weights;
    bool unit_weights = false;  // every weight is 1
    std::vector<stage_predictor::StagePredictor> stages;
    // Column-major n x 2E design: epoch e owns columns 2e and 2e+1, stored
    // contiguously at [2e*n, (2e+2)*n). With `growing` only the last epoch's
    // two columns are kept, at [0, 2n): the factorization holds the rest,
    // except in a weighted fit, whose factorization is of the scaled rows and
    // whose residuals are formed from every unscaled column.
    std::vector<double> design_values;
    // The factorization of the design, for designs of at least
    // kGrowingProjectionRows rows (fitter.hpp); absent below.
    std::optional<GrowingLeastSquares> growing;
    // With params.projection_rows below n, instead of `growing`: the weights
    // are fitted on that sample of the rows and design_values keeps every column.
    std::optional<SampledProjection> sampled;
    std::size_t next_epoch = 0;
    bool epoch_open = false;  // planned, not yet finished

    // With an evaluation set: the unscaled f+ and f- of every stage so far on
    // its rows (eval->x.rows values per stage). The projection re-weights
    // every stage each epoch, but only the new stage's components need
    // computing. One vector per stage: a growing single one would hold up to
    // three times the values while it reallocates.
    std::optional<EvalSet> eval;
    std::shared_ptr<const std::vector<double>> eval_weight;  // the set's checked weights, null without
    std::vector<std::vector<double>> eval_f_plus, eval_f_minus;
    // Mean squared error of the model on the evaluation set after the last
    // finished epoch; absent without an evaluation set or before epoch 0.
    std::optional<double> eval_error;
};

// Takes data checked at the boundary (grid_tensor::check_training_data) and
// trusts it. Rejects an epoch count too large to allocate and an empty
// visualdb path with ValueError before any console line; then installs the
// console logger, sets the log level and logs the header.
// `may_stop_early`: the driver may end the fit before the last epoch, so the
// design grows with the epochs instead of being reserved for all of them.
// `eval`: rows to measure the model on after every epoch (see finish_epoch),
// checked here: x without rows or of another width than the training data,
// NaN in x, a y of another length or not finite, or weights that
// check_training_data would refuse are a ValueError.
BoostingRun start(const grid_tensor::CheckedData& data, const ORVBoostedParams& params, bool may_stop_early,
                  std::optional<EvalSet> eval = std::nullopt);

// Continues a fit from `stages`, the first epochs of an earlier fit: replays
// what those epochs drew from the generator and how n_iter decayed, rebuilds
// the design (and the evaluation set's components) from the stages and
// projects them onto y, so that the run stands where the earlier fit stood
// after its last stage. When the stages were fitted on the same x, y and
// parameters, the epochs that follow are those a longer fit would have fitted
// next, bit for bit. Only on a run that has not planned an epoch; more stages
// than epochs, or stages of another feature count than x, are a ValueError.
void resume(BoostingRun& run, std::vector<stage_predictor::StagePredictor> stages);

// What resume does to the generator and n_iter (with its checks of the
// stages), and nothing else: for a driver that rebuilds the rest of the run's
// state itself (forest/newton.hpp). Leaves next_epoch at the stage count.
void replay_plans(BoostingRun& run, const std::vector<stage_predictor::StagePredictor>& stages);

bool has_next_epoch(const BoostingRun& run);

// Opens the next epoch: logs it, decays n_iter and draws the trees' seeds from
// the fit's generator. Polls the cancel token first.
EpochPlan plan_epoch(BoostingRun& run);

// All trees of a plan, in tree order.
std::vector<stage_predictor::fitter::TreeJob> all_trees(const EpochPlan& plan);

// Fits the given trees of an epoch on `residual` (the run's residual when that
// epoch was planned) and returns them in the order of `jobs`. Needs nothing
// but its arguments, so it runs in any process holding x and the parameters.
std::vector<grid_tensor::GridTensor> fit_trees(const MatrixView& x, const VectorView& residual,
                                               const ORVBoostedParams& params, std::size_t epoch,
                                               std::uint64_t n_iter,
                                               const std::vector<stage_predictor::fitter::TreeJob>& jobs,
                                               std::shared_ptr<const binned::TrainingData> data = nullptr,
                                               bool return_pages = true);

// Ends the open epoch with its bag (every tree of the plan, in tree order):
// aggregates the stage, re-projects the weights of all stages onto y, updates
// the residuals and appends the stage. With an evaluation set it then computes
// the new stage's components on its rows and sets run.eval_error: each row
// sums the stages in order with ORV::predict's terms and the squared errors
// are added pairwise in NumPy's order, so it is the mean squared error of the
// model's own prediction as np.mean computes it (with the set's weights, as
// np.average computes the weighted one), bit for bit. Returns the mean squared residual.
// A bag of the wrong size or with tensors of another feature count is a
// ValueError.
// With `return_pages` it also hands the memory the epoch's trees freed back to
// the system, beside the projection (for a fit_trees call that did not).
// `data`, the training data of the run's x when the caller holds it, lets the
// aggregation read counts and binned predictions from it (the same values).
double finish_epoch(BoostingRun& run, std::vector<grid_tensor::GridTensor> bag, bool return_pages = false,
                    const std::shared_ptr<const binned::TrainingData>& data = nullptr);

// The FitResult of the fit so far; the stages stay in the run.
grid_tensor::FitResult result_of(const BoostingRun& run);

}  // namespace orv::forest::boosting
