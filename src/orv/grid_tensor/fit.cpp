/*
 * Checks training data and runs the greedy fit of a single grid tensor. prepare_fit builds a
 * FittingState, fit_prepared lets the split strategy propose actions that the reducer applies
 * until the rounds end, and convert_state_to_result turns the final state into interval tables and
 * errors. The state is passed by value and moved from step to step, so only the latest returned
 * one may be used. fit chains the preparation and the rounds, while callers with a prepared state
 * can enter at fit_prepared.
 */
#include "orv/grid_tensor/fit.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "orv/common/cancel.hpp"
#include "orv/common/errors.hpp"
#include "orv/common/format.hpp"
#include "orv/grid_tensor/histogram_binning.hpp"
#include "orv/grid_tensor/identification.hpp"
#include "orv/grid_tensor/logging_helpers.hpp"
#include "orv/grid_tensor/missing.hpp"
#include "orv/grid_tensor/reducer.hpp"
#include "orv/grid_tensor/refinement.hpp"
#include "orv/grid_tensor/search.hpp"
#include "orv/grid_tensor/splitting.hpp"
#include "orv/grid_tensor/tree_features.hpp"
#include "orv/logging/simple.hpp"
#include "orv/run_database/channel.hpp"
#include "orv/run_database/logging_state.hpp"

