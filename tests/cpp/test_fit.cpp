#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <omp.h>

#include "fit_fixtures.hpp"
#include "state_checks.hpp"
#include "orv/common/errors.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/grid_tensor/histogram_binning.hpp"
#include "orv/grid_tensor/reducer.hpp"
#include "orv/grid_tensor/refinement.hpp"
#include "orv/grid_tensor/splitting.hpp"

using namespace orv::grid_tensor;
using orv::random::ChaCha12Rng;

namespace {

GridTensorParams params_with(std::uint64_t n_iter, SplitStrategyParams split = RandomSplit{}) {
    GridTensorParams p;
    p.n_iter = n_iter;
    p.split_strategy_params = split;
    return p;
}

std::size_t total_splits(const GridTensor& t) {
    std::size_t s = 0;
    for (const auto& f : t.splits) s += f.size();
    return s;
}

}  // namespace

TEST(Fit, NoIterationsGivesAConstantNeutralTensor) {
    const auto d = orv::testing::synthetic(40, 3, 5);
    auto rng = ChaCha12Rng::seed_from_u64(1);
    const auto [res, t] = fit(d.xv(), d.yv(), params_with(0), rng);
    EXPECT_EQ(total_splits(t), 0u);
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(t.backbone_values[j], std::vector<double>{1.0});
        EXPECT_EQ(t.tilt_values[j], std::vector<double>{0.0});
        EXPECT_EQ(t.interval_counts[j], std::vector<std::uint64_t>{40});
    }
    for (double v : res.y_hat) EXPECT_DOUBLE_EQ(v, t.lambda_plus - t.lambda_minus);
    EXPECT_EQ(t.scaling, 1.0);
}

TEST(Fit, ConstantFeaturesAreNeverSplit) {
    orv::testing::Data d;
    d.n = 30;
    d.p = 2;
    for (std::size_t i = 0; i < 30; ++i) {
        d.x.push_back(1.0);
        d.x.push_back(-2.0);
        d.y.push_back(static_cast<double>(i % 5) - 2.0);
    }
    auto rng = ChaCha12Rng::seed_from_u64(3);
    const auto [res, t] = fit(d.xv(), d.yv(), params_with(5), rng);
    EXPECT_EQ(total_splits(t), 0u);
}

TEST(Fit, StopsAtNIterActiveSplitsAndErrorMatchesThePrediction) {
    const auto d = orv::testing::synthetic(200, 4, 9);
    for (auto split : {SplitStrategyParams{RandomSplit{}}, SplitStrategyParams{BestSplit{}},
                       SplitStrategyParams{TopKSplits{3, true, 1, 0.0, 0.0}}}) {
        auto rng = ChaCha12Rng::seed_from_u64(17);
        const auto [res, t] = fit(d.xv(), d.yv(), params_with(2, split), rng);
        EXPECT_EQ(total_splits(t), 2u);
        const auto pred = t.predict(d.xv());
        double sum = 0.0;
        for (std::size_t i = 0; i < d.n; ++i) {
            EXPECT_DOUBLE_EQ(res.y_hat[i], pred[i]);
            EXPECT_DOUBLE_EQ(res.residuals[i], d.y[i] - pred[i]);
            sum += res.residuals[i] * res.residuals[i];
        }
        EXPECT_DOUBLE_EQ(res.error, sum / static_cast<double>(d.n));
        for (const auto& counts : t.interval_counts) {
            std::uint64_t total = 0;
            for (auto c : counts) total += c;
            EXPECT_EQ(total, d.n);
        }
    }
}

TEST(Fit, ImprovesOnTheConstantModelAndIsDeterministic) {
    const auto d = orv::testing::synthetic(300, 3, 21);
    auto rng0 = ChaCha12Rng::seed_from_u64(5);
    const auto constant = fit(d.xv(), d.yv(), params_with(0), rng0);
    auto rng1 = ChaCha12Rng::seed_from_u64(5);
    const auto a = fit(d.xv(), d.yv(), params_with(15), rng1);
    auto rng2 = ChaCha12Rng::seed_from_u64(5);
    const auto b = fit(d.xv(), d.yv(), params_with(15), rng2);
    EXPECT_LT(a.first.error, 0.5 * constant.first.error);
    EXPECT_EQ(a.second, b.second);
    EXPECT_EQ(a.first.y_hat, b.first.y_hat);
}

TEST(Fit, SplitValueIsTheFirstValueRightOfTheSplit) {
    orv::testing::Data d;
    d.n = 6;
    d.p = 1;
    d.x = {0.0, 0.5, 1.0, 2.0, 2.5, 3.0};
    d.y = {-1.0, -1.0, -1.0, 4.0, 4.0, 4.0};
    auto rng = ChaCha12Rng::seed_from_u64(2);
    const auto [res, t] = fit(d.xv(), d.yv(), params_with(1, BestSplit{}), rng);
    ASSERT_EQ(t.splits[0], std::vector<double>{2.0});
    EXPECT_EQ(t.intervals[0][0].second, 2.0);
    EXPECT_EQ(t.intervals[0][1].first, 2.0);
    EXPECT_EQ(t.interval_counts[0], (std::vector<std::uint64_t>{3, 3}));
    const std::vector<double> probe{2.0};
    EXPECT_NEAR(t.predict(orv::MatrixView::row_major(probe.data(), 1, 1))[0], 4.0, 1e-6);
}

