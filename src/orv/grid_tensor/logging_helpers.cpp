/*
 * Turns the state of a fit into run database events and sends them at the end of a tree. The two
 * reducers append per-feature snapshots and summaries of f+ and f- to an optional logging state,
 * and an empty one passes through untouched, which turns logging off. A split event is built from
 * the state after its action was applied, since boundaries, factors and the new error are read
 * from there. log_final_component_states adds the finished tensor's snapshots, stamps the queued
 * events with the current epoch and tree id, and sends the raw events before the summaries.
 */
#include "orv/grid_tensor/logging_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orv/common/errors.hpp"
#include "orv/common/fit_context.hpp"
#include "orv/logging/simple.hpp"
#include "orv/run_database/channel.hpp"

namespace orv::grid_tensor::logging_helpers {

namespace {

constexpr const char* kTarget = "orv::grid_tensor::logging_helpers";

// The operands are unsigned, so a plain difference below zero would wrap to a huge count; 3 and 5
// give 0 here.
std::uint64_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// End (exclusive sorted position) of interval t of feature f.
std::size_t interval_end(const FittingState& state, std::size_t f, std::size_t t) {
    // The last interval has no boundary on its right and ends at n_samples. With boundaries {4, 7}
    // and 10 samples the ends are 4, 7 and 10. The caller must have checked f.
    const auto& sp = state.split_positions[f];
    return t < sp.size() ? sp[t] : state.n_samples;
}

// The same b * cosh(d) as GridTensor::get_mean_factor, read from the running state. Only t is
// range checked; f must be valid already.
double mean_factor(const FittingState& state, std::size_t f, std::size_t t) {
    return orv::at(state.backbone_values[f], t, "backbone interval") *
           std::cosh(orv::at(state.tilt_values[f], t, "tilt interval"));
}

// Takes the mean in a first pass and the squared deviations in a second; the deviation divides by
// n, not n - 1, so {1, 3} gives mean 2 and std 1. A NaN in v makes the mean and std NaN although
// min and max skip it.
run_database::ComponentStats stats_of(const std::vector<double>& v) {
    const double inf = std::numeric_limits<double>::infinity();
    run_database::ComponentStats s;
    const std::size_t n = v.size();
    double lo = inf, hi = -inf, sum = 0.0;
    for (double x : v) {
        // NaN never wins a comparison, so it is skipped for min and max.
        if (x < lo) lo = x;
        if (x > hi) hi = x;
        sum += x;
    }
    const double mean = n == 0 ? 0.0 : sum / static_cast<double>(n);
    double sq = 0.0;
    for (double x : v) sq += (x - mean) * (x - mean);
    // For an empty v these keep their starting values, +inf as the minimum and -inf as the
    // maximum, while the mean is 0 and the percentiles are NaN.
    s.min_val = lo;
    s.max_val = hi;
    s.mean_val = mean;
    s.std_val = std::sqrt(sq / static_cast<double>(n));  // NaN for n = 0
    s.p25 = percentile(v, 0.25);
    s.p50 = percentile(v, 0.5);
    s.p75 = percentile(v, 0.75);
    s.p95 = percentile(v, 0.95);
    s.p99 = percentile(v, 0.99);
    s.n_samples = n;
    return s;
}

}  // namespace

// Interpolates linearly between the two sorted values around rank q * (n - 1), working on a copy
// so that the caller's order stays. For {10, 20, 30, 40} and q = 0.25 the rank is 0.75, which
// gives 0.75 * 20 + 0.25 * 10 = 17.5.
double percentile(const std::vector<double>& values, double q) {
    const std::size_t n = values.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    if (n == 1) return values[0];
    std::vector<double> sorted = values;
    // `<` treats NaN as equal to everything; the stable sort stays in bounds
    // with that comparison.
    std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) { return a < b; });
    const double h = q * static_cast<double>(n - 1);
    const double lo_f = std::floor(h), hi_f = std::ceil(h);
    // q outside [0, 1] (or NaN) must not index outside the copy.
    if (!(lo_f >= 0.0) || !(hi_f <= static_cast<double>(n - 1)))
        return std::numeric_limits<double>::quiet_NaN();
    const auto lo = static_cast<std::size_t>(lo_f), hi = static_cast<std::size_t>(hi_f);
    // A whole rank needs no interpolation, and returning here keeps an infinite entry intact: the
    // formula below would compute 0 * inf, which is NaN.
    if (lo == hi) return sorted[lo];
    const double w = h - lo_f;
    return w * sorted[hi] + (1.0 - w) * sorted[lo];
}

