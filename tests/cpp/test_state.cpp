#include <gtest/gtest.h>

#include <cmath>

#include "fit_fixtures.hpp"
#include "orv/common/errors.hpp"
#include "orv/grid_tensor/state.hpp"

using orv::grid_tensor::FittingState;
using orv::grid_tensor::Interval;

TEST(FittingState, NewStateHasOneNeutralIntervalPerFeature) {
    const auto d = orv::testing::synthetic(50, 3, 7);
    const FittingState s = FittingState::create(d.xv(), d.yv());
    ASSERT_EQ(s.backbone_values.size(), 3u);
    double sum_sq = 0.0;
    for (double v : d.y) sum_sq += v * v;
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(s.backbone_values[j], std::vector<double>{1.0});
        EXPECT_EQ(s.tilt_values[j], std::vector<double>{0.0});
        EXPECT_TRUE(s.split_positions[j].empty());
        EXPECT_EQ(s.stats.split_error_reductions[j].size(), 50u);
        EXPECT_EQ(s.stats.snapshots[j].size(), 1u);
    }
    for (std::size_t i = 0; i < 50; ++i) EXPECT_DOUBLE_EQ(s.residuals[i], d.y[i]);
    EXPECT_DOUBLE_EQ(s.error, sum_sq);
    EXPECT_DOUBLE_EQ(s.lambda_plus, 1e-10);
    EXPECT_FALSE(s.stats.initialized);
    EXPECT_FALSE(s.logging_state.has_value());
}

TEST(FittingState, AllowedIntervalIndexRange) {
    const std::vector<std::vector<Interval>> allowed{{{5, 3}, {20, 4}}, {}};
    struct Case { std::size_t a, b, first, last; } cases[] = {
        {0, 4, 1, 0}, {6, 21, 0, 1}, {8, 19, 1, 0}, {7, 7, 0, 0}, {0, 100, 0, 1}, {9, 8, 1, 0}, {23, 30, 1, 1},
    };
    for (const auto& c : cases) {
        const auto r = FittingState::compute_allowed_interval_index_range(allowed, 0, c.a, c.b);
        EXPECT_EQ(r.first, c.first) << c.a << ".." << c.b;
        EXPECT_EQ(r.second, c.last) << c.a << ".." << c.b;
    }
    const auto empty = FittingState::compute_allowed_interval_index_range(allowed, 1, 0, 10);
    EXPECT_EQ(empty, (std::pair<std::size_t, std::size_t>{1, 0}));
    EXPECT_THROW(FittingState::compute_allowed_interval_index_range(allowed, 2, 0, 1), orv::InternalError);
}

TEST(FittingState, AffectedRangesCoverTheChangedSamplesInEveryFeature) {
    // x1 = reversed x0, so the first half of feature 0 is the last half of feature 1.
    orv::testing::Data d;
    d.n = 10;
    d.p = 2;
    for (std::size_t i = 0; i < 10; ++i) {
        d.x.push_back(static_cast<double>(i));
        d.x.push_back(static_cast<double>(9 - i));
        d.y.push_back(1.0);
    }
    FittingState s = FittingState::create(d.xv(), d.yv(), orv::grid_tensor::FeatureOrder::compute(d.xv()));
    s.split_positions[1] = {3, 7};
    s.split_state.allowed = {{{1, 9}}, {{1, 2}, {4, 3}, {8, 2}}};

    const auto same = s.get_affected_ranges(0, 4, 4);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_LT(same[0].max_position, same[0].min_position);

    // Samples 0..4 sit at positions 5..9 of feature 1: intervals [3,7) and [7,10).
    const auto r = s.get_affected_ranges(0, 0, 5);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].feature, 0u);
    EXPECT_EQ(r[0].min_position, 0u);
    EXPECT_EQ(r[0].max_position, 4u);
    EXPECT_EQ(r[1].feature, 1u);
    EXPECT_EQ(r[1].min_position, 5u);
    EXPECT_EQ(r[1].max_position, 9u);
    // Region [3, 10) overlaps allowed intervals 1 ({4,3}) and 2 ({8,2}), not 0 ({1,2}).
    EXPECT_EQ(r[1].first_allowed, 1u);
    EXPECT_EQ(r[1].last_allowed, 2u);

    EXPECT_THROW(s.get_affected_ranges(2, 0, 1), orv::InternalError);
    EXPECT_THROW(s.get_affected_ranges(0, 5, 4), orv::InternalError);
}
