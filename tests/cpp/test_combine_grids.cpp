/*
 * Checks that refining a list of grid tensors puts them all on one shared grid per feature, the
 * union of their splits, without changing what each of them predicts. make_tensor builds the
 * inputs from split lists and cell values; the tests then compare exact cells, the merging of
 * nearly equal splits, the fallback for a cell that has no parent, and predictions on random
 * tensors. Several tests hold a CapturedLog while refining, because the warnings printed, or their
 * absence, are part of the expected behaviour. The last tests cover an empty list and tensors
 * whose lists disagree.
 */
#include "orv/stage_predictor/combine_grids.hpp"

#include <gtest/gtest.h>

#include "stdout_capture.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "orv/common/errors.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/logging/simple.hpp"

namespace {

using orv::testing::CapturedLog;

using orv::grid_tensor::Bounds;
using orv::grid_tensor::GridTensor;
using orv::grid_tensor::intervals_from_splits;
using orv::stage_predictor::combine_grids::refine_grids_to_union_two_tensor;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Each feature needs one more backbone and tilt value than it has splits, and its splits in
// ascending order; nothing here checks that. Intervals are derived from the splits, so a test that
// edits splits afterwards leaves the old intervals in place.
GridTensor make_tensor(const std::vector<std::vector<double>>& splits, const std::vector<std::vector<double>>& backbone,
                       const std::vector<std::vector<double>>& tilt, double lp = 1.0, double lm = 1.0) {
    GridTensor t;
    t.splits = splits;
    for (const auto& s : splits) {
        t.intervals.push_back(intervals_from_splits(s));
        // The counts of 7 and the scaling of 3 below differ from the 0 and 1 expected after
        // refinement, so a value carried over instead of reset shows up.
        t.interval_counts.emplace_back(s.size() + 1, 7);
    }
    t.backbone_values = backbone;
    t.tilt_values = tilt;
    t.scaling = 3.0;
    t.lambda_plus = lp;
    t.lambda_minus = lm;
    return t;
}

TEST(RefineGridsToUnion, SubdividesParentIntervals) {
    // Feature 0: splits {1, 3} and {2}; feature 1: split by neither tensor.
    const GridTensor a = make_tensor({{1.0, 3.0}, {}}, {{10, 20, 30}, {5}}, {{0.1, 0.2, 0.3}, {0.7}}, 2.0, 3.0);
    const GridTensor b = make_tensor({{2.0}, {}}, {{40, 50}, {6}}, {{0.4, 0.5}, {-0.7}}, 4.0, 5.0);

    // Even at Trace level nothing may be printed when each union cell lies inside a cell of both
    // inputs.
    CapturedLog log(orv::logging::Level::Trace);
    const std::vector<GridTensor> out = refine_grids_to_union_two_tensor({a, b});
    EXPECT_EQ(log.take(), "");
    ASSERT_EQ(out.size(), 2u);

    const std::vector<Bounds> union0 = {{-kInf, 1.0}, {1.0, 2.0}, {2.0, 3.0}, {3.0, kInf}};
    const std::vector<Bounds> union1 = {{-kInf, kInf}};
    for (const GridTensor& r : out) {
        EXPECT_EQ(r.splits, (std::vector<std::vector<double>>{{1.0, 2.0, 3.0}, {}}));
        EXPECT_EQ(r.intervals, (std::vector<std::vector<Bounds>>{union0, union1}));
        EXPECT_EQ(r.interval_counts, (std::vector<std::vector<std::uint64_t>>{{0, 0, 0, 0}, {0}}));
        EXPECT_EQ(r.scaling, 1.0);
    }
    // The union cells (1, 2) and (2, 3) both lie in a's cell (1, 3), so its 20 appears twice.
    // Tensor b is cut only at 2, so its 40 fills the two cells below 2 and its 50 the two above.
    EXPECT_EQ(out[0].backbone_values, (std::vector<std::vector<double>>{{10, 20, 20, 30}, {5}}));
    EXPECT_EQ(out[0].tilt_values, (std::vector<std::vector<double>>{{0.1, 0.2, 0.2, 0.3}, {0.7}}));
    EXPECT_EQ(out[1].backbone_values, (std::vector<std::vector<double>>{{40, 40, 50, 50}, {6}}));
    EXPECT_EQ(out[1].tilt_values, (std::vector<std::vector<double>>{{0.4, 0.4, 0.5, 0.5}, {-0.7}}));
    EXPECT_EQ(out[0].lambda_plus, 2.0);
    EXPECT_EQ(out[0].lambda_minus, 3.0);
    EXPECT_EQ(out[1].lambda_plus, 4.0);
    EXPECT_EQ(out[1].lambda_minus, 5.0);
}

TEST(RefineGridsToUnion, UnionSplitValues) {
    struct Case {
        const char* name;
        std::vector<std::vector<double>> per_tensor;
        std::vector<double> expected;
    };
    // In the chain case the sorted values are 1, 1 + 0.6e-12 and 1 + 1.2e-12. The middle one is
    // dropped for being too near 1; the last is only 0.6e-12 from the dropped value but 1.2e-12
    // from 1, the last kept one, so it stays.
    const std::vector<Case> cases = {
        {"shared values occur once", {{1.0, 2.0}, {2.0, 3.0}, {1.0}}, {1.0, 2.0, 3.0}},
        {"tensors out of order", {{3.0}, {1.0}, {2.0}}, {1.0, 2.0, 3.0}},
        {"closer than 1e-12 is dropped", {{1.0}, {1.0 + 1e-13}}, {1.0}},
        {"1e-12 apart or more is kept", {{1.0}, {1.0 + 2e-12}}, {1.0, 1.0 + 2e-12}},
        // Each value is compared with the last kept one, not its neighbour.
        {"chain of near values", {{1.0, 1.0 + 1.2e-12}, {1.0 + 0.6e-12}}, {1.0, 1.0 + 1.2e-12}},
        {"no splits anywhere", {{}, {}}, {}},
    };
    for (const Case& c : cases) {
        std::vector<GridTensor> grids;
        for (const auto& s : c.per_tensor)
            grids.push_back(make_tensor({s}, {std::vector<double>(s.size() + 1, 1.0)},
                                        {std::vector<double>(s.size() + 1, 0.0)}));
        // Dropping a near split can leave a cell without a parent, which logs a warning. This test
        // looks only at splits, intervals and list lengths, so logging is turned off.
        CapturedLog log(orv::logging::Level::Off);
        const std::vector<GridTensor> out = refine_grids_to_union_two_tensor(grids);
        ASSERT_EQ(out.size(), grids.size()) << c.name;
        for (const GridTensor& r : out) {
            EXPECT_EQ(r.splits[0], c.expected) << c.name;
            EXPECT_EQ(r.intervals[0], intervals_from_splits(c.expected)) << c.name;
            EXPECT_EQ(r.backbone_values[0].size(), c.expected.size() + 1) << c.name;
        }
    }
}

TEST(RefineGridsToUnion, NearDuplicateWithoutParentGetsNeutralValues) {
    // 5e-13 is below the merge tolerance of 1e-12 but far above the spacing of doubles near 1, so
    // the two splits are distinct values and the union keeps only the smaller.
    const double nudged = 1.0 + 5e-13;
    const GridTensor a = make_tensor({{1.0}}, {{2.0, 3.0}}, {{0.2, 0.3}});
    const GridTensor b = make_tensor({{nudged}}, {{4.0, 5.0}}, {{0.4, 0.5}});

    CapturedLog log(orv::logging::Level::Warn);
    const std::vector<GridTensor> out = refine_grids_to_union_two_tensor({a, b});
    // Exactly one warning is expected: a contains both union cells, and b contains the lower one.
    // The upper one starts at 1, just below the start of b's upper cell, so b does not contain it
    // and gets backbone 1 and tilt 0 there.
    EXPECT_EQ(log.take(),
              "[orv::stage_predictor::combine_grids] [WARN] Could not find parent interval for union interval [1, inf)\n");

    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].splits[0], std::vector<double>{1.0});
    EXPECT_EQ(out[0].backbone_values[0], (std::vector<double>{2.0, 3.0}));
    EXPECT_EQ(out[0].tilt_values[0], (std::vector<double>{0.2, 0.3}));
    // (-inf, 1) lies inside b's (-inf, 1 + 5e-13); (1, inf) has no parent in b.
    EXPECT_EQ(out[1].backbone_values[0], (std::vector<double>{4.0, 1.0}));
    EXPECT_EQ(out[1].tilt_values[0], (std::vector<double>{0.4, 0.0}));
}

