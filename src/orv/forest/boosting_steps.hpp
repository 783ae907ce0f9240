// The boosting loop as steps a driver calls in order:
//
//   run = start(check_training_data(x, y), params)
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
    std::size_t next_epoch = 0;
    bool epoch_open = false;  // planned, not yet finished
};

// Takes data checked at the boundary (grid_tensor::check_training_data) and
// trusts it. Rejects an epoch count too large to allocate and an empty
// visualdb path with ValueError before any console line; then installs the
// console logger, sets the log level and logs the header.
// `may_stop_early`: the driver may end the fit before the last epoch, so the
// design grows with the epochs instead of being reserved for all of them.
BoostingRun start(const grid_tensor::CheckedData& data, const ORVBoostedParams& params, bool may_stop_early);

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
// the residuals and appends the stage. Returns the mean squared residual.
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
