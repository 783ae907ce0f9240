/*
 * Gives each feature's NaN rows an interval of their own before the first real split, starting
 * them with a copy of the values they had, then recomputes the caches of the features it touched.
 */
#include "orv/grid_tensor/missing.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "orv/common/errors.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"

namespace orv::grid_tensor::missing {

FittingState separate_missing_rows(const refinement::RefinementStrategy& r, FittingState st) {
    if (!st.stats.initialized) throw InternalError("Statistics are not initialized yet!");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = st.n_samples;
    st.missing_rows.assign(st.n_features, 0);
    std::vector<AffectedRange> ranges;
    for (std::size_t j = 0; j < st.n_features; ++j) {
        const std::size_t m = trailing_missing(st.x, st.stats.sorted_indices(j), j);
        st.missing_rows[j] = m;
        // With no NaN rows, or nothing but NaN rows, one side of the boundary would be empty, so
        // the feature keeps its single interval.
        if (m == 0 || m == n) continue;
        if (!st.split_positions[j].empty()) throw InternalError("missing rows separated after a split");
        auto& stats = st.stats;
        // Ten samples with three NaN put the boundary at 7: sorted positions 0 to 6 hold numbers,
        // 7 to 9 the NaN rows.
        st.split_positions[j].push_back(n - m);
        st.backbone_values[j].push_back(st.backbone_values[j].front());
        st.tilt_values[j].push_back(st.tilt_values[j].front());
        stats.resplit_error_reductions[j].assign(1, nan);
        stats.merge_error_reductions[j].assign(1, nan);
        stats.resplit_left_updates[j].assign(1, {nan, nan});
        stats.resplit_right_updates[j].assign(1, {nan, nan});
        stats.resplit_side_gains[j].assign(1, {nan, nan});
        stats.merge_updates[j].assign(1, {nan, nan});
        // Per-boundary caches now hold one entry, per-interval ones two.
        stats.interval_stats[j].resize(2);
        stats.snapshots[j].push_back(stats.snapshots[j].front());
        ranges.push_back({0, n - 1, 1, 0, j});
    }
    // The values are unchanged, so are the samples' terms: only the caches of
    // the two intervals (and of the boundary's resplit) are computed afresh.
    if (!ranges.empty()) st = refinement::refresh_error_reduction_caches_for_affected(r, std::move(st), ranges);
    return st;
}

}  // namespace orv::grid_tensor::missing