TEST(RefineGridsToUnion, RefinedTensorsPredictLikeTheirInputs) {
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> split_value(-2.0, 2.0);
    std::uniform_real_distribution<double> backbone(0.2, 3.0);
    std::uniform_real_distribution<double> tilt(-1.0, 1.0);
    const std::size_t p = 3;

    std::vector<GridTensor> grids;
    // The fixed probes cover both infinities, NaN, and points beyond the range of -2 to 2 that
    // splits are drawn from, so the outermost cells are reached too.
    std::vector<double> probes = {-kInf, kInf, std::nan(""), 0.0, -3.0, 3.0};
    for (int g = 0; g < 4; ++g) {
        std::vector<std::vector<double>> splits(p), b(p), d(p);
        for (std::size_t j = 0; j < p; ++j) {
            // Feature 2 is split in no tensor, while the others get 1 to 4 splits: g = 3, j = 0
            // gives 4, and g = 3, j = 1 wraps round to 1.
            const std::size_t n_splits = (j == 2) ? 0 : 1 + static_cast<std::size_t>(g + j) % 4;
            for (std::size_t s = 0; s < n_splits; ++s) splits[j].push_back(split_value(rng));
            std::sort(splits[j].begin(), splits[j].end());
            for (double s : splits[j]) probes.push_back(s);
            for (std::size_t k = 0; k <= n_splits; ++k) {
                b[j].push_back(backbone(rng));
                d[j].push_back(tilt(rng));
            }
        }
        grids.push_back(make_tensor(splits, b, d, 1.5 + g, 0.5 + g));
    }

    // Every probe value in every column, plus random rows: split values
    // themselves exercise the closed-below interval bounds.
    std::vector<double> x;
    std::size_t rows = 0;
    for (double v : probes) {
        for (std::size_t j = 0; j < p; ++j) x.push_back(v);
        ++rows;
    }
    for (int i = 0; i < 50; ++i, ++rows)
        for (std::size_t j = 0; j < p; ++j) x.push_back(split_value(rng));
    // The view points into x, so x must not grow after this line.
    const orv::MatrixView view = orv::MatrixView::row_major(x.data(), rows, p);

    const std::vector<GridTensor> out = refine_grids_to_union_two_tensor(grids);
    ASSERT_EQ(out.size(), grids.size());
    // The comparison is exact, since refinement should copy cell values and not recompute them. It
    // also needs a real number for the NaN row, because NaN never equals itself. The inputs carry
    // scaling 3 and the outputs 1, so predict must not depend on scaling.
    for (std::size_t g = 0; g < grids.size(); ++g) EXPECT_EQ(out[g].predict(view), grids[g].predict(view)) << g;
}

