/*
 * Checks interval lookup, prediction, record validation, mean factors and copying of GridTensor. A
 * small fixed tensor with one split and one unsplit feature feeds the prediction tests, and a
 * helper recomputes the product by hand for a chosen interval, so results are compared with a
 * separate calculation. Tests that modify a tensor work on their own instance, so no state passes
 * between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orv/common/errors.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"

using orv::MatrixView;
using orv::grid_tensor::GridTensor;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Two features: feature 0 split at 1.0 and 3.0, feature 1 unsplit.
GridTensor two_feature_tensor() {
    GridTensor t;
    t.splits = {{1.0, 3.0}, {}};
    t.interval_counts = {{2, 3, 4}, {9}};
    t.intervals = {{{-kInf, 1.0}, {1.0, 3.0}, {3.0, kInf}}, {{-kInf, kInf}}};
    t.backbone_values = {{0.5, 1.0, 2.0}, {1.5}};
    t.tilt_values = {{0.1, 0.0, -0.2}, {0.3}};
    t.lambda_plus = 2.0;
    t.lambda_minus = 0.5;
    return t;
}

// Multiplies the factors of interval k0 of feature 0 and the single interval of feature 1 into
// both components, then subtracts. For k0 = 1 this is 2.0 * 1.0 * 1.5 * e^0.3 - 0.5 * 1.0 * 1.5 *
// e^-0.3, about 3.49.
double expected(const GridTensor& t, std::size_t k0) {
    const double b0 = t.backbone_values[0][k0], d0 = t.tilt_values[0][k0];
    const double b1 = t.backbone_values[1][0], d1 = t.tilt_values[1][0];
    double fp = t.lambda_plus, fm = t.lambda_minus;
    fp *= b0 * std::exp(d0);
    fm *= b0 * std::exp(-d0);
    fp *= b1 * std::exp(d1);
    fm *= b1 * std::exp(-d1);
    return fp - fm;
}

}  // namespace

TEST(GridTensor, IntervalLookupAtSplitsAndSpecialValues) {
    const std::vector<double> splits{1.0, 3.0};
    struct Case { double v; std::size_t k; } cases[] = {
        {0.5, 0}, {1.0, 1}, {2.9, 1}, {3.0, 2}, {10.0, 2}, {-kInf, 0}, {kInf, 2},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    // The index equals the number of splits not greater than the value, so 3.0 gives 2. NaN gives
    // 0.
    for (const auto& c : cases) EXPECT_EQ(orv::grid_tensor::interval_index(splits, c.v), c.k) << c.v;
    EXPECT_EQ(orv::grid_tensor::interval_index({}, 5.0), 0u);
}

TEST(GridTensor, PredictsProductOfIntervalFactors) {
    const GridTensor t = two_feature_tensor();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> x{0.0, 7.0, 1.0, 7.0, 3.0, 7.0, nan, nan};
    const auto pred = t.predict(MatrixView::row_major(x.data(), 4, 2));
    ASSERT_EQ(pred.size(), 4u);
    EXPECT_DOUBLE_EQ(pred[0], expected(t, 0));
    EXPECT_DOUBLE_EQ(pred[1], expected(t, 1));  // a value equal to a split goes right
    EXPECT_DOUBLE_EQ(pred[2], expected(t, 2));
    EXPECT_DOUBLE_EQ(pred[3], expected(t, 0));  // NaN uses interval 0

    // Column-strided layout of the same values gives identical results.
    const std::vector<double> xt{0.0, 1.0, 3.0, nan, 7.0, 7.0, 7.0, nan};
    // Strides 1 and 4 put element (i, j) at i + 4 * j, so row 1, column 1 is xt[5] = 7.0.
    const MatrixView col_major{xt.data(), 4, 2, 1, 4};
    EXPECT_EQ(t.predict(col_major), pred);
}

TEST(GridTensor, EdgeShapesAndScalingIsNotApplied) {
    GridTensor t = two_feature_tensor();
    EXPECT_TRUE(t.predict(MatrixView::row_major(nullptr, 0, 2)).empty());
    const std::vector<double> none(3);
    // With no features the product is empty and each row is just lambda_plus - lambda_minus = 1.5.
    const auto no_cols = t.predict(MatrixView{none.data(), 3, 0, 0, 1});
    for (double v : no_cols) EXPECT_DOUBLE_EQ(v, 2.0 - 0.5);
    const std::vector<double> x{2.0, 0.0};
    const auto before = t.predict(MatrixView::row_major(x.data(), 1, 2));
    t.scaling = 3.0;
    EXPECT_EQ(t.predict(MatrixView::row_major(x.data(), 1, 2)), before);
}

TEST(GridTensor, PredictRejectsTooManyColumnsAndBrokenRecords) {
    GridTensor t = two_feature_tensor();
    const std::vector<double> x(3, 0.0);
    EXPECT_THROW(t.predict(MatrixView::row_major(x.data(), 1, 3)), orv::InternalError);
    t.backbone_values[0].resize(1);  // shorter than the looked-up interval
    // 5.0 lies past the last split, so the lookup gives index 2 while the backbone list holds one
    // value.
    const std::vector<double> far{5.0, 0.0};
    EXPECT_THROW(t.predict(MatrixView::row_major(far.data(), 1, 2)), orv::InternalError);
}

TEST(GridTensor, MeanFactorAndDeepCopy) {
    const GridTensor t = two_feature_tensor();
    const auto m = t.get_mean_factor();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_DOUBLE_EQ(m[0][1], 1.0);  // d = 0 gives the backbone value
    // The mean of b * e^d and b * e^-d is b * cosh(d), so the sign of the tilt does not matter.
    EXPECT_DOUBLE_EQ(m[0][2], 2.0 * std::cosh(-0.2));
    GridTensor copy = t;
    copy.backbone_values[0][0] = 99.0;
    copy.splits[0].push_back(4.0);
    EXPECT_DOUBLE_EQ(t.backbone_values[0][0], 0.5);
    EXPECT_EQ(t.splits[0].size(), 2u);
}
