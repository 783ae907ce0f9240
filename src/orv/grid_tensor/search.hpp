// The greedy split search of one grid tensor, written once for both data
// layouts: the per-position state (splitting.hpp) and the binned tree
// (binned/tree.cpp) each hand it a small view of their candidate gains.
//
// A gain view V provides, for features f < V::n_features():
//   const double* run_gains(f, run)  the gains of the run.len consecutive
//                                    positions of one admissible run (strategies
//                                    that rank every candidate);
//   double gain(f, k)                one position's gain (random proposals);
//   std::size_t resplit_features()   features with resplit gains;
//   std::span<const double> resplit_gains(f)  one per split boundary of f;
//   std::pair<UpdatePair, UpdatePair> split_updates(f, k);
//   ResplitAct resplit(f, t)         updates and position of boundary t.
// A NaN gain is no candidate. Everything here runs per candidate and per
// round, never per sample.
//
// A new split strategy is one more alternative of SplitStrategyParams and one
// more branch of split_candidate below.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <limits>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orv/common/cancel.hpp"
#include "orv/common/errors.hpp"
#include "orv/common/random.hpp"
#include "orv/grid_tensor/action.hpp"
#include "orv/grid_tensor/params.hpp"

namespace orv::grid_tensor {

// Neighbouring sorted values closer than this are one value: no split between them.
constexpr double kTieEpsilon = 2.220446049250313e-16;
// A resplit may follow at most this many resplits in a row.
constexpr std::size_t kMaxConsecutiveResplits = 5;
// Lower bound of the initial lambdas (and of the weight sum they divide by).
constexpr double kLambdaFloor = 1e-10;

struct Interval {
    std::size_t start = 0;
    std::size_t len = 0;
    std::size_t end() const { return start + len; }
    // Self minus other: zero, one or two Intervals; self unchanged when they do not overlap.
    std::vector<Interval> subtract(const Interval& other) const;
    bool operator==(const Interval&) const = default;
};

struct SplitStrategyState {
    std::vector<std::vector<Interval>> allowed;   // per feature, sorted by start, disjoint
    std::vector<std::size_t> allowed_counts;      // per feature, total length of allowed
};

// Number of entries of an ascending list <= x.
template <class T>
std::size_t count_le(const std::vector<T>& v, std::type_identity_t<T> x) {
    return static_cast<std::size_t>(std::upper_bound(v.begin(), v.end(), x) - v.begin());
}

// The lambdas a tree starts from, from the initial residuals and their
// weights weight(i, residual): (1, 0) when no residual of positive weight is
// negative, else the weighted mean positive and negative parts.
template <class Residual, class Weight>
std::pair<double, double> initial_lambdas(std::size_t n, Residual&& residual, Weight&& weight) {
    bool any_negative = false;
    for (std::size_t i = 0; i < n; ++i)
        if (residual(i) < 0.0 && weight(i, residual(i)) > 0.0) {
            any_negative = true;
            break;
        }
    if (!any_negative) return {1.0, 0.0};
    double pos = 0.0, neg = 0.0, wsum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double rho = residual(i);
        const double w = weight(i, rho);
        if (rho > 0.0) pos += w * rho;
        else neg += w * (-rho);
        wsum += w;
    }
    return {std::max(pos / std::max(wsum, kLambdaFloor), kLambdaFloor),
            std::max(neg / std::max(wsum, kLambdaFloor), kLambdaFloor)};
}

namespace search {

struct SplitCandidate {
    std::size_t feature = 0;
    std::size_t position = 0;
    std::size_t allowed_index = 0;
    double gain = 0.0;
};

// The admissible window assumes at least one sample on each side of a split, so
// min_interval_samples = 0 is handled as 1 (a split then only needs a non-empty side).
std::size_t effective_min_samples(const SplitStrategyParams& params);

// Admissible positions of an n-sample feature: [lo, hi), which leaves at least
// effective_min_samples on each side of a split.
std::pair<std::size_t, std::size_t> admissible_window(const SplitStrategyParams& params, std::size_t n);

// The rows the search's row-count rules count in a weighted fit (the ends of
// an interval that are no candidates, min_interval_samples' window and the
// positions it forbids around a split, the runs of candidates). A row counts
// as its weight, and as one row at least unless its weight is 0: a row of
// integer weight m counts as m repeated rows (whose positions between them
// would be ties) and a row of weight 0 as no row, while weights below 1 count
// rows as an unweighted fit does. With every weight 1 each rule below gives
// the unweighted rule's positions. `sorted` is one feature's sorted order.
struct RowCounts {
    const double* weight = nullptr;

