#include "orv/grid_tensor/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <tuple>

#include "orv/common/errors.hpp"
#include "orv/grid_tensor/feature_parallel.hpp"
#include "orv/grid_tensor/two_tensor_solver.hpp"

namespace orv::grid_tensor::refinement {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The five per-sample terms w*u^2, w*v^2, w*u*v, w*r*u, w*r*v.
// The sample weight, when there is one, is a factor of w.
inline Sums sample_terms(const RefinementStrategy& r, const FittingState& st, std::size_t c) {
    double w = r.weight(st.residuals[c]);
    if (st.sample_weight) w *= st.sample_weight[c];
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

// ---- Geometry of a feature's prefix table ----------------------------------
//
// Unbinned feature: entry k holds the sums over sorted positions [0, k], one
// entry per position. Binned feature: entry b holds the sums up to the end of
// bin b, one entry per bin. E(pos) below is the entry with the sums over
// [0, pos) for pos a grid boundary (or a bin edge, or n).

inline bool binned(const PrecomputedStatistics& s, std::size_t j) { return !s.bin_edges[j].empty(); }

inline std::vector<PrefixStats>& table_of(PrecomputedStatistics& s, std::size_t j) {
    return binned(s, j) ? s.bin_prefix_stats[j] : s.prefix_stats[j];
}
inline const std::vector<PrefixStats>& table_of(const PrecomputedStatistics& s, std::size_t j) {
    return binned(s, j) ? s.bin_prefix_stats[j] : s.prefix_stats[j];
}

// Index of E(pos), 0 < pos <= n.
std::size_t entry_index(const FittingState& st, std::size_t j, std::size_t pos) {
    const auto& edges = st.stats.bin_edges[j];
    if (edges.empty()) return pos - 1;
    if (pos >= st.n_samples) return edges.size();
    const auto it = std::lower_bound(edges.begin(), edges.end(), pos);
    if (it == edges.end() || *it != pos) throw InternalError("position is not a bin edge");
    return static_cast<std::size_t>(it - edges.begin());
}

struct Span {
    std::size_t s, e;  // sorted positions [s, e) of one grid interval
};

inline Span interval_span(const FittingState& st, std::size_t j, std::size_t t) {
    const auto& sp = st.split_positions[j];
    return {t == 0 ? 0 : sp[t - 1], t == sp.size() ? st.n_samples : sp[t]};
}

// Table entries [first, last] of interval t.
inline std::pair<std::size_t, std::size_t> entries_of(const FittingState& st, std::size_t j, std::size_t t) {
    const Span sp = interval_span(st, j, t);
    return {sp.s == 0 ? 0 : entry_index(st, j, sp.s) + 1, entry_index(st, j, sp.e)};
}

IntervalSnapshot& snapshot_of(PrecomputedStatistics& s, std::size_t j, std::size_t t) {
    auto& list = s.snapshots[j];
    if (t >= list.size()) throw_index_error("interval snapshot", t, list.size());
    return list[t];
}
const IntervalSnapshot& snapshot_of(const PrecomputedStatistics& s, std::size_t j, std::size_t t) {
    const auto& list = s.snapshots[j];
    if (t >= list.size()) throw_index_error("interval snapshot", t, list.size());
    return list[t];
}

// Entry idx of interval t as an eagerly shifted table would hold it now: the
// stored value plus the shifts it has not received, added one by one in the
// order the actions produced them.
Sums current_entry(const FittingState& st, std::size_t j, std::size_t t, std::size_t idx) {
    const auto& table = table_of(st.stats, j);
    if (idx >= table.size()) throw_index_error("prefix table", idx, table.size());
    PrefixStats v = table[idx];
    const auto& log = st.stats.pending[j];
    for (std::size_t q = snapshot_of(st.stats, j, t).applied; q < log.size(); ++q)
        if (log[q].from <= idx) v += log[q].shift;
    return v;
}

// E(pos) as of now; E(0) is zero.
Sums current_at(const FittingState& st, std::size_t j, std::size_t pos) {
    if (pos == 0) return {};
    const std::size_t t = count_le(st.split_positions[j], pos - 1);
    return current_entry(st, j, t, entry_index(st, j, pos));
}

// Sums over sorted positions [a, b) from the current values; a and b are
// grid boundaries (or 0 and n).
Sums range_sums(const FittingState& st, std::size_t j, std::size_t a, std::size_t b) {
    if (b <= a) return {};
    if (binned(st.stats, j)) return current_at(st, j, b) - current_at(st, j, a);
    Sums out = current_at(st, j, b);
    if (a > 0) out = out - current_at(st, j, a);
    return out;
}

// Folds the shifts interval t has not received into its stored entries.
void settle(FittingState& st, std::size_t j, std::size_t t) {
    auto& snap = snapshot_of(st.stats, j, t);
    const auto& log = st.stats.pending[j];
    if (snap.applied == log.size()) return;
    const auto [first, last] = entries_of(st, j, t);
    auto& table = table_of(st.stats, j);
    if (last >= table.size()) throw_index_error("prefix table", last, table.size());
    std::vector<PrefixStats> due;
    for (std::size_t q = snap.applied; q < log.size(); ++q) {
        if (log[q].from <= first) due.push_back(log[q].shift);
        else if (log[q].from <= last) throw InternalError("a pending shift starts inside a grid interval");
    }
    if (!due.empty())
        for (std::size_t idx = first; idx <= last; ++idx)
            for (const PrefixStats& d : due) table[idx] += d;
    snap.applied = log.size();
}

// The gain and updates of a split at position k of interval t = [s, e), from
// the values its interval held at its last refresh: the same operands and the
// same operations as the eager refresh of that moment.
struct SplitEvaluation {
    PartUpdate left, right;
    double gain;
};

SplitEvaluation evaluate(const FittingState& st, std::size_t j, std::size_t t, const Span& span, std::size_t k) {
    const auto& table = table_of(st.stats, j);
    const IntervalSnapshot& snap = snapshot_of(st.stats, j, t);
    const Sums at_k = table[entry_index(st, j, k)];
    const Sums at_e = table[entry_index(st, j, span.e)];
    Sums left = at_k, total = at_e;
    if (binned(st.stats, j) || span.s > 0) {
        const Sums before = snap.before;
        left = at_k - before;
        total = at_e - before;
    }
    const Sums right = total - left;
    const PartUpdate l = part_update(st.stats.gain_params, snap.single, left);
    const PartUpdate r = part_update(st.stats.gain_params, snap.single, right);
    return {l, r, l.gain + r.gain};
}

// The candidate positions [first, last] of a weighted fit's interval
// (search::RowCounts; first > last: none).
inline std::pair<std::size_t, std::size_t> weighted_candidates(const FittingState& st, std::size_t j,
                                                               const Span& span) {
    return search::RowCounts{st.count_weight}.candidates(st.stats.sorted_indices(j), span.s, span.e);
}

// Candidate positions of interval [s, e): the left part keeps at least one
// sample, the right part at least two (counted samples in a weighted fit); a
// binned feature splits at edges only.
template <class Visit>
void for_each_candidate(const FittingState& st, std::size_t j, const Span& span, Visit&& visit) {
    std::size_t k_first = span.s + 1, k_last = span.e - 2;  // inclusive
    if (st.count_weight) {
        std::tie(k_first, k_last) = weighted_candidates(st, j, span);
        if (k_first > k_last) return;
    } else if (span.e - span.s < 3) {
        return;
    }
    const auto& edges = st.stats.bin_edges[j];
    if (!edges.empty()) {
        for (auto it = std::lower_bound(edges.begin(), edges.end(), k_first); it != edges.end() && *it <= k_last; ++it)
            visit(*it);
    } else {
        for (std::size_t k = k_first; k <= k_last; ++k) visit(k);
    }
}

// Brings interval t up to date and records what its gains are computed from;
// in eager mode also refreshes its cached gains. Positions once marked as no
// candidate (ties, binning masks, ends of an earlier interval) stay so.
void refresh_interval(bool single, FittingState& st, std::size_t j, std::size_t t) {
    settle(st, j, t);
    const Span span = interval_span(st, j, t);
    auto& snap = snapshot_of(st.stats, j, t);
    snap.before = span.s == 0 ? PrefixStats{} : current_at(st, j, span.s);
    snap.single = single;
    if (st.stats.lazy_gains || span.e - span.s < 2) return;
    auto& gains = st.stats.split_error_reductions[j];
    if (span.e > gains.size()) throw_index_error("split_error_reductions", span.e - 1, gains.size());
    gains[span.s] = kNaN;
    for_each_candidate(st, j, span, [&](std::size_t k) {
        if (!std::isnan(gains[k])) gains[k] = evaluate(st, j, t, span, k).gain;
    });
    if (!st.count_weight) {
        gains[span.e - 1] = kNaN;
    } else {
        // Every position outside the candidates, as the ends are without weights.
        const auto [first, last] = weighted_candidates(st, j, span);
        for (std::size_t k = span.s; k < std::min(first, span.e); ++k) gains[k] = kNaN;
        for (std::size_t k = std::max(last + 1, first); k < span.e; ++k) gains[k] = kNaN;
    }
}

// Refreshes the intervals of feature j that hold a position of [lo, hi]
// (with lo > hi: the interval holding lo).
void refresh_split_caches_of_range(bool single, FittingState& st, std::size_t j, std::size_t lo, std::size_t hi) {
    if (j >= st.n_features) throw_index_error("feature", j, st.n_features);
    const auto& sp = st.split_positions[j];
    for (std::size_t t = count_le(sp, lo); t <= sp.size(); ++t) {
        refresh_interval(single, st, j, t);
        if (interval_span(st, j, t).e > hi) break;
    }
}

// Eager gains for every position, exactly as the eager scheme would hold them
// now: each interval's gains were last computed at its last refresh, from the
// operands its snapshot keeps.
void leave_lazy_mode(FittingState& st) {
    if (!st.stats.lazy_gains) return;
    const std::size_t n = st.n_samples;
    auto& stats = st.stats;
    const auto& excluded = *stats.excluded;
    stats.split_error_reductions.assign(st.n_features, {});
    for (std::size_t j = 0; j < st.n_features; ++j) {
        auto& gains = stats.split_error_reductions[j];
        gains.assign(n, kNaN);
        const auto& ex = excluded[j];
        for (std::size_t t = 0; t <= st.split_positions[j].size(); ++t) {
            const Span span = interval_span(st, j, t);
            for_each_candidate(st, j, span, [&](std::size_t k) {
                if (!ex[k]) gains[k] = evaluate(st, j, t, span, k).gain;
            });
        }
    }
    stats.excluded.reset();
    stats.lazy_gains = false;
}

}  // namespace

bool gain_params_bounded(const GainParams& g) {
    return bounded(g.alpha, kParamBound) && bounded(g.tilt_tau, kParamBound) && bounded(g.tilt_rho, kParamBound);
}

PartUpdate part_update(const GainParams& g, bool single, const Sums& s) {
    if (!single) {
        const auto sol = two_tensor_solver::solve_two_tensor(s.pp, s.mm, -s.pm, s.rp, -s.rm, g.alpha, g.tilt_tau,
                                                             g.tilt_rho, 0.05, 20.0);
        return {{sol.delta_plus, sol.delta_minus}, sol.gain};
    }
    const double d = s.pp + g.alpha;
    const double factor = d > 0.0 ? s.rp / d + 1.0 : 1.0;
    const double delta = std::min(20.0, std::max(0.05, factor)) - 1.0;
    // The alpha term is deliberately not part of this gain.
    const double gain = 2.0 * delta * s.rp - delta * delta * s.pp;
    return {{delta, 0.0}, gain};
}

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

void update_error_reductions_split_for_col_range(const RefinementStrategy&, FittingState& st, std::size_t j,
                                                 std::size_t lo, std::size_t hi) {
    refresh_split_caches_of_range(is_single_component(st), st, j, lo, hi);
}

FittingState initialize(const RefinementStrategy& r, FittingState st) {
    const std::size_t n = st.n_samples;
    const std::size_t p = st.n_features;
    const VectorView& y = st.y;

    const double* sw = st.sample_weight;
    std::tie(st.lambda_plus, st.lambda_minus) = initial_lambdas(
        n, [&](std::size_t i) { return st.residuals[i]; },
        [&](std::size_t i, double rho) { return sw ? r.weight(rho) * sw[i] : r.weight(rho); });
    // No negative residual: a single component, so every tilt is zero.
    if (st.lambda_minus == 0.0)
        for (auto& tilts : st.tilt_values) std::fill(tilts.begin(), tilts.end(), 0.0);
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
    stats.gain_params = {r.alpha, r.tilt_tau, r.tilt_rho};
    stats.lazy_gains = false;
    stats.excluded.reset();
    if (stats.split_error_reductions.size() < p) stats.split_error_reductions.resize(p);
    for (auto& g : stats.split_error_reductions) g.assign(n, 0.0);
    // The per-sample terms do not depend on the feature: computed once, in
    // sample order, then accumulated along each feature's order.
    for (std::size_t c = 0; c < n; ++c) store_terms(stats, c, sample_terms(r, st, c));
    const bool single = is_single_component(st);
    for_each_independent(p, n * p, [&](std::size_t j) {
        const auto& sorted = stats.sorted_indices(j);
        auto& prefix = stats.prefix_stats[j];
        prefix.assign(n, PrefixStats{});
        Sums running;
        for (std::size_t k = 0; k < n; ++k) {
            running += stored_terms(stats, sorted[k]);
            prefix[k] = running;
        }
        stats.interval_stats[j].assign(1, IntervalStats{running, n});
        stats.snapshots[j].assign(1, IntervalSnapshot{});
        stats.pending[j].clear();
        auto& gains = stats.split_error_reductions[j];
        for (std::size_t k = 1; k < n; ++k) {
            const double a = st.x(sorted[k], j);
            const double b = st.x(sorted[k - 1], j);
            // A missing value (NaN sorts last) is never a split position.
            if (std::isnan(a) || std::abs(a - b) < kTieEpsilon) gains[k] = kNaN;
        }
        refresh_split_caches_of_range(single, st, j, 0, n);
    });
    stats.initialized = true;
    return st;
}

bool enter_lazy_mode(FittingState& st) {
    auto& stats = st.stats;
    if (!stats.initialized) throw InternalError("Statistics are not initialized yet!");
    if (stats.lazy_gains) return true;
    if (!gain_params_bounded(stats.gain_params)) return false;
    for (std::size_t c = 0; c < st.n_samples; ++c)
        if (!bounded(stored_terms(stats, c))) return false;
    auto excluded = std::make_shared<std::vector<std::vector<std::uint8_t>>>(st.n_features);
    for (std::size_t j = 0; j < st.n_features; ++j) {
        const auto& g = stats.split_error_reductions[j];
        auto& ex = (*excluded)[j];
        ex.resize(g.size());
        for (std::size_t k = 0; k < g.size(); ++k) ex[k] = std::isnan(g[k]) ? 1 : 0;
        // Only the first and the last position can hold a gain that no
        // refresh rewrites, and both are never candidates (the last one is,
        // in a weighted fit, when its row counts two samples: its gain is
        // then rewritten, and NaN where it is no candidate).
        if (!g.empty()) ex.front() = 1;
        if (!g.empty() && !st.count_weight) ex.back() = 1;
    }
    stats.excluded = std::move(excluded);
    for (auto& g : stats.split_error_reductions) std::vector<double>().swap(g);
    stats.lazy_gains = true;
    return true;
}

double split_gain(const FittingState& st, std::size_t j, std::size_t k) {
    const auto& stats = st.stats;
    if (j >= st.n_features) throw_index_error("feature", j, st.n_features);
    if (!stats.lazy_gains) {
        const auto& g = stats.split_error_reductions[j];
        return k < g.size() ? g[k] : kNaN;
    }
    if (k >= st.n_samples || (*stats.excluded)[j][k]) return kNaN;
    const std::size_t t = count_le(st.split_positions[j], k);
    const Span span = interval_span(st, j, t);
    if (!st.count_weight) {
        if (k <= span.s || k + 1 >= span.e) return kNaN;  // ends of an interval: never candidates
    } else {
        const auto [first, last] = weighted_candidates(st, j, span);
        if (k < first || k > last) return kNaN;
    }
    return evaluate(st, j, t, span, k).gain;
}

std::pair<UpdatePair, UpdatePair> split_updates(const FittingState& st, std::size_t j, std::size_t k) {
    if (j >= st.n_features) throw_index_error("feature", j, st.n_features);
    if (k == 0 || k >= st.n_samples) throw_index_error("split position", k, st.n_samples);
    const std::size_t t = count_le(st.split_positions[j], k);
    const Span span = interval_span(st, j, t);
    if (k <= span.s || k >= span.e) throw InternalError("split position is a grid boundary");
    const SplitEvaluation ev = evaluate(st, j, t, span, k);
    return {ev.left.update, ev.right.update};
}

PrefixStats current_prefix_entry(const FittingState& st, std::size_t j, std::size_t pos) {
    return current_at(st, j, pos);
}

void settle_intervals(FittingState& st, std::size_t j, std::size_t t_first, std::size_t t_last) {
    for (std::size_t t = t_first; t <= t_last; ++t) settle(st, j, t);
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
    const std::size_t n = st.n_samples;

    // diff_of_slot[1 + q]: change of the terms of the sample at position first + q;
    // diff_of_slot[0] stays zero (see the fold below).
    std::vector<Sums> new_terms(m), diff_of_slot(m + 1);
    const Sums* diffs = diff_of_slot.data() + 1;
    auto& slot = stats.change_slot;
    if (slot.size() != n) slot.assign(n, 0);
    // Per sample, so the chunks may run on any threads.
    const std::size_t n_chunks = std::min<std::size_t>(16, (m + 4095) / 4096);
    std::vector<char> chunk_bounded(n_chunks, 1);
    for_each_independent(n_chunks, m * 8, [&](std::size_t ch) {
        const std::size_t q_end = m * (ch + 1) / n_chunks;
        for (std::size_t q = m * ch / n_chunks; q < q_end; ++q) {
            const std::size_t c = sorted_j[first + q];
            new_terms[q] = sample_terms(r, st, c);
            diff_of_slot[q + 1] = new_terms[q] - stored_terms(stats, c);
            if (!bounded(new_terms[q])) chunk_bounded[ch] = 0;
            // slot[c] = 1 + index into diffs of changed sample c, 0 for the
            // others, whose change is the zero at diff_of_slot[0]: each other
            // feature folds the changes in one pass along its own order
            // without a branch. Adding +0 leaves the running sum as it is (it
            // is never -0), so this is the sum over the changed samples alone.
            slot[c] = static_cast<std::uint32_t>(q + 1);
        }
    });
    const bool all_bounded = std::all_of(chunk_bounded.begin(), chunk_bounded.end(), [](char b) { return b != 0; });
    // Before any table changes: the gains of the lazy scheme are still those
    // of the eager one, so the eager cache can be rebuilt from them.
    if (!all_bounded) leave_lazy_mode(st);

    // Folds into the table of feature k the changes of the samples, whose
    // table entries lie in [e_lo, e_hi]: entry idx gets the sum of the changes
    // up to it (`running`, ascending order), every later entry the total. The
    // intervals holding [e_lo, e_hi] get it now; later intervals get it as a
    // pending shift.
    auto finish_fold = [&](std::size_t k, std::size_t t_a, std::size_t t_b, std::size_t e_hi, const Sums& total) {
        auto& table = table_of(stats, k);
        const std::size_t last = entries_of(st, k, t_b).second;
        for (std::size_t idx = e_hi + 1; idx <= last; ++idx) table[idx] += total;
        auto& log = stats.pending[k];
        if (last + 1 < table.size()) log.push_back({last + 1, total});
        for (std::size_t t = t_a; t <= t_b; ++t) snapshot_of(stats, k, t).applied = log.size();
    };

    // Binned: the changes summed per bin (in the order of feature j), bins base.. on.
    auto fold_bins = [&](std::size_t k, std::size_t t_a, std::size_t t_b, std::size_t base,
                         const std::vector<Sums>& buckets) {
        auto& table = stats.bin_prefix_stats[k];
        const std::size_t top = base + buckets.size() - 1;
        if (top >= table.size()) throw_index_error("prefix table", top, table.size());
        Sums running;
        for (std::size_t b = base; b <= top; ++b) {
            running += buckets[b - base];
            table[b] += running;
        }
        finish_fold(k, t_a, t_b, top, running);
    };

    auto fold_other = [&](std::size_t k) {
        const auto [lo, hi] = ranges[k];
        if (hi < lo) return;
        const auto& sp = st.split_positions[k];
        const std::size_t t_a = count_le(sp, lo), t_b = count_le(sp, hi);
        for (std::size_t t = t_a; t <= t_b; ++t) settle(st, k, t);
        const auto& edges = stats.bin_edges[k];
        if (edges.empty()) {
            auto& table = stats.prefix_stats[k];
            if (hi >= table.size()) throw_index_error("prefix table", hi, table.size());
            const auto& sorted_k = stats.sorted_indices(k);
            Sums running;
            std::size_t seen = 0;
            const std::uint32_t* order_k = sorted_k.data();
            const std::uint32_t* slots = slot.data();
            const Sums* change = diff_of_slot.data();
            PrefixStats* entries = table.data();
            for (std::size_t q = lo; q <= hi; ++q) {
                const std::uint32_t s = slots[order_k[q]];
                seen += s != 0;
                running += change[s];
                entries[q] += running;
            }
            if (seen != m) throw InternalError("changed sample outside its affected range");
            finish_fold(k, t_a, t_b, hi, running);
        } else {
            const auto& ranks = stats.sample_ranks(k);
            const std::size_t base = count_le(edges, lo);
            const std::size_t top = count_le(edges, hi);
            std::vector<Sums> buckets(top - base + 1);
            for (std::size_t q = 0; q < m; ++q) {
                const std::size_t b = count_le(edges, static_cast<std::size_t>(ranks[sorted_j[first + q]]));
                if (b < base || b > top) throw InternalError("changed sample outside its affected bins");
                buckets[b - base] += diffs[q];
            }
            fold_bins(k, t_a, t_b, base, buckets);
        }
    };

    auto fold_own = [&] {
        const auto& sp = st.split_positions[j];
        const std::size_t t_a = count_le(sp, first), t_b = count_le(sp, end - 1);
        const auto& edges = stats.bin_edges[j];
        if (!edges.empty()) {
            for (std::size_t t = t_a; t <= t_b; ++t) settle(st, j, t);
            const std::size_t base = count_le(edges, first);
            const std::size_t top = count_le(edges, end - 1);
            std::vector<Sums> buckets(top - base + 1);
            for (std::size_t q = 0; q < m; ++q) buckets[count_le(edges, first + q) - base] += diffs[q];
            fold_bins(j, t_a, t_b, base, buckets);
            return;
        }
        // The changed positions are whole intervals: their entries are summed
        // afresh, every later entry moves by the change of the last one.
        for (std::size_t t = t_a; t <= t_b; ++t) settle(st, j, t);
        auto& prefix = stats.prefix_stats[j];
        if (end > prefix.size()) throw_index_error("prefix_stats", end - 1, prefix.size());
        const Sums old_last = current_entry(st, j, t_b, end - 1);
        Sums running = current_at(st, j, first);
        for (std::size_t q = 0; q < m; ++q) {
            running += new_terms[q];
            prefix[first + q] = running;
        }
        auto& log = stats.pending[j];
        if (end < prefix.size()) log.push_back({end, prefix[end - 1] - old_last});
        for (std::size_t t = t_a; t <= t_b; ++t) snapshot_of(stats, j, t).applied = log.size();
    };

    for_each_independent(st.n_features, n * st.n_features, [&](std::size_t k) {
        if (k == j) fold_own();
        else fold_other(k);
    });
    for_each_independent(n_chunks, m * 8, [&](std::size_t ch) {
        const std::size_t q_end = m * (ch + 1) / n_chunks;
        for (std::size_t q = m * ch / n_chunks; q < q_end; ++q) {
            const std::size_t c = sorted_j[first + q];
            slot[c] = 0;
            store_terms(stats, c, new_terms[q]);
        }
    });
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
    const GainParams gp{r.alpha, r.tilt_tau, r.tilt_rho};
    auto refresh = [&](std::size_t ii) {
        const AffectedRange& ar = ranges[ii];
        const std::size_t f = ar.feature;
        const std::size_t lo = ar.min_position;
        const std::size_t hi = ar.max_position;
        refresh_split_caches_of_range(single, st, f, lo, hi);
        const auto& sp = st.split_positions[f];
        const std::size_t n_splits = sp.size();
        if (n_splits == 0) return;
        std::size_t i_lo = 1, i_hi = 0;
        if (hi >= lo) {
            i_lo = count_le(sp, lo);
            i_hi = count_le(sp, hi);
        }
        auto& istats = st.stats.interval_stats[f];
        const std::size_t n_intervals = istats.size();
        if (n_intervals != n_splits + 1) throw InternalError("interval statistics out of step with the grid");
        const std::size_t i_end = std::min(i_hi + 1, n_intervals - 1);
        for (std::size_t i = i_lo; i <= i_end; ++i) {
            const std::size_t s = i == 0 ? 0 : sp[i - 1];
            const std::size_t e = i == n_splits ? st.n_samples : sp[i];
            istats[i] = IntervalStats{range_sums(st, f, s, e), e - s};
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
        if (b_first > b_last) return;
        for (std::size_t i = b_first; i <= b_last; ++i) {
            const IntervalStats& a = istats[i];
            const IntervalStats& b = istats[i + 1];
            const PartUpdate ua = part_update(gp, single, a);
            const PartUpdate ub = part_update(gp, single, b);
            rlu[i] = ua.update;
            rru[i] = ub.update;
            rsg[i] = {ua.gain, ub.gain};
            rer[i] = ua.gain + ub.gain;
        }
    };
    if (distinct) {
        // Lazily, a refresh only records a few sums per interval: not worth threads.
        const std::size_t work = st.stats.lazy_gains ? 0 : st.n_samples * ranges.size();
        for_each_independent(ranges.size(), work, refresh);
    } else {
        for (std::size_t ii = 0; ii < ranges.size(); ++ii) refresh(ii);
    }
    return st;
}

}  // namespace orv::grid_tensor::refinement
