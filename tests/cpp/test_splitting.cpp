/*
 * Checks how a grid tensor fit chooses where to cut a feature next. States are built by hand or by
 * the refinement and binning steps; initialize then turns the non-NaN entries of the gain table
 * into admissible intervals, propose_next_action picks a split or a resplit, and
 * forbid_around_split shrinks the intervals after a cut. The tests run initialize before
 * proposing, because split proposals draw on split_state. Randomised strategies are checked by
 * copying the ChaCha12 generator, repeating the expected draws on the copy and comparing both
 * streams, so the amount of randomness used is pinned along with the choice.
 */
#include "orv/grid_tensor/splitting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "orv/common/errors.hpp"
#include "orv/common/matrix.hpp"
#include "orv/common/random.hpp"
#include "orv/grid_tensor/histogram_binning.hpp"
#include "orv/grid_tensor/refinement.hpp"

namespace {

using namespace orv::grid_tensor;
using namespace orv::grid_tensor::splitting;
using orv::random::ChaCha12Rng;
using Intervals = std::vector<Interval>;

// Marks a position that is no split candidate. Runs of admissible positions end at such an entry,
// and a feature filled with it has nothing to offer.
constexpr double N = std::numeric_limits<double>::quiet_NaN();

// A state with only the fields the split strategies read: hand-set gains, and
// prefix sums from which a split's updates are recomputed.
FittingState hand_state(std::size_t n, const std::vector<std::vector<double>>& gains) {
    FittingState s;
    const std::size_t p = gains.size();
    s.n_samples = n;
    s.n_features = p;
    s.stats.initialized = true;
    s.stats.split_error_reductions = gains;
    s.stats.prefix_stats.assign(p, std::vector<PrefixStats>(n));
    for (std::size_t f = 0; f < p; ++f) {
        for (std::size_t k = 0; k < n; ++k) {
            // Prefix sums include position k itself, hence k + 1. The entries grow linearly with
            // c, and the factor f + 1 in the fourth one makes features differ: for f = 1, k = 2
            // the row is {3, 1.5, 0.3, 1.8, -0.6}.
            const double c = static_cast<double>(k + 1);
            s.stats.prefix_stats[f][k] = {c, 0.5 * c, 0.1 * c, 0.3 * c * (f + 1.0), -0.2 * c};
        }
    }
    s.stats.snapshots.assign(p, std::vector<IntervalSnapshot>(1));
    // The outer vectors need one entry per feature even when the inner lists stay empty, since
    // add_resplit and the strategies index them by feature.
    s.stats.pending.assign(p, {});
    s.stats.bin_edges.assign(p, {});
    s.stats.bin_prefix_stats.assign(p, {});
    s.split_positions.assign(p, {});
    s.stats.resplit_error_reductions.assign(p, {});
    s.stats.resplit_left_updates.assign(p, {});
    s.stats.resplit_right_updates.assign(p, {});
    return s;
}

// Adds boundary t of feature f at `position` with the given resplit gain.
void add_resplit(FittingState& s, std::size_t f, std::size_t position, double gain) {
    // The code is taken before the push, so it names the feature and the index of the new
    // boundary: feature 1, boundary 1 gives 1000 + 100 + 1 = 1101. The arbitration test uses it to
    // prove that the updates came from the right entry.
    const double code = static_cast<double>(1000 + 100 * f + s.split_positions[f].size());
    s.split_positions[f].push_back(position);
    s.stats.resplit_error_reductions[f].push_back(gain);
    s.stats.resplit_left_updates[f].push_back({code, 0.25});
    s.stats.resplit_right_updates[f].push_back({code, 0.75});
}

std::vector<double> filled(std::size_t n, double v) { return std::vector<double>(n, v); }

// The result points into the optional passed in, so callers keep the action in a local variable
// while they use it. Null stands both for no action and for an action of the other kind.
const SplitAct* as_split(const std::optional<FittingAction>& a) {
    return a ? std::get_if<SplitAct>(&a->v) : nullptr;
}
const ResplitAct* as_resplit(const std::optional<FittingAction>& a) {
    return a ? std::get_if<ResplitAct>(&a->v) : nullptr;
}

// The two generators have made the same number of draws.
::testing::AssertionResult SameStream(ChaCha12Rng a, ChaCha12Rng b) {
    // Both generators arrive by value, so drawing here does not advance the caller's copies. Four
    // equal 32-bit outputs in a row are taken as proof that the two stand at the same place in the
    // stream.
    for (int i = 0; i < 4; ++i) {
        if (a.next_u32() != b.next_u32()) return ::testing::AssertionFailure() << "streams differ";
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- Interval

TEST(SplittingInterval, Subtract) {
    const Interval self{10, 10};  // positions 10..19
    struct Case {
        Interval other;
        Intervals expected;
    } cases[] = {
        {{0, 5}, {{10, 10}}},             // before
        {{0, 10}, {{10, 10}}},            // touching on the left
        {{20, 3}, {{10, 10}}},            // touching on the right
        {{12, 3}, {{10, 2}, {15, 5}}},    // inside: two pieces
        {{5, 8}, {{13, 7}}},              // covers the left end
        {{18, 10}, {{10, 8}}},            // covers the right end
        {{10, 10}, {}},                   // equal
        {{0, 100}, {}},                   // covers all
        {{10, 1}, {{11, 9}}},             // first position only
    };
    // An interval is a start and a length, so its end is exclusive. Taking {12, 3}, which is
    // 12..14, out of 10..19 leaves 10..11 and 15..19, that is {10, 2} and {15, 5}; an empty
    // remainder yields no piece rather than one of length 0.
    for (const auto& c : cases) {
        EXPECT_EQ(self.subtract(c.other), c.expected) << "other {" << c.other.start << ", " << c.other.len << "}";
    }
}

// ---------------------------------------------------------------- initialize

TEST(SplittingInitialize, AdmissibleWindowsFromCandidateRuns) {
    struct Case {
        const char* name;
        std::uint64_t b;
        std::vector<double> gains;
        Intervals expected;
    } cases[] = {
        {"b=1 all candidates", 1, filled(10, 1.0), {{1, 9}}},
        {"b=3 all candidates", 3, filled(10, 1.0), {{3, 5}}},  // k <= n - 3 leaves 3 on the right
        {"b=0 handled as 1", 0, filled(10, 1.0), {{1, 9}}},
        {"runs clipped and split by NaN", 2, {N, 1, 1, 1, N, N, 1, 1, 1, 1}, {{2, 2}, {6, 3}}},
        {"run inside the margin is dropped", 3, {N, 1, 1, N, 1, 1, 1, N, 1, 1}, {{4, 3}}},
        {"window wider than the data", 6, filled(10, 1.0), {}},
        {"b beyond n + 1", 50, filled(10, 1.0), {}},
        {"no candidates", 1, filled(10, N), {}},
    };
    // A split at k puts k samples on the left and n - k on the right, so admissible positions
    // satisfy b <= k <= n - b. With b = 2 and n = 10 that is 2..8, which clips the runs 1..3 and
    // 6..9 to {2, 2} and {6, 3}. For b = 50 the upper bound n - b would be negative, which
    // unsigned arithmetic cannot express, so that case guards against a wrapped window.
    for (const auto& c : cases) {
        FittingState s = hand_state(10, {c.gains});
        s = initialize(BestSplit{.min_interval_samples = c.b}, std::move(s));
        ASSERT_EQ(s.split_state.allowed.size(), 1u) << c.name;
        EXPECT_EQ(s.split_state.allowed[0], c.expected) << c.name;
        // allowed_counts must equal the summed interval lengths, because random strategies draw
        // abstract indices from that range and map them back to positions.
        std::size_t total = 0;
        for (const auto& iv : c.expected) total += iv.len;
        EXPECT_EQ(s.split_state.allowed_counts, (std::vector<std::size_t>{total})) << c.name;
    }
}

TEST(SplittingInitialize, RefusesUninitialisedStatistics) {
    FittingState s = hand_state(4, {filled(4, 1.0)});
    // The gains stay valid here, so the flag alone has to cause the refusal.
    s.stats.initialized = false;
    try {
        initialize(RandomSplit{}, std::move(s));
        FAIL() << "no error";
    } catch (const orv::InternalError& e) {
        EXPECT_STREQ(e.what(), "Statistics are not initialized yet!");
    }
}

// The real pipeline: refinement marks ties and interval ends, binning masks
// non-edges, and only what survives becomes admissible.
TEST(SplittingInitialize, FromRefinedAndBinnedState) {
    const std::size_t n = 12;
    orv::Matrix x(n, 3);
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        x(i, 0) = static_cast<double>(i);
        x(i, 1) = 4.0;                            // constant
        x(i, 2) = static_cast<double>(i % 6);     // pairs of ties
        y[i] = std::cos(static_cast<double>(i));  // mixed signs
    }
    // The order matters: refinement fills the gain table, binning masks entries of it with NaN,
    // and the split initialisation reads what is left. Masking after the last step would not reach
    // the admissible intervals.
    auto make = [&](std::optional<std::uint16_t> max_bins, std::uint64_t b) {
        FittingState s = FittingState::create(x.view(), orv::VectorView::of(y));
        s = refinement::initialize(refinement::RefinementStrategy{}, std::move(s));
        s = apply_histogram_binning_mask(std::move(s), max_bins);
        return initialize(BestSplit{.min_interval_samples = b}, std::move(s));
    };
    const FittingState plain = make(std::nullopt, 1);
    // The whole-range interval marks its first and last position, so 1..n-2 remain.
    EXPECT_EQ(plain.split_state.allowed[0], (Intervals{{1, n - 2}}));
    EXPECT_TRUE(plain.split_state.allowed[1].empty());
    EXPECT_EQ(plain.split_state.allowed_counts[1], 0u);
    // Sorted feature 2 is 0,0,1,1,...,5,5: only even positions separate values.
    EXPECT_EQ(plain.split_state.allowed[2], (Intervals{{2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 1}}));

    // With 12 samples and b = 3 the window is 3..9, seven positions, which is n - 5.
    EXPECT_EQ(make(std::nullopt, 3).split_state.allowed[0], (Intervals{{3, n - 5}}));

    // Three bins over 12 samples have inner edges at 4 and 8. Both also separate different values
    // in the tied feature 2 (1 from 2 and 3 from 4), so that feature keeps them, while the
    // constant one still has none.
    const FittingState binned = make(3, 1);
    EXPECT_EQ(binned.split_state.allowed[0], (Intervals{{4, 1}, {8, 1}}));
    EXPECT_EQ(binned.split_state.allowed[2], (Intervals{{4, 1}, {8, 1}}));
    EXPECT_TRUE(binned.split_state.allowed[1].empty());
}

// ---------------------------------------------------------------- mapping

TEST(SplittingMapAbstract, WalksIntervalsInOrder) {
    const std::vector<Intervals> allowed{{{2, 3}, {10, 2}}, {}};
    // Each pair holds the position and the index of its interval. Abstract indices number the
    // admissible positions without the gaps: the first interval takes 0..2, so index 3 is offset 0
    // in the second one, position 10.
    const std::pair<std::size_t, std::size_t> expected[] = {{2, 0}, {3, 0}, {4, 0}, {10, 1}, {11, 1}};
    for (std::size_t a = 0; a < 5; ++a) EXPECT_EQ(map_abstract_to_position(allowed, 0, a), expected[a]) << a;

    // Index 5 is the first one past the five admissible positions of feature 0, and feature 1 has
    // no valid index at all, not even 0.
    for (const auto& [f, a] : {std::pair<std::size_t, std::size_t>{0, 5}, {0, 1000}, {1, 0}}) {
        try {
            map_abstract_to_position(allowed, f, a);
            ADD_FAILURE() << "no error for " << f << ", " << a;
        } catch (const orv::InternalError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid abstract index: " + std::to_string(a));
        }
    }
    // A feature beyond the outer vector must raise the same error type instead of reading out of
    // bounds.
    EXPECT_THROW(map_abstract_to_position(allowed, 2, 0), orv::InternalError);
}

// ---------------------------------------------------------------- forbid

TEST(SplittingForbid, CutsOnlyTheIntervalHoldingTheSplit) {
    struct Case {
        const char* name;
        std::uint64_t b;
        Intervals before;
        std::size_t index, position;
        Intervals after;
    } cases[] = {
        {"two pieces", 2, {{2, 17}, {25, 5}}, 0, 10, {{2, 7}, {12, 7}, {25, 5}}},
        {"later interval, re-sorted", 1, {{2, 3}, {10, 10}, {30, 2}}, 1, 14, {{2, 3}, {10, 4}, {15, 5}, {30, 2}}},
        {"near the start", 3, {{0, 5}}, 0, 1, {{4, 1}}},
        {"neighbour interval within b stays", 3, {{2, 3}, {6, 4}}, 1, 6, {{2, 3}, {9, 1}}},
        {"whole interval removed", 5, {{3, 4}, {20, 3}}, 0, 5, {{20, 3}}},
        {"b=0 handled as 1", 0, {{1, 9}}, 0, 4, {{1, 3}, {5, 5}}},
    };
    // A cut at p removes the positions strictly between p - b and p + b, from the interval named
    // by allowed_index alone. With b = 3 and p = 6 that is 4..8: {6, 4} shrinks to {9, 1}, yet {2,
    // 3} keeps its position 4. In the case near the start p - b is negative, so the lower end has
    // to stop at 0.
    for (const auto& c : cases) {
        FittingState s = hand_state(40, {filled(40, 1.0)});
        s.split_state.allowed = {c.before};
        std::size_t before = 0, after = 0;
        for (const auto& iv : c.before) before += iv.len;
        for (const auto& iv : c.after) after += iv.len;
        // The count is set by hand to match the intervals, as initialize would leave it; the call
        // under test has to keep the two in step.
        s.split_state.allowed_counts = {before};
        SplitAct split;
        split.allowed_index = c.index;
        split.position = c.position;
        s = forbid_around_split(BestSplit{.min_interval_samples = c.b}, std::move(s), split);
        EXPECT_EQ(s.split_state.allowed[0], c.after) << c.name;
        EXPECT_EQ(s.split_state.allowed_counts[0], after) << c.name;
    }
    // The documented example loses exactly 3 positions (9, 10, 11).
    FittingState s = hand_state(40, {filled(40, 1.0)});
    s.split_state.allowed = {{{2, 17}}};
    s.split_state.allowed_counts = {17};
    SplitAct split;
    split.position = 10;
    s = forbid_around_split(RandomSplit{.min_interval_samples = 2}, std::move(s), split);
    EXPECT_EQ(s.split_state.allowed_counts[0], 14u);

    // After the cut the feature has two intervals, so index 5 names none of them and must be
    // refused.
    split.allowed_index = 5;
    EXPECT_THROW(forbid_around_split(BestSplit{}, std::move(s), split), orv::InternalError);
}

// ---------------------------------------------------------------- BestSplit, penalty, resplit

TEST(SplittingBest, FirstOfEqualGainsWinsAndOnlyAdmissiblePositionsCount) {
    // Feature 0: gain 3 at positions 2 and 4; a larger gain at 6 lies outside the
    // admissible window (b = 2 on n = 7 allows 2..5). Feature 1: gain 3 at 3.
    FittingState s = hand_state(7, {{N, 1, 3, 2, 3, 1, 9}, {N, 1, 2, 3, 1, 1, 1}});
    // The same parameters go to initialize and to the proposal, so both work with b = 2.
    const SplitStrategyParams params = BestSplit{.min_interval_samples = 2};
    s = initialize(params, std::move(s));
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(1);
    const auto action = propose_next_action(params, s, rng);
    const SplitAct* split = as_split(action);
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->feature, 0u);
    EXPECT_EQ(split->position, 2u);
    EXPECT_EQ(split->allowed_index, 0u);
    EXPECT_EQ(split->gain, 3.0);
    const auto [left, right] = refinement::split_updates(s, 0, 2);
    EXPECT_EQ(split->left_update, left);
    EXPECT_EQ(split->right_update, right);
    // Unequal updates make the two checks above meaningful: a swapped left and right would be
    // caught.
    EXPECT_NE(left, right);

    // sample_best_split reports the allowed index of the winning interval.
    const std::vector<Intervals> allowed{{{1, 1}, {4, 2}}, {{2, 1}}};
    // The 5 at position 2 lies in no interval of feature 0, so the candidates there are 1 at
    // position 1 and 7 at positions 4 and 5. Feature 1 also offers 7, but a later equal gain does
    // not displace an earlier one, which leaves position 4 in interval 1.
    const auto best = sample_best_split(allowed, {{N, 1, 5, 2, 7, 7}, {N, N, 7}});
    ASSERT_TRUE(best);
    EXPECT_EQ(best->feature, 0u);
    EXPECT_EQ(best->position, 4u);
    EXPECT_EQ(best->allowed_index, 1u);
    EXPECT_EQ(best->gain, 7.0);
    using Gains = std::vector<std::vector<double>>;
    EXPECT_FALSE(sample_best_split(std::vector<Intervals>{Intervals{{1, 2}}}, Gains{{N, N, N}}));
    // An admissible interval that runs past the cache is a broken invariant.
    EXPECT_THROW(sample_best_split(std::vector<Intervals>{Intervals{{1, 5}}}, Gains{{N, 1, 1}}), orv::InternalError);
    // Two features have intervals but the gain table has one row, which must be reported even
    // though the first feature has nothing to scan.
    EXPECT_THROW(sample_best_split(std::vector<Intervals>{Intervals{}, Intervals{{1, 1}}}, Gains{{N, 1}}),
                 orv::InternalError);
}

TEST(SplittingProposal, PenaltyAndResplitArbitration) {
    // Best split: gain 2 at feature 0, position 2. Boundaries: feature 1 has
    // resplit gains (NaN, 1.5, 1.5): the first 1.5 (boundary 1) is the best.
    auto make = [](double resplit_gain) {
        FittingState s = hand_state(6, {{N, 1, 2, 1, 1, N}, {N, 1, 1, 1, 1, N}});
        // The NaN boundary comes first so that a scan starting from its value, or comparing
        // carelessly with NaN, would miss the later 1.5.
        add_resplit(s, 1, 1, N);
        add_resplit(s, 1, 3, resplit_gain);
        add_resplit(s, 1, 4, resplit_gain);
        return initialize(BestSplit{}, std::move(s));
    };
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(7);
    struct Case {
        const char* name;
        double penalty, resplit_gain;
        std::size_t consecutive;
        int expected;  // 0 none, 1 split, 2 resplit
    } cases[] = {
        {"split beats smaller resplit", 0.0, 1.5, 0, 1},
        {"equal gains go to the resplit", 0.0, 2.0, 0, 2},
        {"larger resplit", 0.0, 2.5, 0, 2},
        {"penalty equal to gain keeps the split", 2.0, 1.5, 0, 1},
        {"penalty above gain drops the split, resplit stays", 2.01, 1.5, 0, 2},
        {"penalty does not apply to the resplit", 100.0, 0.1, 0, 2},
        {"fifth consecutive resplit still allowed", 0.0, 2.5, 4, 2},
        {"after five resplits only splits", 0.0, 2.5, 5, 1},
        {"after five resplits and a penalised split: nothing", 3.0, 2.5, 5, 0},
    };
    // The penalty is a threshold on the split gain and is not subtracted from it: with penalty 2.0
    // the split of gain 2.0 survives and still beats a resplit of 1.5. Between the two kinds an
    // equal gain favours the resplit. A consecutive count of 4 still admits a resplit, while 5
    // bars it and leaves the split or nothing.
    for (const auto& c : cases) {
        FittingState s = make(c.resplit_gain);
        s.consecutive_resplits = c.consecutive;
        const auto action = propose_next_action(BestSplit{.complexity_penalty = c.penalty}, s, rng);
        // The value -1 stands for an action that is neither kind, so it fails the comparison in
        // every case.
        const int kind = !action ? 0 : as_split(action) ? 1 : as_resplit(action) ? 2 : -1;
        ASSERT_EQ(kind, c.expected) << c.name;
        if (kind == 2) {
            const ResplitAct& r = *as_resplit(action);
            EXPECT_EQ(r.feature, 1u) << c.name;
            EXPECT_EQ(r.boundary, 1u) << c.name;
            EXPECT_EQ(r.position, 3u) << c.name;
            EXPECT_EQ(r.gain, c.resplit_gain) << c.name;
            EXPECT_EQ(r.left_update, (UpdatePair{1101.0, 0.25})) << c.name;
            EXPECT_EQ(r.right_update, (UpdatePair{1101.0, 0.75})) << c.name;
        }
    }
}

TEST(SplittingProposal, ResplitScanStaysWithinBothListsAndNothingLeftIsNone) {
    FittingState s = hand_state(5, {filled(5, N), filled(5, N)});
    s = initialize(BestSplit{}, std::move(s));
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(3);
    EXPECT_FALSE(propose_next_action(BestSplit{}, s, rng));

    // A resplit entry with no matching split position is ignored.
    s.stats.resplit_error_reductions[0] = {4.0};
    EXPECT_FALSE(propose_best_resplit(s));
    add_resplit(s, 1, 2, 0.5);
    const auto r = propose_best_resplit(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 0.5);
    EXPECT_EQ(r->second.feature, 1u);
}

// ---------------------------------------------------------------- RandomSplit

// Ten features of n = 8; feature f has gain 10 + f at position 3 (higher features
// better), other positions gain 1. Features listed in `closed` have no admissible position.
FittingState ten_features(const std::set<std::size_t>& closed) {
    std::vector<std::vector<double>> gains;
    for (std::size_t f = 0; f < 10; ++f) {
        // An open feature has at most six admissible positions, far below the split_try of 100
        // used with this state, so column sampling is the one possible source of draws.
        std::vector<double> g = closed.count(f) ? filled(8, N) : std::vector<double>{N, 1, 1, 1, 1, 1, 1, N};
        if (!closed.count(f)) g[3] = 10.0 + static_cast<double>(f);
        gains.push_back(g);
    }
    return initialize(RandomSplit{}, hand_state(8, gains));
}

TEST(SplittingRandom, ColumnSamplingOnlyWhenTooFewFeaturesAreAdmissible) {
    // All ten admissible, t = 8: every feature is examined in order and, with
    // split_try above every count, no draw is made at all.
    for (double colsample : {0.8, 1.0, 3.0, 0.0}) {
        const FittingState s = ten_features({});
        ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(11);
        const ChaCha12Rng untouched = rng;
        const auto a = propose_next_action(RandomSplit{.split_try = 100, .colsample_bytree = colsample}, s, rng);
        ASSERT_NE(as_split(a), nullptr) << colsample;
        EXPECT_EQ(as_split(a)->feature, 9u) << colsample;
        EXPECT_EQ(as_split(a)->position, 3u) << colsample;
        EXPECT_TRUE(SameStream(rng, untouched)) << colsample;
    }

    // Five admissible < t = 8: 8 of the 10 features are drawn; the best among the
    // drawn admissible ones wins, and exactly that one draw is consumed.
    const std::set<std::size_t> closed{0, 2, 4, 6, 8};
    const FittingState s = ten_features(closed);
    std::set<std::size_t> winners;
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
        ChaCha12Rng replay = rng;
        // The replay draws from the same generator state as the proposal, so it yields the same 8
        // features. Gains rise with the feature number, hence the expected winner is the highest
        // open feature among those drawn.
        const auto drawn = orv::random::sample_distinct(replay, 10, 8);
        std::size_t expected = 0;
        bool any = false;
        for (std::size_t f : drawn) {
            if (closed.count(f)) continue;
            if (!any || f > expected) expected = f;
            any = true;
        }
        const auto a = propose_next_action(RandomSplit{.split_try = 100, .colsample_bytree = 0.8}, s, rng);
        ASSERT_TRUE(any);  // 8 drawn from 10 always include an admissible odd feature
        ASSERT_NE(as_split(a), nullptr);
        EXPECT_EQ(as_split(a)->feature, expected) << "seed " << seed;
        EXPECT_TRUE(SameStream(rng, replay)) << "seed " << seed;
        winners.insert(expected);
    }
    EXPECT_GT(winners.size(), 1u);  // feature 9 is sometimes left out of the draw
}