namespace orv::grid_tensor {

namespace {
constexpr const char* kTarget = "orv::grid_tensor::fit";
}

CheckedData check_training_data(const MatrixView& x, const VectorView& y, bool finite_x, bool allow_missing,
                                const VectorView* sample_weight) {
    if (x.rows != y.size)
        throw ValueError("x and y must have the same number of rows, got " + std::to_string(x.rows) + " and " +
                         std::to_string(y.size));
    if (x.rows == 0) throw ValueError("x must contain at least one row");
    // Row counts have to fit in 32 bits, as the binned representation stores sorted positions up
    // to n itself as 32-bit integers.
    if (x.rows >= (std::size_t{1} << 32))
        throw ValueError("x has " + std::to_string(x.rows) + " rows; at most 4294967295 rows are supported");
    for (std::size_t i = 0; i < x.rows; ++i)
        for (std::size_t j = 0; j < x.cols; ++j) {
            const double v = x(i, j);
            // NaN and infinity are governed by separate flags: `allow_missing` admits NaN in x,
            // and infinities in x are refused only with `finite_x`. The target must be finite
            // regardless of either.
            if (std::isnan(v) && !allow_missing)
                throw ValueError("x contains NaN (first at row " + std::to_string(i) + ", column " +
                                 std::to_string(j) + ")");
            if (finite_x && std::isinf(v))
                throw ValueError("x contains an infinite value (first at row " + std::to_string(i) + ", column " +
                                 std::to_string(j) + ")");
        }
    for (std::size_t i = 0; i < y.size; ++i)
        if (!std::isfinite(y[i]))
            throw ValueError("y contains a NaN or infinite value (first at index " + std::to_string(i) + ")");
    // Stays null when no weights are given, which is how an unweighted fit is told apart from one
    // with equal weights.
    std::shared_ptr<const std::vector<double>> weight;
    if (sample_weight) weight = check_sample_weight(*sample_weight, x.rows, "sample_weight", "x");
    return CheckedData(x, y, std::move(weight));
}

std::shared_ptr<const std::vector<double>> check_sample_weight(const VectorView& weight, std::size_t rows,
                                                               const std::string& name, const std::string& of) {
    if (weight.size != rows)
        throw ValueError(name + " must have one value per row of " + of + ", got " + std::to_string(weight.size) +
                         " for " + std::to_string(rows) + " rows");
    // The values are copied into a vector of their own, so the result does not depend on the
    // lifetime of the caller's view.
    auto w = std::make_shared<std::vector<double>>(rows);
    bool any_positive = false;
    for (std::size_t i = 0; i < rows; ++i) {
        const double v = weight[i];
        if (!std::isfinite(v) || v < 0.0)
            throw ValueError(name + " must hold finite values >= 0 (got " + format::debug(v) + " at index " +
                             std::to_string(i) + ")");
        // Single zeros are fine, but one weight must be positive because later means divide by the
        // total: {0, 0, 2} passes and {0, 0} does not.
        any_positive = any_positive || v > 0.0;
        (*w)[i] = v;
    }
    if (!any_positive) throw ValueError(name + " must not be all zero");
    return w;
}

std::pair<FitResult, GridTensor> convert_state_to_result(FittingState state, bool with_result) {
    const std::size_t p = state.n_features;
    const std::size_t n = state.n_samples;
    GridTensor tensor;
    tensor.splits.resize(p);
    tensor.interval_counts.resize(p);
    tensor.intervals.resize(p);
    for (std::size_t j = 0; j < p; ++j) {
        const auto& positions = state.split_positions[j];
        // Counts are taken against the feature's own number of sorted entries, which is also the
        // limit for its split positions.
        const std::size_t n_j = state.stats.sorted_indices(j).size();
        auto& splits = tensor.splits[j];
        auto& counts = tensor.interval_counts[j];
        splits.reserve(positions.size());
        counts.reserve(positions.size() + 1);
        std::size_t prev = 0;
        for (std::size_t k : positions) {
            if (k >= n_j) throw_index_error("sorted position", k, n_j);
            splits.push_back(state.sorted_value(j, k));
            // Each count is the distance to the previous split, and the rest is added after the
            // loop. Splits at positions 3 and 7 of 10 entries give counts 3, 4 and 3, one more
            // than there are splits.
            counts.push_back(k - prev);
            prev = k;
        }
        counts.push_back(n_j - prev);
        tensor.intervals[j] = intervals_from_splits(splits);
    }
    const bool cells = !state.missing_rows.empty();
    if (cells) {
        // The boundary of the missing rows is no split: its interval becomes
        // the missing cell once identified with the others.
        for (std::size_t j = 0; j < p; ++j) {
            const std::uint64_t m = state.missing_rows[j];
            // With no missing rows, or nothing but missing rows, there is no boundary between the
            // two groups to remove.
            if (m == 0 || m == n) continue;
            // The missing rows' boundary is the last split. With 10 rows, 2 of them missing, and
            // splits at 4 and 8, the one at 8 goes while the counts stay 4, 4 and 2.
            tensor.splits[j].pop_back();
            tensor.intervals[j] = intervals_from_splits(tensor.splits[j]);
        }
        append_missing_entries(state.backbone_values, state.tilt_values, tensor.interval_counts, state.missing_rows);
    }
    double lp = state.lambda_plus;
    double lm = state.lambda_minus;
    // With sample weights an interval counts by the weight it holds instead of by its number of
    // rows. The missing entries were appended above, so they take part in the identification.
    if (state.sample_weight)
        identification::l2_identify(state.backbone_values, state.tilt_values,
                                    interval_masses(*state.stats.order, tensor.interval_counts, state.sample_weight),
                                    lp, lm);
    else
        identification::l2_identify(state.backbone_values, state.tilt_values, tensor.interval_counts, lp, lm);
    tensor.scaling = 1.0;
    tensor.backbone_values = std::move(state.backbone_values);
    tensor.tilt_values = std::move(state.tilt_values);
    tensor.lambda_plus = lp;
    tensor.lambda_minus = lm;
    // Has to follow the identification, which needs the missing cells in line with the other
    // intervals.
    if (cells) detach_missing_entries(tensor);

    if (n == 0) throw InternalError("cannot compute the mean error of an empty fit");
    FitResult result;
    if (!with_result) {
        // NaN marks the error as not computed, so it cannot be mistaken for a perfect fit of 0.
        // y_hat and the residuals stay empty, which saves predicting every row.
        result.error = std::numeric_limits<double>::quiet_NaN();
        return {std::move(result), std::move(tensor)};
    }
    // Predicted from the finished tensor rather than taken from the fitting state, so the error
    // describes exactly what is returned.
    result.y_hat = tensor.predict(state.x);
    result.residuals.resize(n);
    result.error = mean_square_residuals(state.y, result.y_hat, result.residuals, state.sample_weight);
    return {std::move(result), std::move(tensor)};
}

FittingState prepare_fit(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                         std::shared_ptr<const FeatureOrder> order, bool lazy_gains, const double* sample_weight,
                         std::optional<const double*> count_weight) {
    FittingState state = FittingState::create(x, y, std::move(order), sample_weight, count_weight);
    const auto refinement = refinement::RefinementStrategy::from_params(params.refinement_strategy_params);
    // The order of the following steps matters, as each works on the state the one before it left.
    // Missing rows are separated and the binning mask is applied before the split strategy is set
    // up, so it starts from the remaining candidates.
    state = refinement::initialize(refinement, std::move(state));
    if (params.allow_missing) state = missing::separate_missing_rows(refinement, std::move(state));
    state = apply_histogram_binning_mask(std::move(state), params.max_bins);
    state = splitting::initialize(params.split_strategy_params, std::move(state));
    // Only random proposals read few gains; the other strategies rank them all.
    if (lazy_gains && std::holds_alternative<RandomSplit>(params.split_strategy_params))
        refinement::enter_lazy_mode(state);
    return state;
}

std::pair<FitResult, GridTensor> fit(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                                     random::ChaCha12Rng& rng, std::shared_ptr<const FeatureOrder> order,
                                     const double* sample_weight, std::optional<const double*> count_weight) {
    return fit_prepared(prepare_fit(x, y, params, std::move(order), true, sample_weight, count_weight), params, rng);
}

std::pair<FitResult, GridTensor> fit_prepared(FittingState state, const GridTensorParams& params,
                                              random::ChaCha12Rng& rng, bool with_result) {
    if (run_database::is_logging_enabled()) state.logging_state = run_database::LoggingState{};
    const auto refinement = refinement::RefinementStrategy::from_params(params.refinement_strategy_params);
    const SplitStrategyParams& split_params = params.split_strategy_params;
    // The generator goes here first and to the proposals afterwards. Swapping the two could change
    // the tensor a given seed produces.
    restrict_tree_features(params, state.split_state, rng);

    // The callbacks capture `state` by reference, so the active split count and the next proposal
    // reflect the action applied in the round before.
    const std::uint64_t i_last = search::run_rounds(
        params.n_iter, [&] { return state.active_splits; },
        [&] { return splitting::propose_next_action(split_params, state, rng); },
        [&](std::uint64_t i, const FittingAction& action) {
            state.iteration = static_cast<std::size_t>(i);
            state = reducer::fitting_reducer(std::move(state), action, refinement, split_params);
            // Checked before logging, so the action that ends the fit leaves no component record
            // of its own. Returning false stops the rounds.
            if (state.terminated) return false;
            if (state.logging_state) {
                state.logging_state = logging_helpers::log_f_component_reducer(std::move(state.logging_state), state, i);
                state.logging_state = logging_helpers::log_component_reducer(std::move(state.logging_state), state, i);
            }
            return true;
        });
    ORV_DEBUG(kTarget, "Split/Resplit/Merge counts: " + std::to_string(state.split_count) + "/" +
                           std::to_string(state.resplit_count) + "/" + std::to_string(state.merge_count));

    // Taken out before the state is consumed by the conversion, because the final record needs the
    // finished tensor. A moved-from optional still counts as holding a value, hence the explicit
    // reset.
    std::optional<run_database::LoggingState> logging_state = std::move(state.logging_state);
    state.logging_state.reset();
    auto result = convert_state_to_result(std::move(state), with_result);
    logging_helpers::log_final_component_states(std::move(logging_state), result.second, i_last);
    return result;
}

}  // namespace orv::grid_tensor
