// The boosting loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/forest/params.hpp"
#include "orv/grid_tensor/fit.hpp"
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
    // squared residual after it and `eval_err` the mean squared error of that
    // model on the evaluation set (absent without one). Returning true ends
    // the fit after this epoch, as if it had been the last; an exception ends
    // the fit and propagates.
    virtual bool after_epoch(std::size_t epoch, const std::vector<stage_predictor::StagePredictor>& stages,
                             double train_err, std::optional<double> eval_err) {
        (void)epoch;
        (void)stages;
        (void)train_err;
        (void)eval_err;
        return false;
    }
    // A fit with a loss other than the squared error calls this before each
    // after_epoch with the model's base score (ORV::base_score) so far.
    virtual void set_base_score(double base_score) { (void)base_score; }
};

// Rows the fit measures its model on after every epoch without fitting on
// them: x with the training data's columns, y its target and, optionally, a
// weight per row (the error is then the weighted mean). Read through views:
// the caller keeps them alive and unchanged until the fit ends.
struct EvalSet {
    MatrixView x;
    VectorView y;
    std::optional<VectorView> sample_weight;
};

// What a fit may take besides its data and parameters: rows to measure the
// model on after every epoch, the stages of an earlier fit to continue from
// (boosting::resume; `epochs` counts them too) and an observer.
struct BoostingOptions {
    std::optional<EvalSet> eval;
    std::vector<stage_predictor::StagePredictor> init_stages;
    double init_base_score = 0.0;  // of the init model of a fit with a loss (newton.hpp)
    BoostingHook* hook = nullptr;
};

// Takes data checked at the boundary (grid_tensor::check_training_data; the
// overload on plain views checks them first, for C++ callers). Rejects an
// epoch count too large to allocate and an empty visualdb path with
// ValueError, before any console line. A failed final flush of the run database does not fail the fit:
// it is logged and returned in the FitResult's flush_error.
// Between epochs and tree jobs it polls the calling thread's cancel token
// (common/cancel.hpp) and stops with orv::Cancelled when it is set.
std::pair<grid_tensor::FitResult, std::vector<stage_predictor::StagePredictor>> fit_boosted(
    const grid_tensor::CheckedData& data, const ORVBoostedParams& params, BoostingOptions options = {});
std::pair<grid_tensor::FitResult, std::vector<stage_predictor::StagePredictor>> fit_boosted(
    const MatrixView& x, const VectorView& y, const ORVBoostedParams& params, BoostingOptions options = {});

// The run database of a fit (ORVBoostedParams::visualdb_path) for a driver of
// its own (fit_boosted_loss): the constructor starts the run with the given
// parameters' JSON, and this thread's events go to it until finish() drains
// and flushes them and returns the flush error (FitResult::flush_error). An
// exception before finish() leaves the database without the run's events.
class RunRecording {
public:
    RunRecording(const std::string& visualdb_path, const std::string& params_json, std::uint64_t n_rows,
                 std::uint64_t n_cols);
    ~RunRecording();
    RunRecording(const RunRecording&) = delete;
    RunRecording& operator=(const RunRecording&) = delete;
    std::optional<std::string> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Minimum-norm least squares by SVD; absent when the solve fails.
// `rows`, when given, stands for a.rows in the rank tolerance: a weighted
// problem counts its rows by their weight sum, as if each row were repeated.
std::optional<std::vector<double>> solve_least_squares(const MatrixView& a, const VectorView& b,
                                                       std::optional<std::size_t> rows = std::nullopt);

// The same solve for a tall design that grows by whole columns, as the boosting
// loop's does. It keeps a Householder QR factorization of the columns so far and
// Q^T b, so adding a column costs O(n k) instead of refactoring the n x k design
// each time; a solve then takes the SVD of the small triangular factor, whose
// singular values are the design's. The tolerance rule and the minimum-norm
// choice are solve_least_squares': only the order of the arithmetic differs.
class GrowingLeastSquares {
public:
    explicit GrowingLeastSquares(const VectorView& b);

    // Appends a column of n values. A non-finite value fails every later solve,
    // as it would fail solve_least_squares on any design holding the column.
    void add_column(const double* column);
    // Appends `count` columns stored one after another (n values each), with
    // the same results as adding them one by one, in fewer passes over the
    // stored reflectors.
    void add_columns(const double* columns, std::size_t count);
    // Weights of all columns so far; absent when the solve fails.
    std::optional<std::vector<double>> solve() const;
    // The row count the rank tolerance of solve() assumes (rows() unless set):
    // a weighted problem counts its rows by their weight sum.
    void set_tolerance_rows(std::size_t rows) { tolerance_rows_ = rows; }
    // The design times w (one weight per column), as Q [R w; 0]: the columns
    // themselves need not be kept. Not to be called after a failed solve.
    std::vector<double> fitted(const std::vector<double>& w);

    std::size_t rows() const { return n_; }
    std::size_t cols() const { return k_; }

private:
    std::size_t n_ = 0;
    std::optional<std::size_t> tolerance_rows_;
    std::size_t k_ = 0;
    bool failed_ = false;
    // Reflector j is I - tau_j v_j v_j^T with v_j[i] = 0 for i < j and
    // v_j[j] = 1; entries j+1 .. n-1 are stored at reflectors_[j * n + i].
    std::vector<double> reflectors_;
    std::vector<double> tau_;
    // Column c of R: its min(c + 1, n) leading entries, columns one after another.
    std::vector<double> r_;
    std::vector<double> qtb_;  // Q^T b, n values
    std::vector<double> work_;
    std::vector<double> partial_;  // per block of rows, see apply_reflector
};

// The rows a weighted least squares problem counts in its rank tolerance: its
// weight sum rounded up (at least 1), as if each row were repeated by its weight.
std::size_t weighted_tolerance_rows(double weight_sum);

// Designs with at least this many rows are projected by GrowingLeastSquares.
// Below it the boosting loop refactors the whole design every epoch, which is
// cheap there and keeps the results of small fits as they have always been.
inline constexpr std::size_t kGrowingProjectionRows = 4096;

}  // namespace orv::forest
