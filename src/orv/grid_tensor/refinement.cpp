#include "orv/grid_tensor/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include <omp.h>

#include "orv/common/errors.hpp"
#include "orv/grid_tensor/two_tensor_solver.hpp"

namespace orv::grid_tensor::refinement {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTieEpsilon = 2.220446049250313e-16;

struct Sums {
    double pp = 0.0, mm = 0.0, pm = 0.0, rp = 0.0, rm = 0.0;
};

inline Sums operator-(const Sums& a, const Sums& b) {
    return {a.pp - b.pp, a.mm - b.mm, a.pm - b.pm, a.rp - b.rp, a.rm - b.rm};
}
inline Sums& operator+=(Sums& a, const Sums& b) {
    a.pp += b.pp; a.mm += b.mm; a.pm += b.pm; a.rp += b.rp; a.rm += b.rm;
    return a;
}
inline Sums of(const PrefixStats& s) { return {s.sum_pp, s.sum_mm, s.sum_pm, s.sum_rp, s.sum_rm}; }
inline void add_to(PrefixStats& s, const Sums& d) {
    s.sum_pp += d.pp; s.sum_mm += d.mm; s.sum_pm += d.pm; s.sum_rp += d.rp; s.sum_rm += d.rm;
}
inline PrefixStats as_prefix(const Sums& s) { return {s.pp, s.mm, s.pm, s.rp, s.rm}; }

struct PartUpdate {
    UpdatePair update;
    double gain;
};

// Best update of one part (a split side or one interval) from its five sums.
PartUpdate part_update(const RefinementStrategy& r, bool single, const Sums& s) {
    if (!single) {
        const auto sol = two_tensor_solver::solve_two_tensor(s.pp, s.mm, -s.pm, s.rp, -s.rm, r.alpha, r.tilt_tau,
                                                             r.tilt_rho, 0.05, 20.0);
        return {{sol.delta_plus, sol.delta_minus}, sol.gain};
    }
    const double d = s.pp + r.alpha;
    const double factor = d > 0.0 ? s.rp / d + 1.0 : 1.0;
    const double delta = std::min(20.0, std::max(0.05, factor)) - 1.0;
    // The alpha term is deliberately not part of this gain.
    const double gain = 2.0 * delta * s.rp - delta * delta * s.pp;
    return {{delta, 0.0}, gain};
}

// The five per-sample terms w*u^2, w*v^2, w*u*v, w*r*u, w*r*v.
inline Sums sample_terms(const RefinementStrategy& r, const FittingState& st, std::size_t c) {
    const double w = r.weight(st.residuals[c]);
    const double u = st.f_plus[c];
    const double v = st.f_minus[c];
    const double res = st.working_residuals[c];
    return {w * u * u, w * v * v, w * u * v, w * res * u, w * res * v};
}

inline Sums stored_terms(const PrecomputedStatistics& s, std::size_t c) {
    return {s.w_pp[c], s.w_mm[c], s.w_pm[c], s.w_rp[c], s.w_rm[c]};
}

inline void store_terms(PrecomputedStatistics& s, std::size_t c, const Sums& t) {
    s.w_pp[c] = t.pp; s.w_mm[c] = t.mm; s.w_pm[c] = t.pm; s.w_rp[c] = t.rp; s.w_rm[c] = t.rm;
}

// Number of bin edges <= position.
inline std::size_t count_edges_le(const std::vector<std::size_t>& edges, std::size_t pos) {
    return static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), pos) - edges.begin());
}

// Sums over sorted positions [a, b) of feature j. For a binned feature a and b
// are bin edges (or 0 and n), so the bin prefix table answers exactly.
Sums range_sums(const FittingState& st, std::size_t j, std::size_t a, std::size_t b) {
    if (b <= a) return {};
    const auto& edges = st.stats.bin_edges[j];
    if (!edges.empty()) {
        const auto& bps = st.stats.bin_prefix_stats[j];
        auto entry = [&](std::size_t pos) -> Sums {
            if (pos == 0) return {};
            if (pos >= st.n_samples) return of(bps.back());
            const auto it = std::lower_bound(edges.begin(), edges.end(), pos);
            if (it == edges.end() || *it != pos) throw InternalError("position is not a bin edge");
            return of(bps[static_cast<std::size_t>(it - edges.begin())]);
        };
        return entry(b) - entry(a);
    }
    const auto& ps = st.stats.prefix_stats[j];
    if (b > ps.size()) throw_index_error("prefix_stats", b - 1, ps.size());
    Sums out = of(ps[b - 1]);
    if (a > 0) out = out - of(ps[a - 1]);
    return out;
}

