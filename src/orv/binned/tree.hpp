// Grid tensor fit on histogram bins: the same greedy search as the
// per-position fit with max_bins set, on a representation whose size per tree
// does not grow with n x p.
#pragma once

#include <memory>
#include <utility>

#include "orv/binned/data.hpp"
#include "orv/binned/training_data.hpp"
#include "orv/common/matrix.hpp"
#include "orv/common/random.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/grid_tensor/params.hpp"
#include "orv/grid_tensor/state.hpp"

namespace orv::binned {

// Whether a fit takes the binned engine: max_bins of at least 2. With telemetry
// on it records the same events as the per-position fit.
bool applies(const grid_tensor::GridTensorParams& params);

// One tree on the binned form of x (built from this x); `sample_weight`, when
// not null, holds one weight per row, and `count_weight` what the row-count
// rules count a row as (grid_tensor::FittingState::count_weight; none: the
// sample weights). Without `with_result` the FitResult is left empty with
// error NaN: the training rows are not predicted.
std::pair<grid_tensor::FitResult, grid_tensor::GridTensor> fit(const MatrixView& x, const VectorView& y,
                                                               const grid_tensor::GridTensorParams& params,
                                                               random::ChaCha12Rng& rng, const BinnedData& data,
                                                               const double* sample_weight = nullptr,
                                                               bool with_result = true,
                                                               std::optional<const double*> count_weight = std::nullopt);

// The state every binned tree on the same x, y, weights and parameters starts
// from (per-sample components, bin sums, split caches). The trees of a stage
// build it once and each grows its own copy: fit_prepared gives the tree fit()
// gives with the same generator. x, y, data and the weights must outlive it.
struct StartState;
std::shared_ptr<const StartState> prepare(const MatrixView& x, const VectorView& y,
                                          const grid_tensor::GridTensorParams& params, const BinnedData& data,
                                          const double* sample_weight = nullptr,
                                          std::optional<const double*> count_weight = std::nullopt);
std::pair<grid_tensor::FitResult, grid_tensor::GridTensor> fit_prepared(const StartState& start,
                                                                        const grid_tensor::GridTensorParams& params,
                                                                        random::ChaCha12Rng& rng, bool with_result);

// One tree by whichever engine the parameters ask for: the binned one when it
// applies, else the per-position grid_tensor::fit. `data`, when given, is the
// fit's training data built from this x (its sample weights included).
std::pair<grid_tensor::FitResult, grid_tensor::GridTensor> fit_tree(const MatrixView& x, const VectorView& y,
                                                                    const grid_tensor::GridTensorParams& params,
                                                                    random::ChaCha12Rng& rng,
                                                                    const TrainingData* data = nullptr);

}  // namespace orv::binned
