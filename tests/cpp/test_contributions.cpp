/*
 * Checks the Shapley contributions and pairwise interactions of a model against values worked out
 * directly from their definitions. brute_force_shapley enumerates coalitions for any game;
 * brute_force_contributions feeds it the model's own predictions on rows mixed from x and the
 * background, so the fast code is compared with predict itself. Where enumeration is too costly,
 * or a sharper check exists, the tests use properties instead: the sum rule, symmetry between
 * features, exact zeros for unsplit features, and equality across thread counts. Models and rows
 * come from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <random>
#include <utility>
#include <vector>

#include "orv/common/errors.hpp"
#include "orv/common/matrix.hpp"
#include "orv/common/thread_pool.hpp"
#include "orv/common/threads.hpp"
#include "orv/forest/orv.hpp"
#include "orv/interpret/contributions.hpp"

namespace {

using orv::Matrix;
using orv::forest::ORV;
using orv::grid_tensor::GridTensor;
using orv::interpret::Stages;

// Shapley values of any game over p players by the definition, over all 2^p coalitions.
template <class Game>
std::vector<double> brute_force_shapley(std::size_t p, const Game& v) {
    // Factorials are kept as doubles, since only ratios of them are used.
    std::vector<double> fact(p + 1, 1.0);
    for (std::size_t k = 1; k <= p; ++k) fact[k] = fact[k - 1] * static_cast<double>(k);
    std::vector<double> phi(p, 0.0);
    // Each coalition is evaluated once and its value credited to all players: positively to
    // members, negatively to the others. With p = 3 and the coalition {0, 1}, players 0 and 1 each
    // get +1!1!/3! = 1/6 of the value, and player 2 gets -2!0!/3! = -1/3. The loop makes 2^p calls
    // of v, so p must stay small.
    for (std::size_t mask = 0; mask < (std::size_t{1} << p); ++mask) {
        const double value = v(mask);
        const auto size = static_cast<std::size_t>(__builtin_popcountll(mask));
        for (std::size_t i = 0; i < p; ++i) {
            if (mask & (std::size_t{1} << i)) {
                // A member exists, so size is at least 1 here and size - 1 cannot wrap; in the
                // other branch a player is left out, so p - size - 1 cannot wrap either.
                phi[i] += fact[size - 1] * fact[p - size] / fact[p] * value;  // v(S + i), |S| = size - 1
            } else {
                phi[i] -= fact[size] * fact[p - size - 1] / fact[p] * value;  // v(S), i not in S
            }
        }
    }
    return phi;
}

// The tolerance is relative to the largest wanted magnitude, not to each entry, so small entries
// left over from cancellation are judged on the scale of the whole vector. The floor of 1e-300
// means that an all-zero expectation accepts practically nothing but zeros. A length mismatch ends
// only this helper; the calling test goes on.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 0.0;
    for (double w : want) scale = std::max(scale, std::abs(w));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol * std::max(scale, 1e-300)) << i;
}

TEST(ProductGameShapley, MatchesTheDefinitionWithZeroAndEqualFactors) {
    // (a, c): generic, zero factors on either side, equal factors (null players), one player.
    const std::vector<std::pair<std::vector<double>, std::vector<double>>> cases = {
        {{1.5, 0.3, 2.0, 0.9, 1.1}, {0.7, 1.2, 0.4, 1.9, 0.5}},
        {{0.0, 1.3, 2.0, 0.0}, {1.0, 0.0, 0.5, 2.0}},
        {{0.0, 0.0, 0.0}, {1.0, 2.0, 3.0}},
        {{1.0, 2.0, 3.0, 4.0}, {1.0, 0.5, 3.0, 1.0}},
        {{-1.5, 0.8, 2.5, -0.3, 1.0, 0.6, 1.7}, {0.4, -2.0, 1.5, 0.9, 0.0, 3.0, 1.7}},
        {{2.5}, {0.5}},
    };
    for (const auto& [a, c] : cases) {
        const std::size_t p = a.size();
        std::vector<double> phi(p, 0.0);
        // The game is v(S) = 2 times a[j] for the players in S and c[j] for the rest. For the
        // single player with a = 2.5 and c = 0.5 the result is 2 * (2.5 - 0.5) = 4. The results
        // are added to phi, which is why it starts at zero.
        orv::interpret::detail::add_product_game_shapley(a.data(), c.data(), p, 2.0, phi.data());
        const auto want = brute_force_shapley(p, [&](std::size_t mask) {
            double v = 2.0;
            for (std::size_t j = 0; j < p; ++j) v *= (mask & (std::size_t{1} << j)) ? a[j] : c[j];
            return v;
        });
        expect_close(phi, want, 1e-12);
    }
}

TEST(ProductGameShapley, LargeGamesKeepTheSumRule) {
    // Node counts above the exact table use the larger rules; the sum rule checks them.
    for (std::size_t p : {63u, 130u, 300u}) {
        std::mt19937_64 rng(p);
        // Factors near 1 keep the product of 300 of them well within the range of a double.
        std::uniform_real_distribution<double> u(0.9, 1.1);
        std::vector<double> a(p), c(p), phi(p, 0.0);
        double va = 1.0, vc = 1.0;
        for (std::size_t j = 0; j < p; ++j) {
            a[j] = u(rng);
            c[j] = u(rng);
            va *= a[j];
            vc *= c[j];
        }
        orv::interpret::detail::add_product_game_shapley(a.data(), c.data(), p, 1.0, phi.data());
        double sum = 0.0;
        for (double f : phi) sum += f;
        // The contributions must add up to v(all) - v(none), which is va - vc. The tolerance
        // follows the larger product and not the difference, because the two can nearly cancel.
        EXPECT_NEAR(sum, va - vc, 1e-12 * std::max(va, vc)) << p;
    }
}

// A random model: S stages on p features, some features never split in some stages.
ORV random_model(std::size_t p, std::size_t n_stages, std::uint64_t seed) {
    // One generator feeds all stages in turn, so adding or reordering a draw changes everything
    // drawn after it, in this model and its later stages.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    ORV model;
    for (std::size_t l = 0; l < n_stages; ++l) {
        GridTensor t;
        for (std::size_t j = 0; j < p; ++j) {
            std::vector<double> splits;
            // Truncation gives 0 to 3 splits; 0 leaves the feature unsplit in this stage, with a
            // single cell.
            const auto n_splits = static_cast<std::size_t>(u(rng) * 4.0);
            for (std::size_t s = 0; s < n_splits; ++s) splits.push_back(-1.0 + 2.0 * u(rng));
            std::sort(splits.begin(), splits.end());
            std::vector<double> b, d;
            for (std::size_t k = 0; k <= n_splits; ++k) {
                b.push_back(0.5 + u(rng));
                d.push_back(u(rng) - 0.5);
            }
            t.interval_counts.emplace_back(n_splits + 1, 1);
            t.intervals.push_back(orv::grid_tensor::intervals_from_splits(splits));
            // The splits are moved only after the intervals have been computed from them; the
            // other way round the intervals would be built from a moved-from vector.
            t.splits.push_back(std::move(splits));
            t.backbone_values.push_back(std::move(b));
            t.tilt_values.push_back(std::move(d));
        }
        t.lambda_plus = 0.5 + u(rng);
        t.lambda_minus = 0.5 + u(rng);
        orv::stage_predictor::StagePredictor stage;
        stage.primary_grid_tensor = std::move(t);
        // This lies between -0.5 and 1.5, so some stages may carry a negative factor and the
        // checks are not limited to positive ones.
        stage.scaling_plus = u(rng) * 2.0 - 0.5;
        stage.scaling_minus = u(rng);
        model.stages.push_back(std::move(stage));
    }
    return model;
}

Matrix random_rows(std::size_t n, std::size_t p, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    // The range is wider than the -1 to 1 that splits are drawn from, so rows also fall into the
    // outermost cells.
    std::uniform_real_distribution<double> u(-1.2, 1.2);
    Matrix m(n, p);
    for (double& v : m.values) v = u(rng);
    return m;
}

// v(S) = mean over background rows z of F(x_S, z_rest), by the model's own prediction.
std::vector<double> brute_force_contributions(const ORV& model, const Matrix& x, std::size_t i, const Matrix& bg) {
    const std::size_t p = x.cols;
    return brute_force_shapley(p, [&](std::size_t mask) {
        // Bit j of the mask decides whether column j holds the explained row's value, the same in
        // every hybrid row, or keeps the background's own. The empty mask therefore gives the mean
        // background prediction and the full mask the prediction for row i.
        Matrix hybrid(bg.rows, p);
        for (std::size_t r = 0; r < bg.rows; ++r)
            for (std::size_t j = 0; j < p; ++j) hybrid(r, j) = (mask & (std::size_t{1} << j)) ? x(i, j) : bg(r, j);
        double sum = 0.0;
        for (double f : model.predict(hybrid.view())) sum += f;
        return sum / static_cast<double>(bg.rows);
    });
}

TEST(Contributions, EqualBruteForceShapleyAndSumToThePrediction) {
    // p stops at 8 because each row needs 2^p batches of predictions, 256 at the largest size.
    for (std::size_t p : {1u, 3u, 5u, 8u}) {
        const ORV model = random_model(p, 4, 100 + p);
        const Matrix x = random_rows(5, p, 200 + p);
        const Matrix bg = random_rows(7, p, 300 + p);
        const auto r = orv::interpret::compute_contributions(model.stages, x.view(), bg.view(), false);
        ASSERT_EQ(r.values.rows, x.rows);
        ASSERT_EQ(r.values.cols, p);
        double mean_bg = 0.0;
        for (double f : model.predict(bg.view())) mean_bg += f;
        // mean_bg is still the sum over the 7 background rows, so it is divided here.
        EXPECT_NEAR(r.base_value, mean_bg / 7.0, 1e-12 * std::abs(mean_bg));
        const auto pred = model.predict(x.view());
        for (std::size_t i = 0; i < x.rows; ++i) {
            // Values are stored row by row, so row i takes the p entries from i * p.
            const std::vector<double> got(r.values.values.begin() + i * p, r.values.values.begin() + (i + 1) * p);
            expect_close(got, brute_force_contributions(model, x, i, bg), 1e-9);
            double sum = r.base_value;
            for (double f : got) sum += f;
            // Base value plus contributions must give back the prediction. The tolerance is
            // absolute for predictions below 1 in size and relative above.
            EXPECT_NEAR(sum, pred[i], 1e-12 * std::max(1.0, std::abs(pred[i])));
        }
    }
}

TEST(Contributions, InteractionsEqualTheShapleyInteractionIndexAndSumToTheContributions) {
    const std::size_t p = 5;
    const ORV model = random_model(p, 3, 51);
    const Matrix x = random_rows(3, p, 52);
    const Matrix bg = random_rows(4, p, 53);
    auto inter = orv::interpret::compute_interactions(model.stages, x.view(), bg.view(), false);
    const auto phi = orv::interpret::compute_contributions(model.stages, x.view(), bg.view(), false);
    EXPECT_EQ(inter.base_value, phi.base_value);
    std::vector<double> fact(p + 1, 1.0);
    for (std::size_t k = 1; k <= p; ++k) fact[k] = fact[k - 1] * static_cast<double>(k);
    for (std::size_t i = 0; i < x.rows; ++i) {
        auto v = [&](std::size_t mask) {
            Matrix hybrid(bg.rows, p);
            for (std::size_t r = 0; r < bg.rows; ++r)
                for (std::size_t j = 0; j < p; ++j) hybrid(r, j) = (mask >> j & 1) ? x(i, j) : bg(r, j);
            double sum = 0.0;
            for (double f : model.predict(hybrid.view())) sum += f;
            return sum / static_cast<double>(bg.rows);
        };
        for (std::size_t a = 0; a < p; ++a) {
            double row_sum = 0.0;
            for (std::size_t b = 0; b < p; ++b) {
                // The diagonal is included in the row sum before being skipped below: it has no
                // pair index to compare with, and is checked only through the sum, which must
                // equal the feature's contribution.
                row_sum += inter.values(i, a, b);
                if (b == a) continue;
                // The definition: sum over S without a, b of |S|!(p-|S|-2)!/(p-1)! times the second difference.
                double index = 0.0;
                for (std::size_t mask = 0; mask < (std::size_t{1} << p); ++mask) {
                    if ((mask >> a & 1) || (mask >> b & 1)) continue;
                    const auto k = static_cast<std::size_t>(__builtin_popcountll(mask));
                    const std::size_t ab = (std::size_t{1} << a) | (std::size_t{1} << b);
                    const double delta = v(mask | ab) - v(mask | (std::size_t{1} << a)) -
                                         v(mask | (std::size_t{1} << b)) + v(mask);
                    // With p = 5, a coalition of k = 1 gets the weight 1!2!/4! = 1/12. Over the 8
                    // coalitions without a and b the weights add up to 1. As k is at most p - 2,
                    // the subtraction cannot wrap.
                    index += fact[k] * fact[p - k - 2] / fact[p - 1] * delta;
                }
                // Each of the two mirrored entries holds half of the pair's index, so together
                // they carry it once.
                EXPECT_NEAR(inter.values(i, a, b), 0.5 * index, 1e-12) << i << " " << a << " " << b;
                EXPECT_EQ(inter.values(i, a, b), inter.values(i, b, a));
            }
            EXPECT_NEAR(row_sum, phi.values(i, a), 1e-12);
        }
    }
}

TEST(Contributions, IndependentEqualsTheProductOfTheColumnsAsBackground) {
    // Independent features over a 3-row background = the joint game over all 3^p
    // combinations of the columns' values.
    const std::size_t p = 4;
    const ORV model = random_model(p, 3, 7);
    const Matrix x = random_rows(3, p, 8);
    const Matrix bg = random_rows(3, p, 9);
    // 81 is 3^4, one row for each way to pick a background row separately for each of the 4
    // columns; changing p or the number of background rows means changing it too.
    Matrix grid(81, p);
    // The base-3 digits of r pick the background row for each column: r = 5 has the digits 2, 1,
    // 0, 0, so column 0 comes from row 2, column 1 from row 1, and the others from row 0.
    for (std::size_t r = 0; r < 81; ++r)
        for (std::size_t j = 0, code = r; j < p; ++j, code /= 3) grid(r, j) = bg(code % 3, j);
    const auto ind = orv::interpret::compute_contributions(model.stages, x.view(), bg.view(), true);
    const auto joint = orv::interpret::compute_contributions(model.stages, x.view(), grid.view(), false);
    EXPECT_NEAR(ind.base_value, joint.base_value, 1e-12 * std::abs(joint.base_value));
    expect_close(ind.values.values, joint.values.values, 1e-12);
}

TEST(Contributions, NeverSplitFeatureGetsZero) {
    ORV model = random_model(4, 3, 11);
    // All five lists of the feature are cut down together, so they still agree on a single cell in
    // every stage.
    for (auto& stage : model.stages) {
        auto& t = stage.primary_grid_tensor;
        t.splits[2].clear();
        t.backbone_values[2].resize(1);
        t.tilt_values[2].resize(1);
        t.interval_counts[2].resize(1);
        t.intervals[2] = orv::grid_tensor::intervals_from_splits({});
    }
    const Matrix x = random_rows(6, 4, 12);
    const Matrix bg = random_rows(5, 4, 13);
    for (bool independent : {false, true}) {
        const auto r = orv::interpret::compute_contributions(model.stages, x.view(), bg.view(), independent);
        // The zero must be exact, not merely small: x and the background always meet the same cell
        // of this feature.
        for (std::size_t i = 0; i < x.rows; ++i) EXPECT_EQ(r.values(i, 2), 0.0);
    }
}

TEST(Contributions, SymmetricFeaturesShareTheirValue) {
    // Features 0 and 1 have the same grids in every stage, so the model is
    // symmetric in them: swapping the two columns of x and of the background
    // swaps their contributions; a row with equal values in both, against a
    // background likewise, gives them equal contributions.
    ORV model = random_model(4, 3, 41);
    // Splits, values, counts and intervals are copied together so that feature 1 stays consistent
    // within itself; the lambdas belong to the whole stage and are shared already.
    for (auto& stage : model.stages) {
        auto& t = stage.primary_grid_tensor;
        t.splits[1] = t.splits[0];
        t.backbone_values[1] = t.backbone_values[0];
        t.tilt_values[1] = t.tilt_values[0];
        t.interval_counts[1] = t.interval_counts[0];
        t.intervals[1] = t.intervals[0];
    }
    Matrix x = random_rows(4, 4, 42);
    Matrix bg = random_rows(6, 4, 43);
    // The matrix is taken by value, so x and bg keep their columns for the comparison.
    auto swapped = [](Matrix m) {
        for (std::size_t i = 0; i < m.rows; ++i) std::swap(m(i, 0), m(i, 1));
        return m;
    };
    const auto r = orv::interpret::compute_contributions(model.stages, x.view(), bg.view(), false);
    const auto s = orv::interpret::compute_contributions(model.stages, swapped(x).view(), swapped(bg).view(), false);
    for (std::size_t i = 0; i < x.rows; ++i) {
        EXPECT_NEAR(r.values(i, 0), s.values(i, 1), 1e-14);
        EXPECT_NEAR(r.values(i, 1), s.values(i, 0), 1e-14);
        EXPECT_NEAR(r.values(i, 2), s.values(i, 2), 1e-14);
    }
    // Column 0 is copied over column 1 in place, which is fine only because r and s have already
    // been computed.
    for (Matrix* m : {&x, &bg})
        for (std::size_t i = 0; i < m->rows; ++i) (*m)(i, 1) = (*m)(i, 0);
    const auto tie = orv::interpret::compute_contributions(model.stages, x.view(), bg.view(), false);
    for (std::size_t i = 0; i < x.rows; ++i) EXPECT_NEAR(tie.values(i, 0), tie.values(i, 1), 1e-14);
}

TEST(Contributions, ThreadCountDoesNotChangeTheResult) {
    const ORV model = random_model(6, 5, 21);
    const Matrix x = random_rows(300, 6, 22);
    const Matrix bg = random_rows(40, 6, 23);
    orv::interpret::Contributions one, many;
    {
        // The block ends the one-thread setting before the second run begins.
        orv::common::FitThreadsScope threads(1);
        one = orv::interpret::compute_contributions(model.stages, x.view(), bg.view(), false);
    }
    {
        orv::common::FitThreadsScope threads(4);
        orv::common::ThreadPoolScope pool;
        many = orv::interpret::compute_contributions(model.stages, x.view(), bg.view(), false);
    }
    // Equality is exact, so floating-point sums must be formed in an order that does not depend on
    // how the 300 rows are shared out among threads.
    EXPECT_EQ(one.values.values, many.values.values);
}

TEST(Contributions, RejectsMismatchedShapesAndEmptyBackground) {
    const ORV model = random_model(3, 2, 31);
    const Matrix x = random_rows(2, 3, 32);
    EXPECT_THROW(orv::interpret::compute_contributions(model.stages, x.view(), random_rows(2, 4, 1).view(), false),
                 orv::ValueError);
    // This background has the right width but no rows, so there is nothing to take a mean over.
    EXPECT_THROW(orv::interpret::compute_contributions(model.stages, x.view(), Matrix(0, 3).view(), false),
                 orv::ValueError);
    const Matrix wide = random_rows(2, 4, 33);
    // Here x and the background agree with each other at 4 columns, so only a check against the
    // model's 3 features can reject them.
    EXPECT_THROW(orv::interpret::compute_contributions(model.stages, wide.view(), wide.view(), false),
                 orv::ValueError);
}

}  // namespace
