#include "orv/grid_tensor/splitting.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include "orv/common/errors.hpp"
#include "orv/grid_tensor/refinement.hpp"

namespace orv::grid_tensor {

std::vector<Interval> Interval::subtract(const Interval& other) const {
    if (other.start < end() && start < other.end()) {
        std::vector<Interval> out;
        if (start < other.start) out.push_back({start, other.start - start});
        if (other.end() < end()) out.push_back({other.end(), end() - other.end()});
        return out;
    }
    return {*this};
}

namespace splitting {

namespace {

// The admissible window assumes at least one sample on each side of a split, so
// min_interval_samples = 0 is handled as 1 (a split then only needs a non-empty side).
std::size_t effective_min_samples(const SplitStrategyParams& params) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(min_interval_samples(params), 1));
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// p * colsample_bytree truncated toward zero into the unsigned range.
std::size_t truncate_feature_count(std::size_t p, double colsample) {
    const double v = static_cast<double>(p) * colsample;
    if (!(v > 0.0)) return 0;  // negative, zero or NaN
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(v);
}

// Keeps the first candidate among equal gains: a later one must be strictly better.
void consider(std::optional<SplitCandidate>& best, std::size_t f, std::size_t k, std::size_t i, double g) {
    if (std::isnan(g)) return;
    if (!best || g > best->gain) best = SplitCandidate{f, k, i, g};
}

// Calls visit(f, k, i, gain) for every admissible position in (feature, interval,
// position) order. Interval bounds are checked against the cache once, so the
// inner loop reads unchecked.
template <class Visit>
void for_each_admissible(const std::vector<std::vector<Interval>>& allowed,
                         const std::vector<std::vector<double>>& gains, Visit&& visit) {
    for (std::size_t f = 0; f < allowed.size(); ++f) {
        if (allowed[f].empty()) continue;
        const auto& g = at(gains, f, "split_error_reductions feature");
        for (std::size_t i = 0; i < allowed[f].size(); ++i) {
            const Interval iv = allowed[f][i];
            if (iv.len == 0) continue;
            if (iv.end() > g.size() || iv.end() < iv.start) throw_index_error("split_error_reductions", iv.end() - 1, g.size());
            for (std::size_t k = iv.start; k < iv.end(); ++k) visit(f, k, i, g[k]);
        }
    }
}

std::optional<SplitCandidate> random_split_candidate(const RandomSplit& params, const FittingState& state,
                                                     random::ChaCha12Rng& rng) {
    const std::size_t p = state.n_features;
    const auto& allowed = state.split_state.allowed;
    const auto& counts = state.split_state.allowed_counts;
    // colsample_bytree > 1 asks for more features than exist: treated as 1, so all
    // features are examined (ascending when all are admissible, drawn otherwise).
    const std::size_t t = std::min(truncate_feature_count(p, params.colsample_bytree), p);

    std::optional<SplitCandidate> best;
    auto examine = [&](std::size_t f) {
        const std::size_t c = at(counts, f, "allowed_counts feature");
        if (c == 0) return;
        auto look = [&](std::size_t abstract_index) {
            const auto [k, i] = map_abstract_to_position(allowed, f, abstract_index);
            if (k >= state.n_samples) return;
            consider(best, f, k, i, refinement::split_gain(state, f, k));
        };
        if (c < params.split_try) {
            for (std::size_t a = 0; a < c; ++a) look(a);
        } else {
            for (std::size_t a : random::sample_distinct(rng, c, static_cast<std::size_t>(params.split_try))) look(a);
        }
    };

    std::size_t n_admissible = 0;
    for (std::size_t f = 0; f < p; ++f) n_admissible += at(counts, f, "allowed_counts feature") > 0 ? 1 : 0;
    if (n_admissible >= t) {
        for (std::size_t f = 0; f < p; ++f) examine(f);
    } else {
        for (std::size_t f : random::sample_distinct(rng, p, t)) examine(f);
    }
    return best;
}

std::optional<SplitCandidate> top_k_candidate(const TopKSplits& params, const FittingState& state,
                                              random::ChaCha12Rng& rng) {
    // top_k = 0 leaves nothing to draw from: no split candidate (and no draw).
    if (params.top_k == 0) return std::nullopt;
    std::vector<SplitCandidate> all;
    for_each_admissible(state.split_state.allowed, state.stats.split_error_reductions,
                        [&](std::size_t f, std::size_t k, std::size_t i, double g) {
                            if (!std::isnan(g)) all.push_back({f, k, i, g});
                        });
    if (all.empty() || (all.size() < params.top_k && params.must_fill_all_k)) return std::nullopt;
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(all.size(), params.top_k));
    // Collection order is (feature, position) ascending, so breaking gain ties by it
    // selects exactly the first `kept` entries of a stable descending sort.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end(),
                      [](const SplitCandidate& a, const SplitCandidate& b) {
                          if (a.gain != b.gain) return a.gain > b.gain;
                          if (a.feature != b.feature) return a.feature < b.feature;
                          return a.position < b.position;
                      });
    return all[static_cast<std::size_t>(random::gen_index(rng, kept))];
}

}  // namespace