TEST(SplittingRandom, PositionDrawsAndTies) {
    // Fewer admissible positions than split_try: all examined in ascending order,
    // so of the equal gains at positions 2 and 5 the first is kept.
    FittingState few = hand_state(8, {{N, 1, 4, 1, N, 4, 1, N}});
    few = initialize(RandomSplit{}, std::move(few));
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(5);
    const ChaCha12Rng untouched = rng;
    const auto a = propose_next_action(RandomSplit{.split_try = 10}, few, rng);
    ASSERT_NE(as_split(a), nullptr);
    EXPECT_EQ(as_split(a)->position, 2u);
    EXPECT_EQ(as_split(a)->allowed_index, 0u);
    EXPECT_TRUE(SameStream(rng, untouched));

    // Exactly split_try positions are drawn (a random order), so the equal gain
    // drawn first wins: abstract index 1 is position 2, index 3 is position 5.
    std::set<std::size_t> firsts;
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        ChaCha12Rng r = ChaCha12Rng::seed_from_u64(seed);
        ChaCha12Rng replay = r;
        std::size_t first = 0;
        // The abstract indices 0..4 stand for positions 1, 2, 3, 5 and 6. Drawing 5 of 5 is a
        // permutation, and whichever of indices 1 and 3 comes up earlier decides the tie.
        for (std::size_t idx : orv::random::sample_distinct(replay, 5, 5)) {
            if (idx == 1 || idx == 3) {
                first = idx == 1 ? 2 : 5;
                break;
            }
        }
        // A split_try equal to the number of admissible positions still draws, unlike the larger
        // split_try of 10 above, and the stream comparison pins that boundary.
        const auto act = propose_next_action(RandomSplit{.split_try = 5}, few, r);
        ASSERT_NE(as_split(act), nullptr);
        EXPECT_EQ(as_split(act)->position, first) << "seed " << seed;
        EXPECT_TRUE(SameStream(r, replay)) << "seed " << seed;
        firsts.insert(first);
    }
    EXPECT_EQ(firsts.size(), 2u);

    // More than split_try positions: split_try distinct abstract indices are drawn
    // and the best of those positions wins (first drawn among equals).
    const std::size_t n = 60;
    std::vector<double> g(n);
    for (std::size_t k = 0; k < n; ++k) g[k] = static_cast<double>((k * 37) % 11);  // many ties
    g[0] = N;
    g[20] = N;  // two admissible intervals: 1..19 and 21..59
    FittingState many = initialize(RandomSplit{}, hand_state(n, {g}));
    // The intervals hold 19 and 39 positions, 58 together, which is the range the replay below
    // draws from.
    ASSERT_EQ(many.split_state.allowed_counts[0], 58u);
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        ChaCha12Rng r = ChaCha12Rng::seed_from_u64(seed);
        ChaCha12Rng replay = r;
        std::size_t best_k = 0, best_i = 0;
        // Gains start at 0, so -1 lets the first drawn position in; the strict comparison below
        // then keeps the earliest drawn among equal gains.
        double best_g = -1;
        for (std::size_t idx : orv::random::sample_distinct(replay, 58, 5)) {
            // Indices 0..18 map to positions 1..19 and indices from 19 on skip the NaN at 20:
            // index 18 gives 19, index 19 gives 21.
            const std::size_t k = idx < 19 ? idx + 1 : idx + 2;
            if (g[k] > best_g) {
                best_g = g[k];
                best_k = k;
                best_i = idx < 19 ? 0 : 1;
            }
        }
        const auto act = propose_next_action(RandomSplit{.split_try = 5}, many, r);
        ASSERT_NE(as_split(act), nullptr);
        EXPECT_EQ(as_split(act)->position, best_k) << "seed " << seed;
        EXPECT_EQ(as_split(act)->allowed_index, best_i) << "seed " << seed;
        EXPECT_TRUE(SameStream(r, replay)) << "seed " << seed;
    }
}

