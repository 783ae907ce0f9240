/*
 * Checks the state that refinement initialization produces: the starting lambdas, the sorted order
 * of the features, the positions where a split may go and the gain stored for them. Small helpers
 * build a strategy and a data set, and the tests compare the initialized state with closed-form
 * values. Targets without negative values lead to single-component mode, where the minus side
 * stays at zero; signed targets use both components. A NaN gain marks a position that is not a
 * split candidate.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fit_fixtures.hpp"
#include "state_checks.hpp"
#include "orv/grid_tensor/refinement.hpp"

using orv::grid_tensor::FittingState;
using orv::grid_tensor::RefinementKind;
using orv::grid_tensor::RefinementStrategyParams;
using orv::grid_tensor::refinement::RefinementStrategy;

namespace {

RefinementStrategy strategy(RefinementKind kind, double alpha = 0.0) {
    RefinementStrategyParams p;
    p.kind = kind;
    p.alpha = alpha;
    return RefinementStrategy::from_params(p);
}

FittingState initialized(const orv::testing::Data& d, const RefinementStrategy& r) {
    return orv::grid_tensor::refinement::initialize(r, FittingState::create(d.xv(), d.yv()));
}

// The row count is read before x is moved from; the other order would give zero rows.
orv::testing::Data one_feature(std::vector<double> x, std::vector<double> y) {
    orv::testing::Data d;
    d.n = x.size();
    d.p = 1;
    d.x = std::move(x);
    d.y = std::move(y);
    return d;
}

}  // namespace

TEST(Refinement, NonNegativeTargetStartsInSingleComponentMode) {
    const auto d = orv::testing::synthetic(60, 3, 3, /*non_negative=*/true);
    const auto r = strategy(RefinementKind::L2);
    const FittingState s = initialized(d, r);
    // In this mode the fit starts from a constant prediction of 1, not from the mean of the
    // targets.
    EXPECT_EQ(s.lambda_plus, 1.0);
    EXPECT_EQ(s.lambda_minus, 0.0);
    EXPECT_TRUE(orv::grid_tensor::is_single_component(s));
    for (std::size_t i = 0; i < d.n; ++i) {
        EXPECT_EQ(s.f_minus[i], 0.0);
        EXPECT_EQ(s.prediction[i], 1.0);
        EXPECT_DOUBLE_EQ(s.residuals[i], d.y[i] - 1.0);
    }
    for (std::size_t j = 0; j < s.n_features; ++j)
        for (std::size_t k = 0; k < s.n_samples; ++k)
            if (!std::isnan(s.stats.split_error_reductions[j][k])) {
                // Updates are asked for only where a gain exists. Their range of -0.95 to 19 is
                // the multiplier range [0.05, 20] less 1, and the second entry stays 0 because
                // there is no minus component to move.
                const auto [u, v] = orv::grid_tensor::refinement::split_updates(s, j, k);
                for (const auto& side : {u, v}) {
                    EXPECT_EQ(side.second, 0.0);
                    EXPECT_GE(side.first, -0.95);
                    EXPECT_LE(side.first, 19.0);
                }
            }
    EXPECT_TRUE(s.stats.initialized);
    EXPECT_TRUE(orv::testing::state_is_consistent(r, s));
}

TEST(Refinement, InitialLambdasFromSignedTargets) {
    const auto d = one_feature({1, 2, 3, 4}, {2.0, -1.0, 3.0, -0.5});
    const FittingState l2 = initialized(d, strategy(RefinementKind::L2));
    // Each lambda is the sum of the targets of its sign, taken as magnitudes, over all four rows:
    // 2 + 3 = 5 and 1 + 0.5 = 1.5.
    EXPECT_DOUBLE_EQ(l2.lambda_plus, 5.0 / 4.0);
    EXPECT_DOUBLE_EQ(l2.lambda_minus, 1.5 / 4.0);
    for (double v : l2.prediction) EXPECT_DOUBLE_EQ(v, 5.0 / 4.0 - 1.5 / 4.0);

    // Huber weights 1.345/10, 1, 1.
    const auto h = one_feature({1, 2, 3}, {10.0, -1.0, 0.5});
    const FittingState hs = initialized(h, strategy(RefinementKind::Huber));
    // Only the target 10 exceeds 1.345 and is weighted down, to 0.1345. It adds 0.1345 * 10 =
    // 1.345 to the numerator, and the divisor 0.1345 + 1 + 1 = 2.1345 counts the rows of both
    // signs.
    EXPECT_DOUBLE_EQ(hs.lambda_plus, (1.345 + 0.5) / 2.1345);
    EXPECT_DOUBLE_EQ(hs.lambda_minus, 1.0 / 2.1345);
}

