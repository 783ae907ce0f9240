/*
 * Checks how a grid tensor and the stages built on it turn a feature matrix into predictions.
 * Hand-built tensors go through the extraction call, which gives a pair of factor products per
 * row, f+ and f-. A stage weights f+ and subtracts weighted f-, and the ensemble model adds up its
 * stages. Predictions are compared bit for bit, so the reference helper has to multiply in the
 * same order as the library. The tests share no mutable state and can run in any order.
 */
#include "orv/stage_predictor/stage_predictor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "orv/common/errors.hpp"
#include "orv/forest/orv.hpp"

namespace {

using orv::InternalError;
using orv::MatrixView;
using orv::grid_tensor::GridTensor;
using orv::grid_tensor::intervals_from_splits;
using orv::stage_predictor::extract_two_tensor_predictions_unscaled;
using orv::stage_predictor::StagePredictor;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Derives intervals and counts from the splits alone and does not compare list lengths, so a test
// can build a tensor whose splits, backbone and tilt contradict each other.
GridTensor make_tensor(std::vector<std::vector<double>> splits, std::vector<std::vector<double>> backbone,
                       std::vector<std::vector<double>> tilt, double lp, double lm) {
    GridTensor t;
    for (const auto& s : splits) {
        // n splits cut the axis into n + 1 intervals, each with count 1: {1.0, 2.0} gives three
        // ones, an empty list gives one.
        t.interval_counts.emplace_back(s.size() + 1, 1);
        t.intervals.push_back(intervals_from_splits(s));
    }
    // The move has to follow the loop, which still reads the parameter.
    t.splits = std::move(splits);
    t.backbone_values = std::move(backbone);
    t.tilt_values = std::move(tilt);
    t.lambda_plus = lp;
    t.lambda_minus = lm;
    return t;
}

// Feature 0 has two splits, feature 1 none.
GridTensor two_feature_tensor() {
    // The tilts of feature 0 differ in sign and size, so swapping f+ with f-, or picking a
    // neighbouring interval, changes the bits of the result.
    return make_tensor({{1.0, 2.0}, {}}, {{1.0, 2.0, 4.0}, {3.0}}, {{0.0, 0.5, -0.25}, {0.1}}, 2.0, 0.5);
}

// Factors of one row in the fixed multiplication order, intervals given by hand.
std::pair<double, double> expected_row(const GridTensor& t, const std::vector<std::size_t>& k) {
    // Both products start from the lambdas, so an empty k returns just the pair (lambda_plus,
    // lambda_minus).
    double p = t.lambda_plus, m = t.lambda_minus;
    // The length of k decides how many features take part; its entries index the value lists
    // directly and have to be valid for them.
    for (std::size_t j = 0; j < k.size(); ++j) {
        const double b = t.backbone_values[j][k[j]], d = t.tilt_values[j][k[j]];
        // Grouped as (p * exp(d)) * b. Floating-point multiplication is not associative, so p *
        // (exp(d) * b) could differ in the last bit and fail the bitwise checks.
        p = p * std::exp(d) * b;
        m = m * std::exp(-d) * b;
    }
    return {p, m};
}

// Compares representations instead of values: 0.0 and -0.0 differ here although == calls them
// equal, and a NaN matches a NaN with the same bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult bits_equal(const std::vector<double>& got, const std::vector<double>& want) {
    // The sizes have to agree first, because the loop indexes both vectors by the length of got.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!same_bits(got[i], want[i]))
            return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " != " << want[i];
    return ::testing::AssertionSuccess();
}

