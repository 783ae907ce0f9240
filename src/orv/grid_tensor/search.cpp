/*
 * Maintains each feature's admissible split positions as runs and turns the search's gains and
 * draws into one action per round. Windows clip the candidate runs as they are recorded, random
 * draws index into those runs, and each applied split then cuts a hole around itself. The shared
 * state is SplitStrategyState, whose allowed_counts[j] must equal the summed lengths of
 * allowed[j], because draws are taken from that count and mapped back through the runs. Weighted
 * fits follow the same path but measure distances in counted rows.
 */
#include "orv/grid_tensor/search.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "orv/logging/simple.hpp"

namespace orv::grid_tensor {

// Intervals are half-open, so [2, 10) minus [4, 6) gives {2, 2} and {6, 4}; an interval wholly
// covered by other gives an empty list.
std::vector<Interval> Interval::subtract(const Interval& other) const {
    if (other.start < end() && start < other.end()) {
        std::vector<Interval> out;
        if (start < other.start) out.push_back({start, other.start - start});
        if (other.end() < end()) out.push_back({other.end(), end() - other.end()});
        return out;
    }
    return {*this};
}

namespace search {

namespace {

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

}  // namespace

std::size_t effective_min_samples(const SplitStrategyParams& params) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(min_interval_samples(params), 1));
}

std::pair<std::size_t, std::size_t> admissible_window(const SplitStrategyParams& params, std::size_t n) {
    // A split at k must leave at least b samples on each side: k in [b, n + 1 - b).
    const std::size_t b = effective_min_samples(params);
    // With n = 10 and b = 3 this is [3, 8): k = 7 still leaves 3 samples on the right. The test
    // stops the unsigned subtraction from wrapping when b exceeds n + 1; a window with lo >= hi is
    // empty.
    return {b, n + 1 >= b ? n + 1 - b : 0};
}

// The test comes before the addition, so at k the sum covers exactly [from, k). Row weights 1, 3,
// 1 with need 2 from 0 give sums 0, 1, 4 and return 2.
std::size_t RowCounts::reach_forward(const std::vector<std::uint32_t>& sorted, std::size_t from, std::size_t limit,
                                     double need) const {
    double c = 0.0;
    for (std::size_t k = from; k <= limit; ++k) {
        if (c >= need) return k;
        // k may equal sorted.size() when limit does, and there is no row there to add.
        if (k < sorted.size()) c += of(sorted[k]);
    }
    return limit + 1;
}

std::size_t RowCounts::reach_backward(const std::vector<std::uint32_t>& sorted, std::size_t to, std::size_t floor,
                                      double need) const {
    double c = 0.0;
    // Visits k = to down to floor inclusive; decrementing inside the condition lets floor be 0
    // without unsigned wrap.
    for (std::size_t k = to + 1; k-- > floor;) {
        if (c >= need) return k + 1;
        if (k > 0) c += of(sorted[k - 1]);
    }
    return 0;
}

std::pair<std::size_t, std::size_t> RowCounts::candidates(const std::vector<std::uint32_t>& sorted, std::size_t s,
                                                          std::size_t e) const {
    const std::size_t first = reach_forward(sorted, s, e, 1.0);
    const std::size_t last_plus_one = reach_backward(sorted, e, s, 2.0);
    // Without this exit the subtraction below would wrap to a huge last position.
    if (last_plus_one == 0) return {1, 0};
    return {first, last_plus_one - 1};
}

std::pair<std::size_t, std::size_t> admissible_window(const SplitStrategyParams& params, const RowCounts& counts,
                                                      const std::vector<std::uint32_t>& sorted) {
    const double b = static_cast<double>(effective_min_samples(params));
    const std::size_t n = sorted.size();
    // If the rows count fewer than b in total, this is (n + 1, 0), an empty window.
    return {counts.reach_forward(sorted, 0, n, b), counts.reach_backward(sorted, n, 0, b)};
}

// Runs are appended, so a feature's runs must arrive in ascending order to keep its list sorted.
// Run [1, 20) with window [5, 12) stores {5, 7} and adds 7 to the count.
void add_admissible_run(SplitStrategyState& state, std::size_t j, std::size_t run_start, std::size_t run_end,
                        std::pair<std::size_t, std::size_t> window) {
    const std::size_t s = std::max(run_start, window.first);
    const std::size_t e = std::min(run_end, window.second);
    if (s < e) {
        state.allowed[j].push_back({s, e - s});
        state.allowed_counts[j] += e - s;
    }
}