FittingState initialize(const SplitStrategyParams& params, FittingState state) {
    if (!state.stats.initialized) throw InternalError("Statistics are not initialized yet!");
    const std::size_t n = state.n_samples;
    const std::size_t b = effective_min_samples(params);
    // A split at k must leave at least b samples on each side: k in [b, n + 1 - b).
    const std::size_t window_lo = b;
    const std::size_t window_hi = n + 1 >= b ? n + 1 - b : 0;

    const auto& gains = state.stats.split_error_reductions;
    SplitStrategyState next;
    next.allowed.resize(gains.size());
    next.allowed_counts.assign(gains.size(), 0);
    for (std::size_t j = 0; j < gains.size(); ++j) {
        const auto& g = gains[j];
        const std::size_t limit = std::min(n, g.size());
        std::size_t k = 0;
        while (k < limit) {
            if (std::isnan(g[k])) {
                ++k;
                continue;
            }
            const std::size_t run_start = k;
            while (k < limit && !std::isnan(g[k])) ++k;
            const std::size_t s = std::max(run_start, window_lo);
            const std::size_t e = std::min(k, window_hi);
            if (s < e) {
                next.allowed[j].push_back({s, e - s});
                next.allowed_counts[j] += e - s;
            }
        }
    }
    state.split_state = std::move(next);
    return state;
}

std::optional<SplitCandidate> sample_best_split(const std::vector<std::vector<Interval>>& allowed,
                                                const std::vector<std::vector<double>>& split_error_reductions) {
    std::optional<SplitCandidate> best;
    for_each_admissible(allowed, split_error_reductions,
                        [&](std::size_t f, std::size_t k, std::size_t i, double g) { consider(best, f, k, i, g); });
    return best;
}

std::pair<std::size_t, std::size_t> map_abstract_to_position(const std::vector<std::vector<Interval>>& allowed,
                                                             std::size_t feature, std::size_t abstract_index) {
    const auto& list = at(allowed, feature, "allowed feature");
    std::size_t a = abstract_index;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (a < list[i].len) return {list[i].start + a, i};
        a -= list[i].len;
    }
    throw InternalError("Invalid abstract index: " + std::to_string(abstract_index));
}

std::optional<std::pair<double, ResplitAct>> propose_best_resplit(const FittingState& state) {
    if (state.consecutive_resplits >= 5) return std::nullopt;
    const auto& reductions = state.stats.resplit_error_reductions;
    const auto& splits = state.split_positions;
    const std::size_t n_features = std::min(reductions.size(), splits.size());
    bool found = false;
    std::size_t best_f = 0, best_t = 0;
    double best = 0.0;
    for (std::size_t f = 0; f < n_features; ++f) {
        const std::size_t n_boundaries = std::min(reductions[f].size(), splits[f].size());
        for (std::size_t t = 0; t < n_boundaries; ++t) {
            const double r = reductions[f][t];
            if (std::isnan(r)) continue;
            if (!found || r > best) {
                found = true;
                best = r;
                best_f = f;
                best_t = t;
            }
        }
    }
    if (!found) return std::nullopt;
    const auto& st = state.stats;
    ResplitAct act;
    act.left_update = at(at(st.resplit_left_updates, best_f, "resplit_left_updates feature"), best_t,
                         "resplit_left_updates");
    act.right_update = at(at(st.resplit_right_updates, best_f, "resplit_right_updates feature"), best_t,
                          "resplit_right_updates");
    act.feature = best_f;
    act.gain = best;
    act.boundary = best_t;
    act.position = splits[best_f][best_t];
    return std::make_pair(best, act);
}

std::optional<FittingAction> propose_next_action(const SplitStrategyParams& params, const FittingState& state,
                                                 random::ChaCha12Rng& rng) {
    std::optional<SplitCandidate> candidate = std::visit(
        [&](const auto& p) -> std::optional<SplitCandidate> {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, RandomSplit>) {
                return random_split_candidate(p, state, rng);
            } else if constexpr (std::is_same_v<P, BestSplit>) {
                return sample_best_split(state.split_state.allowed, state.stats.split_error_reductions);
            } else {
                return top_k_candidate(p, state, rng);
            }
        },
        params);

    if (candidate && complexity_penalty(params) > candidate->gain) candidate.reset();

    std::optional<SplitAct> split;
    if (candidate) {
        const std::size_t f = candidate->feature, k = candidate->position;
        SplitAct act;
        std::tie(act.left_update, act.right_update) = refinement::split_updates(state, f, k);
        act.feature = f;
        act.gain = candidate->gain;
        act.allowed_index = candidate->allowed_index;
        act.position = k;
        split = act;
    }

    return choose_split_or_resplit(split, propose_best_resplit(state));
}

std::optional<FittingAction> choose_split_or_resplit(const std::optional<SplitAct>& split,
                                                     const std::optional<std::pair<double, ResplitAct>>& resplit) {
    if (split && resplit) {
        if (split->gain > resplit->first) return FittingAction(*split);
        return FittingAction(resplit->second);
    }
    if (split) return FittingAction(*split);
    if (resplit) return FittingAction(resplit->second);
    return std::nullopt;
}

FittingState forbid_around_split(const SplitStrategyParams& params, FittingState state, const SplitAct& split) {
    const std::size_t b = effective_min_samples(params);
    const std::size_t c = split.position;
    auto& list = at(state.split_state.allowed, split.feature, "allowed feature");
    auto& count = at(state.split_state.allowed_counts, split.feature, "allowed_counts feature");
    const Interval removed = at(list, split.allowed_index, "allowed interval");

    // Positions c-b+1 .. c+b-1 would leave fewer than b samples next to the new split.
    const std::size_t s = c + 1 >= b ? c + 1 - b : 0;
    const Interval forbidden{s, saturating_add(b, c) - s};
    const std::vector<Interval> pieces = removed.subtract(forbidden);

    list.erase(list.begin() + static_cast<std::ptrdiff_t>(split.allowed_index));
    list.insert(list.end(), pieces.begin(), pieces.end());
    std::stable_sort(list.begin(), list.end(), [](const Interval& x, const Interval& y) { return x.start < y.start; });

    std::size_t added = 0;
    for (const Interval& iv : pieces) added += iv.len;
    count = count + added - removed.len;
    return state;
}

}  // namespace splitting

}  // namespace orv::grid_tensor