std::pair<run_database::ComponentStats, run_database::ComponentStats> compute_f_component_stats(
    const std::vector<double>& f_plus, const std::vector<double>& f_minus) {
    return {stats_of(f_plus), stats_of(f_minus)};
}

// Reduces the action to a feature f, a sorted position k and a boundary index a, then describes
// the rows around that boundary. The action must already be applied to the state; err_before comes
// from the caller because state.error holds the new error by then.
run_database::RawLoggingEvent create_simple_split_event(const FittingState& state, const FittingAction& action,
                                                   double err_before) {
    run_database::SplitEvent ev;
    std::size_t f = 0, k = 0, a = 0;
    double gain = 0.0;
    if (const auto* s = std::get_if<SplitAct>(&action.v)) {
        ev.action = run_database::SplitAction::Split;
        f = s->feature;
        k = s->position;
        gain = s->gain;
        const auto& sp = orv::at(state.split_positions, f, "feature");
        // A split action carries no boundary index, so it is found by searching the ascending
        // split positions: position 7 in {4, 7, 9} is boundary 1. A position that is absent means
        // the state does not reflect this action.
        const auto it = std::lower_bound(sp.begin(), sp.end(), k);
        if (it == sp.end() || *it != k)
            throw InternalError("split event: position " + std::to_string(k) + " is not a split of feature " +
                                std::to_string(f));
        a = static_cast<std::size_t>(it - sp.begin());
    } else if (const auto* r = std::get_if<ResplitAct>(&action.v)) {
        ev.action = run_database::SplitAction::Resplit;
        f = r->feature;
        k = r->position;
        a = r->boundary;
        gain = r->gain;
    } else if (const auto* m = std::get_if<MergeAct>(&action.v)) {
        // The boundary index comes from the action itself; k is not looked up in the split
        // positions, where a merged boundary no longer stands.
        ev.action = run_database::SplitAction::Merge;
        f = m->feature;
        k = m->position;
        a = m->boundary;
        gain = m->gain;
    } else {
        throw InternalError("split event for an action that is not a Split, Resplit or Merge");
    }
    const bool merge = ev.action == run_database::SplitAction::Merge;
    const auto& sp = orv::at(state.split_positions, f, "feature");
    const auto& order = state.stats.sorted_indices(f);
    // After a split or resplit boundary a exists; after a merge interval a is the merged one.
    if (merge ? a > sp.size() : a >= sp.size()) throw_index_error("boundary", a, sp.size());

    // The touched rows are the sorted positions [lower, end). With 10 samples, a split at 4 that
    // leaves boundaries {4, 7} has a = 0 and covers 0 to 7, with counts 4 and 3. Merging away the
    // boundary at 7 leaves {4}, has a = 1 and covers 4 to 10, with counts 3 and 3.
    const std::size_t lower = a == 0 ? 0 : sp[a - 1];
    const std::size_t end = merge ? interval_end(state, f, a) : interval_end(state, f, a + 1);
    // Both the range up to end and the single entry order[k] are read below, so one check covers
    // the larger of the two indexes.
    if (end > order.size() || k >= order.size()) throw_index_error("sorted position", std::max(end, k + 1) - 1, order.size());

    ev.iter_no = state.iteration;
    ev.col = f;
    ev.left_interval_idx = a;
    // The split value is that of the first row right of the boundary, in line with interval_index,
    // which sends a value equal to a split to the right.
    ev.split_value = state.x(order[k], f);
    ev.update_a = mean_factor(state, f, a);
    // A merge leaves one interval, so update_b stays unset for it.
    if (!merge) ev.update_b = mean_factor(state, f, a + 1);
    // These are numbers of rows, also when the fit is weighted.
    ev.left_count = saturating_sub(k, lower);
    ev.right_count = saturating_sub(end, k);
    ev.gain = gain;
    ev.err_before = err_before;
    ev.err_after = state.error;
    // The grid has one cell per combination of intervals: features with 2, 1 and 0 splits give 3 *
    // 2 * 1 = 6.
    std::uint64_t cells = 1;
    for (const auto& s : state.split_positions) cells *= s.size() + 1;
    ev.n_cells_after = cells;

    // Without this guard an empty or reversed range would wrap end - lower and ask reserve for a
    // huge size.
    if (lower < end) {
        ev.updates.reserve(end - lower);
        for (std::size_t q = lower; q < end; ++q) {
            // order maps a sorted position to a row id; residuals and y_hat are indexed by that
            // row id, not by the position. Both are stored in single precision.
            const std::uint32_t s = order[q];
            ev.updates.push_back(run_database::Update{s, static_cast<float>(orv::at(state.residuals, s, "sample")),
                                                 static_cast<float>(orv::at(state.y_hat, s, "sample"))});
        }
    }
    return ev;
}