    double of(std::uint32_t row) const {
        const double w = weight[row];
        return w > 0.0 ? std::max(1.0, w) : 0.0;
    }
    // The first k in [from, limit] whose rows [from, k) count at least
    // `need`; limit + 1 when none does.
    std::size_t reach_forward(const std::vector<std::uint32_t>& sorted, std::size_t from, std::size_t limit,
                              double need) const;
    // The last k in [floor, to] whose rows [k, to) count at least `need`, plus
    // one; 0 when none does (so the positions k < result qualify).
    std::size_t reach_backward(const std::vector<std::uint32_t>& sorted, std::size_t to, std::size_t floor,
                               double need) const;
    // The candidate positions [first, last] of the interval [s, e): at least
    // one sample on the left, two on the right (first > last: none).
    std::pair<std::size_t, std::size_t> candidates(const std::vector<std::uint32_t>& sorted, std::size_t s,
                                                   std::size_t e) const;
    // Whether a run of candidates continues from position k - 1 to k: the row
    // between them counts less than two.
    bool continues(const std::vector<std::uint32_t>& sorted, std::size_t k) const { return of(sorted[k - 1]) < 2.0; }
};

// admissible_window for one feature of a weighted fit.
std::pair<std::size_t, std::size_t> admissible_window(const SplitStrategyParams& params, const RowCounts& counts,
                                                      const std::vector<std::uint32_t>& sorted);

// Records the candidate run [run_start, run_end) of feature j, clipped to the window.
void add_admissible_run(SplitStrategyState& state, std::size_t j, std::size_t run_start, std::size_t run_end,
                        std::pair<std::size_t, std::size_t> window);

// Only the admissible run that holds the split loses the positions within
// min_interval_samples of it.
// With `counts` (a weighted fit, `sorted` the split feature's order) the
// positions are those within min_interval_samples counted samples.
void forbid_around_split(const SplitStrategyParams& params, SplitStrategyState& state, const SplitAct& split,
                         const RowCounts* counts = nullptr, const std::vector<std::uint32_t>* sorted = nullptr);

// p * colsample_bytree truncated toward zero into the unsigned range.
std::size_t truncate_feature_count(std::size_t p, double colsample);

// (position, allowed index); throws InternalError "Invalid abstract index: {}".
std::pair<std::size_t, std::size_t> map_abstract_to_position(const std::vector<std::vector<Interval>>& allowed,
                                                             std::size_t feature, std::size_t abstract_index);

// Keeps the first candidate among equal gains: a later one must be strictly better.
inline void consider(std::optional<SplitCandidate>& best, std::size_t f, std::size_t k, std::size_t i, double g) {
    if (std::isnan(g)) return;
    if (!best || g > best->gain) best = SplitCandidate{f, k, i, g};
}

// One of the `top_k` best of `all` (collected in (feature, position) order),
// drawn uniformly; none when all is empty or holds fewer than a must-fill k.
std::optional<SplitCandidate> draw_top_k(const TopKSplits& params, std::vector<SplitCandidate> all,
                                         random::ChaCha12Rng& rng);

// The action of a round from its best split and best resplit (gain, act): the
// resplit is consulted whether or not a split exists, and wins ties.
std::optional<FittingAction> choose_split_or_resplit(const std::optional<SplitAct>& split,
                                                     const std::optional<std::pair<double, ResplitAct>>& resplit);

// Calls visit(f, k, i, gain) for every admissible position in (feature, run,
// position) order.
template <class View, class Visit>
void for_each_admissible(const std::vector<std::vector<Interval>>& allowed, const View& view, Visit&& visit) {
    for (std::size_t f = 0; f < allowed.size(); ++f) {
        for (std::size_t i = 0; i < allowed[f].size(); ++i) {
            const Interval iv = allowed[f][i];
            if (iv.len == 0) continue;
            const double* g = view.run_gains(f, iv);
            for (std::size_t k = iv.start; k < iv.end(); ++k) visit(f, k, i, g[k - iv.start]);
        }
    }
}

template <class View>
std::optional<SplitCandidate> best_split(const std::vector<std::vector<Interval>>& allowed, const View& view) {
    std::optional<SplitCandidate> best;
    for_each_admissible(allowed, view, [&](std::size_t f, std::size_t k, std::size_t i, double g) {
        consider(best, f, k, i, g);
    });
    return best;
}

// The best of a feature's random draws, moved to the best admissible
// position strictly between the draws on either side of it (the ends of the
// feature where it has none): a gain that peaks once, at a sharp threshold
// say, peaks inside that bracket, so the split lands on the peak instead of
// the nearest of a few draws. `drawn` are the feature's abstract indices, in
// any order; ties keep the drawn position.
template <class View>
void refine_between_draws(SplitCandidate& best, std::size_t best_abstract, std::vector<std::size_t> drawn,
                          const SplitStrategyState& state, const View& view) {
    std::sort(drawn.begin(), drawn.end());
    const auto at_best = std::lower_bound(drawn.begin(), drawn.end(), best_abstract);
    const std::size_t lo = at_best == drawn.begin() ? 0 : *(at_best - 1) + 1;
    const std::size_t hi = at_best + 1 == drawn.end() ? state.allowed_counts[best.feature] : *(at_best + 1);
    const auto& runs = state.allowed[best.feature];
    std::size_t a = 0;  // abstract index of the first position of run i
    for (std::size_t i = 0; i < runs.size() && a < hi; a += runs[i].len, ++i) {
        const std::size_t from = std::max(a, lo), to = std::min(a + runs[i].len, hi);
        for (std::size_t b = from; b < to; ++b) {
            if (b == best_abstract) continue;
            const std::size_t k = runs[i].start + (b - a);
            const double g = view.gain(best.feature, k);
            if (!std::isnan(g) && g > best.gain) {
                best.gain = g;
                best.position = k;
                best.allowed_index = i;
            }
        }
    }
}

template <class View>
std::optional<SplitCandidate> random_split(const RandomSplit& params, const SplitStrategyState& state,
                                           const View& view, random::ChaCha12Rng& rng) {
    const std::size_t p = view.n_features();
    const auto& allowed = state.allowed;
    const auto& counts = state.allowed_counts;
    // colsample_bytree > 1 asks for more features than exist: treated as 1, so all
    // features are examined (ascending when all are admissible, drawn otherwise).
    const std::size_t t = std::min(truncate_feature_count(p, params.colsample_bytree), p);

    std::optional<SplitCandidate> best;
    // With refine_split: the draws of the feature that holds the best, and its abstract index.
    std::vector<std::size_t> best_draws;
    std::size_t best_abstract = 0;
    auto examine = [&](std::size_t f) {
        const std::size_t c = at(counts, f, "allowed_counts feature");
        if (c == 0) return;
        bool improved = false;
        auto look = [&](std::size_t abstract_index) {
            const auto [k, i] = map_abstract_to_position(allowed, f, abstract_index);
            // As consider(): a later candidate must be strictly better.
            const double g = view.gain(f, k);
            if (std::isnan(g) || (best && !(g > best->gain))) return;
            best = SplitCandidate{f, k, i, g};
            improved = true;
            best_abstract = abstract_index;
        };
        // One draw per positions_per_try positions keeps the spacing of the
        // draws, and so how near the best one lands to a sharp threshold, the
        // same however many positions a feature has.
        std::size_t tries = static_cast<std::size_t>(params.split_try);
        if (params.positions_per_try > 0)
            tries = std::max<std::size_t>(tries, (c + params.positions_per_try - 1) / params.positions_per_try);
        if (c < tries) {
            for (std::size_t a = 0; a < c; ++a) look(a);
            if (improved) best_draws.clear();  // every position was examined
        } else {
            const auto draws = random::sample_distinct(rng, c, tries);
            for (std::size_t a : draws) look(a);
            if (improved && params.refine_split) best_draws.assign(draws.begin(), draws.end());
        }
    };

    std::size_t n_admissible = 0;
    for (std::size_t f = 0; f < p; ++f) n_admissible += at(counts, f, "allowed_counts feature") > 0 ? 1 : 0;
    if (n_admissible >= t) {
        for (std::size_t f = 0; f < p; ++f) examine(f);
    } else {
        for (std::size_t f : random::sample_distinct(rng, p, t)) examine(f);
    }
    if (best && params.refine_split && !best_draws.empty())
        refine_between_draws(*best, best_abstract, std::move(best_draws), state, view);
    return best;
}

template <class View>
std::optional<SplitCandidate> top_k_split(const TopKSplits& params, const SplitStrategyState& state,
                                          const View& view, random::ChaCha12Rng& rng) {
    // top_k = 0 leaves nothing to draw from: no split candidate (and no draw).
    if (params.top_k == 0) return std::nullopt;
    std::vector<SplitCandidate> all;
    for_each_admissible(state.allowed, view, [&](std::size_t f, std::size_t k, std::size_t i, double g) {
        if (!std::isnan(g)) all.push_back({f, k, i, g});
    });
    return draw_top_k(params, std::move(all), rng);
}

// The split strategy's choice, before the complexity penalty.
template <class View>
std::optional<SplitCandidate> split_candidate(const SplitStrategyParams& params, const SplitStrategyState& state,
                                              const View& view, random::ChaCha12Rng& rng) {
    return std::visit(
        [&](const auto& p) -> std::optional<SplitCandidate> {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, RandomSplit>) {
                return random_split(p, state, view, rng);
            } else if constexpr (std::is_same_v<P, BestSplit>) {
                return best_split(state.allowed, view);
            } else {
                static_assert(std::is_same_v<P, TopKSplits>, "a split strategy without a candidate rule");
                return top_k_split(p, state, view, rng);
            }
        },
        params);
}

