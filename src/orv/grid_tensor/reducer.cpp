/*
 * Applies one action to the fitting state and returns the new state. Split, merge and resplit
 * follow one path: change the cell values of a feature, rescale the components of the samples in
 * the touched range, refresh statistics and caches from the new residuals, then update the error,
 * the counters and the log. An interval stores a backbone b and a tilt d, which stand for the
 * factors b*exp(d) of f_plus and b*exp(-d) of f_minus. The vectors kept per boundary and per
 * interval must stay aligned, so a split inserts into all of them and a merge erases from all.
 */
#include "orv/grid_tensor/reducer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "orv/common/errors.hpp"
#include "orv/common/format.hpp"
#include "orv/grid_tensor/feature_parallel.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/grid_tensor/logging_helpers.hpp"
#include "orv/grid_tensor/splitting.hpp"
#include "orv/logging/simple.hpp"
#include "orv/run_database/logging_state.hpp"

namespace orv::grid_tensor::reducer {

// In single-component mode both factors follow delta+ and the tilt stays put.
SideChange side_change(const UpdatePair& u, bool single) {
    if (single) return {multiplier(u.first), 0.0};
    const double mp = multiplier(u.first);
    const double mm = multiplier(u.second);
    // Solves b'*exp(d') = mp*b*exp(d) and b'*exp(-d') = mm*b*exp(-d). For mp = 4 and mm = 1 the
    // backbone doubles and the tilt grows by ln 2, about 0.693: the plus factor gains 2*2 = 4, the
    // minus factor 2/2 = 1.
    return {std::sqrt(mp * mm), 0.5 * std::log(mp / mm)};
}

namespace {

constexpr const char* kTarget = "orv::grid_tensor::reducer";
// Marks a cache entry that has not been computed yet; apply_merge tests for it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An index equal to the size appends. The value is a parameter of its own, so an element of v
// itself may be passed in, as apply_split does with the snapshots, even if the insertion
// reallocates.
template <class T>
void checked_insert(std::vector<T>& v, std::size_t index, T value, const char* what) {
    if (index > v.size()) throw_index_error(what, index, v.size());
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
}

// Unlike the insertion, the index must name an existing element, so the size itself is refused.
template <class T>
void checked_erase(std::vector<T>& v, std::size_t index, const char* what) {
    if (index >= v.size()) throw_index_error(what, index, v.size());
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(index));
}

// Multiplies the components of the samples at sorted positions [a, c) of
// feature f and brings their prediction, fitted value and residual up to date.
void update_samples(FittingState& st, std::size_t f, std::size_t a, std::size_t c, double r_plus, double r_minus) {
    // An empty range, a == c, is allowed: a split or its boundary may leave no samples on one
    // side.
    if (a > c || c > st.n_samples) throw InternalError("sample update range outside the feature's positions");
    const auto& sorted = st.stats.sorted_indices(f);
    // Per sample, so the chunks may run on any threads.
    const std::size_t m = c - a;
    // One chunk per 4096 samples, rounded up, at most 16: 10000 samples give 3 chunks, 100000 give
    // 16. An empty range gives none, so the division by n_chunks is not reached.
    const std::size_t n_chunks = std::min<std::size_t>(16, (m + 4095) / 4096);
    for_each_independent(n_chunks, m * 8, [&](std::size_t ch) {
        // Each chunk ends where the next begins, so rounding loses no sample and repeats none:
        // 10000 in 3 chunks is cut at 3333 and 6666.
        const std::size_t q_end = a + m * (ch + 1) / n_chunks;
        for (std::size_t q = a + m * ch / n_chunks; q < q_end; ++q) {
            const std::size_t s = sorted[q];
            st.f_plus[s] *= r_plus;
            st.f_minus[s] *= r_minus;
            // Recomputed from the components instead of adjusted by a difference, so the three
            // stay consistent with each other.
            st.prediction[s] = st.f_plus[s] - st.f_minus[s];
            st.y_hat[s] = st.prediction[s];
            st.residuals[s] = st.y[s] - st.y_hat[s];
            st.working_residuals[s] = st.residuals[s];
        }
    });
}

// Range covered by the two intervals that meet at boundary a. With boundaries 30 and 70 and 100
// samples, boundary 0 gives [0, 70) and boundary 1 gives [30, 100).
std::pair<std::size_t, std::size_t> bounds_around_boundary(const FittingState& st, std::size_t f, std::size_t a) {
    const auto& sp = st.split_positions[f];
    if (a >= sp.size()) throw_index_error("boundary", a, sp.size());
    const std::size_t lower = a == 0 ? 0 : sp[a - 1];
    const std::size_t upper = a + 1 < sp.size() ? sp[a + 1] : st.n_samples;
    return {lower, upper};
}

// The two intervals on both sides of boundary `bnd` of feature f: their
// position range [lower, upper) and their current values.
struct Neighbours {
    std::size_t lower, upper;
    double b_left, d_left, b_right, d_right;
};

Neighbours neighbours_of(const FittingState& st, std::size_t f, std::size_t bnd) {
    // Has to come first, because bounds_around_boundary indexes the split positions by f without a
    // check.
    if (f >= st.n_features) throw_index_error("feature", f, st.n_features);
    const auto [lower, upper] = bounds_around_boundary(st, f, bnd);
    const auto& bb = st.backbone_values[f];
    const auto& tt = st.tilt_values[f];
    return {lower, upper, at(bb, bnd, "backbone_values"), at(tt, bnd, "tilt_values"),
            at(bb, bnd + 1, "backbone_values"), at(tt, bnd + 1, "tilt_values")};
}

// Called once the state has been changed, which is why the caller must save the earlier error and
// pass it in. The event is built before the logging state is moved out of st.
void record_split_event(FittingState& st, const FittingAction& action, double err_before) {
    if (!st.logging_state) return;
    auto event = logging_helpers::create_simple_split_event(st, action, err_before);
    st.logging_state = run_database::log_split_reducer(std::move(st.logging_state), std::move(event));
}

// Cuts the interval that holds position k in two. Both halves start from the old cell's values and
// take their own update; samples below k follow the left one, those from k on the right one.
FittingState apply_split(FittingState st, const SplitAct& a, const FittingAction& action,
                         const refinement::RefinementStrategy& refinement, const SplitStrategyParams& split_params) {
    const double err_before = st.error;
    const std::size_t f = a.feature;
    const std::size_t k = a.position;
    if (f >= st.n_features) throw_index_error("feature", f, st.n_features);
    auto& sp = st.split_positions[f];
    // t is the interval being cut. With boundaries 30 and 70 and k = 50, t is 1 and the range is
    // [30, 70); the new boundary goes in at index 1, between them.
    const std::size_t t = count_le(sp, k);
    const std::size_t lower = t == 0 ? 0 : sp[t - 1];
    const std::size_t upper = t == sp.size() ? st.n_samples : sp[t];
    if (!(lower <= k && k <= upper && upper <= st.n_samples)) throw InternalError("split position outside its interval");

    const bool single = is_single_component(st);
    const SideChange left = side_change(a.left_update, single);
    const SideChange right = side_change(a.right_update, single);
    auto& bb = st.backbone_values[f];
    auto& tt = st.tilt_values[f];
    // Copied before the cell is overwritten: the right half and the sample ratios below both need
    // the old values.
    const double b0 = at(bb, t, "backbone_values");
    const double d0 = at(tt, t, "tilt_values");

    checked_insert(sp, t, k, "split_positions");
    bb[t] = clamp_backbone(left.backbone_factor * b0);
    tt[t] = clamp_tilt(d0 + left.tilt_increment);
    checked_insert(bb, t + 1, clamp_backbone(right.backbone_factor * b0), "backbone_values");
    checked_insert(tt, t + 1, clamp_tilt(d0 + right.tilt_increment), "tilt_values");

    auto& stats = st.stats;
    // Boundary t is new, so per-boundary entries go in at t. The left half keeps interval slot t,
    // so per-interval entries go in at t + 1.
    checked_insert(stats.resplit_error_reductions[f], t, kNaN, "resplit_error_reductions");
    checked_insert(stats.merge_error_reductions[f], t, kNaN, "merge_error_reductions");
    checked_insert(stats.resplit_left_updates[f], t, UpdatePair{kNaN, kNaN}, "resplit_left_updates");
    checked_insert(stats.resplit_right_updates[f], t, UpdatePair{kNaN, kNaN}, "resplit_right_updates");
    checked_insert(stats.resplit_side_gains[f], t, UpdatePair{kNaN, kNaN}, "resplit_side_gains");
    checked_insert(stats.merge_updates[f], t, UpdatePair{kNaN, kNaN}, "merge_updates");
    checked_insert(stats.interval_stats[f], t + 1, IntervalStats{}, "interval_stats");
    // Both halves start from what the interval held; both are refreshed below.
    checked_insert(stats.snapshots[f], t + 1, at(stats.snapshots[f], t, "interval snapshot"), "interval snapshot");

    const auto ranges = st.get_affected_ranges(f, lower, upper);

    // Read back after clamping, so the ratios of new to old cell value move the samples by what
    // the grid really stores, even where a clamp cut the update short.
    const double bl = bb[t], dl = tt[t], br = bb[t + 1], dr = tt[t + 1];
    const double old_plus = std::exp(d0) * b0;
    const double old_minus = std::exp(-d0) * b0;
    update_samples(st, f, lower, k, ratio(std::exp(dl) * bl, old_plus, 1e-12), ratio(bl * std::exp(-dl), old_minus, 1e-12));
    update_samples(st, f, k, upper, ratio(std::exp(dr) * br, old_plus, 1e-12), ratio(br * std::exp(-dr), old_minus, 1e-12));

    // Must follow update_samples, as the statistics depend on the new residuals. st is moved out
    // and assigned anew here, so the references sp, bb and tt are not to be used past this line.
    st = reduce_grid_statistics_and_refresh_caches(std::move(st), f, lower, upper, ranges, refinement);
    st = splitting::forbid_around_split(split_params, std::move(st), a);

    // Derived from the action's gain without a pass over the residuals, so the gain must be in the
    // same units as the error.
    st.error -= a.gain;
    st.active_splits += 1;
    st.split_count += 1;
    st.consecutive_resplits = 0;
    record_split_event(st, action, err_before);
    return st;
}

// Joins the intervals on both sides of a boundary into the left one's slot. The merged cell takes
// the left cell's factors times the stored merge update, and samples from both sides are rescaled
// to it.
FittingState apply_merge(FittingState st, const MergeAct& a, const FittingAction& action,
                         const refinement::RefinementStrategy& refinement) {
    const double err_before = st.error;
    const std::size_t f = a.feature;
    const std::size_t bnd = a.boundary;
    const std::size_t k = a.position;
    const auto [lower, upper, bl, dl, br, dr] = neighbours_of(st, f, bnd);
    auto& bb = st.backbone_values[f];
    auto& tt = st.tilt_values[f];
    // The old factors of each side, needed after the cells are overwritten to work out how far the
    // samples must move.
    const double fl_plus = bl * std::exp(dl), fl_minus = bl * std::exp(-dl);
    const double fr_plus = br * std::exp(dr), fr_minus = br * std::exp(-dr);
    // No strategy computes merge updates, so they may still be (NaN, NaN): a
    // missing update keeps the left interval's factors instead of poisoning the
    // merged values with NaN.
    UpdatePair u = at(st.stats.merge_updates[f], bnd, "merge_updates");
    if (std::isnan(u.first)) u.first = 0.0;
    if (std::isnan(u.second)) u.second = 0.0;

    double b, d;
    if (is_single_component(st)) {
        b = bl * multiplier(u.first);
        d = 0.0;
    } else {
        // Turns the two factors back into backbone and tilt: pp = 8 and mm = 2 give b = 4 and d =
        // ln 2, and 4*2 = 8, 4/2 = 2 again.
        const double pp = fl_plus * multiplier(u.first);
        const double mm = fl_minus * multiplier(u.second);
        b = std::sqrt(pp * mm);
        d = 0.5 * std::log(pp / mm);
    }

    // The two intervals become one: bring both up to date while they are apart.
    grid_tensor::refinement::settle_intervals(st, f, bnd, bnd + 1);
    // The left slot becomes the merged cell and the right one goes. Removing boundary 0 of 30 and
    // 70 leaves 70 alone, with interval 0 now [0, 70).
    checked_erase(st.split_positions[f], bnd, "split_positions");
    bb[bnd] = clamp_backbone(b);
    tt[bnd] = clamp_tilt(d);
    checked_erase(bb, bnd + 1, "backbone_values");
    checked_erase(tt, bnd + 1, "tilt_values");

    auto& stats = st.stats;
    // Mirror of the insertions in apply_split: per-boundary vectors lose entry bnd, per-interval
    // ones entry bnd + 1. A cache added to one handler needs its counterpart in the other.
    checked_erase(stats.resplit_error_reductions[f], bnd, "resplit_error_reductions");
    checked_erase(stats.resplit_left_updates[f], bnd, "resplit_left_updates");
    checked_erase(stats.resplit_right_updates[f], bnd, "resplit_right_updates");
    checked_erase(stats.resplit_side_gains[f], bnd, "resplit_side_gains");
    checked_erase(stats.merge_error_reductions[f], bnd, "merge_error_reductions");
    checked_erase(stats.merge_updates[f], bnd, "merge_updates");
    checked_erase(stats.interval_stats[f], bnd + 1, "interval_stats");
    checked_erase(stats.snapshots[f], bnd + 1, "interval snapshot");

    const auto ranges = st.get_affected_ranges(f, lower, upper);
    if (!(lower <= k && k <= upper && upper <= st.n_samples)) throw InternalError("merge position outside its intervals");
    const double mp = bb[bnd] * std::exp(tt[bnd]);
    const double mm = bb[bnd] * std::exp(-tt[bnd]);
    // k has to be the boundary just removed: rows below it are divided by the left cell's old
    // factors, the rest by the right cell's.
    update_samples(st, f, lower, k, ratio(mp, fl_plus, 1e-10), ratio(mm, fl_minus, 1e-10));
    update_samples(st, f, k, upper, ratio(mp, fr_plus, 1e-10), ratio(mm, fr_minus, 1e-10));

    st = reduce_grid_statistics_and_refresh_caches(std::move(st), f, lower, upper, ranges, refinement);

    // Summed afresh over the residuals that update_samples has brought up to date, where split and
    // resplit subtract a gain.
    const double err = weighted_square_sum(st.residuals, st.sample_weight);
    st.error = err;
    // separate_missing_rows adds boundaries without raising this count, so it can be lower than
    // the number of boundaries; the test keeps it from going below zero.
    if (st.active_splits > 0) st.active_splits -= 1;
    st.merge_count += 1;
    st.consecutive_resplits = 0;
    record_split_event(st, action, err_before);
    return st;
}

// Updates the values on both sides of an existing boundary, which itself stays where it is. No
// interval appears or vanishes, so the caches keep their sizes and are only refreshed.
FittingState apply_resplit(FittingState st, const ResplitAct& a, const FittingAction& action,
                           const refinement::RefinementStrategy& refinement) {
    const double err_before = st.error;
    const std::size_t f = a.feature;
    const std::size_t bnd = a.boundary;
    const std::size_t k = a.position;
    const auto [lower, upper, bl, dl, br, dr] = neighbours_of(st, f, bnd);
    const bool single = is_single_component(st);
    const SideChange left = side_change(a.left_update, single);
    const SideChange right = side_change(a.right_update, single);
    auto& bb = st.backbone_values[f];
    auto& tt = st.tilt_values[f];
    bb[bnd] = clamp_backbone(left.backbone_factor * bl);
    tt[bnd] = clamp_tilt(dl + left.tilt_increment);
    bb[bnd + 1] = clamp_backbone(right.backbone_factor * br);
    tt[bnd + 1] = clamp_tilt(dr + right.tilt_increment);

    const auto ranges = st.get_affected_ranges(f, lower, upper);
    if (!(lower <= k && k <= upper && upper <= st.n_samples)) throw InternalError("resplit position outside its intervals");
    // bl, dl, br and dr are copies of the old values, so dividing by them still works after the
    // cells were overwritten above.
    update_samples(st, f, lower, k, ratio(bb[bnd] * std::exp(tt[bnd]), bl * std::exp(dl), 1e-12),
                   ratio(bb[bnd] * std::exp(-tt[bnd]), bl * std::exp(-dl), 1e-12));
    update_samples(st, f, k, upper, ratio(bb[bnd + 1] * std::exp(tt[bnd + 1]), br * std::exp(dr), 1e-12),
                   ratio(bb[bnd + 1] * std::exp(-tt[bnd + 1]), br * std::exp(-dr), 1e-12));

    st = reduce_grid_statistics_and_refresh_caches(std::move(st), f, lower, upper, ranges, refinement);

    st.error -= a.gain;
    st.resplit_count += 1;
    // Length of the current run of resplits; a split or merge sets it back to 0, while scaling and
    // terminating leave it alone.
    st.consecutive_resplits += 1;
    record_split_event(st, action, err_before);
    return st;
}

}  // namespace