run_database::RawLoggingEvent create_raw_component_event(const FittingState& state, std::size_t feature,
                                                    std::uint64_t iter_no) {
    // These are copies because the missing cell may be cut off their ends below, while the state
    // must stay as it is.
    std::vector<std::size_t> sp = orv::at(state.split_positions, feature, "feature");
    std::vector<double> backbone = orv::at(state.backbone_values, feature, "feature");
    std::vector<double> tilt = orv::at(state.tilt_values, feature, "feature");
    std::optional<std::uint64_t> missing_count;
    std::optional<double> missing_backbone, missing_tilt;
    if (!state.missing_rows.empty()) {
        // The missing cell is recorded apart, as in the fitted tensor: while
        // some rows are missing it is the last interval, behind the boundary
        // at the first missing row; when all are, the only one.
        const std::uint64_t m = orv::at(state.missing_rows, feature, "feature");
        // The count is recorded even when it is 0; the two values are set only when the feature
        // has missing rows.
        missing_count = m;
        if (m > 0 && !backbone.empty() && !tilt.empty()) {
            missing_backbone = backbone.back();
            missing_tilt = tilt.back();
        }
        // With 10 rows of which 3 are missing, the last boundary must be at 7, so boundaries {4,
        // 7} and three values become {4} and two values. When all rows are missing nothing is cut,
        // and the only cell appears both here and as the missing one.
        if (m > 0 && m < state.n_samples) {
            if (sp.empty() || sp.back() != state.n_samples - m || backbone.size() < 2 || tilt.size() < 2)
                throw InternalError("the missing rows of feature " + std::to_string(feature) + " lost their interval");
            sp.pop_back();
            backbone.pop_back();
            tilt.pop_back();
        }
    }
    run_database::ComponentStateSnapshot snap;
    if (!sp.empty()) {
        // Bounds as the result conversion builds them: a position 0 is -inf and
        // a position at the end of the order is +inf.
        const auto& order = state.stats.sorted_indices(feature);
        const double inf = std::numeric_limits<double>::infinity();
        auto value_at = [&](std::size_t k) -> double {
            if (k >= order.size()) return inf;
            return state.x(order[k], feature);
        };
        std::vector<Bounds> bounds;
        bounds.reserve(sp.size() + 1);
        double lower = -inf;
        for (std::size_t k : sp) {
            const double v = k == 0 ? -inf : value_at(k);
            bounds.emplace_back(lower, v);
            lower = v;
        }
        bounds.emplace_back(lower, inf);
        const std::size_t m = std::min(backbone.size(), tilt.size());
        std::vector<double> factors(m);
        for (std::size_t t = 0; t < m; ++t) factors[t] = backbone[t] * std::cosh(tilt[t]);
        snap = create_component_snapshot_from_data(bounds, factors, feature, iter_no);
    } else {
        // Without boundaries the feature has a single interval over the whole line, so only the
        // count is stored and no bounds or factors.
        snap.iter_no = iter_no;
        snap.col = feature;
        snap.intervals_count = 1;
    }
    // The raw values are stored beside the factors because b * cosh(d) alone does not give b and d
    // back.
    snap.backbone_data = run_database::float_bytes(backbone);
    snap.tilt_data = run_database::float_bytes(tilt);
    snap.lambda_plus = state.lambda_plus;
    snap.lambda_minus = state.lambda_minus;
    snap.missing_count = missing_count;
    snap.missing_backbone = missing_backbone;
    snap.missing_tilt = missing_tilt;
    return snap;
}

// Packs everything into one float array: all lower bounds, then all upper bounds, then the values.
// Intervals (-inf, 1) and (1, +inf) with values 2 and 3 become -inf, 1, 1, +inf, 2, 3;
// intervals_count tells a reader where each part begins.
run_database::ComponentStateSnapshot create_component_snapshot_from_data(const std::vector<Bounds>& intervals,
                                                                    const std::vector<double>& values,
                                                                    std::uint64_t col, std::uint64_t iter_no) {
    run_database::ComponentStateSnapshot snap;
    snap.iter_no = iter_no;
    snap.col = col;
    const std::size_t m = intervals.size();
    if (m == 0) {
        snap.intervals_count = 1;
        return snap;
    }
    std::vector<double> flat;
    flat.reserve(2 * m + values.size());
    for (const auto& b : intervals) flat.push_back(b.first);
    for (const auto& b : intervals) flat.push_back(b.second);
    flat.insert(flat.end(), values.begin(), values.end());
    snap.data = run_database::float_bytes(flat);
    snap.intervals_count = m;
    return snap;
}