// ---------------------------------------------------------------- TopKSplits

TEST(SplittingTopK, FillRuleAndUniformDrawAmongKept) {
    // Three candidates: (0, 2) gain 5, (1, 1) gain 7, (1, 3) gain 6.
    const FittingState s = initialize(TopKSplits{}, hand_state(5, {{N, N, 5, N, N}, {N, 7, N, 6, N}}));
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(2);

    // Only three candidates exist, so asking for ten that must all be filled yields no action. A
    // top_k of 0 keeps nothing to draw from, even without the fill rule.
    EXPECT_FALSE(propose_next_action(TopKSplits{.top_k = 10, .must_fill_all_k = true}, s, rng));
    EXPECT_FALSE(propose_next_action(TopKSplits{.top_k = 0, .must_fill_all_k = false}, s, rng));

    auto draws = [&](std::uint64_t top_k, bool must_fill) {
        std::set<std::pair<std::size_t, std::size_t>> seen;
        for (std::uint64_t seed = 0; seed < 60; ++seed) {
            ChaCha12Rng r = ChaCha12Rng::seed_from_u64(seed);
            ChaCha12Rng replay = r;
            const auto a = propose_next_action(TopKSplits{.top_k = top_k, .must_fill_all_k = must_fill}, s, r);
            const SplitAct* sp = as_split(a);
            // The lambda returns a value, so the ASSERT macros, which return void, cannot be used
            // here; the failure is recorded and the loop goes on.
            if (!sp) {
                ADD_FAILURE() << "no split";
                continue;
            }
            // One draw per proposal, over the kept entries in descending gain order.
            const std::pair<std::size_t, std::size_t> sorted[] = {{1, 1}, {1, 3}, {0, 2}};
            // When fewer candidates exist than top_k, the draw runs over those present: top_k = 10
            // draws from 3. Using 10 as the range would change the replayed index.
            const std::size_t kept = std::min<std::size_t>(top_k, 3);
            const auto pick = sorted[orv::random::gen_index(replay, kept)];
            EXPECT_EQ(std::make_pair(sp->feature, sp->position), pick) << "seed " << seed;
            EXPECT_TRUE(SameStream(r, replay));
            seen.insert(pick);
        }
        return seen;
    };
    EXPECT_EQ(draws(10, false).size(), 3u);
    EXPECT_EQ(draws(2, true), (std::set<std::pair<std::size_t, std::size_t>>{{1, 1}, {1, 3}}));
    EXPECT_EQ(draws(3, true).size(), 3u);  // exactly filled
}

TEST(SplittingTopK, EqualGainsKeepCollectionOrder) {
    // Gain 7 at (0, 3), (1, 1) and (1, 2): with top_k = 2 only the first two in
    // (feature, position) order are kept.
    const FittingState s = initialize(TopKSplits{}, hand_state(5, {{N, 1, 2, 7, N}, {N, 7, 7, 1, N}}));
    std::set<std::pair<std::size_t, std::size_t>> seen;
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        ChaCha12Rng r = ChaCha12Rng::seed_from_u64(seed);
        const auto a = propose_next_action(TopKSplits{.top_k = 2, .must_fill_all_k = true}, s, r);
        ASSERT_NE(as_split(a), nullptr);
        seen.insert({as_split(a)->feature, as_split(a)->position});
    }
    // Position (1, 2) has the same gain of 7 but was collected third, so none of the 40 seeds may
    // produce it.
    EXPECT_EQ(seen, (std::set<std::pair<std::size_t, std::size_t>>{{0, 3}, {1, 1}}));
}

}  // namespace
