/*
 * Checks the interpretation functions, namely feature importance, ICE curves and partial
 * dependence, against values recomputed from ordinary predictions or worked out by hand. Helpers
 * assemble small stage lists, either complete or with absent scalings, and a shared sample matrix
 * supplies split values, NaN and an infinity. ICE and partial dependence results hold two signed
 * entries per stage, so adding up a row must give the model's prediction or its average. Error
 * tests pin both the exact message and which check wins when several inputs are wrong. The last
 * tests damage the lists inside a tensor to separate what is rejected from what is tolerated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orv/common/errors.hpp"
#include "orv/common/matrix.hpp"
#include "orv/forest/orv.hpp"
#include "orv/interpret/ice.hpp"
#include "orv/interpret/importance.hpp"
#include "orv/interpret/partial_dependence.hpp"

namespace {

using orv::Matrix;
using orv::MatrixView;
using orv::VectorView;
using orv::forest::ORV;
using orv::grid_tensor::GridTensor;
using orv::interpret::Stages;
using orv::stage_predictor::StagePredictor;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives each interval a count of 1 and derives the interval bounds from the splits. Backbone and
// tilt lengths are not checked here; a consistent tensor needs one value more than there are
// splits for each feature.
GridTensor make_tensor(std::vector<std::vector<double>> splits, std::vector<std::vector<double>> backbone,
                       std::vector<std::vector<double>> tilt, double lambda_plus, double lambda_minus) {
    GridTensor t;
    for (const auto& s : splits) {
        t.interval_counts.emplace_back(s.size() + 1, 1);
        t.intervals.push_back(orv::grid_tensor::intervals_from_splits(s));
    }
    // The splits are moved only after the loop above has read them.
    t.splits = std::move(splits);
    t.backbone_values = std::move(backbone);
    t.tilt_values = std::move(tilt);
    t.lambda_plus = lambda_plus;
    t.lambda_minus = lambda_minus;
    return t;
}

// A stage contributes scaling_plus * f+ - scaling_minus * f-, and either factor may be absent.
StagePredictor make_stage(GridTensor t, std::optional<double> sp, std::optional<double> sm) {
    StagePredictor s;
    s.primary_grid_tensor = std::move(t);
    s.scaling_plus = sp;
    s.scaling_minus = sm;
    return s;
}

// Two stages on three features; stage 1 has a feature without splits.
Stages two_stage_model() {
    Stages stages;
    // Splits per feature number 2, 1 and 3, so the value lists hold 3, 2 and 4 entries.
    stages.push_back(make_stage(make_tensor({{0.0, 1.0}, {-1.0}, {0.5, 1.5, 2.5}},
                                            {{0.5, 1.2, 2.0}, {1.5, 0.8}, {1.1, 0.9, 1.3, 0.7}},
                                            {{0.1, -0.3, 0.4}, {-0.2, 0.25}, {0.0, 0.2, -0.1, 0.3}}, 2.0, 0.7),
                                0.9, 1.3));
    stages.push_back(make_stage(make_tensor({{0.5}, {}, {1.0, 2.0}}, {{0.9, 1.4}, {1.2}, {1.0, 1.6, 0.6}},
                                            {{0.3, -0.2}, {0.15}, {-0.4, 0.1, 0.2}}, 0.4, 1.1),
                                1.5, 0.6));
    return stages;
}

// The same model with both kinds of missing scaling: stage 0 without
// scaling_plus (1.0), stage 1 without scaling_minus (0.0).
Stages model_with_absent_scalings() {
    Stages stages = two_stage_model();
    // Without scaling_plus the factor 0.9 becomes 1.0, whereas without scaling_minus the whole f-
    // half of stage 1 vanishes. The two defaults differ, so both need covering.
    stages[0].scaling_plus.reset();
    stages[1].scaling_minus.reset();
    return stages;
}

// Rows that hit every interval, a value equal to a split, NaN and infinities.
Matrix sample_data() {
    const std::vector<std::vector<double>> rows = {
        {-0.5, -2.0, 0.2},  {0.0, -1.0, 0.5},  {0.7, 3.0, 1.5},          {1.0, 0.0, 2.7},
        {2.5, -1.5, 1.0},   {kNaN, 0.4, kNaN}, {-std::numeric_limits<double>::infinity(), 5.0, 2.0},
        {0.3, -0.99, 2.49},
    };
    Matrix m(rows.size(), 3);
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < 3; ++j) m(i, j) = rows[i][j];
    return m;
}

// The divisor is at least 1, so the measure is absolute for small numbers and relative for large
// ones: 1000 against 1001 gives about 0.001. Two NaNs count as equal, and a NaN against a number
// gives 1.0, which is above the tolerances used here.
double rel_diff(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0.0 : 1.0;
    return std::fabs(a - b) / std::max(1.0, std::max(std::fabs(a), std::fabs(b)));
}

::testing::AssertionResult near_all(const std::vector<double>& got, const std::vector<double>& want,
                                    double tol = 1e-12) {
    // Sizes are compared first because the loop indexes both vectors by the length of `got`.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i)
        if (rel_diff(got[i], want[i]) > tol)
            return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " != " << want[i];
    return ::testing::AssertionSuccess();
}

// An empty vector gives 0 / 0, which is NaN, so callers pass at least one value.
double mean(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// Runs f and checks that it throws orv::ValueError with exactly this message.
::testing::AssertionResult throws_value_error(const std::function<void()>& f, const std::string& message) {
    // Handlers are tried in order, so the ValueError one stands before the general one, which
    // would otherwise take it and report the wrong kind of failure.
    try {
        f();
    } catch (const orv::ValueError& e) {
        // One side is a std::string, so this compares the text and not the pointers.
        if (e.what() == message) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "message \"" << e.what() << "\", expected \"" << message << "\"";
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "other exception: " << e.what();
    }
    return ::testing::AssertionFailure() << "nothing thrown";
}

// ---------------------------------------------------------------- importance

double population_variance(const std::vector<double>& v) {
    // Divides by n and not n - 1. For {1, 1, 1, -1} the mean is 0.5, the squared deviations sum to
    // 3 and the result is 0.75.
    const double m = mean(v);
    double s = 0.0;
    for (double x : v) s += (x - m) * (x - m);
    return s / static_cast<double>(v.size());
}

TEST(Importance, PerStageVariancesOfLogBackboneAndTilt) {
    // Feature 0: rows in intervals 0, 1, 1, 0 -> ln b = {0, 1, 1, 0}, d = {0, 2, 2, 0}.
    // Feature 1: constant backbone and tilt over its two intervals -> 0.
    Stages stages;
    stages.push_back(make_stage(
        make_tensor({{0.5}, {0.0}}, {{1.0, std::exp(1.0)}, {3.0, 3.0}}, {{0.0, 2.0}, {0.5, 0.5}}, 1.0, 1.0), 1.0,
        1.0));
    // Only the scalings of this stage survive, since its tensor is replaced on the next line. They
    // and the lambdas must not affect the importance, which depends on the looked-up backbone and
    // tilt values alone.
    stages.push_back(two_stage_model()[0]);
    stages[1].primary_grid_tensor = make_tensor({{0.0}, {}}, {{2.0, 2.0}, {1.0}}, {{-1.0, 1.0}, {0.3}}, 1.0, 0.0);
    const std::vector<double> x = {0.0, -1.0, 0.5, 1.0, 0.7, 0.0, -0.2, 2.0};  // 4 x 2, 0.5 equals the split
    const auto [b, d] = orv::interpret::compute_per_stage_feature_importance_internal(
        stages, MatrixView::row_major(x.data(), 4, 2));
    // Rows stand for stages and columns for features.
    ASSERT_EQ(b.rows, 2u);
    ASSERT_EQ(b.cols, 2u);
    // {0, 1, 1, 0} has mean 0.5 and variance 0.25, and {0, 2, 2, 0} has mean 1 and variance 1.
    EXPECT_DOUBLE_EQ(b(0, 0), 0.25);
    EXPECT_DOUBLE_EQ(d(0, 0), 1.0);
    // Expected to be exactly zero: a constant column may not leave a rounding residue.
    EXPECT_EQ(b(0, 1), 0.0);
    EXPECT_EQ(d(0, 1), 0.0);
    // Stage 1, feature 0: constant backbone, tilt 1, 1, 1, -1 (0.0 goes right of the split).
    EXPECT_EQ(b(1, 0), 0.0);
    EXPECT_DOUBLE_EQ(d(1, 0), population_variance({1.0, 1.0, 1.0, -1.0}));
    EXPECT_EQ(b(1, 1), 0.0);
}

TEST(Importance, StageWeightsAreEnergySharesSummingToOne) {
    const Matrix x = sample_data();
    for (const Stages& stages : {two_stage_model(), model_with_absent_scalings()}) {
        const std::vector<double> w = orv::interpret::compute_stage_weights(stages, x.view());
        std::vector<double> energy;
        for (const auto& s : stages) {
            // The energy of a stage is the mean square of its own predictions, scalings included,
            // recomputed here through StagePredictor::predict.
            std::vector<double> sq = s.predict(x.view());
            for (double& v : sq) v *= v;
            energy.push_back(mean(sq));
        }
        const double total = energy[0] + energy[1];
        // Each weight is a share of the total, so energies of 3 and 1 would give 0.75 and 0.25.
        EXPECT_TRUE(near_all(w, {energy[0] / total, energy[1] / total}));
        EXPECT_NEAR(w[0] + w[1], 1.0, 1e-15);
    }
}

TEST(Importance, StageWeightsIgnoreStoredEnergyAndFallBackToUniform) {
    const Matrix x = sample_data();
    Stages stages = two_stage_model();
    // If the stored value were used, stage 0 would take nearly the whole weight, and clearing it
    // below would change the result.
    stages[0].energy = 1e9;
    const std::vector<double> w = orv::interpret::compute_stage_weights(stages, x.view());
    stages[0].energy.reset();
    EXPECT_EQ(w, orv::interpret::compute_stage_weights(stages, x.view()));

    // Stages that predict zero everywhere: T = 0.
    for (auto& s : stages) s.primary_grid_tensor.lambda_plus = s.primary_grid_tensor.lambda_minus = 0.0;
    // A third stage makes the uniform weight 1/3, so a fallback fixed at two stages would be
    // noticed.
    stages.push_back(stages[0]);
    // With a total of zero the shares would be 0 / 0, so equal weights are returned instead.
    EXPECT_EQ(orv::interpret::compute_stage_weights(stages, x.view()), std::vector<double>(3, 1.0 / 3.0));
}

TEST(Importance, AggregatedAndCombined) {
    const Stages stages = two_stage_model();
    const Matrix x = sample_data();
    const auto [b, d] = orv::interpret::compute_per_stage_feature_importance_internal(stages, x.view());
    const auto agg = orv::interpret::compute_aggregated_feature_importance(stages, x.view());
    const std::vector<double> w = orv::interpret::compute_stage_weights(stages, x.view());
    EXPECT_EQ(agg.stage_weights, w);
    ASSERT_EQ(agg.backbone.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) {
        // Aggregation sums the per-stage importance of a feature over the stages, each multiplied
        // by the weight of that stage.
        EXPECT_DOUBLE_EQ(agg.backbone[j], b(0, j) * w[0] + b(1, j) * w[1]);
        EXPECT_DOUBLE_EQ(agg.tilt[j], d(0, j) * w[0] + d(1, j) * w[1]);
    }

    // The combined score is backbone + weight * tilt, and an absent weight acts as 1.0.
    const auto absent = orv::interpret::compute_combined_feature_importance(stages, x.view(), std::nullopt);
    const auto one = orv::interpret::compute_combined_feature_importance(stages, x.view(), 1.0);
    const auto zero = orv::interpret::compute_combined_feature_importance(stages, x.view(), 0.0);
    const auto two = orv::interpret::compute_combined_feature_importance(stages, x.view(), 2.0);
    EXPECT_EQ(absent.combined, one.combined);
    // A weight of 0 must leave exactly the backbone part, and the separate parts below must not
    // depend on the weight.
    EXPECT_EQ(zero.combined, agg.backbone);
    EXPECT_EQ(two.backbone, agg.backbone);
    EXPECT_EQ(two.tilt, agg.tilt);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(two.combined[j], agg.backbone[j] + 2.0 * agg.tilt[j]);
}

TEST(Importance, ZeroRowsGiveNaNImportanceAndUniformWeights) {
    const Stages stages = two_stage_model();
    // With zero rows no element is read, so a null data pointer is enough.
    const MatrixView empty = MatrixView::row_major(nullptr, 0, 3);
    const auto [b, d] = orv::interpret::compute_per_stage_feature_importance_internal(stages, empty);
    // The variance of no rows is undefined and comes out as NaN, not as 0, which would read as an
    // unimportant feature.
    for (double v : b.values) EXPECT_TRUE(std::isnan(v));
    for (double v : d.values) EXPECT_TRUE(std::isnan(v));
    const auto agg = orv::interpret::compute_aggregated_feature_importance(stages, empty);
    // The weights fall back to 1/2 each, but the NaN importances still pass through the weighted
    // sum.
    EXPECT_EQ(agg.stage_weights, std::vector<double>(2, 0.5));
    for (double v : agg.backbone) EXPECT_TRUE(std::isnan(v));
    for (double v : agg.tilt) EXPECT_TRUE(std::isnan(v));
}

TEST(Importance, Errors) {
    const Stages stages = two_stage_model();
    const Matrix wide(2, 4, 0.5);
    const std::string mismatch = "Feature dimension mismatch: data has 4 features, but model has 3";
    EXPECT_TRUE(throws_value_error(
        [&] { orv::interpret::compute_per_stage_feature_importance_internal(stages, wide.view()); }, mismatch));
    EXPECT_TRUE(throws_value_error(
        [&] { orv::interpret::compute_aggregated_feature_importance(stages, wide.view()); }, mismatch));
    EXPECT_TRUE(throws_value_error(
        [&] { orv::interpret::compute_combined_feature_importance(stages, wide.view(), 0.0); }, mismatch));
    // The first stage that differs is named.
    Stages mixed = stages;
    // Stage 0 matches the three columns and stage 1 has two features, so the message must quote 2.
    mixed[1].primary_grid_tensor = make_tensor({{}, {}}, {{1.0}, {1.0}}, {{0.0}, {0.0}}, 1.0, 0.0);
    EXPECT_TRUE(throws_value_error(
        [&] { orv::interpret::compute_aggregated_feature_importance(mixed, sample_data().view()); },
        "Feature dimension mismatch: data has 3 features, but model has 2"));

    // No stages: the per-stage method answers with 0 x p, the others refuse.
    const Stages none;
    const Matrix x = sample_data();
    const auto [b, d] = orv::interpret::compute_per_stage_feature_importance_internal(none, x.view());
    // The column count still follows the data, so callers can rely on the shape even without
    // stages.
    EXPECT_EQ(b.rows, 0u);
    EXPECT_EQ(b.cols, 3u);
    EXPECT_EQ(d.rows, 0u);
    // Weights must sum to 1, which is impossible over no stages, hence an error and not an empty
    // list.
    EXPECT_TRUE(throws_value_error([&] { orv::interpret::compute_stage_weights(none, x.view()); },
                                   "Model has no stages"));
    EXPECT_TRUE(throws_value_error(
        [&] { orv::interpret::compute_aggregated_feature_importance(none, x.view()); }, "Model has no stages"));
    EXPECT_TRUE(throws_value_error(
        [&] { orv::interpret::compute_combined_feature_importance(none, x.view(), std::nullopt); },
        "Model has no stages"));
}

// ---------------------------------------------------------------- ICE curves

TEST(IceCurves, EntriesAddUpToPredictionsAtModifiedObservations) {
    const Matrix obs = sample_data();
    const Matrix data(1, 3, 0.0);
    // Contains values equal to splits of the model, values beyond the outer splits, and NaN, which
    // uses interval 0.
    const std::vector<double> range = {-3.0, 0.0, 0.5, 1.0, 1.7, 2.5, kNaN};
    for (const Stages& stages : {two_stage_model(), model_with_absent_scalings()}) {
        const ORV model{stages};
        for (std::uint64_t f = 0; f < 3; ++f) {
            const orv::Block3 ice =
                orv::interpret::compute_ice_curves(stages, obs.view(), f, VectorView::of(range), data.view());
            // Dimensions are observation, range value and stage half, with two halves per stage.
            ASSERT_EQ(ice.d0, obs.rows);
            ASSERT_EQ(ice.d1, range.size());
            ASSERT_EQ(ice.d2, 4u);
            for (std::size_t r = 0; r < range.size(); ++r) {
                // Starts again from the original observations for each range value, so that only
                // column f differs from them.
                Matrix modified = obs;
                for (std::size_t i = 0; i < obs.rows; ++i) modified(i, f) = range[r];
                const std::vector<double> want = model.predict(modified.view());
                const std::vector<double> stage0 = stages[0].predict(modified.view());
                std::vector<double> got(obs.rows), got0(obs.rows);
                for (std::size_t i = 0; i < obs.rows; ++i) {
                    // The last dimension varies fastest. For observation 2 and range value 1 the
                    // offset is (2 * 7 + 1) * 4 = 60.
                    const double* cell = &ice.values[(i * ice.d1 + r) * ice.d2];
                    // The f- entries are stored with their minus sign, so a plain sum gives the
                    // prediction.
                    got[i] = cell[0] + cell[1] + cell[2] + cell[3];
                    got0[i] = cell[0] + cell[1];
                    if (!stages[1].scaling_minus) {
                        // An absent scaling_minus counts as 0.0, so this half has to be exactly
                        // zero whatever the interval.
                        EXPECT_EQ(cell[3], 0.0);
                    }
                }
                EXPECT_TRUE(near_all(got, want)) << "feature " << f << " value " << range[r];
                EXPECT_TRUE(near_all(got0, stage0)) << "feature " << f << " value " << range[r];
            }
        }
    }
}

TEST(IceCurves, RowOfDataAtItsOwnValueAndDataRowsUnused) {
    const Stages stages = two_stage_model();
    const Matrix x = sample_data();
    const std::vector<double> want = ORV{stages}.predict(x.view());
    const Matrix other_data(5, 3, 9.0);
    for (std::size_t i = 0; i < x.rows; ++i) {
        // The matrix stores its rows one after another, so three values starting at i * 3 form a
        // one-row view without copying.
        const MatrixView row = MatrixView::row_major(&x.values[i * 3], 1, 3);
        // Replacing a feature by the value it already has changes nothing, so the curve must
        // return the ordinary prediction.
        const std::vector<double> range = {x(i, 1)};
        const orv::Block3 a = orv::interpret::compute_ice_curves(stages, row, 1, VectorView::of(range), x.view());
        const orv::Block3 b =
            orv::interpret::compute_ice_curves(stages, row, 1, VectorView::of(range), other_data.view());
        ASSERT_EQ(a.values.size(), 4u);
        EXPECT_NEAR(a.values[0] + a.values[1] + a.values[2] + a.values[3], want[i], 1e-12);
        // Exact equality although the two data matrices differ in both row count and contents.
        EXPECT_EQ(a.values, b.values);
    }
}

TEST(IceCurves, NoStagesGivesEmptyLastDimension) {
    const Matrix obs = sample_data();
    const std::vector<double> range = {1.0, 2.0};
    const orv::Block3 ice =
        orv::interpret::compute_ice_curves(Stages{}, obs.view(), 2, VectorView::of(range), obs.view());
    EXPECT_EQ(ice.d0, obs.rows);
    EXPECT_EQ(ice.d1, 2u);
    // Two entries per stage times no stages gives 0, while the first two dimensions keep their
    // sizes.
    EXPECT_EQ(ice.d2, 0u);
    EXPECT_TRUE(ice.values.empty());
}

TEST(IceCurves, ErrorsInOrderOfPrecedence) {
    const Stages stages = two_stage_model();
    const Matrix obs = sample_data();
    const Matrix narrow(2, 2, 0.0);
    const std::vector<double> range = {0.5};
    const std::vector<double> no_range;
    Stages mixed = stages;
    mixed[1].primary_grid_tensor = make_tensor({{}, {}, {}, {}}, {{1.0}, {1.0}, {1.0}, {1.0}},
                                               {{0.0}, {0.0}, {0.0}, {0.0}}, 1.0, 0.0);
    const MatrixView no_obs = MatrixView::row_major(nullptr, 0, 3);
    struct Case {
        const char* name;
        const Stages* stages;
        MatrixView obs;
        std::uint64_t f;
        const std::vector<double>* range;
        MatrixView data;
        std::string message;
    };
    // Cases with several wrong inputs fix the order of the checks: feature index, column count of
    // data_x, empty range, then the stages. In "feature first" all of the first three are wrong
    // and the index is reported. The last case shows that a stage mismatch is raised even when
    // there is no observation to evaluate.
    const std::vector<Case> cases = {
        {"feature = p", &stages, obs.view(), 3, &range, obs.view(), "feature_index 3 out of bounds (n_features=3)"},
        {"feature first", &stages, obs.view(), 7, &no_range, narrow.view(),
         "feature_index 7 out of bounds (n_features=3)"},
        {"data_x columns before range", &stages, obs.view(), 0, &no_range, narrow.view(),
         "observations and data_x must have the same number of columns, got 3 and 2"},
        {"empty range", &stages, obs.view(), 0, &no_range, obs.view(), "x_range must contain at least one value"},
        {"range before stages", &mixed, obs.view(), 0, &no_range, obs.view(),
         "x_range must contain at least one value"},
        {"second stage", &mixed, obs.view(), 0, &range, obs.view(),
         "Feature count mismatch: observations has 3 columns but grid has 4"},
        {"second stage, no observations", &mixed, no_obs, 0, &range, obs.view(),
         "Feature count mismatch: observations has 3 columns but grid has 4"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(throws_value_error(
            [&] { orv::interpret::compute_ice_curves(*c.stages, c.obs, c.f, VectorView::of(*c.range), c.data); },
            c.message))
            << c.name;
    }
    // The last feature is in range.
    EXPECT_NO_THROW(orv::interpret::compute_ice_curves(stages, obs.view(), 2, VectorView::of(range), obs.view()));
}

// -------------------------------------------------------- partial dependence

// Mean of predict over data_x with the given columns replaced by the given values.
double averaged_prediction(const ORV& model, const Matrix& data, const std::vector<std::size_t>& cols,
                           const std::vector<double>& values) {
    // Evaluates partial dependence directly from its definition: column cols[t] is set to
    // values[t] in each row of a copy, and the predictions are averaged. This is slow but shares
    // no factorised formula with the functions under test.
    Matrix modified = data;
    for (std::size_t i = 0; i < data.rows; ++i)
        for (std::size_t t = 0; t < cols.size(); ++t) modified(i, cols[t]) = values[t];
    return mean(model.predict(modified.view()));
}

TEST(PartialDependence, FirstOrderMatchesAveragedPredictions) {
    const Matrix data = sample_data();
    Matrix values_x = sample_data();
    values_x(0, 0) = 1.0;  // exactly on a split
    for (const Stages& stages : {two_stage_model(), model_with_absent_scalings()}) {
        const ORV model{stages};
        const auto pd = orv::interpret::compute_first_order_partial_dependence_functions(stages, values_x.view(),
                                                                                         data.view());
        ASSERT_EQ(pd.size(), 3u);
        for (std::size_t j = 0; j < 3; ++j) {
            // One pair per stage holds the signed plus and minus constants, that is, scaling times
            // lambda times the average factor of the free features. Multiplying them by the
            // factors of the fixed feature gives the two value columns of that stage.
            ASSERT_EQ(pd[j].constants.size(), 2u);
            ASSERT_EQ(pd[j].values.rows, values_x.rows);
            ASSERT_EQ(pd[j].values.cols, 4u);
            for (std::size_t r = 0; r < values_x.rows; ++r) {
                const Matrix& v = pd[j].values;
                const double got = v(r, 0) + v(r, 1) + v(r, 2) + v(r, 3);
                // Row r takes only column j of values_x; the other features run over the rows of
                // data.
                EXPECT_NEAR(got, averaged_prediction(model, data, {j}, {values_x(r, j)}), 1e-12)
                    << "feature " << j << " row " << r;
                if (!stages[1].scaling_minus) {
                    EXPECT_EQ(v(r, 3), 0.0);
                    // The missing f- half must vanish from the constant as well as from each
                    // evaluated row.
                    EXPECT_EQ(pd[j].constants[1].second, 0.0);
                }
            }
        }
    }
}

TEST(PartialDependence, FunctionMatchesAveragedPredictionsAndFirstOrder) {
    const Stages stages = two_stage_model();
    const ORV model{stages};
    const Matrix data = sample_data();
    const Matrix values_x = sample_data();

    // Two fixed features given out of order: (2, 0).
    Matrix fixed(values_x.rows, 2);
    for (std::size_t r = 0; r < values_x.rows; ++r) {
        // Columns of `fixed` follow the order of the index list, so column 0 belongs to feature 2
        // and column 1 to feature 0. Sorting the indices without the columns would pair values
        // with the wrong splits.
        fixed(r, 0) = values_x(r, 2);
        fixed(r, 1) = values_x(r, 0);
    }
    const auto pd2 = orv::interpret::compute_partial_dependence_function(stages, {2, 0}, fixed.view(), data.view());
    ASSERT_EQ(pd2.values.cols, 4u);
    for (std::size_t r = 0; r < values_x.rows; ++r) {
        const Matrix& v = pd2.values;
        EXPECT_NEAR(v(r, 0) + v(r, 1) + v(r, 2) + v(r, 3),
                    averaged_prediction(model, data, {2, 0}, {fixed(r, 0), fixed(r, 1)}), 1e-12)
            << "row " << r;
    }

    // One fixed feature: the first-order result for it.
    const auto first = orv::interpret::compute_first_order_partial_dependence_functions(stages, values_x.view(),
                                                                                        data.view());
    for (std::size_t j = 0; j < 3; ++j) {
        Matrix col(values_x.rows, 1);
        for (std::size_t r = 0; r < values_x.rows; ++r) col(r, 0) = values_x(r, j);
        // Fixing the single feature j leaves the same free features as the first-order function,
        // so both routes must agree.
        const auto pd = orv::interpret::compute_partial_dependence_function(stages, {j}, col.view(), data.view());
        ASSERT_EQ(pd.constants.size(), 2u);
        for (std::size_t l = 0; l < 2; ++l) {
            // Compared with a tolerance because the two functions need not multiply and add in the
            // same order.
            EXPECT_NEAR(pd.constants[l].first, first[j].constants[l].first, 1e-13);
            EXPECT_NEAR(pd.constants[l].second, first[j].constants[l].second, 1e-13);
        }
        EXPECT_TRUE(near_all(pd.values.values, first[j].values.values)) << "feature " << j;
    }
}

TEST(PartialDependence, NoFixedFeaturesGivesTheStageMeans) {
    const Stages stages = two_stage_model();
    const Matrix data = sample_data();
    // Three rows and no columns: the row count alone decides how many result rows there are.
    const MatrixView fixed = MatrixView::row_major(nullptr, 3, 0);
    const auto pd = orv::interpret::compute_partial_dependence_function(stages, {}, fixed, data.view());
    ASSERT_EQ(pd.values.rows, 3u);
    for (std::size_t l = 0; l < 2; ++l) {
        const auto [fp, fm] = orv::stage_predictor::extract_two_tensor_predictions_unscaled(
            stages[l].primary_grid_tensor, data.view());
        // With every feature free, the constant is the scaled mean of the whole f+ product. The f-
        // constant is scaled the same way and carries the minus sign.
        EXPECT_NEAR(pd.constants[l].first, *stages[l].scaling_plus * mean(fp), 1e-13);
        EXPECT_NEAR(pd.constants[l].second, -*stages[l].scaling_minus * mean(fm), 1e-13);
        for (std::size_t r = 0; r < 3; ++r) {
            // No fixed factor is applied, so each row repeats the constants exactly and no
            // tolerance is needed.
            EXPECT_EQ(pd.values(r, 2 * l), pd.constants[l].first);
            EXPECT_EQ(pd.values(r, 2 * l + 1), pd.constants[l].second);
        }
    }
}

TEST(PartialDependence, OneFeatureModelFirstOrderIsTheStageHalves) {
    Stages stages;
    stages.push_back(make_stage(make_tensor({{0.0, 2.0}}, {{0.5, 1.5, 3.0}}, {{0.2, -0.1, 0.6}}, 1.7, 0.4), 0.8, 1.2));
    const std::vector<double> data = {-1.0, 0.5, 4.0};
    const std::vector<double> values = {-5.0, 0.0, 2.0, kNaN};
    const auto pd = orv::interpret::compute_first_order_partial_dependence_functions(
        stages, MatrixView::row_major(values.data(), 4, 1), MatrixView::row_major(data.data(), 3, 1));
    ASSERT_EQ(pd.size(), 1u);
    // Fixing the only feature leaves nothing to average, so the average factor is 1 and the
    // constants are 0.8 * 1.7 = 1.36 and -1.2 * 0.4 = -0.48, whatever `data` holds.
    EXPECT_NEAR(pd[0].constants[0].first, 0.8 * 1.7, 1e-15);
    EXPECT_NEAR(pd[0].constants[0].second, -1.2 * 0.4, 1e-15);
    const auto [fp, fm] = orv::stage_predictor::extract_two_tensor_predictions_unscaled(
        stages[0].primary_grid_tensor, MatrixView::row_major(values.data(), 4, 1));
    for (std::size_t r = 0; r < 4; ++r) {
        // For the value -5.0, interval 0 applies and f+ = 1.7 * 0.5 * e^0.2, about 1.038, which
        // scales to about 0.831.
        EXPECT_NEAR(pd[0].values(r, 0), 0.8 * fp[r], 1e-14);
        EXPECT_NEAR(pd[0].values(r, 1), -1.2 * fm[r], 1e-14);
    }
}

TEST(PartialDependence, ZeroRowsAndNoStages) {
    const Stages stages = two_stage_model();
    const Matrix x = sample_data();
    const MatrixView no_rows = MatrixView::row_major(nullptr, 0, 3);
    const Matrix fixed(2, 1, 0.3);
    // An average over no samples is NaN here, while the first-order function refuses the same
    // empty data with an error. Callers have to handle the two differently.
    const auto pd = orv::interpret::compute_partial_dependence_function(stages, {1}, fixed.view(), no_rows);
    ASSERT_EQ(pd.constants.size(), 2u);
    for (const auto& [cp, cm] : pd.constants) {
        EXPECT_TRUE(std::isnan(cp));
        EXPECT_TRUE(std::isnan(cm));
    }
    for (double v : pd.values.values) EXPECT_TRUE(std::isnan(v));
    EXPECT_TRUE(throws_value_error(
        [&] { orv::interpret::compute_first_order_partial_dependence_functions(stages, x.view(), no_rows); },
        "data_x must contain at least one sample"));

    const auto none = orv::interpret::compute_partial_dependence_function(Stages{}, {1}, fixed.view(), x.view());
    EXPECT_TRUE(none.constants.empty());
    // The row count comes from `fixed` and the column count from the stages, giving 2 x 0.
    EXPECT_EQ(none.values.rows, 2u);
    EXPECT_EQ(none.values.cols, 0u);
    const auto none_first =
        orv::interpret::compute_first_order_partial_dependence_functions(Stages{}, x.view(), x.view());
    // There is one entry per column of values_x, since without stages no grid can supply the
    // feature count.
    ASSERT_EQ(none_first.size(), 3u);
    for (const auto& f : none_first) {
        EXPECT_TRUE(f.constants.empty());
        EXPECT_EQ(f.values.rows, x.rows);
        EXPECT_EQ(f.values.cols, 0u);
    }
}

TEST(PartialDependence, FunctionErrorsInOrderOfPrecedence) {
    const Stages stages = two_stage_model();
    const Matrix data = sample_data();
    const Matrix one_col(2, 1, 0.0);
    const Matrix two_cols(2, 2, 0.0);
    Stages mixed = stages;  // stage 1 has only two features
    mixed[1].primary_grid_tensor = make_tensor({{}, {}}, {{1.0}, {1.0}}, {{0.0}, {0.0}}, 1.0, 0.0);
    const Matrix narrow_data(3, 1, 0.0);
    struct Case {
        const char* name;
        const Stages* stages;
        std::vector<std::uint64_t> indices;
        const Matrix* fixed;
        const Matrix* data;
        std::string message;
    };
    // Checks run in the order column count, duplicates, index bounds, then the width of data_x.
    // Bounds are tested against each stage: index 2 fits the first stage of `mixed` but not the
    // second. In the last case features 1 and 2 are both free and lack a column, and the message
    // names 2, the one that needs the wider matrix.
    const std::vector<Case> cases = {
        {"column count", &stages, {0}, &two_cols, &data, "fixed_values must have 1 columns (one per fixed_indices), got 2"},
        {"column count before duplicates", &stages, {1, 1, 1}, &two_cols, &data,
         "fixed_values must have 3 columns (one per fixed_indices), got 2"},
        {"duplicates", &stages, {1, 1}, &two_cols, &data, "fixed_indices must contain unique values"},
        {"duplicates before bounds", &stages, {5, 5}, &two_cols, &data, "fixed_indices must contain unique values"},
        {"index = q", &stages, {0, 3}, &two_cols, &data, "Feature index 3 out of bounds (n_features=3)"},
        {"first bad index in list order", &stages, {9, 4}, &two_cols, &data,
         "Feature index 9 out of bounds (n_features=3)"},
        {"bound of the second stage", &mixed, {2}, &one_col, &data, "Feature index 2 out of bounds (n_features=2)"},
        {"data_x narrower than a free feature", &stages, {0}, &one_col, &narrow_data,
         "data_x has 1 columns, but the free feature 2 needs at least 3"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(throws_value_error(
            [&] {
                orv::interpret::compute_partial_dependence_function(*c.stages, c.indices, c.fixed->view(),
                                                                    c.data->view());
            },
            c.message))
            << c.name;
    }
    // Columns of data_x beyond the free features are never read.
    Matrix wide(data.rows, 5, kNaN);
    for (std::size_t i = 0; i < data.rows; ++i)
        for (std::size_t j = 0; j < 3; ++j) wide(i, j) = data(i, j);
    // NaN is unequal even to itself, so a single value read from the extra columns would make this
    // exact comparison fail.
    EXPECT_EQ(orv::interpret::compute_partial_dependence_function(stages, {0}, one_col.view(), wide.view()).values.values,
              orv::interpret::compute_partial_dependence_function(stages, {0}, one_col.view(), data.view()).values.values);
}

TEST(PartialDependence, FirstOrderErrorsInOrderOfPrecedence) {
    const Stages stages = two_stage_model();
    Stages mixed = stages;
    mixed[1].primary_grid_tensor = make_tensor({{}, {}}, {{1.0}, {1.0}}, {{0.0}, {0.0}}, 1.0, 0.0);
    const Matrix x = sample_data();
    const Matrix narrow(2, 2, 0.0);
    // Wrong in two ways, with no rows and only two columns, which shows that the sample check
    // comes before the column check.
    const MatrixView no_rows_narrow = MatrixView::row_major(nullptr, 0, 2);
    EXPECT_TRUE(throws_value_error(
        [&] { orv::interpret::compute_first_order_partial_dependence_functions(stages, x.view(), no_rows_narrow); },
        "data_x must contain at least one sample"));
    EXPECT_TRUE(throws_value_error(
        [&] { orv::interpret::compute_first_order_partial_dependence_functions(stages, x.view(), narrow.view()); },
        "values_x and data_x must have the same number of columns, got 3 and 2"));
    // values_x and data_x agree at three columns, so the call reaches the stage check, where the
    // second grid has two features.
    EXPECT_TRUE(throws_value_error(
        [&] { orv::interpret::compute_first_order_partial_dependence_functions(mixed, x.view(), x.view()); },
        "Feature count mismatch: values_x has 3 columns but grid has 2"));
}

// ---------------------------------------------------- contradictory records

TEST(Interpret, ContradictoryTensorListsRaiseInternalError) {
    const Matrix x = sample_data();
    const std::vector<double> range = {0.5};
    const Matrix one_col(2, 1, 0.0);
    // Each entry damages a tensor in one way. The first clears backbone and tilt together so that
    // their lengths still agree and only the emptiness is wrong; the second makes the lengths
    // differ; the other two remove whole feature lists.
    std::vector<std::pair<const char*, std::function<void(GridTensor&)>>> breaks = {
        {"empty backbone list", [](GridTensor& t) { t.backbone_values[1].clear(); t.tilt_values[1].clear(); }},
        {"tilt shorter than backbone", [](GridTensor& t) { t.tilt_values[2].pop_back(); }},
        {"fewer backbone lists than features", [](GridTensor& t) { t.backbone_values.pop_back(); }},
        {"fewer tilt lists than features", [](GridTensor& t) { t.tilt_values.clear(); }},
    };
    // The lambdas capture x, range and one_col by reference, so those must stay alive until the
    // loops below are done.
    const std::vector<std::pair<const char*, std::function<void(const Stages&)>>> calls = {
        {"per-stage", [&](const Stages& s) { orv::interpret::compute_per_stage_feature_importance_internal(s, x.view()); }},
        {"weights", [&](const Stages& s) { orv::interpret::compute_stage_weights(s, x.view()); }},
        {"combined", [&](const Stages& s) { orv::interpret::compute_combined_feature_importance(s, x.view(), 0.5); }},
        {"ice", [&](const Stages& s) { orv::interpret::compute_ice_curves(s, x.view(), 0, VectorView::of(range), x.view()); }},
        {"pd", [&](const Stages& s) { orv::interpret::compute_partial_dependence_function(s, {0}, one_col.view(), x.view()); }},
        {"first order", [&](const Stages& s) { orv::interpret::compute_first_order_partial_dependence_functions(s, x.view(), x.view()); }},
    };
    for (const auto& [bname, breaker] : breaks) {
        // A fresh copy per break keeps the damage from adding up, and only stage 1 is altered, so
        // stage 0 is still valid when a function reaches it first.
        Stages stages = two_stage_model();
        breaker(stages[1].primary_grid_tensor);
        for (const auto& [cname, call] : calls) {
            // Four breaks times six calls make 24 combinations, and the message names the pair
            // that failed.
            EXPECT_THROW(call(stages), orv::InternalError) << bname << " / " << cname;
        }
    }
}

TEST(Interpret, ShortBackboneListIsClampedLikeStagePrediction) {
    // Feature 0 has two splits but only two backbone and tilt values: values at
    // or past the last split use the last interval that exists.
    Stages stages = two_stage_model();
    auto& t = stages[0].primary_grid_tensor;
    // Backbone and tilt are shortened together, so the lists still agree and only the top interval
    // is lost. Unlike GridTensor::predict, which throws when the looked-up interval has no value,
    // the stage functions accept this.
    t.backbone_values[0].pop_back();
    t.tilt_values[0].pop_back();
    const Matrix x = sample_data();
    // 5.0 looks up interval 2, but only indices 0 and 1 remain, so backbone 1.2 and tilt -0.3 are
    // used.
    const std::vector<double> range = {5.0};
    const orv::Block3 ice = orv::interpret::compute_ice_curves(stages, x.view(), 0, VectorView::of(range), x.view());
    Matrix modified = x;
    for (std::size_t i = 0; i < x.rows; ++i) modified(i, 0) = 5.0;
    const std::vector<double> want = ORV{stages}.predict(modified.view());
    for (std::size_t i = 0; i < x.rows; ++i) {
        // With a single range value the general offset (i * d1 + r) * d2 reduces to i * 4.
        const double* cell = &ice.values[i * 4];
        EXPECT_NEAR(cell[0] + cell[1] + cell[2] + cell[3], want[i], 1e-12);
    }
}

}  // namespace