void mark_no_candidate(PrecomputedStatistics& s, std::size_t j, std::size_t k) {
    s.split_error_reductions[j][k] = kNaN;
    s.split_left_updates[j][k] = {kNaN, kNaN};
    s.split_right_updates[j][k] = {kNaN, kNaN};
    s.split_side_gains[j][k] = {kNaN, kNaN};
}

void update_split_single_position(const RefinementStrategy& r, bool single, FittingState& st, std::size_t j,
                                  std::size_t s, std::size_t k, const Sums& total) {
    auto& stats = st.stats;
    if (std::isnan(stats.split_error_reductions[j][k])) {
        // Ties, binning masks and interval ends stay excluded for good.
        stats.split_left_updates[j][k] = {kNaN, kNaN};
        stats.split_right_updates[j][k] = {kNaN, kNaN};
        stats.split_side_gains[j][k] = {kNaN, kNaN};
        return;
    }
    const Sums left = range_sums(st, j, s, k);
    const Sums right = total - left;
    const PartUpdate l = part_update(r, single, left);
    const PartUpdate rr = part_update(r, single, right);
    stats.split_left_updates[j][k] = l.update;
    stats.split_right_updates[j][k] = rr.update;
    stats.split_side_gains[j][k] = {l.gain, rr.gain};
    stats.split_error_reductions[j][k] = l.gain + rr.gain;
}

void refresh_interval_split_caches(const RefinementStrategy& r, bool single, FittingState& st, std::size_t j,
                                   std::size_t s, std::size_t e) {
    if (e - s < 2) return;
    mark_no_candidate(st.stats, j, s);
    const Sums total = range_sums(st, j, s, e);
    // Left part keeps at least one sample, the right part at least two.
    const std::size_t k_first = s + 1;
    const std::size_t k_last = e - 2;  // inclusive
    const auto& edges = st.stats.bin_edges[j];
    if (!edges.empty()) {
        auto it = std::lower_bound(edges.begin(), edges.end(), k_first);
        for (; it != edges.end() && *it <= k_last; ++it) update_split_single_position(r, single, st, j, s, *it, total);
    } else {
        for (std::size_t k = k_first; k <= k_last && k_last >= k_first; ++k)
            update_split_single_position(r, single, st, j, s, k, total);
    }
    mark_no_candidate(st.stats, j, e - 1);
}

// Adds bucketed differences to a prefix table: entry first_entry + m gets the
// running sum of buckets 0..m, and every entry after the last bucket the total.
void fold_buckets(std::vector<PrefixStats>& table, std::size_t first_entry, const std::vector<Sums>& buckets) {
    Sums running;
    const std::size_t nb = buckets.size();
    if (first_entry + nb > table.size()) throw_index_error("prefix table", first_entry + nb - 1, table.size());
    for (std::size_t m = 0; m < nb; ++m) {
        running += buckets[m];
        add_to(table[first_entry + m], running);
    }
    for (std::size_t q = first_entry + nb; q < table.size(); ++q) add_to(table[q], running);
}

// Features are independent here, so their refreshes may run on several threads
// without changing any result. Only worth it for a fit that is not itself one
// job of a parallel ensemble and that has enough positions per feature.
bool run_features_in_parallel(std::size_t n_samples, std::size_t n_features) {
    return n_features > 1 && n_samples * n_features >= 200000 && !omp_in_parallel() && omp_get_max_threads() > 1;
}

void rethrow_first(const std::vector<std::exception_ptr>& failures) {
    for (const auto& f : failures)
        if (f) std::rethrow_exception(f);
}

thread_local std::vector<Sums> tl_buckets;
thread_local std::vector<Sums> tl_new_terms;
thread_local std::vector<Sums> tl_diffs;

}  // namespace

RefinementStrategy RefinementStrategy::from_params(const RefinementStrategyParams& p) {
    RefinementStrategy r;
    r.kind = p.kind;
    r.alpha = p.alpha;
    r.huber_delta = 1.345;
    r.tilt_tau = p.tilt_tau;
    r.tilt_rho = p.tilt_rho;
    r.prior_sample_size = p.prior_sample_size;
    r.update_clamp = p.update_clamp;
    return r;
}