// The resplit of largest gain (the first of equal gains); none after
// kMaxConsecutiveResplits resplits in a row.
template <class View>
std::optional<std::pair<double, ResplitAct>> best_resplit(const View& view, std::size_t consecutive_resplits) {
    if (consecutive_resplits >= kMaxConsecutiveResplits) return std::nullopt;
    bool found = false;
    std::size_t best_f = 0, best_t = 0;
    double best = 0.0;
    const std::size_t n_features = view.resplit_features();
    for (std::size_t f = 0; f < n_features; ++f) {
        const std::span<const double> g = view.resplit_gains(f);
        for (std::size_t t = 0; t < g.size(); ++t) {
            const double r = g[t];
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
    ResplitAct act = view.resplit(best_f, best_t);
    act.feature = best_f;
    act.gain = best;
    act.boundary = best_t;
    return std::make_pair(best, act);
}

// One round's action: the strategy's split unless the complexity penalty
// exceeds its gain, arbitrated against the best resplit.
template <class View>
std::optional<FittingAction> propose_next_action(const SplitStrategyParams& params, const SplitStrategyState& state,
                                                 const View& view, std::size_t consecutive_resplits,
                                                 random::ChaCha12Rng& rng) {
    std::optional<SplitCandidate> candidate = split_candidate(params, state, view, rng);
    if (candidate && complexity_penalty(params) > candidate->gain) candidate.reset();
    std::optional<SplitAct> split;
    if (candidate) {
        SplitAct act;
        std::tie(act.left_update, act.right_update) = view.split_updates(candidate->feature, candidate->position);
        act.feature = candidate->feature;
        act.gain = candidate->gain;
        act.allowed_index = candidate->allowed_index;
        act.position = candidate->position;
        split = act;
    }
    return choose_split_or_resplit(split, best_resplit(view, consecutive_resplits));
}

void note_no_further_splits();

// The round loop of a fit of n_iter splits: at most 3 n_iter rounds, each
// proposing an action and applying it, until n_iter splits are active, no
// action is left or apply(round, action) returns false. Returns the last round.
template <class Active, class Propose, class Apply>
std::uint64_t run_rounds(std::uint64_t n_iter, Active&& active_splits, Propose&& propose, Apply&& apply) {
    const std::uint64_t max_rounds =
        n_iter > std::numeric_limits<std::uint64_t>::max() / 3 ? std::numeric_limits<std::uint64_t>::max() : 3 * n_iter;
    std::uint64_t last = 0;
    for (std::uint64_t i = 0; i < max_rounds; ++i) {
        last = i;
        if (active_splits() >= n_iter) break;
        common::throw_if_cancelled();
        std::optional<FittingAction> action = propose();
        if (!action) {
            note_no_further_splits();
            break;
        }
        if (!apply(i, *action)) break;
    }
    return last;
}

}  // namespace search

}  // namespace orv::grid_tensor
