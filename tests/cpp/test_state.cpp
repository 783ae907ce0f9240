/*
 * Checks the starting point of a grid tensor fit and the index arithmetic that later steps rely
 * on. Samples are addressed by their position in a per-feature sorted order, and ranges of such
 * positions are mapped to split intervals and to the intervals where splitting is allowed. The
 * feature order is tested against a plain stable sort, since the range lookups translate positions
 * between features through it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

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
        // Backbone 1 and tilt 0 give the factor 1 * exp(0) = 1, so an unsplit feature changes no
        // product.
        EXPECT_EQ(s.backbone_values[j], std::vector<double>{1.0});
        EXPECT_EQ(s.tilt_values[j], std::vector<double>{0.0});
        EXPECT_TRUE(s.split_positions[j].empty());
        EXPECT_EQ(s.stats.split_error_reductions[j].size(), 50u);
        EXPECT_EQ(s.stats.snapshots[j].size(), 1u);
    }
    // Nothing is fitted yet, so the residuals are the targets and the error is their sum of
    // squares.
    for (std::size_t i = 0; i < 50; ++i) EXPECT_DOUBLE_EQ(s.residuals[i], d.y[i]);
    EXPECT_DOUBLE_EQ(s.error, sum_sq);
    EXPECT_DOUBLE_EQ(s.lambda_plus, 1e-10);
    EXPECT_FALSE(s.stats.initialized);
    EXPECT_FALSE(s.logging_state.has_value());
}

TEST(FittingState, AllowedIntervalIndexRange) {
    // An interval is a start and a length: {5, 3} covers positions 5 to 7 and {20, 4} covers 20 to
    // 23.
    const std::vector<std::vector<Interval>> allowed{{{5, 3}, {20, 4}}, {}};
    // a and b are both inclusive. No overlap is reported as {1, 0}, first above last; {8, 19}
    // falls in the gap and {9, 8} is reversed.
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
    // The splits cut feature 1 into positions [0, 3), [3, 7) and [7, 10).
    s.split_positions[1] = {3, 7};
    s.split_state.allowed = {{{1, 9}}, {{1, 2}, {4, 3}, {8, 2}}};

    // The arguments form a half-open range, so 4, 4 is empty; the result marks that with a maximum
    // below its minimum.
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
    // The bounds are the changed positions themselves, not widened to the interval start at 3.
    EXPECT_EQ(r[1].min_position, 5u);
    EXPECT_EQ(r[1].max_position, 9u);
    // Region [3, 10) overlaps allowed intervals 1 ({4,3}) and 2 ({8,2}), not 0 ({1,2}).
    EXPECT_EQ(r[1].first_allowed, 1u);
    EXPECT_EQ(r[1].last_allowed, 2u);

    EXPECT_THROW(s.get_affected_ranges(2, 0, 1), orv::InternalError);
    EXPECT_THROW(s.get_affected_ranges(0, 5, 4), orv::InternalError);
}

TEST(FeatureOrder, SortsByValueThenIdWithSignedZerosEqualAndNaNLast) {
    // Column 0 holds every kind of double the order must place; column 1 is
    // random with many ties, over more rows than one radix digit can tell apart.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> special{3.0, -0.0, nan, 0.0, -inf, 1e-310, -1e-310, inf, -nan, -2.5, 0.0, 3.0,
                                      -0.0, 1.0, nan, -1e300, 1e300, 2.5, -2.5, 5e-324};
    orv::testing::Data d;
    d.n = 3000;
    d.p = 2;
    std::mt19937_64 gen(11);
    for (std::size_t i = 0; i < d.n; ++i) {
        // The first pass stores the special values as they are; later rows scale them by 1 to 7,
        // which keeps zeros, NaN and infinities but spreads the finite values.
        d.x.push_back(special[i % special.size()] * (i < special.size() ? 1.0 : static_cast<double>(i % 7 + 1)));
        // The cast to signed comes before the subtraction, which would otherwise wrap. With 2001
        // possible values over 3000 rows, ties are certain.
        d.x.push_back(static_cast<double>(static_cast<std::int64_t>(gen() % 2001) - 1000) * 0.125);
        d.y.push_back(0.0);
    }
    const auto order = orv::grid_tensor::FeatureOrder::compute(d.xv());
    for (std::size_t j = 0; j < 2; ++j) {
        std::vector<std::uint32_t> expected(d.n);
        for (std::uint32_t i = 0; i < d.n; ++i) expected[i] = i;
        auto v = [&](std::uint32_t i) { return d.x[i * d.p + j]; };
        // The ids start in ascending order and the sort is stable, so ties, including -0.0 with
        // 0.0, stay ordered by id.
        std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
            // A plain < with NaN is no valid ordering for the sort, so NaN gets its own rule:
            // after every number, equal to other NaNs.
            if (std::isnan(v(a)) || std::isnan(v(b))) return !std::isnan(v(a)) && std::isnan(v(b));
            return v(a) < v(b);
        });
        EXPECT_EQ(order->sorted_indices[j], expected) << "feature " << j;
        // Ranks are the inverse of the sorted order: the sample at position k has rank k.
        for (std::size_t k = 0; k < d.n; ++k) ASSERT_EQ(order->sample_ranks[j][expected[k]], k);
    }
}