TEST(Refinement, SortedOrderTiesAndCandidateWindows) {
    // Values with ties; equal values keep ascending sample id.
    const auto d = one_feature({3, 1, 2, 1, 5, 4, 6}, {1, -1, 2, 0.5, -2, 1, 3});
    const FittingState s = initialized(d, strategy(RefinementKind::L2));
    // Sample 0 has the value 3, behind the two 1s and the 2, hence its rank of 3 below.
    EXPECT_EQ(s.stats.sorted_indices(0), (std::vector<std::uint32_t>{1, 3, 2, 0, 5, 4, 6}));
    EXPECT_EQ(s.stats.sample_ranks(0)[0], 3u);
    // Entry k stands for a split that puts sorted positions below k on the left and the rest on
    // the right.
    const auto& gain = s.stats.split_error_reductions[0];
    EXPECT_TRUE(std::isnan(gain[0]));  // interval start
    EXPECT_TRUE(std::isnan(gain[1]));  // tie between the two 1s
    EXPECT_TRUE(std::isnan(gain[6]));  // would leave one sample on the right
    for (std::size_t k = 2; k <= 5; ++k) EXPECT_FALSE(std::isnan(gain[k])) << k;

    const auto c = one_feature({2, 2, 2, 2, 2}, {1, -1, 1, -1, 1});
    const FittingState cs = initialized(c, strategy(RefinementKind::L2));
    // With a constant feature each position is a tie, so no candidate is left.
    for (double g : cs.stats.split_error_reductions[0]) EXPECT_TRUE(std::isnan(g));

    // Three samples: exactly one candidate, k = 1; two samples: none.
    const FittingState three = initialized(one_feature({1, 2, 3}, {1, -2, 3}), strategy(RefinementKind::L2));
    // The window is not symmetric: the left side may hold a single sample, but the right needs at
    // least two. With three samples k = 1 leaves 1 and 2, while k = 2 leaves 2 and 1 and is
    // refused.
    EXPECT_FALSE(std::isnan(three.stats.split_error_reductions[0][1]));
    EXPECT_TRUE(std::isnan(three.stats.split_error_reductions[0][2]));
    const FittingState two = initialized(one_feature({1, 2}, {1, -2}), strategy(RefinementKind::L2));
    EXPECT_TRUE(std::isnan(two.stats.split_error_reductions[0][1]));
}

TEST(Refinement, SingleComponentGainIgnoresTheAlphaTerm) {
    const auto d = one_feature({1, 2, 3, 4, 5, 6}, {0.5, 0.7, 2.0, 3.0, 3.5, 4.0});
    const auto r = strategy(RefinementKind::L2, /*alpha=*/2.0);
    const FittingState s = initialized(d, r);
    ASSERT_TRUE(orv::grid_tensor::is_single_component(s));
    // Left part of a split at 3: samples 0..2, u = 1, r = y - 1.
    const double spp = 3.0, srp = (0.5 - 1) + (0.7 - 1) + (2.0 - 1);
    // Alpha enters the denominator of the update. Here srp = 0.2, so the update is 0.2 / (3 + 2) =
    // 0.04, well inside the clamp.
    const double delta = std::min(20.0, std::max(0.05, srp / (spp + 2.0) + 1.0)) - 1.0;
    EXPECT_DOUBLE_EQ(orv::grid_tensor::refinement::split_updates(s, 0, 3).first.first, delta);
    // Right part: samples 3..5.
    const double rpp = 3.0, rrp = (3.0 - 1) + (3.5 - 1) + (4.0 - 1);
    const double rdelta = std::min(20.0, std::max(0.05, rrp / (rpp + 2.0) + 1.0)) - 1.0;
    // The gain is the plain drop in squared error for the shrunken updates, with no alpha penalty
    // subtracted. On the right the update is 7.5 / 5 = 1.5, which gives 2 * 1.5 * 7.5 - 2.25 * 3 =
    // 15.75.
    EXPECT_DOUBLE_EQ(s.stats.split_error_reductions[0][3],
                     (2 * delta * srp - delta * delta * spp) + (2 * rdelta * rrp - rdelta * rdelta * rpp));
}

TEST(Refinement, TwoComponentCachesMatchRecomputation) {
    // Both kinds run with a nonzero alpha, so the check covers the cached values with the penalty
    // in play.
    for (auto kind : {RefinementKind::L2, RefinementKind::Huber}) {
        const auto d = orv::testing::synthetic(80, 3, 11);
        const auto r = strategy(kind, 0.1);
        const FittingState s = initialized(d, r);
        EXPECT_FALSE(orv::grid_tensor::is_single_component(s));
        EXPECT_TRUE(orv::testing::state_is_consistent(r, s));
    }
}
