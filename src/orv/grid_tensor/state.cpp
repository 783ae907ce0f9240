/*
 * Builds the sorted order of each feature and the starting state of a fit, and carries position
 * ranges from one feature over to the others. FeatureOrder::compute sorts each column once, and
 * rows_below and interval_masses answer from that order. FittingState::create starts with one
 * interval per feature and leaves the statistics marked uninitialised. get_affected_ranges follows
 * the rows of a position range through sorted_indices and sample_ranks into the other features, so
 * both tables must be filled before it handles a non-empty range.
 */
#include "orv/grid_tensor/state.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>

#include "orv/common/errors.hpp"
#include "orv/common/thread_pool.hpp"
#include "orv/grid_tensor/feature_parallel.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"

namespace orv::grid_tensor {

namespace {

// A key whose unsigned order is the order of the values: -0 and +0 equal,
// every NaN after every number (and equal to each other).
std::uint64_t order_key(double v) {
    // All ones lies above the key of +infinity, whose low bits are zero. Sign and payload of the
    // NaN are dropped, so NaN rows tie and stay in id order.
    if (std::isnan(v)) return ~std::uint64_t{0};
    // Not a no-op: -0 compares equal to 0 and is replaced by +0. With its sign bit left in, it
    // would get a smaller key than +0 and the two would no longer tie.
    if (v == 0.0) v = 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Negative values are inverted, so a larger magnitude gives a smaller key; the others get the
    // top bit and land above them. For example -2 becomes 0x3FFFFFFFFFFFFFFF, -1 becomes
    // 0x400FFFFFFFFFFFFF and 1 becomes 0xBFF0000000000000.
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The ids of column j ordered by value, then id: a least-significant-digit
// radix sort of the keys, stable, from the ids in ascending order. Digits
// that every key shares are skipped.
std::vector<std::uint32_t> stable_order(const MatrixView& x, std::size_t j) {
    const std::size_t n = x.rows;
    constexpr unsigned kDigits = 8;
    std::vector<std::uint64_t> keys(n), keys_tmp(n);
    std::vector<std::uint32_t> ids(n), ids_tmp(n);
    std::vector<std::array<std::size_t, 256>> counts(kDigits);
    for (auto& c : counts) c.fill(0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = order_key(x(i, j));
        keys[i] = k;
        ids[i] = static_cast<std::uint32_t>(i);
        // One pass fills all eight histograms. They stay valid for the later digits because
        // sorting moves keys without changing them.
        for (unsigned d = 0; d < kDigits; ++d) ++counts[d][(k >> (8 * d)) & 0xff];
    }
    for (unsigned d = 0; d < kDigits; ++d) {
        auto& c = counts[d];
        // If the first key's bucket holds all n keys, this pass would move nothing. The test for n
        // == 0 comes first because keys[0] does not exist then.
        if (n == 0 || c[(keys[0] >> (8 * d)) & 0xff] == n) continue;
        std::size_t sum = 0;
        // Turns counts into the first output slot of each bucket: 2, 0, 3 become 0, 2, 2.
        for (auto& v : c) {
            const std::size_t here = v;
            v = sum;
            sum += here;
        }
        // The scan must run forward: keys with equal digits then keep the order of the earlier
        // passes, on which both the sort itself and the id order of ties rest.
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = c[(keys[i] >> (8 * d)) & 0xff]++;
            keys_tmp[at] = keys[i];
            ids_tmp[at] = ids[i];
        }
        // After the swap, keys and ids hold the latest order again, so the result is in ids
        // however many passes were skipped.
        keys.swap(keys_tmp);
        ids.swap(ids_tmp);
    }
    return ids;
}

}  // namespace

std::shared_ptr<const FeatureOrder> FeatureOrder::compute(const MatrixView& x) {
    auto order = std::make_shared<FeatureOrder>();
    const std::size_t n = x.rows;
    const std::size_t p = x.cols;
    order->sorted_indices.assign(p, {});
    order->sample_ranks.assign(p, {});
    // One stable sort per feature; features are independent, so they may be
    // sorted in parallel without changing the result.
    common::parallel_for(p, [&](std::size_t j) {
        std::vector<std::uint32_t> idx = stable_order(x, j);
        std::vector<std::uint32_t> ranks(n);
        // Inverts the order: idx 2, 0, 1 gives ranks 1, 2, 0, so sample 0 sits at position 1.
        for (std::size_t k = 0; k < n; ++k) ranks[idx[k]] = static_cast<std::uint32_t>(k);
        order->sorted_indices[j] = std::move(idx);
        order->sample_ranks[j] = std::move(ranks);
    }, n * p > 200000);
    return order;
}

std::optional<std::vector<std::size_t>> rows_below(const FeatureOrder& order, const MatrixView& x, std::size_t j,
                                                   const double* splits, std::size_t n_splits) {
    const std::size_t n = x.rows;
    if (j >= x.cols || j >= order.sorted_indices.size()) return std::nullopt;
    const std::vector<std::uint32_t>& idx = order.sorted_indices[j];
    // Looking at the last row is enough to find a NaN, since the order puts them at the end. A NaN
    // there would make x < s false after true values only, but its rows belong to no ordered
    // interval.
    if (idx.size() != n || (n > 0 && std::isnan(x(idx[n - 1], j)))) return std::nullopt;
    std::vector<std::size_t> below(n_splits);
    for (std::size_t k = 0; k < n_splits; ++k) {
        const double s = splits[k];
        if (std::isnan(s)) return std::nullopt;
        // Rows equal to the split are not counted: values 1, 2, 2, 5 with splits 2 and 3 give 1
        // and 3.
        below[k] = static_cast<std::size_t>(
            std::partition_point(idx.begin(), idx.end(), [&](std::uint32_t i) { return x(i, j) < s; }) - idx.begin());
        // Equal counts pass, as when two splits fall between the same neighbouring values; the
        // interval between them is then empty.
        if (k > 0 && below[k] < below[k - 1]) return std::nullopt;
    }
    return below;
}

std::vector<std::vector<double>> interval_masses(const FeatureOrder& order,
                                                 const std::vector<std::vector<std::uint64_t>>& counts,
                                                 const double* weight) {
    std::vector<std::vector<double>> masses(counts.size());
    for (std::size_t j = 0; j < counts.size(); ++j) {
        const auto& sorted = order.sorted_indices.at(j);
        std::size_t q = 0;
        for (std::uint64_t c : counts[j]) {
            // q never exceeds sorted.size(), so the subtraction cannot wrap, whereas testing q + c
            // could overflow for a huge count.
            if (c > sorted.size() - q) throw InternalError("interval counts exceed the rows");
            double m = 0.0;
            // q carries on from interval to interval: counts 2 and 3 sum the rows at positions 0
            // to 1, then 2 to 4. A zero count gives mass 0.
            for (const std::size_t end = q + c; q < end; ++q) m += weight[sorted[q]];
            masses[j].push_back(m);
        }
    }
    return masses;
}

PrecomputedStatistics PrecomputedStatistics::create(std::size_t n, std::size_t p) {
    PrecomputedStatistics s;
    s.prefix_stats.assign(p, {});
    s.w_pp.assign(n, 0.0);
    s.w_mm.assign(n, 0.0);
    s.w_pm.assign(n, 0.0);
    s.w_rp.assign(n, 0.0);
    s.w_rm.assign(n, 0.0);
    // Without splits a feature has exactly one interval, hence one entry here and in snapshots,
    // while the per-boundary lists start empty.
    s.interval_stats.assign(p, std::vector<IntervalStats>(1));
    s.resplit_left_updates.assign(p, {});
    s.resplit_right_updates.assign(p, {});
    s.merge_updates.assign(p, {});
    s.split_error_reductions.assign(p, std::vector<double>(n, 0.0));
    s.snapshots.assign(p, std::vector<IntervalSnapshot>(1));
    s.pending.assign(p, {});
    s.resplit_error_reductions.assign(p, {});
    s.resplit_side_gains.assign(p, {});
    s.merge_error_reductions.assign(p, {});
    s.bin_edges.assign(p, {});
    s.bin_prefix_stats.assign(p, {});
    s.initialized = false;
    return s;
}

FittingState FittingState::create(const MatrixView& x, const VectorView& y, std::shared_ptr<const FeatureOrder> order,
                                  const double* sample_weight, std::optional<const double*> count_weight) {
    const std::size_t n = x.rows;
    const std::size_t p = x.cols;
    if (y.size != n) throw InternalError("x and y differ in length");
    if (order && (order->sorted_indices.size() != p || (p > 0 && order->sorted_indices[0].size() != n)))
        throw InternalError("shared sorted order does not match x");
    FittingState s;
    s.stats = PrecomputedStatistics::create(n, p);
    s.stats.order = std::move(order);
    s.backbone_values.assign(p, std::vector<double>{1.0});
    s.tilt_values.assign(p, std::vector<double>{0.0});
    s.split_positions.assign(p, {});
    // Both parts start equal, so the prediction is exactly 0 and the first residuals are y itself.
    s.f_plus.assign(n, 1e-10);
    s.f_minus.assign(n, 1e-10);
    s.prediction.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.prediction[i] = s.f_plus[i] - s.f_minus[i];
    s.y_hat = s.prediction;
    s.residuals.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.residuals[i] = y[i] - s.y_hat[i];
    s.working_residuals = s.residuals;
    s.x = x;
    s.y = y;
    s.sample_weight = sample_weight;
    // Leaving the argument out falls back to sample_weight, while passing an explicit null pointer
    // keeps null, which counts each row once even in a weighted fit.
    s.count_weight = count_weight.value_or(sample_weight);
    s.error = weighted_square_sum(s.residuals, sample_weight);
    s.n_samples = n;
    s.n_features = p;
    return s;
}

std::pair<std::size_t, std::size_t> FittingState::compute_allowed_interval_index_range(
    const std::vector<std::vector<Interval>>& allowed, std::size_t feature, std::size_t a, std::size_t b) {
    const auto& list = at(allowed, feature, "allowed feature");
    // First above last stands for "no interval", as 0 is a valid index.
    const std::pair<std::size_t, std::size_t> none{1, 0};
    if (list.empty() || b < a) return none;
    // Intervals are sorted and disjoint, so both their starts and ends ascend.
    const auto first_it = std::partition_point(list.begin(), list.end(),
                                               [a](const Interval& iv) { return iv.end() <= a; });
    // a and b are inclusive, interval ends exclusive. For [2, 5) and [7, 9), a = 5 and b = 7 give
    // {1, 1}; with b = 6, last is 0, below first, so the result is none.
    const std::size_t first = static_cast<std::size_t>(first_it - list.begin());
    const auto last_it = std::partition_point(list.begin(), list.end(),
                                              [b](const Interval& iv) { return iv.start <= b; });
    const std::size_t n_start_le_b = static_cast<std::size_t>(last_it - list.begin());
    // Keeps the subtraction below from wrapping when every interval starts after b.
    if (n_start_le_b == 0) return none;
    const std::size_t last = n_start_le_b - 1;
    if (last < first) return none;
    return {first, last};
}

std::vector<AffectedRange> FittingState::get_affected_ranges(std::size_t j, std::size_t lo, std::size_t hi) const {
    if (j >= n_features) throw_index_error("feature", j, n_features);
    if (hi < lo || hi > n_samples) throw InternalError("invalid affected position range");
    std::vector<AffectedRange> out;
    out.reserve(n_features);
    if (lo == hi) {
        // Nothing changed: an empty own range (max below min).
        const std::size_t max_pos = lo == 0 ? 0 : lo - 1;
        const std::size_t min_pos = lo == 0 ? 1 : lo;
        out.push_back({min_pos, max_pos, 1, 0, j});
        return out;
    }
    const auto own = compute_allowed_interval_index_range(split_state.allowed, j, lo, hi - 1);
    out.resize(n_features);
    out[0] = {lo, hi - 1, own.first, own.second, j};
    const auto& sorted_j = stats.sorted_indices(j);
    // Features are independent: record i != j goes to slot i + 1 below j, i above.
    for_each_independent(n_features, (hi - lo) * n_features, [&](std::size_t i) {
        if (i == j) return;
        const auto& ranks = stats.sample_ranks(i);
        std::size_t min_pos = std::numeric_limits<std::size_t>::max();
        std::size_t max_pos = 0;
        for (std::size_t k = lo; k < hi; ++k) {
            const std::size_t r = ranks[sorted_j[k]];
            min_pos = std::min(min_pos, r);
            max_pos = std::max(max_pos, r);
        }
        const auto& sp = split_positions[i];
        // A split position is the first position of the interval to its right, so upper_bound
        // yields the interval index. The range is widened to whole grid intervals: with n = 10,
        // splits 3 and 6 and touched ranks 4 to 5, the region is 3 to 5; a touched rank 6 would
        // extend it to 9.
        const std::size_t t_lo = static_cast<std::size_t>(std::upper_bound(sp.begin(), sp.end(), min_pos) - sp.begin());
        const std::size_t t_hi = static_cast<std::size_t>(std::upper_bound(sp.begin(), sp.end(), max_pos) - sp.begin());
        const std::size_t region_start = t_lo == 0 ? 0 : sp[t_lo - 1];
        const std::size_t region_end = t_hi == sp.size() ? n_samples : sp[t_hi];
        const std::size_t region_last = region_end == 0 ? 0 : region_end - 1;
        const auto rng = compute_allowed_interval_index_range(split_state.allowed, i, region_start, region_last);
        // The positions stored are those of the touched rows, while the allowed range covers the
        // widened region. For j = 2, features 0, 1, 3 go to slots 1, 2, 3, so no two tasks share a
        // slot.
        out[i < j ? i + 1 : i] = {min_pos, max_pos, rng.first, rng.second, i};
    });
    return out;
}

bool is_single_component(const FittingState& state) {
    // Written as a negated comparison so that a NaN also answers false, as in the tilt test below.
    if (!(state.lambda_minus <= 1e-10)) return false;
    for (const auto& tilts : state.tilt_values)
        for (double d : tilts)
            if (!(std::abs(d) < 1e-10)) return false;
    return true;
}

}  // namespace orv::grid_tensor
