// The boosting loop: the SVD re-projection, the decay of n_iter, the result
// and the stages it returns, its console lines and its run-database glue.
#include "orv/forest/fitter.hpp"

#include <gtest/gtest.h>

#include "stdout_capture.hpp"
#include <omp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fit_fixtures.hpp"
#include "orv/common/errors.hpp"
#include "orv/common/fit_context.hpp"
#include "orv/common/format.hpp"
#include "orv/common/random.hpp"
#include "orv/forest/orv.hpp"
#include "orv/logging/simple.hpp"
#include "orv/run_database/channel.hpp"
#include "orv/stage_predictor/fitter.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace {

using orv::testing::StdoutCapture;

namespace lg = orv::logging;
namespace rd = orv::run_database;
namespace sp = orv::stage_predictor;
using orv::Matrix;
using orv::MatrixView;
using orv::VectorView;
using orv::forest::fit_boosted;
using orv::forest::ORVBoostedParams;
using orv::forest::GrowingLeastSquares;
using orv::forest::solve_least_squares;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Copies one column into consecutive memory, whatever the strides of the view, because add_column
// takes a bare pointer to the values.
std::vector<double> column_of(const MatrixView& a, std::size_t j) {
    std::vector<double> c(a.rows);
    for (std::size_t i = 0; i < a.rows; ++i) c[i] = a(i, j);
    return c;
}

// Three trees of six iterations keep each fit quick. The fixed seed makes repeated calls
// comparable; tests that need another model change the seed themselves.
ORVBoostedParams small_params(std::uint64_t epochs) {
    ORVBoostedParams p;
    p.epochs = epochs;
    p.seed = 17;
    p.log_level = "off";
    p.sp_params.n_trees = 3;
    p.sp_params.tg_params.n_iter = 6;
    return p;
}

// Needs at least one element, as an empty vector would divide 0 by 0 and give NaN.
double mean_square(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return s / static_cast<double>(v.size());
}

// The n x 2E design of the fitted stages: f_plus and -f_minus of each primary tensor.
Matrix design_of(const std::vector<sp::StagePredictor>& stages, const MatrixView& x) {
    // Stage e fills columns 2e and 2e + 1. Two stages give four columns, with stage 1 in columns 2
    // and 3, and the solved weights are read back by the same indices.
    Matrix d(x.rows, 2 * stages.size());
    for (std::size_t e = 0; e < stages.size(); ++e) {
        const auto [fp, fm] = sp::extract_two_tensor_predictions_unscaled(stages[e].primary_grid_tensor, x);
        for (std::size_t i = 0; i < x.rows; ++i) {
            d(i, 2 * e) = fp[i];
            // The minus sign lets one plain least-squares solve yield both weights of a stage as
            // they are used: w_plus * f_plus - w_minus * f_minus.
            d(i, 2 * e + 1) = -fm[i];
        }
    }
    return d;
}

// Total split count of every tree of every stage, in stage order.
std::vector<std::vector<std::size_t>> split_counts(const std::vector<sp::StagePredictor>& stages) {
    std::vector<std::vector<std::size_t>> out;
    for (const auto& s : stages) {
        std::vector<std::size_t> per_tree;
        for (const auto& t : s.grid_tensors) {
            std::size_t c = 0;
            for (const auto& f : t.splits) c += f.size();
            per_tree.push_back(c);
        }
        out.push_back(per_tree);
    }
    return out;
}

::testing::AssertionResult all_near(const std::vector<double>& got, const std::vector<double>& want, double tol) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
    // The bound mixes absolute and relative error: with tol = 1e-12, an expected 0 allows 1e-12
    // and an expected 99 allows 1e-10. The comparison is a negated <=, so a NaN on either side
    // counts as a mismatch; a plain > would let it pass.
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!(std::abs(got[i] - want[i]) <= tol * (1.0 + std::abs(want[i]))))
            return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " vs " << want[i];
    return ::testing::AssertionSuccess();
}

// The process-wide level, the thread count and the event slot are restored
// after every test: fits rewrite the level and may install a sender.
class ForestFitter : public ::testing::Test {
protected:
    // Saves the process-wide values before the test can change them, and drops any sender so that
    // no test starts with logging already on.
    void SetUp() override {
        saved_level_ = lg::max_level();
        saved_threads_ = omp_get_max_threads();
        rd::clear_event_sender();
    }
    // GoogleTest calls this after a failed ASSERT too, so tests may change the level or the thread
    // count without cleaning up themselves.
    void TearDown() override {
        rd::clear_event_sender();
        omp_set_num_threads(saved_threads_);
        lg::set_max_level(saved_level_);
    }

    // 200 rows and 3 features. GoogleTest builds a new fixture for each test, and the data is
    // const, so tests that need changed values work on copies.
    const orv::testing::Data data_ = orv::testing::synthetic(200, 3, 4);
    lg::Level saved_level_ = lg::Level::Off;
    int saved_threads_ = 1;
};

// ---------------------------------------------------------------------------
// solve_least_squares

