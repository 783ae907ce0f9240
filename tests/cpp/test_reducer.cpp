/*
 * Checks how the reducer turns a fitting state and one action into the next state. A fixture fits
 * ten rows of two features up to initialization, then feeds hand-made split, resplit, merge,
 * scale, terminate and batch actions through the reducer, which consumes the old state. The tests
 * compare factors, sample values, counters and the error with numbers worked out by hand, and
 * several end with a consistency check of the whole state. Updates are offsets from 1, so a pair
 * (u, v) multiplies the two components by 1 + u and 1 + v.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fit_fixtures.hpp"
#include "orv/common/errors.hpp"
#include "state_checks.hpp"
#include "orv/grid_tensor/reducer.hpp"
#include "orv/grid_tensor/refinement.hpp"
#include "orv/grid_tensor/splitting.hpp"

using namespace orv::grid_tensor;
using refinement::RefinementStrategy;

namespace {

// Feature 0 equals the row number, so its sorted positions are the row ids, while feature 1 is a
// permutation of 0 to 9. Neither has ties.
struct Fixture {
    orv::testing::Data data;
    RefinementStrategy r = RefinementStrategy::from_params({});
    SplitStrategyParams split = BestSplit{};
    FittingState state;

    explicit Fixture(bool non_negative) {
        data.n = 10;
        data.p = 2;
        for (std::size_t i = 0; i < 10; ++i) {
            data.x.push_back(static_cast<double>(i));
            data.x.push_back(static_cast<double>((i * 7) % 10));
            // The sine changes sign over the ten rows, which gives a two-component state. With the
            // absolute value plus 0.2 the targets stay positive (row 0 gets 0.2) and the state has
            // a single component.
            const double v = std::sin(static_cast<double>(i)) * 2.0;
            data.y.push_back(non_negative ? std::abs(v) + 0.2 : v);
        }
        state = FittingState::create(data.xv(), data.yv());
        state = refinement::initialize(r, std::move(state));
        state = splitting::initialize(split, std::move(state));
    }

    // The state is moved into the reducer, so a throw may leave it unusable. Build a new fixture
    // after an action that fails.
    void apply(const FittingAction& a) { state = reducer::fitting_reducer(std::move(state), a, r, split); }

    // Values come in ascending order of feature j, so the first k entries are the left half of a
    // split at position k.
    std::vector<double> f_plus_sorted(std::size_t j) const {
        std::vector<double> out;
        for (auto c : state.stats.sorted_indices(j)) out.push_back(state.f_plus[c]);
        return out;
    }
};

// The gain is whatever the caller passes, not one computed from the data, so a test can recognise
// it in the error afterwards.
SplitAct split_at(std::size_t f, std::size_t k, UpdatePair left, UpdatePair right, double gain = 0.25) {
    return SplitAct{left, right, f, gain, 0, k};
}

}  // namespace

TEST(Reducer, SplitRevaluesBothHalvesAndOnlyTheirSamples) {
    Fixture fx(false);
    ASSERT_FALSE(is_single_component(fx.state));
    const auto before = fx.f_plus_sorted(0);
    const auto minus_before = fx.state.f_minus;
    const double err = fx.state.error;
    // Equal entries in a pair scale both components alike: the backbones go from 1 to 1.5 and 0.5,
    // and the tilts stay at ln(1) / 2 = 0.
    fx.apply(split_at(0, 4, {0.5, 0.5}, {-0.5, -0.5}));
    EXPECT_EQ(fx.state.split_positions[0], (std::vector<std::size_t>{4}));
    EXPECT_DOUBLE_EQ(fx.state.backbone_values[0][0], 1.5);
    EXPECT_DOUBLE_EQ(fx.state.backbone_values[0][1], 0.5);
    EXPECT_DOUBLE_EQ(fx.state.tilt_values[0][0], 0.0);
    EXPECT_DOUBLE_EQ(fx.state.tilt_values[0][1], 0.0);
    const auto after = fx.f_plus_sorted(0);
    for (std::size_t q = 0; q < 10; ++q) EXPECT_DOUBLE_EQ(after[q], before[q] * (q < 4 ? 1.5 : 0.5)) << q;
    for (std::size_t c = 0; c < 10; ++c)
        EXPECT_DOUBLE_EQ(fx.state.f_minus[c], minus_before[c] * (fx.state.stats.sample_ranks(0)[c] < 4 ? 1.5 : 0.5));
    // A split subtracts the gain carried by the action and does not sum the residuals again.
    EXPECT_DOUBLE_EQ(fx.state.error, err - 0.25);
    EXPECT_EQ(fx.state.active_splits, 1u);
    EXPECT_EQ(fx.state.split_count, 1u);
    // Resplit entries are kept per boundary and interval statistics per interval, so one split
    // leaves one and two.
    EXPECT_EQ(fx.state.stats.resplit_error_reductions[0].size(), 1u);
    EXPECT_EQ(fx.state.stats.interval_stats[0].size(), 2u);
    EXPECT_TRUE(orv::testing::state_is_consistent(fx.r, fx.state));
}

TEST(Reducer, MultipliersAndValuesAreClamped) {
    Fixture fx(false);
    // Multipliers are held to [0.05, 20]: 1 + 100 becomes 20, and 1 - 2 = -1 becomes 0.05.
    fx.apply(split_at(0, 5, {100.0, 100.0}, {-2.0, -2.0}));
    EXPECT_DOUBLE_EQ(fx.state.backbone_values[0][0], 20.0);
    EXPECT_DOUBLE_EQ(fx.state.backbone_values[0][1], 0.05);

    Fixture tiny(false);
    // These writes bypass the reducer and leave the values derived from them stale, so only the
    // clamped factors are checked below.
    tiny.state.backbone_values[1][0] = 1e-9;
    tiny.state.tilt_values[1][0] = 9.9;
    // On the right the multipliers are 20 and 0.05. Half the log of their ratio, ln(400) / 2 or
    // about 3.0, is added to the tilt, giving 12.9 before the limit of 10.
    tiny.apply(split_at(1, 5, {-0.95, -0.95}, {19.0, -0.95}));
    EXPECT_DOUBLE_EQ(tiny.state.backbone_values[1][0], 1e-10);  // 1e-9 * 0.05 clamped
    EXPECT_DOUBLE_EQ(tiny.state.tilt_values[1][1], 10.0);       // 9.9 + ln(400)/2 clamped
}

TEST(Reducer, SingleComponentSplitMovesBackbonesOnly) {
    Fixture fx(true);
    ASSERT_TRUE(is_single_component(fx.state));
    // Only the first entry of each pair counts here: 1 + 0.5 and 1 - 0.2. The 0.3 and 0.4 must not
    // show up in a backbone or tilt.
    fx.apply(split_at(0, 3, {0.5, 0.3}, {-0.2, 0.4}));
    EXPECT_DOUBLE_EQ(fx.state.backbone_values[0][0], 1.5);
    EXPECT_DOUBLE_EQ(fx.state.backbone_values[0][1], 0.8);
    EXPECT_EQ(fx.state.tilt_values[0], (std::vector<double>{0.0, 0.0}));
    EXPECT_TRUE(is_single_component(fx.state));
    EXPECT_TRUE(orv::testing::state_is_consistent(fx.r, fx.state));
}

TEST(Reducer, ResplitKeepsTheGridAndCountsConsecutively) {
    Fixture fx(false);
    fx.apply(split_at(0, 4, {0.1, 0.2}, {-0.1, 0.0}));
    const auto positions = fx.state.split_positions;
    // The last two fields name the boundary by index and by sorted position. Both resplits revisit
    // the one at position 4.
    fx.apply(ResplitAct{{0.2, 0.1}, {0.05, -0.05}, 0, 0.1, 0, 4});
    fx.apply(ResplitAct{{0.0, 0.1}, {0.05, 0.0}, 0, 0.1, 0, 4});
    EXPECT_EQ(fx.state.split_positions, positions);
    EXPECT_EQ(fx.state.active_splits, 1u);
    EXPECT_EQ(fx.state.consecutive_resplits, 2u);
    EXPECT_EQ(fx.state.resplit_count, 2u);
    EXPECT_TRUE(orv::testing::state_is_consistent(fx.r, fx.state));
    fx.apply(split_at(1, 6, {0.1, 0.1}, {0.1, 0.1}));
    EXPECT_EQ(fx.state.consecutive_resplits, 0u);
    EXPECT_TRUE(orv::testing::state_is_consistent(fx.r, fx.state));
}

TEST(Reducer, MergeRecomputesTheErrorAndNeverGoesBelowZeroSplits) {
    Fixture fx(false);
    fx.apply(split_at(0, 4, {0.3, -0.2}, {-0.1, 0.2}));
    fx.apply(split_at(0, 7, {0.1, 0.1}, {0.2, 0.0}));
    ASSERT_EQ(fx.state.split_positions[0].size(), 2u);
    // Forced to zero although two splits exist, so that a plain decrement in the merge would go
    // below zero.
    fx.state.active_splits = 0;
    // A zero update means multipliers of 1, set by hand for boundary 1, the one at position 7 that
    // the merge removes.
    fx.state.stats.merge_updates[0][1] = {0.0, 0.0};
    fx.apply(MergeAct{0, 0.0, 1, 7});
    EXPECT_EQ(fx.state.split_positions[0], (std::vector<std::size_t>{4}));
    EXPECT_EQ(fx.state.backbone_values[0].size(), 2u);
    EXPECT_EQ(fx.state.active_splits, 0u);
    EXPECT_EQ(fx.state.merge_count, 1u);
    // Unlike a split, which trusts its gain, a merge has to leave the error equal to the sum of
    // squared residuals.
    double sum = 0.0;
    for (double r : fx.state.residuals) sum += r * r;
    EXPECT_DOUBLE_EQ(fx.state.error, sum);
    EXPECT_TRUE(orv::testing::state_is_consistent(fx.r, fx.state));
}

TEST(Reducer, MergeWithoutAComputedUpdateKeepsTheLeftFactors) {
    Fixture fx(false);
    fx.apply(split_at(0, 4, {0.3, -0.2}, {-0.1, 0.2}));
    const double b_left = fx.state.backbone_values[0][0];
    const double d_left = fx.state.tilt_values[0][0];
    fx.apply(MergeAct{0, 0.0, 0, 4});  // merge_updates are never filled: (NaN, NaN)
    EXPECT_DOUBLE_EQ(fx.state.backbone_values[0][0], b_left);
    EXPECT_NEAR(fx.state.tilt_values[0][0], d_left, 1e-15);
    // A NaN used as a multiplier would spread into the sample values.
    for (double v : fx.state.f_plus) EXPECT_TRUE(std::isfinite(v));
    EXPECT_TRUE(orv::testing::state_is_consistent(fx.r, fx.state));
}

TEST(Reducer, ScaleTerminateAndBatch) {
    Fixture fx(false);
    const auto y_hat = fx.state.y_hat;
    const double err = fx.state.error;
    const auto prediction = fx.state.prediction;
    // Scaling changes y_hat and the residuals taken from it, but not the error or the prediction,
    // so afterwards the error need not match the residuals.
    fx.apply(ScaleAct{2.0});
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_DOUBLE_EQ(fx.state.y_hat[i], 2.0 * y_hat[i]);
        EXPECT_DOUBLE_EQ(fx.state.residuals[i], fx.data.y[i] - 2.0 * y_hat[i]);
    }
    EXPECT_EQ(fx.state.error, err);
    EXPECT_EQ(fx.state.prediction, prediction);
    EXPECT_EQ(fx.state.scaling, 2.0);

    Fixture b(false);
    // The split comes after the terminate action and is still applied, so a batch does not stop
    // early.
    BatchAct batch;
    batch.actions.push_back(TerminateAct{"done"});
    batch.actions.push_back(split_at(0, 5, {0.1, 0.1}, {0.1, 0.1}));
    b.apply(batch);
    EXPECT_TRUE(b.state.terminated);
    EXPECT_EQ(b.state.split_count, 1u);
}

TEST(Reducer, BadActionsAreInternalErrors) {
    Fixture fx(false);
    // The data has two features, so index 5 is out of range.
    EXPECT_THROW(fx.apply(split_at(5, 4, {0, 0}, {0, 0})), orv::InternalError);
    Fixture r(false);
    EXPECT_THROW(r.apply(ResplitAct{{0, 0}, {0, 0}, 0, 0.0, 0, 4}), orv::InternalError);  // no boundary yet
}