TEST(RefineGridsToUnion, EmptyInputGivesEmptyOutput) {
    EXPECT_TRUE(refine_grids_to_union_two_tensor({}).empty());
}

// Each case pairs a sound first tensor with a second one that has a single defect, so a check that
// looks only at the first tensor fails here.
TEST(RefineGridsToUnion, InconsistentTensorsAreInternalErrors) {
    const GridTensor good = make_tensor({{1.0}, {2.0}}, {{1, 1}, {1, 1}}, {{0, 0}, {0, 0}});
    GridTensor fewer_features = make_tensor({{1.0}}, {{1, 1}}, {{0, 0}});
    GridTensor short_backbone = good;
    short_backbone.backbone_values[1].pop_back();
    GridTensor long_tilt = good;
    long_tilt.tilt_values[0].push_back(0.0);
    GridTensor missing_tilt_feature = good;
    missing_tilt_feature.tilt_values.pop_back();
    GridTensor nan_split = good;
    nan_split.splits[1][0] = std::nan("");

    struct Case {
        const char* name;
        GridTensor second;
    };
    const std::vector<Case> cases = {{"fewer features", fewer_features},
                                     {"short backbone list", short_backbone},
                                     {"long tilt list", long_tilt},
                                     {"tilt list of fewer features", missing_tilt_feature},
                                     {"NaN split value", nan_split}};
    for (const Case& c : cases) {
        EXPECT_THROW(refine_grids_to_union_two_tensor({good, c.second}), orv::InternalError) << c.name;
    }
}

}  // namespace