// The state is taken by value and handed back, so the caller must keep the returned one. Each call
// adds one snapshot per feature, all with the same iter_no.
std::optional<run_database::LoggingState> log_component_reducer(std::optional<run_database::LoggingState> state,
                                                           const FittingState& fitting_state, std::uint64_t iter_no) {
    if (!state) return state;
    for (std::size_t j = 0; j < fitting_state.n_features; ++j)
        state->raw_events.push_back(create_raw_component_event(fitting_state, j, iter_no));
    return state;
}

std::optional<run_database::LoggingState> log_f_component_reducer(std::optional<run_database::LoggingState> state,
                                                             const FittingState& fitting_state, std::uint64_t iter_no) {
    if (!state) return state;
    auto [plus, minus] = compute_f_component_stats(fitting_state.f_plus, fitting_state.f_minus);
    // iter_no stands between the two summaries in this aggregate, so the order of the values
    // matters.
    state->f_component_stats.push_back(run_database::FComponentEntry{plus, iter_no, minus});
    return state;
}

void log_final_component_states(std::optional<run_database::LoggingState> logging_state, const GridTensor& tensor,
                                std::uint64_t iter_no) {
    if (!logging_state) return;
    const auto factors = tensor.get_mean_factor();
    // get_mean_factor takes the same minimum for its length, so factors[j] exists for every j
    // below p.
    const std::size_t p = std::min(tensor.backbone_values.size(), tensor.tilt_values.size());
    for (std::size_t j = 0; j < p; ++j) {
        auto snap = create_component_snapshot_from_data(orv::at(tensor.intervals, j, "feature"), factors[j], j, iter_no);
        snap.backbone_data = run_database::float_bytes(tensor.backbone_values[j]);
        snap.tilt_data = run_database::float_bytes(tensor.tilt_values[j]);
        snap.lambda_plus = tensor.lambda_plus;
        snap.lambda_minus = tensor.lambda_minus;
        if (tensor.has_missing_cells()) {
            snap.missing_count = orv::at(tensor.missing_counts, j, "feature");
            snap.missing_backbone = orv::at(tensor.missing_backbone, j, "feature");
            snap.missing_tilt = orv::at(tensor.missing_tilt, j, "feature");
        }
        logging_state->raw_events.emplace_back(std::move(snap));
    }

    // Epoch and tree id come from the surrounding context and are needed in every message. Both
    // are looked up before the first send, so if either is absent the whole batch is dropped with
    // one warning instead of being sent in part.
    const auto epoch = common::current_epoch();
    if (!epoch) {
        ORV_WARN(kTarget, "Logging events dropped: epoch context not set");
        return;
    }
    const auto tree_id = common::current_tree_id();
    if (!tree_id) {
        ORV_WARN(kTarget, "Logging events dropped: tree_id context not set");
        return;
    }
    constexpr const char* kSendFailed = "Failed to send logging event (channel may be closed)";
    for (auto& raw : logging_state->raw_events) {
        // Split events and snapshots travel as different message types, chosen at compile time
        // from the variant's held type. The payload is moved out, which is fine because
        // logging_state is this function's own copy and is not read again.
        run_database::LoggingMessage msg = std::visit(
            [&](auto&& payload) -> run_database::LoggingMessage {
                using T = std::decay_t<decltype(payload)>;
                if constexpr (std::is_same_v<T, run_database::SplitEvent>)
                    return run_database::SplitMsg{std::move(payload), *epoch, *tree_id};
                else
                    return run_database::ComponentStateMsg{std::move(payload), *epoch, *tree_id};
            },
            raw);
        // A failed send only logs a warning and the loop goes on, so one lost event does not hold
        // back the others.
        if (!run_database::try_send_event(std::move(msg))) ORV_WARN(kTarget, kSendFailed);
    }
    for (const auto& e : logging_state->f_component_stats) {
        if (!run_database::try_send_event(run_database::FComponentStatsMsg{e.plus, e.minus, *epoch, *tree_id, e.iter_no}))
            ORV_WARN(kTarget, kSendFailed);
    }
}

}  // namespace orv::grid_tensor::logging_helpers