// split.allowed_index must refer to the list as it is now: replacing a run by zero, one or two
// pieces shifts the indices of later runs.
void forbid_around_split(const SplitStrategyParams& params, SplitStrategyState& state, const SplitAct& split,
                         const RowCounts* counts, const std::vector<std::uint32_t>* sorted) {
    const std::size_t b = effective_min_samples(params);
    const std::size_t c = split.position;
    auto& list = at(state.allowed, split.feature, "allowed feature");
    auto& count = at(state.allowed_counts, split.feature, "allowed_counts feature");
    // A copy, since the erase below would invalidate a reference.
    const Interval removed = at(list, split.allowed_index, "allowed interval");

    // Positions c-b+1 .. c+b-1 would leave fewer than b samples next to the new split.
    std::size_t s = c + 1 >= b ? c + 1 - b : 0;
    // Saturates because a wrapped sum for a huge b would put the end before the start.
    std::size_t e = saturating_add(b, c);
    if (counts) {
        // The positions whose rows up to c count fewer than b samples.
        s = counts->reach_backward(*sorted, c, 0, static_cast<double>(b));
        // Exclusive end. If too few rows follow c, it is n + 1, which forbids everything to the
        // right; likewise s is 0 when too few precede it.
        e = counts->reach_forward(*sorted, c, sorted->size(), static_cast<double>(b));
    }
    const Interval forbidden{s, e - s};
    // For run [5, 20), a split at 10 and b = 3, the forbidden part is [8, 13), leaving {5, 3} and
    // {13, 7}; the count falls by 5.
    const std::vector<Interval> pieces = removed.subtract(forbidden);

    list.erase(list.begin() + static_cast<std::ptrdiff_t>(split.allowed_index));
    list.insert(list.end(), pieces.begin(), pieces.end());
    std::stable_sort(list.begin(), list.end(), [](const Interval& x, const Interval& y) { return x.start < y.start; });

    std::size_t added = 0;
    for (const Interval& iv : pieces) added += iv.len;
    count = count + added - removed.len;
}

std::size_t truncate_feature_count(std::size_t p, double colsample) {
    const double v = static_cast<double>(p) * colsample;
    if (!(v > 0.0)) return 0;  // negative, zero or NaN
    // This bound is 2^64; converting a double that large, or infinity, to a 64-bit integer is
    // undefined, so it is caught before the cast.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(v);
}

// Treats the runs as laid end to end. With runs {5, 3} and {13, 7}, index 4 passes the first run
// with 1 left over and gives position 14 in run 1.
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

std::optional<SplitCandidate> draw_top_k(const TopKSplits& params, std::vector<SplitCandidate> all,
                                         random::ChaCha12Rng& rng) {
    // Returns before drawing, so the generator does not advance when there is no choice to make.
    if (all.empty() || (all.size() < params.top_k && params.must_fill_all_k)) return std::nullopt;
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(all.size(), params.top_k));
    // Collection order is (feature, position) ascending, so breaking gain ties by it
    // selects exactly the first `kept` entries of a stable descending sort.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end(),
                      [](const SplitCandidate& a, const SplitCandidate& b) {
                          // Needs gains free of NaN, which would break the strict ordering the
                          // sort requires; top_k_split filters them out.
                          if (a.gain != b.gain) return a.gain > b.gain;
                          if (a.feature != b.feature) return a.feature < b.feature;
                          return a.position < b.position;
                      });
    // kept is at least 1 here, as top_k_split turns away top_k = 0 beforehand.
    return all[static_cast<std::size_t>(random::gen_index(rng, kept))];
}

std::optional<FittingAction> choose_split_or_resplit(const std::optional<SplitAct>& split,
                                                     const std::optional<std::pair<double, ResplitAct>>& resplit) {
    if (split && resplit) {
        // The split's gain is compared unreduced: propose_next_action uses the complexity penalty
        // only as a threshold and never subtracts it.
        if (split->gain > resplit->first) return FittingAction(*split);
        return FittingAction(resplit->second);
    }
    if (split) return FittingAction(*split);
    if (resplit) return FittingAction(resplit->second);
    return std::nullopt;
}

void note_no_further_splits() { ORV_DEBUG("orv::grid_tensor::fit", "No further splits possible, stopping"); }

}  // namespace search

}  // namespace orv::grid_tensor
