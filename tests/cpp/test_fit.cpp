/*
 * Checks the grid tensor fit from outside and from inside. Small data sets go through fit, and the
 * returned tensor and residuals are compared with known values, with predict or with a second run.
 * Other tests take the loop apart: prepare_fit builds a FittingState, then propose_next_action,
 * which reads the state and draws from the generator, alternates with fitting_reducer, which takes
 * the state over and returns the next one. Many comparisons are exact, so the generators of two
 * compared runs must start from the same seed. The last tests run lazily evaluated gains against
 * the per-position cache and demand identical fits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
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

// Everything except the iteration count and the split strategy keeps the defaults of
// GridTensorParams, so a changed default reaches every test that builds its parameters here.
GridTensorParams params_with(std::uint64_t n_iter, SplitStrategyParams split = RandomSplit{}) {
    GridTensorParams p;
    p.n_iter = n_iter;
    p.split_strategy_params = split;
    return p;
}

// Adds up the split lists of all features. A feature with k splits has k + 1 intervals, so 0 here
// means that each feature is still one single interval.
std::size_t total_splits(const GridTensor& t) {
    std::size_t s = 0;
    for (const auto& f : t.splits) s += f.size();
    return s;
}

}  // namespace

TEST(Fit, NoIterationsGivesAConstantNeutralTensor) {
    const auto d = orv::testing::synthetic(40, 3, 5);
    auto rng = ChaCha12Rng::seed_from_u64(1);
    // With zero iterations no split is made, so each of the three features keeps one interval that
    // counts all 40 rows.
    const auto [res, t] = fit(d.xv(), d.yv(), params_with(0), rng);
    EXPECT_EQ(total_splits(t), 0u);
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(t.backbone_values[j], std::vector<double>{1.0});
        EXPECT_EQ(t.tilt_values[j], std::vector<double>{0.0});
        EXPECT_EQ(t.interval_counts[j], std::vector<std::uint64_t>{40});
    }
    // With every backbone value 1 and every tilt 0 the features contribute nothing, which leaves
    // the same number, lambda_plus - lambda_minus, for every row.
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
        // The targets cycle through -2, -1, 0, 1, 2, so there is error left to reduce. The absence
        // of splits must therefore come from the columns, where no threshold separates two rows,
        // although five iterations are allowed.
        d.y.push_back(static_cast<double>(i % 5) - 2.0);
    }
    auto rng = ChaCha12Rng::seed_from_u64(3);
    const auto [res, t] = fit(d.xv(), d.yv(), params_with(5), rng);
    EXPECT_EQ(total_splits(t), 0u);
}

TEST(Fit, StopsAtNIterActiveSplitsAndErrorMatchesThePrediction) {
    const auto d = orv::testing::synthetic(200, 4, 9);
    // Each strategy starts from the same seed and gets two iterations, and each of them has to
    // turn both into splits.
    for (auto split : {SplitStrategyParams{RandomSplit{}}, SplitStrategyParams{BestSplit{}},
                       SplitStrategyParams{TopKSplits{3, true, 1, 0.0, 0.0}}}) {
        auto rng = ChaCha12Rng::seed_from_u64(17);
        const auto [res, t] = fit(d.xv(), d.yv(), params_with(2, split), rng);
        EXPECT_EQ(total_splits(t), 2u);
        const auto pred = t.predict(d.xv());
        double sum = 0.0;
        for (std::size_t i = 0; i < d.n; ++i) {
            // The fit's own y_hat has to agree with a fresh evaluation of the finished tensor; a
            // drift between the two would show up here.
            EXPECT_DOUBLE_EQ(res.y_hat[i], pred[i]);
            EXPECT_DOUBLE_EQ(res.residuals[i], d.y[i] - pred[i]);
            sum += res.residuals[i] * res.residuals[i];
        }
        EXPECT_DOUBLE_EQ(res.error, sum / static_cast<double>(d.n));
        // The intervals of one feature partition the rows, so their counts add up to n for each
        // feature, whether or not it was split.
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
    // Zero iterations give the constant model, whose error is the yardstick: fifteen iterations
    // must bring it below half.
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
    // The gap in the data lies between 1.0 and 2.0. The stored threshold is the data value 2.0,
    // not the midpoint 1.5. This is an ASSERT because the lines below index the second interval,
    // which exists only after a split.
    ASSERT_EQ(t.splits[0], std::vector<double>{2.0});
    EXPECT_EQ(t.intervals[0][0].second, 2.0);
    EXPECT_EQ(t.intervals[0][1].first, 2.0);
    EXPECT_EQ(t.interval_counts[0], (std::vector<std::uint64_t>{3, 3}));
    // A value equal to the threshold belongs to the right interval: the left one ends at 2.0 and
    // the right one starts there. The probe must give the right-hand target 4; counting it to the
    // left would give about -1.
    const std::vector<double> probe{2.0};
    EXPECT_NEAR(t.predict(orv::MatrixView::row_major(probe.data(), 1, 1))[0], 4.0, 1e-6);
}

TEST(Fit, IdentificationNormalisesTheResult) {
    const auto d = orv::testing::synthetic(150, 3, 4);
    auto rng = ChaCha12Rng::seed_from_u64(8);
    const auto [res, t] = fit(d.xv(), d.yv(), params_with(10), rng);
    // Both norms weight each interval by its row count: the mean square of the backbone is 1 and
    // the mean tilt is 0. For example, counts 100 and 50 with squared backbone values 1.44 and
    // 0.12 give (144 + 6) / 150 = 1. An unweighted mean would not satisfy this in general.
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
    // Each case changes one thing against the first: the loss, the binning (16 bins) or a non-zero
    // tilt_rho.
    struct Case { RefinementKind kind; std::optional<std::uint16_t> bins; double tilt_rho; } cases[] = {
        {RefinementKind::L2, std::nullopt, 0.0}, {RefinementKind::Huber, std::nullopt, 0.0},
        {RefinementKind::L2, 16, 0.0}, {RefinementKind::L2, std::nullopt, 0.05},
    };
    for (const auto& c : cases) {
        RefinementStrategyParams rp;
        rp.kind = c.kind;
        rp.tilt_rho = c.tilt_rho;
        const auto r = refinement::RefinementStrategy::from_params(rp);
        // Ranked gains (a cache per position) and random proposals (gains
        // evaluated where they are read).
        for (const SplitStrategyParams split : {SplitStrategyParams{BestSplit{}},
                                                SplitStrategyParams{RandomSplit{.split_try = 5}}}) {
            // n_iter stays at its default, since the loop below is driven by hand and ends after
            // twelve steps or when no action is proposed.
            GridTensorParams gp;
            gp.split_strategy_params = split;
            gp.refinement_strategy_params = rp;
            gp.max_bins = c.bins;
            FittingState s = prepare_fit(d.xv(), d.yv(), gp);
            // Only the variant's first alternative is expected to start with lazy gains;
            // reordering the alternatives would break this line without any change in the fit.
            EXPECT_EQ(s.stats.lazy_gains, split.index() == 0);
            auto rng = ChaCha12Rng::seed_from_u64(1);
            for (int step = 0; step < 12; ++step) {
                auto action = splitting::propose_next_action(split, s, rng);
                if (!action) break;
                // The state is moved into the reducer and replaced by the result, so s is whole
                // again before it is checked. The ASSERT stops at the first bad step, because
                // later ones would only repeat the damage.
                s = reducer::fitting_reducer(std::move(s), *action, r, split);
                ASSERT_TRUE(orv::testing::state_is_consistent(r, s)) << "step " << step;
            }
            // Guards against a pass without evidence: if proposals ran out early, the consistency
            // check would hardly have run.
            EXPECT_GT(s.split_count, 3u);
        }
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
    // Each bad input is paired with a piece of the expected message. The case without rows passes
    // zero targets too, so that the lengths agree and the message has to be about the missing
    // rows.
    struct Case { MatrixView x; VectorView y; const char* needle; } cases[] = {
        {MatrixView::row_major(x.data(), 2, 2), VectorView{y.data(), 1, 1}, "same number of rows"},
        {MatrixView::row_major(x.data(), 0, 2), VectorView{y.data(), 0, 1}, "at least one row"},
        {MatrixView::row_major(x_nan.data(), 2, 2), VectorView{y.data(), 2, 1}, "x contains NaN"},
        {MatrixView::row_major(x.data(), 2, 2), VectorView{y_inf.data(), 2, 1}, "y contains"},
        {MatrixView::row_major(x.data(), 2, 2), VectorView{y_nan.data(), 2, 1}, "y contains"},
    };
    for (const auto& c : cases) {
        // Written as try and catch instead of EXPECT_THROW because the text of the error matters
        // too: a rejection for the wrong reason must fail.
        try {
            (void)check_training_data(c.x, c.y);
            ADD_FAILURE() << "accepted: " << c.needle;
        } catch (const orv::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
        }
    }
    EXPECT_NO_THROW((void)check_training_data(MatrixView::row_major(x.data(), 2, 2), VectorView{y.data(), 2, 1}));
    // Infinite x values are data (they sort first or last) unless the caller asks for finite ones.
    std::vector<double> x_inf = {1.0, -std::numeric_limits<double>::infinity(), 2.0, 3.0};
    const MatrixView with_inf = MatrixView::row_major(x_inf.data(), 2, 2);
    EXPECT_NO_THROW((void)check_training_data(with_inf, VectorView{y.data(), 2, 1}));
    // The same matrix passes one line earlier; the third argument is what makes infinite x values
    // an error.
    EXPECT_THROW((void)check_training_data(with_inf, VectorView{y.data(), 2, 1}, true), orv::ValueError);
}

// Large enough for the per-feature refreshes to run on several threads.
TEST(Fit, SameTensorWithOneOrManyThreads) {
    const auto d = orv::testing::synthetic(20000, 10, 31);
    // Each run reseeds its own generator and restores the previous thread count, so the two runs
    // differ only in the number of threads and later tests are not affected.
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
    // Compared without a tolerance. A floating-point sum whose order depended on the thread count
    // would differ in its last bits and fail here.
    EXPECT_EQ(one.second, many.second);
    EXPECT_EQ(one.first.y_hat, many.first.y_hat);
}

// Random proposals evaluate gains where they read them; keeping the eager
// per-position cache instead must give the very same fit, bit for bit. The
// targets scaled by 1e39 push the statistics past the range in which a lazy
// gain is known to be a number, so the fit falls back to the cache midway.
TEST(Fit, LazyGainsGiveTheEagerFitBitForBit) {
    struct Case {
        const char* name;
        RefinementKind kind;
        double tilt_rho;
        bool non_negative;
        std::optional<std::uint16_t> bins;
        std::uint64_t min_samples;
        double scale;
    } cases[] = {
        {"l2", RefinementKind::L2, 0.0, false, std::nullopt, 1, 1.0},
        {"huber tilt_rho", RefinementKind::Huber, 0.05, false, std::nullopt, 3, 1.0},
        {"single component", RefinementKind::L2, 0.0, true, std::nullopt, 1, 1.0},
        {"binned", RefinementKind::L2, 0.0, false, 12, 1, 1.0},
        {"binned huber", RefinementKind::Huber, 0.02, false, 40, 2, 1.0},
        {"huge targets", RefinementKind::L2, 0.0, false, std::nullopt, 1, 1e39},
        {"huge binned targets", RefinementKind::L2, 0.0, true, 20, 1, 1e39},
        {"targets too large from the start", RefinementKind::L2, 0.0, false, std::nullopt, 1, 1e42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = orv::testing::synthetic(300, 4, 23, c.non_negative);
        for (double& v : d.y) v *= c.scale;
        GridTensorParams gp;
        gp.n_iter = 20;
        gp.split_strategy_params = RandomSplit{.split_try = 7, .colsample_bytree = 0.75, .min_interval_samples = c.min_samples};
        gp.refinement_strategy_params.kind = c.kind;
        gp.refinement_strategy_params.tilt_rho = c.tilt_rho;
        gp.max_bins = c.bins;
        // Both states are prepared once per case and handed to fit_prepared for each of the three
        // seeds.
        FittingState lazy = prepare_fit(d.xv(), d.yv(), gp);
        FittingState eager = prepare_fit(d.xv(), d.yv(), gp, nullptr, /*lazy_gains=*/false);
        // Scales 1 and 1e39 must start lazy, while 1e42 must start with the cache although lazy
        // gains were not switched off.
        ASSERT_EQ(lazy.stats.lazy_gains, c.scale < 1e40);
        ASSERT_FALSE(eager.stats.lazy_gains);
        for (std::uint64_t seed : {1u, 2u, 3u}) {
            // Two generators with one seed, not a shared one: the fits agree only if both consume
            // the same draws in the same order, so an extra draw on either side shifts everything
            // after it.
            auto rng_a = ChaCha12Rng::seed_from_u64(seed);
            auto rng_b = ChaCha12Rng::seed_from_u64(seed);
            const auto a = fit_prepared(lazy, gp, rng_a);
            const auto b = fit_prepared(eager, gp, rng_b);
            EXPECT_TRUE(a.second == b.second) << "seed " << seed;
            EXPECT_EQ(a.first.residuals, b.first.residuals) << "seed " << seed;
            // Comparing the bits is stricter than == for zeros, as it tells -0.0 from 0.0, and it
            // accepts two equal NaNs, which == would not.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(a.first.error), std::bit_cast<std::uint64_t>(b.first.error));
        }
    }
}

