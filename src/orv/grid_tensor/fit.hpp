// Fit driver of one grid tensor.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/common/random.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/grid_tensor/params.hpp"
#include "orv/grid_tensor/state.hpp"

namespace orv::grid_tensor {

// Training data checked once, where it enters the system (the binding, or a
// C++ caller through check_training_data): x and y have the same number of
// rows, 1 <= n < 2^32, x holds no NaN (nor an infinite value when the caller
// asked for finite_x) and y only finite values. Only check_training_data
// makes one; the fits below take it, or views taken from it, and read the
// values unchecked. Sample weights, when given, are n finite values >= 0, not
// all zero, held as a contiguous copy.
class CheckedData {
public:
    const MatrixView& x() const { return x_; }
    const VectorView& y() const { return y_; }
    // Null for an unweighted fit.
    const std::shared_ptr<const std::vector<double>>& sample_weight() const { return weight_; }

private:
    friend CheckedData check_training_data(const MatrixView& x, const VectorView& y, bool finite_x,
                                           bool allow_missing, const VectorView* sample_weight);
    CheckedData(const MatrixView& x, const VectorView& y, std::shared_ptr<const std::vector<double>> weight)
        : x_(x), y_(y), weight_(std::move(weight)) {}
    MatrixView x_;
    VectorView y_;
    std::shared_ptr<const std::vector<double>> weight_;
};

// Rejects unusable training data with ValueError before any work: x and y of
// different lengths, no rows, n >= 2^32, NaN in x (with finite_x also an
// infinite value), NaN or infinite values in y; sample weights (null: none)
// of another length, negative, not finite or all zero. One pass over x. With
// allow_missing a NaN in x is a missing value and passes.
CheckedData check_training_data(const MatrixView& x, const VectorView& y, bool finite_x = false,
                                bool allow_missing = false, const VectorView* sample_weight = nullptr);

// The check of check_training_data's weights, for any rows: `rows` values,
// finite, >= 0 and not all zero, else a ValueError naming them `name` (and
// the rows `of`). Returns a contiguous copy.
std::shared_ptr<const std::vector<double>> check_sample_weight(const VectorView& weight, std::size_t rows,
                                                               const std::string& name, const std::string& of);

// One tree on the per-position state (max_bins, if set, masks positions that
// are not bin edges; binned::fit_tree picks the binned engine instead).
// x and y: a checked view (CheckedData), or rows taken from one; nothing is
// checked again here. `order`, when given, is the shared sorted order of this x.
// `sample_weight`, when not null, holds one weight per row of x;
// `count_weight` what the row-count rules count a row as (FittingState::
// count_weight; none: the sample weights).
std::pair<FitResult, GridTensor> fit(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                                     random::ChaCha12Rng& rng, std::shared_ptr<const FeatureOrder> order = nullptr,
                                     const double* sample_weight = nullptr,
                                     std::optional<const double*> count_weight = std::nullopt);

// The state every tree of a stage starts from (statistics initialised, binning
// applied, admissible positions derived): it depends on x, y and the
// parameters only, so a stage prepares it once and fits each tree from a copy.
// `lazy_gains` = false keeps the per-position gain cache for every strategy
// (the results are the same either way).
FittingState prepare_fit(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                         std::shared_ptr<const FeatureOrder> order = nullptr, bool lazy_gains = true,
                         const double* sample_weight = nullptr,
                         std::optional<const double*> count_weight = std::nullopt);

// Without `with_result` the FitResult is left empty with error NaN: the
// training rows are not predicted (a stage's trees need only the tensor).
std::pair<FitResult, GridTensor> fit_prepared(FittingState state, const GridTensorParams& params,
                                              random::ChaCha12Rng& rng, bool with_result = true);

std::pair<FitResult, GridTensor> convert_state_to_result(FittingState state, bool with_result = true);

}  // namespace orv::grid_tensor
