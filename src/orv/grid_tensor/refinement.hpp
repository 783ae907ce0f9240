// Numerical side of a grid tensor fit: initial lambdas, sufficient statistics
// and the error-reduction caches, for L2 and Huber weights.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "orv/grid_tensor/params.hpp"
#include "orv/grid_tensor/state.hpp"

namespace orv::grid_tensor::refinement {

struct RefinementStrategy {
    RefinementKind kind = RefinementKind::L2;
    double alpha = 0.0;
    double huber_delta = 1.345;  // Huber only; fixed, not a parameter
    double tilt_tau = 0.01;
    double tilt_rho = 0.0;
    double prior_sample_size = 0.0;
    double update_clamp = 0.0;

    static RefinementStrategy from_params(const RefinementStrategyParams& p);
    double weight(double residual) const;
};

using PositionRange = std::pair<std::size_t, std::size_t>;  // inclusive (lo, hi); (1, 0) = none

FittingState initialize(const RefinementStrategy& r, FittingState state);

FittingState update_statistics(const RefinementStrategy& r, FittingState state, std::size_t feature, std::size_t first,
                               std::size_t end, const std::vector<PositionRange>& ranges);

FittingState refresh_error_reduction_caches_for_affected(const RefinementStrategy& r, FittingState state,
                                                         const std::vector<AffectedRange>& ranges);

// The statistics update keeps per-thread scratch (sized by the affected
// ranges) between actions; a fit releases it when it ends so that a large fit
// leaves no memory behind. The second form also releases the scratch of the
// other pool threads when called outside a parallel region.
void release_scratch();
void release_scratch_of_all_threads();

void update_error_reductions_split_for_col_range(const RefinementStrategy& r, FittingState& state, std::size_t feature,
                                                 std::size_t lo, std::size_t hi);

}  // namespace orv::grid_tensor::refinement