double RefinementStrategy::weight(double residual) const {
    if (kind == RefinementKind::L2) return 1.0;
    const double a = std::abs(residual);
    return huber_delta >= a ? 1.0 : huber_delta / a;
}

namespace {

void refresh_split_caches_of_range(const RefinementStrategy& r, bool single, FittingState& st, std::size_t j,
                                   std::size_t lo, std::size_t hi) {
    if (j >= st.n_features) throw_index_error("feature", j, st.n_features);
    const auto& sp = st.split_positions[j];
    const std::size_t n = st.n_samples;
    // Interval t spans [sp[t-1], sp[t]); start at the first one that ends after lo.
    std::size_t t = static_cast<std::size_t>(std::upper_bound(sp.begin(), sp.end(), lo) - sp.begin());
    for (; t <= sp.size(); ++t) {
        const std::size_t s = t == 0 ? 0 : sp[t - 1];
        const std::size_t e = t == sp.size() ? n : sp[t];
        if (e <= lo) continue;
        refresh_interval_split_caches(r, single, st, j, s, e);
        if (e > hi) break;
    }
}

}  // namespace

void release_scratch() {
    // swap with empties: clear() alone would keep the capacity.
    std::vector<Sums>().swap(tl_buckets);
    std::vector<Sums>().swap(tl_new_terms);
    std::vector<Sums>().swap(tl_diffs);
}

void release_scratch_of_all_threads() {
    release_scratch();
    if (omp_in_parallel()) return;  // other jobs of the team may still be using theirs
#pragma omp parallel
    release_scratch();
}

void update_error_reductions_split_for_col_range(const RefinementStrategy& r, FittingState& st, std::size_t j,
                                                 std::size_t lo, std::size_t hi) {
    refresh_split_caches_of_range(r, is_single_component(st), st, j, lo, hi);
}

FittingState initialize(const RefinementStrategy& r, FittingState st) {
    const std::size_t n = st.n_samples;
    const std::size_t p = st.n_features;
    const VectorView& y = st.y;

    bool any_negative = false;
    for (std::size_t i = 0; i < n; ++i)
        if (st.residuals[i] < 0.0) { any_negative = true; break; }
    if (!any_negative) {
        st.lambda_plus = 1.0;
        st.lambda_minus = 0.0;
        for (auto& tilts : st.tilt_values) std::fill(tilts.begin(), tilts.end(), 0.0);
    } else {
        double pos = 0.0, neg = 0.0, wsum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double rho = st.residuals[i];
            const double w = r.weight(rho);
            if (rho > 0.0) pos += w * rho;
            else neg += w * (-rho);
            wsum += w;
        }
        st.lambda_plus = std::max(pos / std::max(wsum, 1e-10), 1e-10);
        st.lambda_minus = std::max(neg / std::max(wsum, 1e-10), 1e-10);
    }
    for (std::size_t i = 0; i < n; ++i) {
        st.f_plus[i] = st.lambda_plus;
        st.f_minus[i] = st.lambda_minus;
        st.prediction[i] = st.f_plus[i] - st.f_minus[i];
        st.y_hat[i] = st.prediction[i];
        st.residuals[i] = y[i] - st.y_hat[i];
        st.working_residuals[i] = st.residuals[i];
    }

    if (!st.stats.order) st.stats.order = FeatureOrder::compute(st.x);
    auto& stats = st.stats;
    for (std::size_t j = 0; j < p; ++j) {
        const auto& sorted = stats.sorted_indices(j);
        auto& prefix = stats.prefix_stats[j];
        prefix.assign(n, PrefixStats{});
        Sums running;
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t c = sorted[k];
            const Sums t = sample_terms(r, st, c);
            running += t;
            prefix[k] = as_prefix(running);
            if (j == 0) store_terms(stats, c, t);
        }
        stats.interval_stats[j].assign(1, IntervalStats{running.pp, running.mm, running.pm, running.rp, running.rm, n});
        for (std::size_t k = 1; k < n; ++k) {
            const double a = st.x(sorted[k], j);
            const double b = st.x(sorted[k - 1], j);
            if (std::abs(a - b) < kTieEpsilon) mark_no_candidate(stats, j, k);
        }
    }
    stats.initialized = true;
    const bool single = is_single_component(st);
    std::vector<std::exception_ptr> failures(p);
