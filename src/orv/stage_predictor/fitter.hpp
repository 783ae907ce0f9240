// Fits one boosting stage: a bag of grid tensors on the worker pool, aggregated.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orv/binned/training_data.hpp"
#include "orv/common/matrix.hpp"
#include "orv/common/random.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/grid_tensor/state.hpp"
#include "orv/stage_predictor/params.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace orv::stage_predictor::fitter {

// `data` is the fit's training data of x (built when null).
std::pair<grid_tensor::FitResult, StagePredictor> fit_ensemble(
    const MatrixView& x, const VectorView& y, const StagePredictorParams& params, random::ChaCha12Rng& rng,
    std::shared_ptr<const binned::TrainingData> data = nullptr);

// The three parts of fit_ensemble, for drivers that fit a stage's trees
// elsewhere (another process) and aggregate them here.

// One tree of a stage: its index in the bag and the seed of its generator.
struct TreeJob {
    std::uint64_t index = 0;
    std::uint64_t seed = 0;
};

// The stage's per-tree seeds, drawn in tree order before any tree starts.
std::vector<std::uint64_t> draw_tree_seeds(random::ChaCha12Rng& rng, std::uint64_t n_trees);

// Fits the given trees on the worker pool and returns them in the order of
// `jobs`. A tree depends only on x, y, the parameters and its seed, so any
// split of a stage's trees into calls gives the same trees. With
// `return_pages` the trees' freed memory goes back to the system before the
// call returns; a caller that passes false must do that itself (see
// return_freed_pages) before it fits the next stage.
//
// With `max_samples` below the row count, each tree is fitted on that many
// rows, drawn without replacement from a generator of its own seeded by the
// tree's seed (sample_rows); a binned fit reads the sample's codes from the
// bins of all rows, so every tree splits at the same edges.
std::vector<grid_tensor::GridTensor> fit_trees(const MatrixView& x, const VectorView& y,
                                               const grid_tensor::GridTensorParams& params,
                                               const std::vector<TreeJob>& jobs,
                                               std::shared_ptr<const binned::TrainingData> data = nullptr,
                                               bool return_pages = true,
                                               std::optional<std::uint64_t> max_samples = std::nullopt);

// The rows of a tree's sample: `count` of rows 0 .. n-1 (all when count >= n),
// ascending, drawn without replacement from a generator seeded by `seed` but
// not the tree's own stream, so its split choices do not move with the sample.
std::vector<std::uint32_t> sample_rows(std::uint64_t seed, std::size_t n, std::uint64_t count);

// Hands the allocator's free pages back to the system.
void return_freed_pages();

// f+ and f- of a stage's combined tensor on each row of x, before the stage's scaling.
using UnscaledPredictions = std::pair<std::vector<double>, std::vector<double>>;

// Aggregates a stage's bag (in tree order) into the stage, with its error on y;
// `unscaled`, when given, receives the combined tensor's f+ and f- on x, and
// the FitResult then holds the error only (no y_hat or residuals) unless debug
// logging is on.
// `data`, when given, is the fit's training data of x: the interval counts and,
// for a binned fit, the rows' predictions are then read from its order and
// bins (the same values, with no bisection per row and feature).
// `sample_weight`, when not null, holds one weight per row of x: it weights
// the aggregation's interval masses and the error. It is passed apart from
// `data` because a driver of the boosting steps aggregates without one.
std::pair<grid_tensor::FitResult, StagePredictor> aggregate_stage(
    std::vector<grid_tensor::GridTensor> bag, const MatrixView& x, const VectorView& y,
    const StagePredictorParams& params, UnscaledPredictions* unscaled = nullptr,
    const std::shared_ptr<const binned::TrainingData>& data = nullptr, const double* sample_weight = nullptr);

}  // namespace orv::stage_predictor::fitter