// Targets so large that the statistics leave the lazy range during the fit:
// the fall-back to the cache happens midway and every proposal stays the same.
TEST(Fit, LazyGainsFallBackToTheCacheWhenTermsGrowLarge) {
    const auto base = orv::testing::synthetic(200, 3, 5);
    GridTensorParams gp;
    gp.n_iter = 15;
    gp.split_strategy_params = RandomSplit{.split_try = 5};
    const auto r = refinement::RefinementStrategy::from_params(gp.refinement_strategy_params);
    bool fell_back = false;
    for (double scale : {1e38, 3e38, 1e39, 3e39, 1e40}) {
        auto d = base;
        for (double& v : d.y) v *= scale;
        FittingState s = prepare_fit(d.xv(), d.yv(), gp);
        // The scales increase, so once a fit starts outside the lazy range the larger ones are not
        // tried. It also means that each state that reaches the loop began lazy.
        if (!s.stats.lazy_gains) break;
        FittingState e = prepare_fit(d.xv(), d.yv(), gp, nullptr, false);
        auto rng_a = ChaCha12Rng::seed_from_u64(9), rng_b = ChaCha12Rng::seed_from_u64(9);
        for (int step = 0; step < 15; ++step) {
            auto a = splitting::propose_next_action(gp.split_strategy_params, s, rng_a);
            auto b = splitting::propose_next_action(gp.split_strategy_params, e, rng_b);
            // Both proposals must be present or absent together; after this, testing a alone is
            // enough before both are dereferenced.
            ASSERT_EQ(a.has_value(), b.has_value());
            if (!a) break;
            // A null pointer means an action other than a split. Its details are not compared, but
            // it is still applied to both states.
            const auto* sa = std::get_if<SplitAct>(&a->v);
            const auto* sb = std::get_if<SplitAct>(&b->v);
            ASSERT_EQ(sa != nullptr, sb != nullptr);
            if (sa) {
                EXPECT_EQ(sa->position, sb->position);
                EXPECT_EQ(sa->left_update, sb->left_update);
                EXPECT_EQ(std::bit_cast<std::uint64_t>(sa->gain), std::bit_cast<std::uint64_t>(sb->gain));
            }
            s = reducer::fitting_reducer(std::move(s), *a, r, gp.split_strategy_params);
            e = reducer::fitting_reducer(std::move(e), *b, r, gp.split_strategy_params);
        }
        EXPECT_EQ(s.backbone_values, e.backbone_values);
        EXPECT_EQ(s.tilt_values, e.tilt_values);
        // The state was lazy at the start of this round, so a false flag now shows that the switch
        // happened during the steps.
        fell_back = fell_back || !s.stats.lazy_gains;
    }
    EXPECT_TRUE(fell_back) << "no scale left the lazy range during the fit";
}