FittingState reduce_grid_statistics_and_refresh_caches(FittingState st, std::size_t f, std::size_t lo, std::size_t hi,
                                                       const std::vector<AffectedRange>& ranges,
                                                       const refinement::RefinementStrategy& refinement) {
    // Positions are inclusive, so {1, 0} is an empty range and stands for a feature that is not
    // affected. Each feature should occur once in ranges, since a later entry replaces an earlier
    // one.
    std::vector<refinement::PositionRange> per_feature(st.n_features, {1, 0});
    for (const AffectedRange& r : ranges) at(per_feature, r.feature, "feature") = {r.min_position, r.max_position};
    st = refinement::update_statistics(refinement, std::move(st), f, lo, hi, per_feature);
    // Comes second because the caches are worked out from the statistics just updated.
    st = refinement::refresh_error_reduction_caches_for_affected(refinement, std::move(st), ranges);
    return st;
}

// Takes the state by value and hands it on by move, so callers should move theirs in to avoid a
// copy. The whole action goes along with its unpacked form because the log event is built from it.
FittingState fitting_reducer(FittingState st, const FittingAction& action,
                             const refinement::RefinementStrategy& refinement, const SplitStrategyParams& split_params) {
    return std::visit(
        [&](const auto& a) -> FittingState {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, SplitAct>) {
                return apply_split(std::move(st), a, action, refinement, split_params);
            } else if constexpr (std::is_same_v<T, MergeAct>) {
                return apply_merge(std::move(st), a, action, refinement);
            } else if constexpr (std::is_same_v<T, ResplitAct>) {
                return apply_resplit(std::move(st), a, action, refinement);
            } else if constexpr (std::is_same_v<T, ScaleAct>) {
                ORV_DEBUG(kTarget, "Applying scaling factor: " + format::plain(a.factor) +
                                       " (old scaling: " + format::plain(st.scaling) + ")");
                // Factors multiply up: 0.5 and then 0.5 give 0.25. Components and prediction stay
                // unscaled, and update_samples sets y_hat from them, so scaling belongs after the
                // last split, merge or resplit.
                st.scaling *= a.factor;
                for (std::size_t i = 0; i < st.n_samples; ++i) {
                    st.y_hat[i] *= a.factor;
                    st.residuals[i] = st.y[i] - st.y_hat[i];
                }
                return std::move(st);
            } else if constexpr (std::is_same_v<T, TerminateAct>) {
                ORV_DEBUG(kTarget, "Terminating; reason='" + a.reason + "'");
                // Sets a flag and nothing more; stopping is up to the caller, and later actions of
                // the same batch are still applied.
                st.terminated = true;
                return std::move(st);
            } else {
                // Each inner action sees the state left by the one before, so its boundary indices
                // must fit the grid at that moment, not at the start of the batch. An empty batch
                // changes nothing.
                for (const FittingAction& inner : a.actions)
                    st = fitting_reducer(std::move(st), inner, refinement, split_params);
                return std::move(st);
            }
        },
        action.v);
}

}  // namespace orv::grid_tensor::reducer