TEST(ExtractTwoTensor, IntervalLookupAtBoundariesAndNonFinite) {
    const GridTensor t = two_feature_tensor();
    // The last case, nextafter(1.0, 0.0), is the largest double below the first split and must
    // still fall left, which pins the boundary exactly.
    struct Case {
        double v;
        std::size_t k;
    };
    // A value equal to a split goes right; NaN and -inf go to interval 0.
    const std::vector<Case> cases = {{0.5, 0}, {1.0, 1}, {1.5, 1}, {2.0, 2},  {7.0, 2},
                                     {-kInf, 0}, {kInf, 2}, {kNaN, 0}, {std::nextafter(1.0, 0.0), 0}};
    std::vector<double> x;
    for (const auto& c : cases) {
        x.push_back(c.v);
        x.push_back(kNaN);  // feature 1 has one interval whatever the value
    }
    const auto [fp, fm] = extract_two_tensor_predictions_unscaled(t, MatrixView::row_major(x.data(), cases.size(), 2));
    // A wrong row count stops the test here, before the loop indexes by case number.
    ASSERT_EQ(fp.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // For v = 1.0 the interval is 1, so f+ is 2 * exp(0.5) * 2 * exp(0.1) * 3 and f- is 0.5 *
        // exp(-0.5) * 2 * exp(-0.1) * 3.
        const auto [p, m] = expected_row(t, {cases[i].k, 0});
        EXPECT_TRUE(same_bits(fp[i], p)) << "case " << i << " v=" << cases[i].v;
        EXPECT_TRUE(same_bits(fm[i], m)) << "case " << i << " v=" << cases[i].v;
    }
}

TEST(ExtractTwoTensor, TensorWithoutSplitsGivesOneValueForEveryRow) {
    const GridTensor t = make_tensor({{}, {}}, {{2.0}, {0.5}}, {{0.3}, {-0.1}}, 1.5, 0.25);
    // Ordinary, huge, infinite and NaN inputs all land in the single interval, so the three rows
    // must agree.
    const std::vector<double> x = {-3.0, 4.0, 0.0, kNaN, 1e300, -kInf};
    const auto [fp, fm] = extract_two_tensor_predictions_unscaled(t, MatrixView::row_major(x.data(), 3, 2));
    const auto [p, m] = expected_row(t, {0, 0});
    EXPECT_TRUE(bits_equal(fp, {p, p, p}));
    EXPECT_TRUE(bits_equal(fm, {m, m, m}));
    // Checks the reference helper itself against a formula written out by hand, 1.5 * exp(0.2) or
    // about 1.832; the tolerance absorbs the different multiplication order.
    EXPECT_NEAR(p, 1.5 * 2.0 * std::exp(0.3) * 0.5 * std::exp(-0.1), 1e-15);
}

TEST(ExtractTwoTensor, ZeroRowsAndZeroColumns) {
    const GridTensor t = two_feature_tensor();
    // With zero rows there is nothing to read, so a null data pointer is accepted.
    const auto [fp0, fm0] = extract_two_tensor_predictions_unscaled(t, MatrixView::row_major(nullptr, 0, 2));
    EXPECT_TRUE(fp0.empty());
    EXPECT_TRUE(fm0.empty());
    const double dummy = 0.0;
    // Without columns no feature contributes a factor, and the three rows keep the bare lambdas
    // 2.0 and 0.5.
    const auto [fp, fm] = extract_two_tensor_predictions_unscaled(t, MatrixView{&dummy, 3, 0, 0, 1});
    EXPECT_TRUE(bits_equal(fp, {2.0, 2.0, 2.0}));
    EXPECT_TRUE(bits_equal(fm, {0.5, 0.5, 0.5}));
}

TEST(ExtractTwoTensor, FewerColumnsUseOnlyTheGivenFeatures) {
    const GridTensor t = two_feature_tensor();
    // 1.5 lies in interval 1 of feature 0, so f+ is 2 * exp(0.5) * 2. Feature 1 is left out
    // entirely; even its single factor 3.0 is not applied.
    const std::vector<double> x = {1.5};
    const auto [fp, fm] = extract_two_tensor_predictions_unscaled(t, MatrixView::row_major(x.data(), 1, 1));
    const auto [p, m] = expected_row(t, {1});
    EXPECT_TRUE(bits_equal(fp, {p}));
    EXPECT_TRUE(bits_equal(fm, {m}));
}