#pragma omp parallel for schedule(dynamic) if (run_features_in_parallel(n, p))
    for (std::ptrdiff_t jj = 0; jj < static_cast<std::ptrdiff_t>(p); ++jj) {
        try {
            refresh_split_caches_of_range(r, single, st, static_cast<std::size_t>(jj), 0, n);
        } catch (...) {
            failures[static_cast<std::size_t>(jj)] = std::current_exception();
        }
    }
    rethrow_first(failures);
    return st;
}

FittingState update_statistics(const RefinementStrategy& r, FittingState st, std::size_t j, std::size_t first,
                               std::size_t end, const std::vector<PositionRange>& ranges) {
    if (first == end) return st;
    if (j >= st.n_features) throw_index_error("feature", j, st.n_features);
    if (end < first || end > st.n_samples) throw InternalError("invalid changed position range");
    if (ranges.size() < st.n_features) throw_index_error("position ranges", st.n_features - 1, ranges.size());
    auto& stats = st.stats;
    const auto& sorted_j = stats.sorted_indices(j);
    const std::size_t m = end - first;

    auto& new_terms = tl_new_terms;
    auto& diffs = tl_diffs;
    new_terms.resize(m);
    diffs.resize(m);
    for (std::size_t q = 0; q < m; ++q) {
        const std::size_t c = sorted_j[first + q];
        new_terms[q] = sample_terms(r, st, c);
        diffs[q] = new_terms[q] - stored_terms(stats, c);
    }

    std::vector<std::exception_ptr> failures(st.n_features);
#pragma omp parallel for schedule(dynamic) if (run_features_in_parallel(st.n_samples, st.n_features))
    for (std::ptrdiff_t kk = 0; kk < static_cast<std::ptrdiff_t>(st.n_features); ++kk) {
      try {
        const std::size_t k = static_cast<std::size_t>(kk);
        if (k == j) continue;
        const auto [lo, hi] = ranges[k];
        if (hi < lo) continue;
        auto& buckets = tl_buckets;  // this thread's scratch
        const auto& ranks = stats.sample_ranks(k);
        const auto& edges = stats.bin_edges[k];
        if (edges.empty()) {
            buckets.assign(hi - lo + 1, Sums{});
            for (std::size_t q = 0; q < m; ++q) {
                const std::size_t rank = ranks[sorted_j[first + q]];
                if (rank < lo || rank > hi) throw InternalError("changed sample outside its affected range");
                buckets[rank - lo] += diffs[q];
            }
            fold_buckets(stats.prefix_stats[k], lo, buckets);
        } else {
            const std::size_t base = count_edges_le(edges, lo);
            const std::size_t top = count_edges_le(edges, hi);
            buckets.assign(top - base + 1, Sums{});
            for (std::size_t q = 0; q < m; ++q) {
                const std::size_t rank = ranks[sorted_j[first + q]];
                const std::size_t b = count_edges_le(edges, rank);
                if (b < base || b > top) throw InternalError("changed sample outside its affected bins");
                buckets[b - base] += diffs[q];
            }
            fold_buckets(stats.bin_prefix_stats[k], base, buckets);
        }
      } catch (...) {
        failures[static_cast<std::size_t>(kk)] = std::current_exception();
      }
    }
    rethrow_first(failures);

    auto& buckets = tl_buckets;
    const auto& edges_j = stats.bin_edges[j];
    if (!edges_j.empty()) {
        const std::size_t base = count_edges_le(edges_j, first);
        const std::size_t top = count_edges_le(edges_j, end - 1);
        buckets.assign(top - base + 1, Sums{});
        for (std::size_t q = 0; q < m; ++q) buckets[count_edges_le(edges_j, first + q) - base] += diffs[q];
        fold_buckets(stats.bin_prefix_stats[j], base, buckets);
    } else {
        auto& prefix = stats.prefix_stats[j];
        if (end > prefix.size()) throw_index_error("prefix_stats", end - 1, prefix.size());
        const PrefixStats old_last = prefix[end - 1];
        Sums running = first == 0 ? Sums{} : of(prefix[first - 1]);
        for (std::size_t q = 0; q < m; ++q) {
            running += new_terms[q];
            prefix[first + q] = as_prefix(running);
        }
        const Sums shift = of(prefix[end - 1]) - of(old_last);
        for (std::size_t q = end; q < prefix.size(); ++q) add_to(prefix[q], shift);
    }

    for (std::size_t q = 0; q < m; ++q) store_terms(stats, sorted_j[first + q], new_terms[q]);
    return st;
}

