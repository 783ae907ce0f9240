/*
 * Turns per-position split gains into admissible positions and presents them to the shared search.
 * initialize needs finished statistics; it cuts each feature's gain list into runs of usable
 * positions and keeps the admissible part in split_state, which later proposals read. The proposal
 * functions read a const state through a light view, while initialize and forbid_around_split take
 * the state by value and return it changed, so a caller must go on with the returned one.
 */
#include "orv/grid_tensor/splitting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "orv/common/errors.hpp"
#include "orv/grid_tensor/refinement.hpp"

namespace orv::grid_tensor::splitting {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The eager per-position gain cache: a run's gains are consecutive entries.
struct CachedGains {
    // Held by reference, so the lists must outlive the view. The views built below are temporaries
    // that last until their search call returns.
    const std::vector<std::vector<double>>& gains;

    const double* run_gains(std::size_t f, const Interval& iv) const {
        const auto& g = at(gains, f, "split_error_reductions feature");
        // An empty list, as in lazy mode, rejects every non-empty interval here. The interval [3,
        // 5) over 5 gains passes and yields a pointer to entry 3, with entries 3 and 4 readable.
        if (iv.end() > g.size() || iv.end() < iv.start) throw_index_error("split_error_reductions", iv.end() - 1, g.size());
        return g.data() + iv.start;
    }
};

// The per-position state as the search sees it (eager cache or lazy gains).
struct PositionGains : CachedGains {
    const FittingState& st;

    explicit PositionGains(const FittingState& state) : CachedGains{state.stats.split_error_reductions}, st(state) {}

    std::size_t n_features() const { return st.n_features; }
    double gain(std::size_t f, std::size_t k) const {
        // A position at or past n answers NaN, the same mark for "no gain" that initialize skips,
        // without asking the refinement.
        return k >= st.n_samples ? kNaN : refinement::split_gain(st, f, k);
    }
    std::size_t resplit_features() const {
        return std::min(st.stats.resplit_error_reductions.size(), st.split_positions.size());
    }
    std::span<const double> resplit_gains(std::size_t f) const {
        const auto& r = st.stats.resplit_error_reductions[f];
        // Cut to the number of splits, so an index t taken from this span is also valid for
        // split_positions[f][t] in resplit.
        return {r.data(), std::min(r.size(), st.split_positions[f].size())};
    }
    std::pair<UpdatePair, UpdatePair> split_updates(std::size_t f, std::size_t k) const {
        return refinement::split_updates(st, f, k);
    }
    ResplitAct resplit(std::size_t f, std::size_t t) const {
        const auto& s = st.stats;
        ResplitAct act;
        act.left_update = at(at(s.resplit_left_updates, f, "resplit_left_updates feature"), t, "resplit_left_updates");
        act.right_update =
            at(at(s.resplit_right_updates, f, "resplit_right_updates feature"), t, "resplit_right_updates");
        act.position = st.split_positions[f][t];
        return act;
    }
};

}  // namespace

FittingState initialize(const SplitStrategyParams& params, FittingState state) {
    if (!state.stats.initialized) throw InternalError("Statistics are not initialized yet!");
    const std::size_t n = state.n_samples;
    // Serves every feature of an unweighted fit. With count weights it is rebuilt per feature
    // below, because the weight met along the positions depends on that feature's order.
    auto window = search::admissible_window(params, n);
    const search::RowCounts counts{state.count_weight};
    // Candidate runs: maximal runs of positions with a gain (in a weighted fit
    // also broken where a row counts two samples or more, see RowCounts).
    const auto& gains = state.stats.split_error_reductions;
    SplitStrategyState next;
    next.allowed.assign(gains.size(), {});
    next.allowed_counts.assign(gains.size(), 0);
    for (std::size_t j = 0; j < gains.size(); ++j) {
        const auto& g = gains[j];
        const std::size_t limit = std::min(n, g.size());
        const std::vector<std::uint32_t>* sorted = counts.weight ? &state.stats.sorted_indices(j) : nullptr;
        if (sorted) window = search::admissible_window(params, counts, *sorted);
        std::size_t k = 0;
        while (k < limit) {
            if (std::isnan(g[k])) {
                ++k;
                continue;
            }
            const std::size_t run_start = k;
            // The first position is taken unconditionally: if continues() were asked about it and
            // said no, k would not advance and the outer loop would never end.
            ++k;
            while (k < limit && !std::isnan(g[k]) && (!sorted || counts.continues(*sorted, k))) ++k;
            // k is now one past the run. In an unweighted fit the gains NaN, 0.2, 0.5, NaN, 0.1
            // give the runs [1, 3) and [4, 5).
            search::add_admissible_run(next, j, run_start, k, window);
        }
    }
    state.split_state = std::move(next);
    return state;
}

std::optional<SplitCandidate> sample_best_split(const std::vector<std::vector<Interval>>& allowed,
                                                const std::vector<std::vector<double>>& split_error_reductions) {
    return search::best_split(allowed, CachedGains{split_error_reductions});
}

std::optional<std::pair<double, ResplitAct>> propose_best_resplit(const FittingState& state) {
    return search::best_resplit(PositionGains(state), state.consecutive_resplits);
}

std::optional<FittingAction> propose_next_action(const SplitStrategyParams& params, const FittingState& state,
                                                 random::ChaCha12Rng& rng) {
    return search::propose_next_action(params, state.split_state, PositionGains(state), state.consecutive_resplits,
                                       rng);
}

FittingState forbid_around_split(const SplitStrategyParams& params, FittingState state, const SplitAct& split) {
    const search::RowCounts counts{state.count_weight};
    // Count weights are stored by sample id, so the search also needs the split feature's sorted
    // order to read them by position.
    if (counts.weight)
        search::forbid_around_split(params, state.split_state, split, &counts,
                                    &state.stats.sorted_indices(split.feature));
    else
        search::forbid_around_split(params, state.split_state, split);
    return state;
}

}  // namespace orv::grid_tensor::splitting