TEST(ExtractTwoTensor, StridedLayoutMatchesRowMajor) {
    const GridTensor t = two_feature_tensor();
    // The rows fall into intervals 0, 1 and 2 of feature 0, so reading a wrong element is likely
    // to show.
    const std::vector<double> rm = {0.5, 1.0, 1.0, -2.0, 2.5, kNaN};  // 3 x 2 row-major
    const std::vector<double> cm = {0.5, 1.0, 2.5, 1.0, -2.0, kNaN};  // same matrix column-major
    const auto a = extract_two_tensor_predictions_unscaled(t, MatrixView::row_major(rm.data(), 3, 2));
    // The last two numbers are the step between rows and the step between columns, so element (i,
    // j) is cm[i + 3 * j]; row 1, column 1 is cm[4] = -2.0.
    const auto b = extract_two_tensor_predictions_unscaled(t, MatrixView{cm.data(), 3, 2, 1, 3});
    EXPECT_TRUE(bits_equal(a.first, b.first));
    EXPECT_TRUE(bits_equal(a.second, b.second));
}

TEST(ExtractTwoTensor, MoreSplitsThanBackboneValuesClampToTheLastInterval) {
    // Lengths contradict each other; the index is clamped instead of running past the list.
    const GridTensor t = make_tensor({{1.0, 2.0, 3.0}}, {{1.0, 2.0}}, {{0.0, 0.5}}, 1.0, 1.0);
    // 5.0 passes three splits and would get index 3, but the last value sits at index 1; 1.5
    // reaches index 1 without clamping. Both rows therefore expect the same pair.
    const std::vector<double> x = {5.0, 1.5};
    const auto [fp, fm] = extract_two_tensor_predictions_unscaled(t, MatrixView::row_major(x.data(), 2, 1));
    const auto [p, m] = expected_row(t, {1});
    EXPECT_TRUE(bits_equal(fp, {p, p}));
    EXPECT_TRUE(bits_equal(fm, {m, m}));
}

TEST(ExtractTwoTensor, ContradictoryRecordsThrowInternalError) {
    const std::vector<double> x = {0.5, 0.5, 0.5};
    const MatrixView three_cols = MatrixView::row_major(x.data(), 1, 3);
    const MatrixView one_col = MatrixView::row_major(x.data(), 1, 1);
    // More columns than tensor features is an error, whereas fewer are accepted.
    EXPECT_THROW(extract_two_tensor_predictions_unscaled(two_feature_tensor(), three_cols), InternalError);

    GridTensor short_tilt = two_feature_tensor();
    // The value 0.5 falls in interval 0, which both lists still have, so the throw depends on the
    // list lengths and not on the interval looked up.
    short_tilt.tilt_values[0].pop_back();
    EXPECT_THROW(extract_two_tensor_predictions_unscaled(short_tilt, one_col), InternalError);

    GridTensor no_backbone = two_feature_tensor();
    // Both lists are emptied together: their lengths still match, but there is no last interval
    // left to clamp to.
    no_backbone.backbone_values[0].clear();
    no_backbone.tilt_values[0].clear();
    EXPECT_THROW(extract_two_tensor_predictions_unscaled(no_backbone, one_col), InternalError);

    GridTensor short_outer = two_feature_tensor();
    // Now the outer list is short, so the second column has no tilt list at all.
    short_outer.tilt_values.pop_back();
    const MatrixView two_cols = MatrixView::row_major(x.data(), 1, 2);
    EXPECT_THROW(extract_two_tensor_predictions_unscaled(short_outer, two_cols), InternalError);
    // Restores the tilts so that the missing backbone list is the sole cause of the next throw.
    short_outer.tilt_values = two_feature_tensor().tilt_values;
    short_outer.backbone_values.pop_back();
    EXPECT_THROW(extract_two_tensor_predictions_unscaled(short_outer, two_cols), InternalError);
}