FittingState refresh_error_reduction_caches_for_affected(const RefinementStrategy& r, FittingState st,
                                                         const std::vector<AffectedRange>& ranges) {
    const bool single = is_single_component(st);
    // Each record refreshes only its own feature's caches; records of one
    // feature twice would race, so such a list runs on one thread.
    std::vector<char> seen(st.n_features, 0);
    bool distinct = true;
    for (const AffectedRange& ar : ranges) {
        if (ar.feature >= st.n_features) throw_index_error("feature", ar.feature, st.n_features);
        distinct = distinct && !seen[ar.feature];
        seen[ar.feature] = 1;
    }
    std::vector<std::exception_ptr> failures(ranges.size());
#pragma omp parallel for schedule(dynamic) if (distinct && run_features_in_parallel(st.n_samples, ranges.size()))
    for (std::ptrdiff_t ii = 0; ii < static_cast<std::ptrdiff_t>(ranges.size()); ++ii) {
      try {
        const AffectedRange& ar = ranges[static_cast<std::size_t>(ii)];
        const std::size_t f = ar.feature;
        const std::size_t lo = ar.min_position;
        const std::size_t hi = ar.max_position;
        refresh_split_caches_of_range(r, single, st, f, lo, hi);
        const auto& sp = st.split_positions[f];
        const std::size_t n_splits = sp.size();
        if (n_splits == 0) continue;
        std::size_t i_lo = 1, i_hi = 0;
        if (hi >= lo) {
            i_lo = static_cast<std::size_t>(std::upper_bound(sp.begin(), sp.end(), lo) - sp.begin());
            i_hi = static_cast<std::size_t>(std::upper_bound(sp.begin(), sp.end(), hi) - sp.begin());
        }
        auto& istats = st.stats.interval_stats[f];
        const std::size_t n_intervals = istats.size();
        if (n_intervals != n_splits + 1) throw InternalError("interval statistics out of step with the grid");
        const std::size_t i_end = std::min(i_hi + 1, n_intervals - 1);
        for (std::size_t i = i_lo; i <= i_end; ++i) {
            const std::size_t s = i == 0 ? 0 : sp[i - 1];
            const std::size_t e = i == n_splits ? st.n_samples : sp[i];
            const Sums sums = range_sums(st, f, s, e);
            istats[i] = IntervalStats{sums.pp, sums.mm, sums.pm, sums.rp, sums.rm, e - s};
        }
        auto& rer = st.stats.resplit_error_reductions[f];
        auto& rlu = st.stats.resplit_left_updates[f];
        auto& rru = st.stats.resplit_right_updates[f];
        auto& rsg = st.stats.resplit_side_gains[f];
        if (rer.size() < n_splits) rer.resize(n_splits, kNaN);
        if (rlu.size() < n_splits) rlu.resize(n_splits, {kNaN, kNaN});
        if (rru.size() < n_splits) rru.resize(n_splits, {kNaN, kNaN});
        if (rsg.size() < n_splits) rsg.resize(n_splits, {kNaN, kNaN});
        const std::size_t b_first = i_lo == 0 ? 0 : i_lo - 1;
        const std::size_t b_last = std::min(n_splits - 1, i_hi);
        if (b_first > b_last) continue;
        for (std::size_t i = b_first; i <= b_last; ++i) {
            const IntervalStats& a = istats[i];
            const IntervalStats& b = istats[i + 1];
            const PartUpdate ua = part_update(r, single, Sums{a.sum_pp, a.sum_mm, a.sum_pm, a.sum_rp, a.sum_rm});
            const PartUpdate ub = part_update(r, single, Sums{b.sum_pp, b.sum_mm, b.sum_pm, b.sum_rp, b.sum_rm});
            rlu[i] = ua.update;
            rru[i] = ub.update;
            rsg[i] = {ua.gain, ub.gain};
            rer[i] = ua.gain + ub.gain;
        }
      } catch (...) {
        failures[static_cast<std::size_t>(ii)] = std::current_exception();
      }
    }
    rethrow_first(failures);
    return st;
}

}  // namespace orv::grid_tensor::refinement
