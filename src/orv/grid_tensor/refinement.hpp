// Numerical side of a grid tensor fit: initial lambdas, sufficient statistics
// and the error-reduction caches, for L2 and Huber weights.
#pragma once

#include <cmath>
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
    // Inline: it is taken for every sample whose terms change.
    double weight(double residual) const {
        if (kind == RefinementKind::L2) return 1.0;
        const double a = std::abs(residual);
        return huber_delta >= a ? 1.0 : huber_delta / a;
    }
};

// Best update of one part (a split side or one interval) from its five sums,
// and the penalised decrease of the error it achieves.
struct PartUpdate {
    UpdatePair update;
    double gain;
};
PartUpdate part_update(const GainParams& g, bool single, const Sums& s);

// Lazy gains are only exact while no gain can come out as NaN (a NaN gain
// would exclude its position for good in the eager scheme). With every
// per-sample term and every solver constant below these bounds all prefix
// sums stay far from overflow and every gain is a finite number.
constexpr double kTermBound = 1e80;
constexpr double kParamBound = 1e100;

[[gnu::always_inline]] inline bool bounded(double v, double bound) { return std::abs(v) <= bound; }  // false for NaN
// Without branches: it runs for every candidate boundary of a binned tree.
[[gnu::always_inline]] inline bool bounded(const Sums& s) {
    return bounded(s.pp, kTermBound) & bounded(s.mm, kTermBound) & bounded(s.pm, kTermBound) &
           bounded(s.rp, kTermBound) & bounded(s.rm, kTermBound);
}
bool gain_params_bounded(const GainParams& g);

using PositionRange = std::pair<std::size_t, std::size_t>;  // inclusive (lo, hi); (1, 0) = none

FittingState initialize(const RefinementStrategy& r, FittingState state);

FittingState update_statistics(const RefinementStrategy& r, FittingState state, std::size_t feature, std::size_t first,
                               std::size_t end, const std::vector<PositionRange>& ranges);

FittingState refresh_error_reduction_caches_for_affected(const RefinementStrategy& r, FittingState state,
                                                         const std::vector<AffectedRange>& ranges);

// Random proposals read a gain only where they look: drops the per-position
// gain cache and evaluates gains on demand from the interval snapshots. Called
// once the split strategy has derived its admissible positions. Returns false
// (and stays eager) when the data or constants are so large that a gain might
// not be a number, which only the eager cache records exactly.
bool enter_lazy_mode(FittingState& state);

// Gain of a split of feature j at position k as the eager cache holds it (NaN
// = no candidate), in either mode.
double split_gain(const FittingState& state, std::size_t j, std::size_t k);

// (left, right) update of a split at k, recomputed exactly as when its gain was.
std::pair<UpdatePair, UpdatePair> split_updates(const FittingState& state, std::size_t j, std::size_t k);

// Sums over sorted positions [0, pos) of feature j as of now (pos = 0 gives
// zeros; for a binned feature pos must be a bin edge or n).
PrefixStats current_prefix_entry(const FittingState& state, std::size_t j, std::size_t pos);

// Folds the pending shifts into the stored entries of intervals [t_first, t_last]
// of feature j (before the grid loses a boundary between them).
void settle_intervals(FittingState& state, std::size_t j, std::size_t t_first, std::size_t t_last);

void update_error_reductions_split_for_col_range(const RefinementStrategy& r, FittingState& state, std::size_t feature,
                                                 std::size_t lo, std::size_t hi);

}  // namespace orv::grid_tensor::refinement