TEST(Fit, IdentificationNormalisesTheResult) {
    const auto d = orv::testing::synthetic(150, 3, 4);
    auto rng = ChaCha12Rng::seed_from_u64(8);
    const auto [res, t] = fit(d.xv(), d.yv(), params_with(10), rng);
    for (std::size_t j = 0; j < 3; ++j) {
        double c = 0, e = 0, m = 0;
        for (std::size_t k = 0; k < t.backbone_values[j].size(); ++k) {
            const double w = static_cast<double>(t.interval_counts[j][k]);
            c += w;
            e += w * t.backbone_values[j][k] * t.backbone_values[j][k];
            m += w * t.tilt_values[j][k];
        }
        EXPECT_NEAR(e / c, 1.0, 1e-9);
        EXPECT_NEAR(m / c, 0.0, 1e-9);
    }
}

// Drives the loop by hand and checks every incrementally maintained quantity
// after each action, for both losses, with and without binning.
TEST(Fit, CachesStayConsistentThroughAFit) {
    const auto d = orv::testing::synthetic(120, 3, 13);
    struct Case { RefinementKind kind; std::optional<std::uint16_t> bins; double tilt_rho; } cases[] = {
        {RefinementKind::L2, std::nullopt, 0.0}, {RefinementKind::Huber, std::nullopt, 0.0},
        {RefinementKind::L2, 16, 0.0}, {RefinementKind::L2, std::nullopt, 0.05},
    };
    for (const auto& c : cases) {
        RefinementStrategyParams rp;
        rp.kind = c.kind;
        rp.tilt_rho = c.tilt_rho;
        const auto r = refinement::RefinementStrategy::from_params(rp);
        const SplitStrategyParams split = BestSplit{};
        FittingState s = FittingState::create(d.xv(), d.yv());
        s = refinement::initialize(r, std::move(s));
        s = apply_histogram_binning_mask(std::move(s), c.bins);
        s = splitting::initialize(split, std::move(s));
        auto rng = ChaCha12Rng::seed_from_u64(1);
        for (int step = 0; step < 12; ++step) {
            auto action = splitting::propose_next_action(split, s, rng);
            if (!action) break;
            s = reducer::fitting_reducer(std::move(s), *action, r, split);
            ASSERT_TRUE(orv::testing::state_is_consistent(r, s)) << "step " << step;
        }
        EXPECT_GT(s.split_count, 3u);
    }
}

TEST(Fit, RejectsUnusableTrainingData) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> x{1.0, 2.0, 3.0, 4.0};
    const std::vector<double> x_nan{1.0, nan, 3.0, 4.0};
    const std::vector<double> y{1.0, 2.0};
    const std::vector<double> y_inf{1.0, inf};
    const std::vector<double> y_nan{nan, 1.0};
    using orv::MatrixView;
    using orv::VectorView;
    struct Case { MatrixView x; VectorView y; const char* needle; } cases[] = {
        {MatrixView::row_major(x.data(), 2, 2), VectorView{y.data(), 1, 1}, "same number of rows"},
        {MatrixView::row_major(x.data(), 0, 2), VectorView{y.data(), 0, 1}, "at least one row"},
        {MatrixView::row_major(x_nan.data(), 2, 2), VectorView{y.data(), 2, 1}, "x contains NaN"},
        {MatrixView::row_major(x.data(), 2, 2), VectorView{y_inf.data(), 2, 1}, "y contains"},
        {MatrixView::row_major(x.data(), 2, 2), VectorView{y_nan.data(), 2, 1}, "y contains"},
    };
    for (const auto& c : cases) {
        try {
            validate_training_data(c.x, c.y);
            ADD_FAILURE() << "accepted: " << c.needle;
        } catch (const orv::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
        }
    }
    EXPECT_NO_THROW(validate_training_data(MatrixView::row_major(x.data(), 2, 2), VectorView{y.data(), 2, 1}));
}

// Large enough for the per-feature refreshes to run on several threads.
TEST(Fit, SameTensorWithOneOrManyThreads) {
    const auto d = orv::testing::synthetic(20000, 10, 31);
    auto run = [&](int threads) {
        const int before = omp_get_max_threads();
        omp_set_num_threads(threads);
        auto rng = ChaCha12Rng::seed_from_u64(99);
        auto out = fit(d.xv(), d.yv(), params_with(6), rng);
        omp_set_num_threads(before);
        return out;
    };
    const auto one = run(1);
    const auto many = run(4);
    EXPECT_EQ(one.second, many.second);
    EXPECT_EQ(one.first.y_hat, many.first.y_hat);
}
