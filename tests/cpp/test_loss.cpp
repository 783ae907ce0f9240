// The losses (value, derivatives, links, starting score, domain) and the
// Newton boosting that fits them: the projection never raises the loss and
// finds its minimum, and a fit lowers the loss below its starting score.
#include "orv/loss/loss.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fit_fixtures.hpp"
#include "orv/common/errors.hpp"
#include "orv/forest/newton.hpp"
#include "orv/forest/orv.hpp"

namespace {

using orv::loss::make_loss;

struct LossCase {
    const char* name;
    // Passed to make_loss for every case. At 0.2 the pinball slopes in f differ on the two sides
    // of the target, -0.2 below it and 0.8 above, so a swapped sign or side shows up.
    double quantile;
    double y;  // a target in the loss's domain
};

// log_loss appears once per class. The targets 1.5 and -0.7 lie at least 0.2 from every score
// tried below, so no difference quotient straddles the kink of the last two losses, where it would
// mix both slopes.
const LossCase kCases[] = {
    {"poisson", 0.5, 3.0}, {"gamma", 0.5, 2.5}, {"log_loss", 0.5, 1.0}, {"log_loss", 0.5, 0.0},
    {"quantile", 0.2, 1.5}, {"absolute_error", 0.5, -0.7},
};

::testing::AssertionResult derivatives_match(const orv::loss::Loss& loss, double y, double f) {
    // A central difference has an error of order h squared, about 1e-10, plus rounding of about
    // 1e-11 for values near 1. Both stay well below the 1e-6 tolerance.
    const double h = 1e-5;
    const double g_num = (loss.value(y, f + h) - loss.value(y, f - h)) / (2 * h);
    if (std::abs(g_num - loss.gradient(y, f)) > 1e-6 * (1 + std::abs(g_num)))
        return ::testing::AssertionFailure() << loss.name() << " gradient at f=" << f << ": " << loss.gradient(y, f)
                                             << " vs numeric " << g_num;
    // These two are piecewise linear in f, with a second derivative of zero off the kink, so their
    // hessian is not held to a numeric one.
    if (loss.name() == "quantile" || loss.name() == "absolute_error") return ::testing::AssertionSuccess();
    const double h_num = (loss.gradient(y, f + h) - loss.gradient(y, f - h)) / (2 * h);
    if (std::abs(h_num - loss.hessian(y, f)) > 1e-6 * (1 + std::abs(h_num)))
        return ::testing::AssertionFailure() << loss.name() << " hessian at f=" << f << ": " << loss.hessian(y, f)
                                             << " vs numeric " << h_num;
    return ::testing::AssertionSuccess();
}

TEST(Loss, DerivativesLinksAndStartingScore) {
    for (const LossCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto loss = make_loss(c.name, c.quantile);
        ASSERT_NE(loss, nullptr);
        for (double f : {-2.3, -0.4, 0.35, 1.7}) EXPECT_TRUE(derivatives_match(*loss, c.y, f));
        for (double f : {-1.5, 0.0, 2.0}) EXPECT_NEAR(loss->link(loss->inverse_link(f)), f, 1e-12);
        // The starting score minimises the mean loss over constants.
        const std::vector<double> ys = c.name == std::string("log_loss") ? std::vector<double>{0, 1, 1, 0, 1}
                                                                          : std::vector<double>{0.5, 2, 3.5, 1, 7};
        const orv::VectorView yv{ys.data(), ys.size(), 1};
        const double f0 = loss->initial_raw(yv, {});
        auto mean_at = [&](double f) {
            const std::vector<double> fs(ys.size(), f);
            return orv::loss::mean_value(*loss, yv, fs.data(), {});
        };
        // For a convex loss, being no worse than both neighbours puts a minimum within 0.05 of f0.
        // Ties are allowed: at quantile 0.2 these five targets make the loss flat from 0.5 to 1.
        EXPECT_LE(mean_at(f0), mean_at(f0 + 0.05) + 1e-12);
        EXPECT_LE(mean_at(f0), mean_at(f0 - 0.05) + 1e-12);
    }
}

TEST(Loss, NamesAndDomains) {
    // A null result, not an exception, marks squared_error, so a caller must test the pointer
    // before using it. Unknown names throw.
    EXPECT_EQ(make_loss("squared_error"), nullptr);
    EXPECT_THROW(make_loss("hinge"), orv::ValueError);
    // The quantile must lie strictly between 0 and 1; both ends are refused.
    EXPECT_THROW(make_loss("quantile", 1.0), orv::ValueError);
    EXPECT_THROW(make_loss("quantile", 0.0), orv::ValueError);
    struct Bad {
        const char* loss;
        std::vector<double> y;
        const char* message;
    };
    const Bad bad[] = {
        {"poisson", {1, -1}, "loss='poisson' requires non-negative y and sum(y) > 0."},
        {"poisson", {0, 0}, "loss='poisson' requires non-negative y and sum(y) > 0."},
        {"gamma", {1, 0}, "loss='gamma' requires strictly positive y."},
        {"log_loss", {0, 2}, "loss='log_loss' needs a target of 0 and 1, got 2.0 at index 1"},
    };
    for (const Bad& b : bad) {
        const auto loss = make_loss(b.loss);
        try {
            loss->check_target(orv::VectorView{b.y.data(), b.y.size(), 1});
            // Reached only when check_target returns normally; without it an accepted bad target
            // would pass unnoticed.
            ADD_FAILURE() << b.loss << " accepted a target outside its domain";
        } catch (const orv::ValueError& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
}

// A Poisson regression on an intercept and one covariate: the projection
// reaches the maximum-likelihood weights, where the gradient vanishes.
TEST(LossProjection, ReachesTheMinimumWithoutRaisingTheLoss) {
    const auto loss = make_loss("poisson");
    const std::size_t n = 200;
    // Stored column by column: the intercept fills the first n entries and the covariate the next
    // n.
    std::vector<double> design(2 * n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / n;
        design[i] = 1.0;
        design[n + i] = x;
        y[i] = static_cast<double>((i * 7) % 5);  // counts 0..4
    }
    const orv::VectorView yv{y.data(), n, 1};
    // Unweighted and weighted: the (weighted) gradient vanishes at the result.
    std::vector<double> weights(n);
    // Weights cycle through 0, 1 and 2, so about a third of the rows must have no influence on the
    // result.
    for (std::size_t i = 0; i < n; ++i) weights[i] = static_cast<double>(i % 3);
    for (const auto& w : {std::vector<double>{}, weights}) {
        const auto p = orv::forest::project_loss(*loss, yv, w, 0.0, design, 2, {0.0, 0.0});
        EXPECT_GT(p.steps, 1u);
        double g0 = 0, g1 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double f = p.w[0] + p.w[1] * design[n + i];
            const double s = w.empty() ? 1.0 : w[i];
            // The gradient is recomputed from the returned weights. By the chain rule, the
            // derivative for the intercept sums the per-row gradients, and the one for the slope
            // multiplies each by its covariate.
            g0 += s * loss->gradient(y[i], f);
            g1 += s * loss->gradient(y[i], f) * design[n + i];
        }
        EXPECT_NEAR(g0 / n, 0.0, 1e-6);
        EXPECT_NEAR(g1 / n, 0.0, 1e-6);
    }
    // Despite its name this is the converged result from zero weights, kept as the reference
    // minimum for the far start.
    const auto start = orv::forest::project_loss(*loss, yv, {}, 0.0, design, 2, {0.0, 0.0});
    // From a far start the loss never ends above where it started.
    const auto far = orv::forest::project_loss(*loss, yv, {}, 0.0, design, 2, {5.0, -9.0});
    std::vector<double> f(n);
    // Raw scores at the far starting weights, running from 5 down to about -3.96.
    for (std::size_t i = 0; i < n; ++i) f[i] = 5.0 - 9.0 * design[n + i];
    EXPECT_LE(far.mean_loss, orv::loss::mean_value(*loss, yv, f.data(), {}));
    // The Poisson loss is convex in the weights, so both starts must end at the same minimum.
    EXPECT_NEAR(far.mean_loss, start.mean_loss, 1e-9);
}

// The pinball projection on a constant column finds the sample quantile.
TEST(LossProjection, QuantileOfAConstantColumn) {
    const auto loss = make_loss("quantile", 0.8);
    const std::vector<double> y = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<double> design(y.size(), 1.0);
    const auto p = orv::forest::project_loss(*loss, orv::VectorView{y.data(), y.size(), 1}, {}, 0.0, design, 1, {0.0});
    // Between 8 and 9 the slope is 8 * 0.2 - 2 * 0.8 = 0, so every point of that interval is a
    // minimum and the test accepts any of them.
    EXPECT_GE(p.w[0], 8.0 - 1e-6);
    EXPECT_LE(p.w[0], 9.0 + 1e-6);
}

class LossFit : public ::testing::TestWithParam<const char*> {};

TEST_P(LossFit, LowersTheLossAndPredictsRawScores) {
    orv::testing::Data d = orv::testing::synthetic(300, 3, 4, true);
    const std::string name = GetParam();
    // log_loss accepts only 0 and 1, so the targets are thresholded in place before any view of
    // them is taken.
    if (name == "log_loss")
        for (double& v : d.y) v = v > 1.5 ? 1.0 : 0.0;
    const auto loss = make_loss(name, 0.7);
    orv::forest::ORVBoostedParams params;
    params.epochs = 4;
    params.log_level = "off";
    params.sp_params.n_trees = 3;
    const auto data = orv::grid_tensor::check_training_data(d.xv(), d.yv());
    // The best constant score serves both as the start of the fit and as the baseline it has to
    // beat by at least 10 percent.
    const double base = loss->initial_raw(d.yv(), {});
    const auto fit = orv::forest::fit_boosted_loss(data, params, *loss, base);
    ASSERT_EQ(fit.stages.size(), 4u);
    const std::vector<double> start(d.n, base);
    EXPECT_LT(fit.result.error, 0.9 * orv::loss::mean_value(*loss, d.yv(), start.data(), {}));
    orv::forest::ORV model{fit.stages};
    // The model is built from the stages alone, so the starting score has to be copied in before
    // predict; otherwise the raw scores would lack that offset.
    model.base_score = fit.base_score;
    const auto raw = model.predict(d.xv());
    EXPECT_NEAR(orv::loss::mean_value(*loss, d.yv(), raw.data(), {}), fit.result.error, 1e-9);
    // predict returns raw scores while y_hat is on the target's scale, so the inverse link is
    // applied before comparing.
    for (std::size_t i = 0; i < d.n; ++i) EXPECT_NEAR(loss->inverse_link(raw[i]), fit.result.y_hat[i], 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Losses, LossFit, ::testing::Values("poisson", "gamma", "log_loss", "quantile"));

}  // namespace