TEST(StagePredictorPredict, ScalingDefaults) {
    const GridTensor t = two_feature_tensor();
    const std::vector<double> x = {0.5, 0.0, 2.0, 0.0};
    const MatrixView xv = MatrixView::row_major(x.data(), 2, 2);
    const auto [fp, fm] = extract_two_tensor_predictions_unscaled(t, xv);
    struct Case {
        std::optional<double> sp, sm;
        double want_sp, want_sm;
    };
    // An absent minus weight is 0, not 1: the stage then predicts from f+ alone.
    const std::vector<Case> cases = {{std::nullopt, std::nullopt, 1.0, 0.0},
                                     {0.75, std::nullopt, 0.75, 0.0},
                                     {std::nullopt, 0.3, 1.0, 0.3},
                                     {0.75, 0.3, 0.75, 0.3}};
    for (const auto& c : cases) {
        StagePredictor s;
        s.primary_grid_tensor = t;
        s.scaling_plus = c.sp;
        s.scaling_minus = c.sm;
        std::vector<double> want(2);
        // With a minus weight of 0 the second term is -0.0, which leaves the first term's bits
        // unchanged.
        for (std::size_t i = 0; i < 2; ++i) want[i] = c.want_sp * fp[i] + c.want_sm * (-fm[i]);
        EXPECT_TRUE(bits_equal(s.predict(xv), want)) << c.want_sp << " " << c.want_sm;
    }
}

TEST(StagePredictorPredict, UsesOnlyThePrimaryTensorAndFitterWeights) {
    // As the ensemble fitter leaves it: scalings equal the lambdas, which f+ and f- already contain.
    StagePredictor s;
    s.primary_grid_tensor = make_tensor({{0.0}}, {{1.0, 2.0}}, {{0.0, 0.0}}, 3.0, 1.0);
    // A decoy with large values: if predict read it too, the results would be far from 8 and 16.
    s.grid_tensors = {make_tensor({{0.0}}, {{100.0, 100.0}}, {{1.0, 1.0}}, 9.0, 9.0)};
    s.scaling_plus = 3.0;
    s.scaling_minus = 1.0;
    const std::vector<double> x = {-1.0, 1.0};
    // Row 0: 3*3 - 1*1 = 8; row 1: 3*(3*2) - 1*(1*2) = 16.
    EXPECT_TRUE(bits_equal(s.predict(MatrixView::row_major(x.data(), 2, 1)), {8.0, 16.0}));
}

TEST(StagePredictorPredict, TooManyColumnsThrowsAndZeroRowsIsEmpty) {
    StagePredictor s;
    s.primary_grid_tensor = two_feature_tensor();
    const std::vector<double> x(6, 0.0);
    // Three columns against two features: the extraction error reaches the caller of predict.
    EXPECT_THROW(s.predict(MatrixView::row_major(x.data(), 2, 3)), InternalError);
    EXPECT_TRUE(s.predict(MatrixView::row_major(x.data(), 0, 2)).empty());
}

TEST(OrvPredict, SumsStagesAndGivesZerosWithoutStages) {
    const std::vector<double> x = {-1.0, 1.0, 5.0};
    const MatrixView xv = MatrixView::row_major(x.data(), 3, 1);
    orv::forest::ORV model;
    EXPECT_TRUE(bits_equal(model.predict(xv), {0.0, 0.0, 0.0}));
    EXPECT_TRUE(model.predict(MatrixView::row_major(x.data(), 0, 1)).empty());

    StagePredictor a;
    // Without scalings this stage uses weights 1 and 0, so it predicts f+ alone.
    a.primary_grid_tensor = make_tensor({{0.0}}, {{1.0, 2.0}}, {{0.0, 0.0}}, 1.0, 0.0);
    StagePredictor b;
    b.primary_grid_tensor = make_tensor({{2.0}}, {{0.5, 4.0}}, {{0.0, 0.0}}, 1.0, 1.0);
    b.scaling_plus = 2.0;
    b.scaling_minus = 0.5;
    model.stages = {a, b};
    // a: 1, 2, 2; b: 2*0.5 - 0.5*0.5 = 0.75, 0.75, 2*4 - 0.5*4 = 6.
    const std::vector<double> first = model.predict(xv);
    EXPECT_TRUE(bits_equal(first, {1.75, 2.75, 8.0}));
    // A second call must give the same bits, so predict may not accumulate anything in the model.
    EXPECT_TRUE(bits_equal(model.predict(xv), first));
}

}  // namespace