TEST_F(ForestFitter, LeastSquaresSolvesExactAndRankDeficientSystems) {
    // a holds n * k values row by row, b has n entries and w has k. A wrong length in the table
    // would make the views read past the vectors.
    struct Case {
        const char* name;
        std::size_t n, k;
        std::vector<double> a;  // row-major
        std::vector<double> b;
        std::vector<double> w;
    };
    const Case cases[] = {
        // Consistent overdetermined system: w = (2, -3).
        {"exact", 3, 2, {1, 0, 0, 1, 1, 1}, {2, -3, -1}, {2, -3}},
        // A zero column gets weight 0.
        {"zero column", 3, 2, {1, 0, 2, 0, 3, 0}, {2, 4, 6}, {2, 0}},
        // Proportional columns: the minimum-norm w among all w0 + 2 w1 = 3.
        {"proportional", 3, 2, {1, 2, 2, 4, -1, -2}, {3, 6, -3}, {0.6, 1.2}},
        // Inconsistent: the projection of b on the single column (mean 2).
        {"projection", 3, 1, {1, 1, 1}, {1, 2, 3}, {2}},
        // All zero: the zero vector, not a failure.
        {"all zero", 2, 2, {0, 0, 0, 0}, {1, 1}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MatrixView a = MatrixView::row_major(c.a.data(), c.n, c.k);
        // The growing factorization, fed one column at a time, solves the same systems.
        GrowingLeastSquares growing(VectorView::of(c.b));
        // Columns are fed from left to right, so weight j of the growing solver belongs to column
        // j, just as in the whole solve.
        for (std::size_t j = 0; j < c.k; ++j) growing.add_column(column_of(a, j).data());
        for (const auto& w : {solve_least_squares(a, VectorView::of(c.b)), growing.solve()}) {
            ASSERT_TRUE(w.has_value());
            ASSERT_EQ(w->size(), c.k);
            // For the proportional columns each w with w0 + 2 w1 = 3 fits equally well, such as
            // (3, 0). The shortest is 3 * (1, 2) / 5 = (0.6, 1.2), and this check accepts only
            // that one from both solvers.
            for (std::size_t j = 0; j < c.k; ++j) EXPECT_NEAR((*w)[j], c.w[j], 1e-12) << "weight " << j;
        }
    }
}

// Tall random designs, well conditioned or with a column that is nearly the
// sum of two others, solved after every added column; and a design with more
// columns than rows, whose minimum-norm solution both solvers must pick.
TEST_F(ForestFitter, GrowingLeastSquaresAgreesWithTheWholeSolveAsColumnsArrive) {
    struct Case {
        const char* name;
        std::size_t n, k;
        double collinear;  // column 3 := column 1 + column 2 + collinear * noise; 0 keeps it random
    };
    const Case cases[] = {{"tall", 5000, 12, 0.0}, {"nearly collinear", 5000, 12, 1e-7}, {"wide", 3, 6, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rng = orv::random::ChaCha12Rng::seed_from_u64(5);
        // The shift keeps the upper 53 bits, as many as a double's significand holds. Times 2^-53
        // that gives a value in [0, 1), and the subtraction centres it on [-0.5, 0.5).
        auto uniform = [&] { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53 - 0.5; };
        // Stored column by column: column j starts at cols[j * n], so a single pointer is enough
        // to pass it to add_column.
        std::vector<double> cols(c.n * c.k), b(c.n);
        for (double& v : cols) v = uniform();
        // Rewrites column 3 in place, after all columns have been drawn. With the factor 1e-7 it
        // differs from the sum of columns 1 and 2 by at most 5e-8, nearly dependent but not
        // exactly.
        if (c.collinear > 0.0)
            for (std::size_t i = 0; i < c.n; ++i) cols[3 * c.n + i] = cols[c.n + i] + cols[2 * c.n + i] + c.collinear * uniform();
        // The target depends on columns 0 and 5 plus some noise, so the weights keep changing as
        // columns arrive and settle only once column 5, the sixth, is in. Every case therefore
        // needs k of at least 6.
        for (std::size_t i = 0; i < c.n; ++i) b[i] = 3.0 * cols[i] - cols[5 * c.n + i] + 0.1 * uniform();
        GrowingLeastSquares growing(VectorView::of(b));
        for (std::size_t k = 1; k <= c.k; ++k) {
            growing.add_column(&cols[(k - 1) * c.n]);
            // A view of the first k columns without a copy: the step between rows is 1 and the
            // step between columns is n. Growing k widens the view over the same buffer.
            const MatrixView a{cols.data(), c.n, k, 1, static_cast<std::ptrdiff_t>(c.n)};
            const auto want = solve_least_squares(a, VectorView::of(b));
            const auto got = growing.solve();
            // In the wide case there are more columns than the three rows from k = 4 on, and both
            // solvers must still return a solution there.
            ASSERT_TRUE(want && got) << "columns " << k;
            // The tolerance follows the largest weight of the reference, because an error in one
            // direction of the solution is spread over all weights, small ones included.
            double scale = 0.0;
            for (double v : *want) scale = std::max(scale, std::abs(v));
            // A nearly collinear design moves its weights by cond(A) * eps.
            const double tol = c.collinear > 0.0 ? 1e-6 : 1e-11;
            for (std::size_t j = 0; j < k; ++j)
                EXPECT_NEAR((*got)[j], (*want)[j], tol * (1.0 + scale)) << "columns " << k << ", weight " << j;
        }
    }
}

// Long columns are reduced in blocks of rows on the pool's threads: the same
// bits on one thread and on four, one column at a time or two.
TEST_F(ForestFitter, GrowingLeastSquaresGivesTheSameWeightsOnAnyThreadCount) {
    const std::size_t n = 40000, k = 6;
    auto rng = orv::random::ChaCha12Rng::seed_from_u64(9);
    std::vector<double> cols(n * k), b(n);
    for (double& v : cols) v = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
    // The last term multiplies two columns, so the target is not an exact combination of the six
    // and the weights have to come from a real projection.
    for (std::size_t i = 0; i < n; ++i) b[i] = cols[i] - 2.0 * cols[3 * n + i] + 0.01 * cols[5 * n + i] * cols[i];
    std::vector<std::vector<double>> weights;
    for (const int threads : {1, 4}) {
        // Set before the solver is created, so that all of its work runs under this count. The
        // fixture restores the old value after the test.
        omp_set_num_threads(threads);
        GrowingLeastSquares growing(VectorView::of(b));
        for (std::size_t j = 0; j < k; ++j) growing.add_column(&cols[j * n]);
        weights.push_back(*growing.solve());
    }
    // Exact equality of doubles: the way the rows are cut into blocks and combined must not depend
    // on how many threads there are.
    EXPECT_EQ(weights[0], weights[1]);
    // Columns added two at a time, as an epoch adds them: the same bits.
    GrowingLeastSquares pairs(VectorView::of(b));
    // The pointer covers two neighbouring columns of n values each. k has to be even, or the last
    // step would read past the buffer.
    for (std::size_t j = 0; j < k; j += 2) pairs.add_columns(&cols[j * n], 2);
    EXPECT_EQ(*pairs.solve(), weights[0]);
    // Its fitted values are the design times the weights, without the design.
    const std::vector<double> fitted = pairs.fitted(weights[0]);
    // Checks every 997th row, 41 of the 40000, which spreads the samples over the whole length at
    // little cost.
    for (std::size_t i = 0; i < n; i += 997) {
        double want = 0.0;
        for (std::size_t j = 0; j < k; ++j) want += cols[j * n + i] * weights[0][j];
        EXPECT_NEAR(fitted[i], want, 1e-12 * (1.0 + std::abs(want))) << "row " << i;
    }
    // The whole solve reaches its result by another route, so here a small tolerance replaces the
    // exact comparison used between the growing solvers.
    const auto whole = solve_least_squares(MatrixView{cols.data(), n, k, 1, static_cast<std::ptrdiff_t>(n)}, VectorView::of(b));
    for (std::size_t j = 0; j < k; ++j) EXPECT_NEAR(weights[0][j], (*whole)[j], 1e-10) << "weight " << j;
}

TEST_F(ForestFitter, GrowingLeastSquaresFailsFromANonFiniteColumnOn) {
    const std::vector<double> b = {1, 2, 3}, good = {1, 0, 1}, bad = {0, kNaN, 1};
    GrowingLeastSquares growing(VectorView::of(b));
    // An empty solution is a success. Callers can tell it from failure, which is an absent value.
    EXPECT_TRUE(growing.solve().has_value());  // no column yet: the empty solution
    growing.add_column(good.data());
    EXPECT_TRUE(growing.solve().has_value());
    growing.add_column(bad.data());
    EXPECT_FALSE(growing.solve().has_value());
    // The failure sticks: a good column added later does not bring a solution back, since the bad
    // one is still part of the design.
    growing.add_column(good.data());
    EXPECT_FALSE(growing.solve().has_value());
    // A non-finite target spoils the solver from its construction, even when each column is
    // finite.
    const std::vector<double> bad_b = {1, kInf, 3};
    GrowingLeastSquares bad_target(VectorView::of(bad_b));
    bad_target.add_column(good.data());
    EXPECT_FALSE(bad_target.solve().has_value());
}

TEST_F(ForestFitter, LeastSquaresReadsThroughStrides) {
    // The "exact" system stored column-major, as the boosting loop stores its design.
    const std::vector<double> col_major = {1, 0, 1, 0, 1, 1};
    const std::vector<double> b = {2, -3, -1};
    // Row step 1 and column step 3 place element (i, j) at index i + 3j. Element (2, 1), for
    // instance, is the sixth value, 1. Reading the buffer row by row would solve a different
    // system.
    const MatrixView a{col_major.data(), 3, 2, 1, 3};
    const auto w = solve_least_squares(a, VectorView::of(b));
    ASSERT_TRUE(w.has_value());
    EXPECT_NEAR((*w)[0], 2.0, 1e-12);
    EXPECT_NEAR((*w)[1], -3.0, 1e-12);
}

TEST_F(ForestFitter, LeastSquaresWithNonFiniteInputIsAbsent) {
    const std::vector<double> good_a = {1, 0, 0, 1, 1, 1};
    const std::vector<double> good_b = {1, 2, 3};
    // Each value is placed once in the matrix, at row 1 and column 1, and once in the target, with
    // the other side left good. The solver must answer with an absent value, not with an exception
    // or NaN weights.
    for (double bad : {kNaN, kInf, -kInf}) {
        std::vector<double> a = good_a, b = good_b;
        a[3] = bad;
        EXPECT_FALSE(solve_least_squares(MatrixView::row_major(a.data(), 3, 2), VectorView::of(good_b)).has_value())
            << "in a: " << bad;
        b[1] = bad;
        EXPECT_FALSE(solve_least_squares(MatrixView::row_major(good_a.data(), 3, 2), VectorView::of(b)).has_value())
            << "in b: " << bad;
    }
}

// ---------------------------------------------------------------------------
// fit_boosted: result and stages

TEST_F(ForestFitter, ZeroEpochsFitsNothing) {
    // Without a stage the prediction is zero for each row, so the residuals are y itself, bit for
    // bit, and the error is the mean square of y.
    const auto [result, stages] = fit_boosted(data_.xv(), data_.yv(), small_params(0));
    EXPECT_TRUE(stages.empty());
    EXPECT_EQ(result.residuals, data_.y);
    EXPECT_EQ(result.y_hat, std::vector<double>(data_.n, 0.0));
    EXPECT_DOUBLE_EQ(result.error, mean_square(data_.y));
}

// Every stage carries the weights of the last projection of y on the whole
// design, and its energy; the result is y minus the model's own prediction.
TEST_F(ForestFitter, StagesCarryLastProjectionAndResultMatchesTheirPrediction) {
    // The tall data set is projected by the growing factorization.
    const orv::testing::Data tall = orv::testing::synthetic(orv::forest::kGrowingProjectionRows + 1, 3, 4);
    // The pairs hold pointers, so the data sets are not copied. The tall one has a single row more
    // than kGrowingProjectionRows, which is just enough to cross that bound.
    for (const auto& [data, epochs] : {std::pair{&data_, 1u}, std::pair{&data_, 3u}, std::pair{&tall, 3u}}) {
        SCOPED_TRACE("n=" + std::to_string(data->n) + " epochs=" + std::to_string(epochs));
        const auto [result, stages] = fit_boosted(data->xv(), data->yv(), small_params(epochs));
        ASSERT_EQ(stages.size(), epochs);

        const Matrix design = design_of(stages, data->xv());
        // The reference weights are recomputed from the returned stages alone. Since the weights
        // of stage 0 are compared with a solve over all stages, weights left over from an earlier
        // epoch would fail.
        const auto w = solve_least_squares(design.view(), data->yv());
        ASSERT_TRUE(w.has_value());
        std::vector<double> predicted(data->n, 0.0);
        for (std::size_t e = 0; e < epochs; ++e) {
            const auto& s = stages[e];
            // All three optionals are tested before they are dereferenced below; the energy must
            // be there as well as both weights.
            ASSERT_TRUE(s.scaling_plus && s.scaling_minus && s.energy) << "stage " << e;
            EXPECT_NEAR(*s.scaling_plus, (*w)[2 * e], 1e-9 * (1.0 + std::abs((*w)[2 * e]))) << "stage " << e;
            EXPECT_NEAR(*s.scaling_minus, (*w)[2 * e + 1], 1e-9 * (1.0 + std::abs((*w)[2 * e + 1]))) << "stage " << e;

            const auto [fp, fm] = sp::extract_two_tensor_predictions_unscaled(s.primary_grid_tensor, data->xv());
            // The energy is taken from the unscaled predictions, so it does not change when a
            // later projection changes the weights.
            EXPECT_DOUBLE_EQ(*s.energy, mean_square(fp) + mean_square(fm)) << "stage " << e;
            EXPECT_EQ(s.candidate_indices->size(), 3u);

            // The model's prediction is the plain sum of its stages, because each stage already
            // applies its own two weights.
            const auto p = s.predict(data->xv());
            for (std::size_t i = 0; i < data->n; ++i) predicted[i] += p[i];
        }
        EXPECT_TRUE(all_near(result.y_hat, predicted, 1e-10));
        std::vector<double> residual(data->n);
        for (std::size_t i = 0; i < data->n; ++i) residual[i] = data->y[i] - result.y_hat[i];
        EXPECT_TRUE(all_near(result.residuals, residual, 1e-12));
        EXPECT_DOUBLE_EQ(result.error, mean_square(result.residuals));
        // The projection fits y at least as well as predicting zero.
        EXPECT_LE(result.error, mean_square(data->y));
    }
}

TEST_F(ForestFitter, FirstStageIsTheEnsembleOfYFromTheSeededGenerator) {
    const auto params = small_params(2);
    const auto stages = fit_boosted(data_.xv(), data_.yv(), params).second;
    // Repeats by hand what the first epoch has to do: seed once, then fit the ensemble on the
    // untouched y. A draw taken by the boosting loop before the first ensemble would shift the
    // stream and break the equality.
    auto rng = orv::random::ChaCha12Rng::seed_from_u64(params.seed);
    const auto first = sp::fitter::fit_ensemble(data_.xv(), data_.yv(), params.sp_params, rng).second;
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(stages[0].grid_tensors, first.grid_tensors);
    EXPECT_EQ(stages[0].primary_grid_tensor, first.primary_grid_tensor);
    // The second epoch continues the stream instead of reseeding it.
    EXPECT_NE(stages[1].grid_tensors[0], first.grid_tensors[0]);
}

TEST_F(ForestFitter, SameSeedGivesSameModelOnOneAndFourThreads) {
    const auto params = small_params(3);
    omp_set_num_threads(1);
    const auto one = fit_boosted(data_.xv(), data_.yv(), params);
    omp_set_num_threads(4);
    const auto four = fit_boosted(data_.xv(), data_.yv(), params);
    EXPECT_EQ(one.second, four.second);
    EXPECT_EQ(one.first.residuals, four.first.residuals);
    EXPECT_EQ(one.first.error, four.first.error);

    // The counter-check: a different seed must give a different model. Otherwise the equalities
    // above would also hold for a fit that ignored its seed.
    auto other = params;
    other.seed = params.seed + 1;
    EXPECT_NE(fit_boosted(data_.xv(), data_.yv(), other).second, one.second);
}

// n_iter of epoch e is observed as the split count of that stage's tree.
TEST_F(ForestFitter, NIterDecaysCompoundingWithRoundingAndFloorOfOne) {
    struct Case {
        std::uint64_t n_iter;
        double decay;
        std::vector<std::size_t> expected;
    };
    // Each epoch multiplies the previous rounded count, not the first one. 25 with 0.9 gives 22.5,
    // rounded to 23, then 20.7 to 21, 18.9 to 19, 17.1 to 17, 15.3 to 15, 13.5 to 14 and 12.6 to
    // 13. Powers of 0.9 applied to 25 would already give 20 in the third epoch. Halves round up,
    // and counts never fall below 1, which is also what zero, negative and NaN factors end in.
    const Case cases[] = {
        {25, 0.9, {25, 23, 21, 19, 17, 15, 14, 13}},
        {10, 0.5, {10, 5, 3, 2, 1, 1}},
        {6, 1.0, {6, 6, 6}},
        {7, 0.0, {7, 1, 1}},
        {7, -2.0, {7, 1, 1}},
        {7, kNaN, {7, 1, 1}},
    };
    // The data must offer enough useful splits for the largest case: the split count shows n_iter
    // only if all 25 iterations find one.
    const orv::testing::Data data = orv::testing::synthetic(300, 2, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE("n_iter=" + std::to_string(c.n_iter) + " decay=" + std::to_string(c.decay));
        auto params = small_params(c.expected.size());
        params.decay = c.decay;
        // A single tree per stage, so each inner list has one entry and can be compared with {n}.
        params.sp_params.n_trees = 1;
        params.sp_params.tg_params.n_iter = c.n_iter;
        const auto stages = fit_boosted(data.xv(), data.yv(), params).second;
        std::vector<std::vector<std::size_t>> want;
        for (std::size_t n : c.expected) want.push_back({n});
        EXPECT_EQ(split_counts(stages), want);
    }
}

// ---------------------------------------------------------------------------
// fit_boosted: console lines

TEST_F(ForestFitter, InfoLinesNameEpochsAndEnergiesWithSixDecimals) {
    auto params = small_params(2);
    params.log_level = "info";
    // Created before the fit so that it catches the first line, and finished before the checks so
    // that failure messages go to the real output.
    StdoutCapture cap;
    const auto stages = fit_boosted(data_.xv(), data_.yv(), params).second;
    const std::string out = cap.finish();

    EXPECT_NE(out.find("[orv::forest::fitter] [INFO] Fitting boosted model with hyperparameters: "), std::string::npos);
    EXPECT_NE(out.find("[orv::forest::fitter] [INFO] Fitting epoch 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[orv::forest::fitter] [INFO] Fitting epoch 1\n"), std::string::npos);
    EXPECT_EQ(out.find("Fitting epoch 2"), std::string::npos);
    // At this level the debug lines of the tree fits must not appear either, although they come
    // from another module.
    EXPECT_EQ(out.find("[DEBUG]"), std::string::npos);

    const std::regex energy_line(
        R"(\[orv::forest::fitter\] \[INFO\] Energy of epoch 0: f\+=\d+\.\d{6}, f-=\d+\.\d{6}, total=\d+\.\d{6}\n)");
    EXPECT_TRUE(std::regex_search(out, energy_line)) << out;
    // The pattern above checks only the shape of the line. Here the numbers are recomputed from
    // the returned stage, where total is the sum taken before rounding, not the sum of the two
    // printed values.
    const auto [fp, fm] = sp::extract_two_tensor_predictions_unscaled(stages[0].primary_grid_tensor, data_.xv());
    const double ep = mean_square(fp), em = mean_square(fm);
    const std::string expected = "Energy of epoch 0: f+=" + orv::format::fixed(ep, 6) +
                                 ", f-=" + orv::format::fixed(em, 6) + ", total=" + orv::format::fixed(ep + em, 6) + "\n";
    EXPECT_NE(out.find(expected), std::string::npos) << expected;

    // The digits of the error are not fixed, so the pattern admits plain and exponent notation,
    // and only the epoch number is checked exactly.
    const std::regex error_line(R"(\[orv::forest::fitter\] \[INFO\] Epoch 1, error: [0-9.e-]+\n)");
    EXPECT_TRUE(std::regex_search(out, error_line));
    EXPECT_NE(out.find("[orv::forest::fitter] [INFO] New projected weights (two-tensor mode): ["), std::string::npos);
    // The level stays in force after the call.
    EXPECT_EQ(lg::max_level(), lg::Level::Info);
}

TEST_F(ForestFitter, LogLevelNamesIgnoreCaseAndUnknownNamesMeanInfo) {
    omp_set_num_threads(1);  // one thread: the lines arrive in one order
    // Each call uses the same seed and parameters apart from the level, so once the quoted level
    // is removed, two outputs can be compared as whole texts.
    auto output_of = [&](const std::string& level) {
        auto params = small_params(1);
        params.log_level = level;
        StdoutCapture cap;
        fit_boosted(data_.xv(), data_.yv(), params);
        // The hyperparameter text quotes the level as given: drop that one line.
        static const std::regex quoted_level(R"(\n *log_level: "[^"]*",)");
        return std::regex_replace(cap.finish(), quoted_level, "");
    };
    EXPECT_EQ(output_of("off"), "");
    EXPECT_EQ(output_of("OFF"), "");
    EXPECT_EQ(lg::max_level(), lg::Level::Off);

    const std::string trace = output_of("trace");
    EXPECT_NE(trace.find("[orv::stage_predictor::fitter] [DEBUG] Fitted tree grid, lambda+: "), std::string::npos);
    EXPECT_EQ(output_of("TRACE"), trace);
    EXPECT_EQ(output_of("TrAcE"), trace);

    const std::string info = output_of("info");
    EXPECT_NE(info.find("[INFO]"), std::string::npos);
    EXPECT_EQ(info.find("[DEBUG]"), std::string::npos);
    // An unknown name and the empty one must give the same text as info, not silence and not an
    // error.
    EXPECT_EQ(output_of("verbose"), info);
    EXPECT_EQ(output_of(""), info);
}

TEST_F(ForestFitter, BadDataIsRejectedBeforeAnyLine) {
    // The sentinels are one past the last index: nan_row = n_x or inf_index = n_y means that
    // nothing is spoiled, as the bounds tests further down skip the write.
    struct Case {
        const char* name;
        std::size_t n_x, n_y;
        std::size_t nan_row;    // row of x set to NaN (n_x for none)
        std::size_t inf_index;  // element of y set to +inf (n_y for none)
        double y_value = 1.0;
    };
    const Case cases[] = {
        {"x/y length mismatch", 10, 9, 10, 9},
        {"no rows", 0, 0, 0, 0},
        {"NaN in x", 10, 10, 4, 10},
        {"inf in y", 10, 10, 10, 7},
        // Finite, but its squares overflow: every gain of the fit would be NaN.
        {"y of +-1.7e308", 10, 10, 10, 10, 1.7e308},
        {"y whose sum of squares overflows", 10, 10, 10, 10, 5e153},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x(c.n_x * 2, 0.5), y(c.n_y, c.y_value);
        // Alternating signs keep the plain sum of ten large values at 0, so that only the squares
        // can overflow. For 5e153 a single square is 2.5e307 and still finite, but ten of them
        // make 2.5e308, above the largest double of about 1.8e308.
        for (std::size_t i = 1; i < c.n_y; i += 2) y[i] = -y[i];
        for (std::size_t i = 0; i < c.n_x; ++i) x[2 * i] = static_cast<double>(i);
        if (c.nan_row < c.n_x) x[2 * c.nan_row + 1] = kNaN;
        if (c.inf_index < c.n_y) y[c.inf_index] = kInf;
        auto params = small_params(2);
        params.log_level = "info";
        // The level is raised by hand because the fit may throw before it applies
        // params.log_level. With output switched off, the empty capture would prove nothing.
        lg::set_max_level(lg::Level::Info);
        StdoutCapture cap;
        EXPECT_THROW(fit_boosted(MatrixView::row_major(x.data(), c.n_x, 2), VectorView::of(y), params),
                     orv::ValueError);
        EXPECT_EQ(cap.finish(), "");
    }
}

// epochs comes straight from the caller: a design size of 2 * epochs * n
// that wraps around must be rejected, not allocated short.
TEST_F(ForestFitter, EpochCountWhoseDesignSizeOverflowsIsRejected) {
    auto params = small_params(std::uint64_t{1} << 62);  // 2 * 2^62 * 200 = 0 mod 2^64
    EXPECT_THROW(fit_boosted(data_.xv(), data_.yv(), params), orv::ValueError);
}

// ---------------------------------------------------------------------------
// fit_boosted: run database

class RunDatabase {
public:
    // Opened read-only, so a file that the fit did not write is an error here and is not created
    // empty.
    explicit RunDatabase(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
    }
    ~RunDatabase() { sqlite3_close(db_); }
    // Every row of the query, each column read as a double.
    std::vector<std::vector<double>> rows(const std::string& sql) const {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        std::vector<std::vector<double>> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<double> row;
            // SQLite converts on reading: integers become doubles, and a NULL reads as 0.0, so a
            // missing value cannot be told from a zero through this helper.
            for (int c = 0; c < sqlite3_column_count(st); ++c) row.push_back(sqlite3_column_double(st, c));
            out.push_back(row);
        }
        sqlite3_finalize(st);
        return out;
    }
    // COUNT(*) always yields one row with one column, so the two indices are valid even for an
    // empty table.
    double count(const std::string& table) const { return rows("SELECT COUNT(*) FROM " + table)[0][0]; }

private:
    sqlite3* db_ = nullptr;
};

// A database path in a fresh temporary folder, removed with the folder at scope end.
struct TempDb {
    explicit TempDb(const std::string& name) {
        // mkdtemp overwrites the six X in place, which is why this is a local array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/orv_forest_fitter_XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        path = dir + "/" + name;
    }
    // Removes the folder with all its contents, so side files that SQLite may place next to the
    // database go too.
    ~TempDb() { std::filesystem::remove_all(dir); }
    std::string dir, path;
};

TEST_F(ForestFitter, RunDatabaseGetsEveryProjectionAndOneSnapshotPerEpoch) {
    const TempDb file("two_epochs.db");
    auto params = small_params(2);
    params.visualdb_path = file.path;
    const auto stages = fit_boosted(data_.xv(), data_.yv(), params).second;
    EXPECT_FALSE(rd::is_logging_enabled());

    // Declared after the temporary folder, hence destroyed first: the connection is closed before
    // the folder is deleted.
    const RunDatabase db(*params.visualdb_path);
    EXPECT_EQ(db.count("runs"), 1.0);
    EXPECT_GT(db.count("events"), 0.0);
    // Epoch e reports the scaling_plus of every stage 0..e.
    const auto scalings =
        db.rows("SELECT epoch, optimization_epoch, scaling FROM epoch_scalings ORDER BY optimization_epoch, epoch");
    // Epoch 0 reports one stage and epoch 1 reports two, which makes three rows. In the order of
    // the query these are (0, 0), (0, 1) and (1, 1), given as stage and reporting epoch.
    ASSERT_EQ(scalings.size(), 3u);
    EXPECT_EQ(scalings[0][0], 0.0);
    EXPECT_EQ(scalings[0][1], 0.0);
    EXPECT_EQ(scalings[1][0], 0.0);
    EXPECT_EQ(scalings[1][1], 1.0);
    EXPECT_EQ(scalings[2][0], 1.0);
    EXPECT_EQ(scalings[2][1], 1.0);
    // The rows of the last reporting epoch hold the final weights, so they match the returned
    // stages exactly. The first row comes from the projection before it, and is therefore not
    // compared with a stage.
    EXPECT_EQ(scalings[1][2], *stages[0].scaling_plus);
    EXPECT_EQ(scalings[2][2], *stages[1].scaling_plus);

    // The snapshot holds the weights of its own epoch's projection.
    const auto grids = db.rows("SELECT epoch, energy, scaling, scaling_plus, scaling_minus FROM combined_grids ORDER BY epoch");
    ASSERT_EQ(grids.size(), 2u);
    EXPECT_EQ(grids[0][1], *stages[0].energy);
    // Compared with the first row of the scalings and not with stages[0], whose weight was
    // replaced by the second projection. The scaling column repeats scaling_plus.
    EXPECT_EQ(grids[0][2], scalings[0][2]);
    EXPECT_EQ(grids[0][3], scalings[0][2]);
    EXPECT_EQ(grids[1][1], *stages[1].energy);
    EXPECT_EQ(grids[1][3], *stages[1].scaling_plus);
    EXPECT_EQ(grids[1][4], *stages[1].scaling_minus);
}

TEST_F(ForestFitter, RunDatabaseOfZeroEpochsHoldsOnlyTheRun) {
    const TempDb file("zero_epochs.db");
    auto params = small_params(0);
    params.visualdb_path = file.path;
    fit_boosted(data_.xv(), data_.yv(), params);
    const RunDatabase db(*params.visualdb_path);
    EXPECT_EQ(db.count("runs"), 1.0);
    // The run itself is recorded even though nothing was fitted, while the tables that the epochs
    // fill exist and stay empty; a missing table would throw in count.
    for (const char* table : {"events", "epoch_scalings", "combined_grids", "training_errors", "component_states"})
        EXPECT_EQ(db.count(table), 0.0) << table;
}

TEST_F(ForestFitter, FailedFitLeavesNoEventSenderBehind) {
    auto params = small_params(1);
    // An ensemble without trees is rejected with a ValueError, which gives a failure in a fit that
    // was asked to log to a database.
    params.sp_params.n_trees = 0;
    const TempDb file("failed.db");
    params.visualdb_path = file.path;
    EXPECT_THROW(fit_boosted(data_.xv(), data_.yv(), params), orv::ValueError);
    // The sender is process-wide, so it has to be removed on the way out through an exception as
    // well.
    EXPECT_FALSE(rd::is_logging_enabled());
}

}  // namespace

// ---------------------------------------------------------------------------
// mean_of

TEST_F(ForestFitter, MeanOfModelsPredictsTheMeanOfTheirPredictions) {
    // The second model has another seed and three epochs instead of two, so the stages cannot be
    // paired one to one.
    ORVBoostedParams other = small_params(3);
    other.seed = 5;
    orv::forest::ORV a{fit_boosted(data_.xv(), data_.yv(), small_params(2)).second};
    orv::forest::ORV b{fit_boosted(data_.xv(), data_.yv(), other).second};
    // A stage read from a file may carry no weights: f+ then counts 1, f- 0.
    b.stages[1].scaling_plus.reset();
    b.stages[1].scaling_minus.reset();
    const auto pa = a.predict(data_.xv()), pb = b.predict(data_.xv());
    std::vector<double> want(pa.size());
    // Each model counts for one half, however many stages it has; an average over the five stages
    // would favour the longer model.
    for (std::size_t i = 0; i < pa.size(); ++i) want[i] = (pa[i] + pb[i]) / 2.0;

    const orv::forest::ORV mean = orv::forest::mean_of({&a, &b});
    EXPECT_EQ(mean.stages.size(), a.stages.size() + b.stages.size());
    EXPECT_TRUE(all_near(mean.predict(data_.xv()), want, 1e-12));
    // The mean of a single model is that model exactly, with no rescaling that could change a bit.
    EXPECT_EQ(orv::forest::mean_of({&a}), a);

    EXPECT_THROW(orv::forest::mean_of({}), orv::ValueError);
    // Four features against the three of the first model: there is no common input for the two, so
    // the mean is refused.
    const orv::testing::Data wide = orv::testing::synthetic(200, 4, 4);
    orv::forest::ORV c{fit_boosted(wide.xv(), wide.yv(), small_params(1)).second};
    EXPECT_THROW(orv::forest::mean_of({&a, &c}), orv::ValueError);
}

// Scaling a feature by a power of two is exact, so the rescaled model on the
// rescaled data predicts the same bits; every split of every tensor moves.
TEST_F(ForestFitter, FeatureScaleByPowersOfTwoKeepsPredictionsBitForBit) {
    const orv::forest::ORV model{fit_boosted(data_.xv(), data_.yv(), small_params(3)).second};
    // Two features move far in opposite directions, while the middle one keeps exponent 0 and must
    // come out unchanged.
    const std::vector<int> exponents = {-60, 0, 60};
    ASSERT_EQ(data_.p, exponents.size());
    std::vector<double> scaled_x = data_.x;
    for (std::size_t i = 0; i < data_.n; ++i)
        for (std::size_t j = 0; j < data_.p; ++j) scaled_x[i * data_.p + j] = std::ldexp(data_.x[i * data_.p + j], exponents[j]);
    const orv::forest::ORV scaled = orv::forest::with_feature_scale(model, exponents);
    const auto before = model.predict(data_.xv());
    // Multiplying by a power of two changes only the exponent of a double, so a value and a split
    // scaled alike compare as before. Each row lands in the same interval and the sums match
    // exactly.
    EXPECT_EQ(scaled.predict(MatrixView::row_major(scaled_x.data(), data_.n, data_.p)), before);
    std::size_t moved = 0;
    for (std::size_t s = 0; s < model.stages.size(); ++s) {
        // Runs one past the last tree on purpose: that extra index stands for the primary tensor,
        // which has to be rescaled along with the trees.
        for (std::size_t t = 0; t <= model.stages[s].grid_tensors.size(); ++t) {
            const bool primary = t == model.stages[s].grid_tensors.size();
            const auto& a = primary ? model.stages[s].primary_grid_tensor : model.stages[s].grid_tensors[t];
            const auto& b = primary ? scaled.stages[s].primary_grid_tensor : scaled.stages[s].grid_tensors[t];
            EXPECT_EQ(b.backbone_values, a.backbone_values);
            for (std::size_t j = 0; j < data_.p; ++j)
                for (std::size_t k = 0; k < a.splits[j].size(); ++k) {
                    EXPECT_EQ(b.splits[j][k], std::ldexp(a.splits[j][k], exponents[j]));
                    // Split k is the lower end of interval k + 1, so both copies of the number
                    // must be scaled together. If only one moved, the intervals would no longer
                    // fit the splits.
                    EXPECT_EQ(b.intervals[j][k + 1].first, std::ldexp(a.intervals[j][k + 1].first, exponents[j]));
                    // Adds 1 for each split on a rescaled feature and 0 for the middle one, whose
                    // exponent is 0.
                    moved += exponents[j] != 0;
                }
        }
    }
    // Without a split on the first or the last feature, the comparisons above would pass without
    // testing any scaling.
    EXPECT_GT(moved, 0u);
    // The opposite exponents bring back the original model exactly, which holds only because no
    // bit was lost on the way.
    EXPECT_EQ(orv::forest::with_feature_scale(scaled, {60, 0, -60}), model);

    // Needs one exponent per feature; two for a model of three features are refused.
    EXPECT_THROW(orv::forest::with_feature_scale(model, {0, 0}), orv::ValueError);
    EXPECT_THROW(orv::forest::with_feature_scale(model, {0, 0, 1100}), orv::ValueError);   // overflows
    EXPECT_THROW(orv::forest::with_feature_scale(model, {0, 0, -1060}), orv::ValueError);  // loses bits
    // A model without stages has no tensors to scale and no feature count to check against, so a
    // list of any length passes and the result is again empty.
    EXPECT_EQ(orv::forest::with_feature_scale(orv::forest::ORV{}, {5}), orv::forest::ORV{});
}
