#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <omp.h>

#include "fit_fixtures.hpp"
#include "orv/binned/data.hpp"
#include "orv/binned/training_data.hpp"
#include "orv/binned/tree.hpp"
#include "orv/forest/fitter.hpp"
#include "orv/forest/orv.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/grid_tensor/histogram_binning.hpp"
#include "orv/grid_tensor/reducer.hpp"
#include "orv/grid_tensor/refinement.hpp"
#include "orv/grid_tensor/splitting.hpp"
#include "orv/logging/simple.hpp"
#include "orv/stage_predictor/aggregate_bagged.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

using namespace orv::grid_tensor;
using orv::random::ChaCha12Rng;
namespace binned = orv::binned;

namespace {

// The per-position fit with the binning mask, step by step from its public
// pieces: the test oracle the binned engine must agree with.
std::pair<FitResult, GridTensor> masked_fit(const orv::testing::Data& d, const GridTensorParams& params,
                                            std::uint64_t seed) {
    auto rng = ChaCha12Rng::seed_from_u64(seed);
    FittingState state = FittingState::create(d.xv(), d.yv());
    const auto refinement = refinement::RefinementStrategy::from_params(params.refinement_strategy_params);
    state = refinement::initialize(refinement, std::move(state));
    state = apply_histogram_binning_mask(std::move(state), params.max_bins);
    state = splitting::initialize(params.split_strategy_params, std::move(state));
    for (std::uint64_t i = 0; i < 3 * params.n_iter && state.active_splits < params.n_iter; ++i) {
        auto action = splitting::propose_next_action(params.split_strategy_params, state, rng);
        if (!action) break;
        state.iteration = i;
        state = reducer::fitting_reducer(std::move(state), *action, refinement, params.split_strategy_params);
    }
    return convert_state_to_result(std::move(state));
}

std::pair<FitResult, GridTensor> binned_fit(const orv::testing::Data& d, const GridTensorParams& params,
                                            std::uint64_t seed) {
    auto rng = ChaCha12Rng::seed_from_u64(seed);
    const auto data = binned::BinnedData::compute(d.xv(), nullptr, *params.max_bins);
    return binned::fit(d.xv(), d.yv(), params, rng, *data);
}

// A boosted fit of trees with `params` gives the same model on one and on four
// threads.
void expect_boosted_fit_same_on_1_and_4_threads(const orv::testing::Data& d, const GridTensorParams& params,
                                                std::uint64_t epochs, std::uint64_t n_trees) {
    orv::forest::ORVBoostedParams bp;
    bp.epochs = epochs;
    bp.sp_params.n_trees = n_trees;
    bp.sp_params.tg_params = params;
    bp.log_level = "off";
    const int saved = omp_get_max_threads();
    const auto saved_level = orv::logging::max_level();
    omp_set_num_threads(1);
    const auto one = orv::forest::fit_boosted(d.xv(), d.yv(), bp);
    omp_set_num_threads(4);
    const auto four = orv::forest::fit_boosted(d.xv(), d.yv(), bp);
    omp_set_num_threads(saved);
    orv::logging::set_max_level(saved_level);
    EXPECT_EQ(one.second, four.second);
    EXPECT_EQ(one.first.residuals, four.first.residuals);
}

::testing::AssertionResult close(const std::vector<double>& got, const std::vector<double>& want, double rel,
                                 double floor = 1e-12) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!(std::abs(got[i] - want[i]) <= rel * std::max(std::abs(want[i]), floor)))
            return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " vs " << want[i];
    return ::testing::AssertionSuccess();
}

// Same grid exactly; values within `rel` relative (of at least `floor`).
::testing::AssertionResult same_tensor(const GridTensor& got, const GridTensor& want, double rel = 1e-9,
                                       double floor = 1e-12) {
    if (got.splits != want.splits) return ::testing::AssertionFailure() << "different splits";
    if (got.interval_counts != want.interval_counts) return ::testing::AssertionFailure() << "different counts";
    if (got.intervals != want.intervals) return ::testing::AssertionFailure() << "different intervals";
    for (std::size_t j = 0; j < want.splits.size(); ++j) {
        if (auto r = close(got.backbone_values[j], want.backbone_values[j], rel, floor); !r) return r << " (backbone " << j << ")";
        if (auto r = close(got.tilt_values[j], want.tilt_values[j], rel, floor); !r) return r << " (tilt " << j << ")";
    }
    if (auto r = close({got.lambda_plus, got.lambda_minus}, {want.lambda_plus, want.lambda_minus}, rel, floor); !r)
        return r << " (lambdas)";
    return ::testing::AssertionSuccess();
}

std::size_t total_splits(const GridTensor& t) {
    std::size_t s = 0;
    for (const auto& f : t.splits) s += f.size();
    return s;
}

// Continuous features (no near-ties) and a target with an interaction.
orv::testing::Data smooth(std::size_t n, std::size_t p, std::uint64_t seed, bool non_negative) {
    orv::testing::Data d;
    d.n = n;
    d.p = p;
    auto rng = ChaCha12Rng::seed_from_u64(seed);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) d.x.push_back(static_cast<double>(rng.next_u32()) / 4294967296.0);
        const double* r = &d.x[i * p];
        double v = 3.0 * std::sin(4.0 * r[0]) + 2.0 * r[1] * r[2] - 1.0 + 0.3 * r[3];
        d.y.push_back(non_negative ? std::abs(v) + 0.1 : v);
    }
    return d;
}

struct Case {
    std::string name;
    SplitStrategyParams split;
    RefinementKind kind;
    std::uint16_t max_bins;
    std::uint64_t n_iter;
};

}  // namespace

// A non-negative target keeps the fit in single-component mode, where every
// update is a well-conditioned closed form: both paths then take the same
// actions and agree to rounding.
TEST(BinnedFit, AgreesWithTheMaskedPerPositionFit) {
    const std::vector<Case> cases = {
        {"random", RandomSplit{10, 0.8, 1, 0.0, 0.0}, RefinementKind::L2, 255, 12},
        {"random few bins, wide gaps", RandomSplit{10, 0.5, 25, 0.0, 0.0}, RefinementKind::L2, 8, 10},
        {"best split huber", BestSplit{3, 0.0, 0.0}, RefinementKind::Huber, 32, 15},
        {"top-k", TopKSplits{4, false, 2, 0.0, 0.0}, RefinementKind::L2, 255, 12},
        {"two bins", BestSplit{1, 0.0, 0.0}, RefinementKind::L2, 2, 5},
        {"more bins than samples", BestSplit{1, 0.0, 0.0}, RefinementKind::L2, 1000, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = smooth(c.max_bins == 1000 ? 300 : 1500, 5, 7, true);
        GridTensorParams params;
        params.n_iter = c.n_iter;
        params.split_strategy_params = c.split;
        params.refinement_strategy_params.kind = c.kind;
        params.max_bins = c.max_bins;
        const auto want = masked_fit(d, params, 11);
        const auto got = binned_fit(d, params, 11);
        EXPECT_GT(total_splits(want.second), 0u);
        EXPECT_TRUE(same_tensor(got.second, want.second));
        EXPECT_TRUE(close(got.first.y_hat, want.first.y_hat, 1e-9));
    }
}

// With both components the two updates of a part are nearly equal: their
// difference (the tilt) is the weak direction of a nearly singular 2x2 system,
// fixed by a difference of two large sums (rounding noise of the five sums is
// magnified there) and regularised only by tilt_tau. Within a few splits the
// masked fit itself moves by up to 1e-3 when y changes in its last bits, and
// later by O(1), so no fit that sums in another order can meet 1e-9 there. The
// binned fit must keep the masked fit's splits and stay within 1e-9 of it, or
// within the masked fit's own drift under such perturbations once that is larger.
TEST(BinnedFit, TwoComponentFitIsAsCloseToTheMaskedFitAsTheMaskedFitIsToItself) {
    const auto d = smooth(2000, 5, 7, false);
    auto up = d;  // every y one ulp up
    for (double& v : up.y) v = std::nextafter(v, std::numeric_limits<double>::infinity());
    auto jitter = d;  // every y two ulps up or down at random
    auto g = ChaCha12Rng::seed_from_u64(99);
    for (double& v : jitter.y) {
        const double to = (g.next_u32() & 1u) ? std::numeric_limits<double>::infinity()
                                              : -std::numeric_limits<double>::infinity();
        v = std::nextafter(std::nextafter(v, to), to);
    }
    // Largest relative difference of the tensors' values (of at least 1) and of the fitted values.
    auto value_gap = [](const GridTensor& a, const GridTensor& b) {
        double m = 0.0;
        auto add = [&](double u, double v) { m = std::max(m, std::abs(u - v) / std::max(std::abs(v), 1.0)); };
        for (std::size_t j = 0; j < b.splits.size(); ++j)
            for (std::size_t k = 0; k < std::min(a.backbone_values[j].size(), b.backbone_values[j].size()); ++k) {
                add(a.backbone_values[j][k], b.backbone_values[j][k]);
                add(a.tilt_values[j][k], b.tilt_values[j][k]);
            }
        add(a.lambda_plus, b.lambda_plus);
        add(a.lambda_minus, b.lambda_minus);
        return m;
    };
    auto fitted_gap = [](const std::vector<double>& a, const std::vector<double>& b) {
        double m = 0.0;
        for (std::size_t i = 0; i < b.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]) / std::max(std::abs(b[i]), 1e-12));
        return m;
    };
    GridTensorParams params;
    params.split_strategy_params = RandomSplit{10, 0.8, 1, 0.0, 0.0};
    params.max_bins = 64;
    double largest_drift = 0.0;
    for (std::uint64_t n_iter : {1, 3, 6, 8, 12, 20}) {
        SCOPED_TRACE(n_iter);
        params.n_iter = n_iter;
        const auto want = masked_fit(d, params, 5);
        const auto got = binned_fit(d, params, 5);
        double drift = 0.0, fitted_drift = 0.0;
        for (const auto* other : {&up, &jitter}) {
            const auto moved = masked_fit(*other, params, 5);
            drift = std::max(drift, value_gap(moved.second, want.second));
            fitted_drift = std::max(fitted_drift, fitted_gap(moved.first.y_hat, want.first.y_hat));
        }
        largest_drift = std::max(largest_drift, drift);
        EXPECT_EQ(got.second.splits, want.second.splits);
        EXPECT_LE(value_gap(got.second, want.second), std::max(1e-9, drift));
        EXPECT_LE(fitted_gap(got.first.y_hat, want.first.y_hat), std::max(1e-9, fitted_drift));
    }
    EXPECT_GT(largest_drift, 1e-2);  // the masked fit is this sensitive here: 1e-9 is out of reach
}

// Ties of every kind: a constant feature, a two-valued feature whose quantile
// positions all fall inside ties (it keeps its one candidate), a feature with
// fewer distinct values than bins, and near-ties below the tie tolerance.
TEST(BinnedFit, EdgeDataAgreesAndSplitsOnlyWhereValuesDiffer) {
    orv::testing::Data d;
    d.n = 1000;
    d.p = 5;
    auto rng = ChaCha12Rng::seed_from_u64(5);
    for (std::size_t i = 0; i < d.n; ++i) {
        const double u = static_cast<double>(rng.next_u32()) / 4294967296.0;
        const double binary = i % 7 == 0 ? 1.0 : 0.0;  // 143 ones: no quantile of 16 bins at the change
        const double few = std::floor(u * 5.0);
        const double near = 1e-17 * static_cast<double>(i % 3);
        d.x.insert(d.x.end(), {2.5, binary, few, near, u});
        d.y.push_back(std::sin(6.0 * u) + 2.5 + 0.7 * binary - 0.3 * few);
    }
    GridTensorParams params;
    params.n_iter = 12;
    params.split_strategy_params = BestSplit{1, 0.0, 0.0};
    for (std::uint16_t bins : {std::uint16_t{16}, std::uint16_t{255}}) {
        SCOPED_TRACE(bins);
        params.max_bins = bins;
        const auto want = masked_fit(d, params, 3);
        const auto got = binned_fit(d, params, 3);
        EXPECT_TRUE(same_tensor(got.second, want.second));
        EXPECT_TRUE(got.second.splits[0].empty());
        EXPECT_TRUE(got.second.splits[3].empty());
        for (double s : got.second.splits[1]) EXPECT_EQ(s, 1.0);
        EXPECT_FALSE(got.second.splits[1].empty());
    }
    const auto data = binned::BinnedData::compute(d.xv(), nullptr, 16);
    EXPECT_EQ(data->features[0].bins(), 1u);
    EXPECT_EQ(data->features[1].bins(), 2u);  // left unbinned: one boundary, at the change of value
    EXPECT_EQ(data->features[1].starts[1], 857u);
    EXPECT_LE(data->features[2].bins(), 5u);
    EXPECT_EQ(data->features[3].bins(), 1u);
    EXPECT_EQ(data->code_bytes, 1u);
}

TEST(BinnedFit, CodesAreTwoBytesAboveTwoHundredFiftySixBins) {
    const auto d = smooth(2000, 4, 9, true);
    const auto data = binned::BinnedData::compute(d.xv(), nullptr, 1000);
    EXPECT_EQ(data->code_bytes, 2u);
    EXPECT_EQ(data->features[0].bins(), 1000u);
    GridTensorParams params;
    params.n_iter = 8;
    params.max_bins = 1000;
    EXPECT_TRUE(same_tensor(binned_fit(d, params, 2).second, masked_fit(d, params, 2).second));
}

// fit_tree() takes the binned path when max_bins is set, and a boosted fit gives
// the same model on one and on four threads.
TEST(BinnedFit, FitDispatchesAndBoostedFitIsDeterministicAcrossThreads) {
    const auto d = smooth(3000, 5, 13, false);
    GridTensorParams params;
    params.n_iter = 10;
    params.max_bins = 64;
    auto rng = ChaCha12Rng::seed_from_u64(4);
    const auto via_fit = binned::fit_tree(d.xv(), d.yv(), params, rng);
    const auto direct = binned_fit(d, params, 4);
    EXPECT_EQ(via_fit.second, direct.second);
    EXPECT_EQ(via_fit.first.y_hat, direct.first.y_hat);
    EXPECT_EQ(via_fit.first.y_hat, via_fit.second.predict(d.xv()));  // read from the codes, same bits
    expect_boosted_fit_same_on_1_and_4_threads(d, params, 3, 6);
}

// The training data of a fit holds the bins only where the binned engine
// applies, hands them out for that max_bins and builds others afresh from the
// same order; a tree fitted from it is the tree fitted from x alone.
TEST(BinnedFit, TrainingDataIsBuiltOnceAndGivesTheSameTrees) {
    const auto d = smooth(1500, 4, 21, false);
    for (const std::optional<std::uint16_t> none : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{1}})
        EXPECT_EQ(binned::TrainingData::build(d.xv(), none)->bins, nullptr);
    const auto data = binned::TrainingData::build(d.xv(), 32);
    ASSERT_NE(data->bins, nullptr);
    EXPECT_EQ(data->bins->order, data->order);
    EXPECT_EQ(data->bins_for(32, false), data->bins);
    const auto other = data->bins_for(8, false);
    EXPECT_EQ(other->max_bins, 8u);
    EXPECT_EQ(other->order, data->order);
    for (const std::uint16_t bins : {std::uint16_t{32}, std::uint16_t{8}}) {
        SCOPED_TRACE(bins);
        GridTensorParams params;
        params.n_iter = 10;
        params.max_bins = bins;
        auto rng_a = ChaCha12Rng::seed_from_u64(6), rng_b = ChaCha12Rng::seed_from_u64(6);
        const auto shared = binned::fit_tree(d.xv(), d.yv(), params, rng_a, data.get());
        const auto alone = binned::fit_tree(d.xv(), d.yv(), params, rng_b);
        EXPECT_EQ(shared.second, alone.second);
        EXPECT_EQ(shared.first.y_hat, alone.first.y_hat);
    }
}

// Trees grown from one prepared start state (as a stage's trees are) are the
// trees fit() gives on their own, with and without their training prediction,
// and growing one copy leaves the state as it was for the next.
TEST(BinnedFit, PreparedStartStateGivesTheTreesOfSeparateFits) {
    const auto d = smooth(1500, 4, 21, false);
    GridTensorParams params;
    params.n_iter = 10;
    params.max_bins = 32;
    const auto data = binned::BinnedData::compute(d.xv(), nullptr, 32);
    const auto start = binned::prepare(d.xv(), d.yv(), params, *data);
    for (const std::uint64_t seed : {3u, 4u}) {
        SCOPED_TRACE(seed);
        auto rng_a = ChaCha12Rng::seed_from_u64(seed), rng_b = ChaCha12Rng::seed_from_u64(seed);
        const auto alone = binned::fit(d.xv(), d.yv(), params, rng_a, *data);
        const auto grown = binned::fit_prepared(*start, params, rng_b, false);
        EXPECT_EQ(grown.second, alone.second);
        EXPECT_TRUE(grown.first.y_hat.empty());
        EXPECT_TRUE(std::isnan(grown.first.error));
        auto rng_c = ChaCha12Rng::seed_from_u64(seed);
        const auto with_result = binned::fit_prepared(*start, params, rng_c, true);
        EXPECT_EQ(with_result.first.y_hat, alone.first.y_hat);
        EXPECT_EQ(with_result.first.error, alone.first.error);
    }
}

// A stage's rows read from the bin codes give the bisection's bits, on a
// tree's tensor and on a bag's union grid; a split inside a bin is refused.
TEST(BinnedFit, StageRowsFromBinCodesMatchTheBisection) {
    orv::logging::set_max_level(orv::logging::Level::Off);
    orv::testing::Data edge = smooth(1500, 5, 21, false);
    for (std::size_t i = 0; i < edge.n; ++i) {
        double* r = &edge.x[i * edge.p];
        r[1] = 2.5;                             // constant
        r[2] = std::floor(r[2] * 4.0);          // fewer values than bins
        r[3] = i % 5 ? 0.0 : -0.0;              // signed zeros, all tied
    }
    GridTensorParams params;
    params.n_iter = 12;
    params.split_strategy_params = BestSplit{1, 0.0, 0.0};
    for (std::uint16_t bins : {std::uint16_t{16}, std::uint16_t{255}, std::uint16_t{1000}}) {
        SCOPED_TRACE(bins);
        params.max_bins = bins;
        const auto data = binned::BinnedData::compute(edge.xv(), nullptr, bins);
        std::vector<GridTensor> bag;
        for (std::uint64_t seed : {1u, 2u, 3u}) bag.push_back(binned_fit(edge, params, seed).second);
        bag.push_back(orv::stage_predictor::aggregate_bagged::aggregate_bagged_two_tensor(bag, edge.xv(), 1.0));
        for (const GridTensor& t : bag) {
            ASSERT_GT(total_splits(t), 0u);
            const orv::stage_predictor::PreparedStage prepared(t, edge.p);
            std::vector<double> fp(edge.n), fm(edge.n);
            ASSERT_TRUE(prepared.unscaled_rows_binned(edge.xv(), *data, fp.data(), fm.data()));
            const auto want = orv::stage_predictor::extract_two_tensor_predictions_unscaled(t, edge.xv());
            EXPECT_EQ(fp, want.first);
            EXPECT_EQ(fm, want.second);
            EXPECT_EQ(orv::stage_predictor::extract_two_tensor_predictions_unscaled(t, edge.xv(), data.get()), want);
        }
        // A split between two values of one bin: the codes cannot place it.
        GridTensor off = bag.front();
        const auto& f0 = data->features[0];
        const auto& sorted = data->order->sorted_indices[0];
        std::size_t b = 0;  // the widest bin
        for (std::size_t c = 1; c < f0.bins(); ++c)
            if (f0.starts[c + 1] - f0.starts[c] > f0.starts[b + 1] - f0.starts[b]) b = c;
        ASSERT_GT(f0.starts[b + 1] - f0.starts[b], 1u);
        off.splits[0] = {0.5 * (edge.x[sorted[f0.starts[b]] * edge.p] + edge.x[sorted[f0.starts[b + 1] - 1] * edge.p])};
        off.backbone_values[0] = {1.0, 2.0};
        off.tilt_values[0] = {0.0, 0.5};
        const orv::stage_predictor::PreparedStage prepared(off, edge.p);
        std::vector<double> fp(edge.n, -1.0), fm(edge.n, -1.0);
        EXPECT_FALSE(prepared.unscaled_rows_binned(edge.xv(), *data, fp.data(), fm.data()));
        EXPECT_EQ(fp, std::vector<double>(edge.n, -1.0));
        EXPECT_EQ(orv::stage_predictor::extract_two_tensor_predictions_unscaled(off, edge.xv(), data.get()),
                  orv::stage_predictor::extract_two_tensor_predictions_unscaled(off, edge.xv()));
    }
}

// Above 65 536 rows the samples are summed in chunks, on several threads when
// there are any (a parallel loop for one tree, tasks inside a stage): the
// model is the same for every thread count.
TEST(BinnedFit, ChunkedSumsGiveTheSameModelOnAnyThreadCount) {
    const auto d = smooth(140000, 4, 21, false);
    GridTensorParams params;
    params.n_iter = 6;
    params.max_bins = 255;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const auto one = binned_fit(d, params, 8);
    omp_set_num_threads(4);
    const auto four = binned_fit(d, params, 8);
    EXPECT_EQ(one.second, four.second);
    EXPECT_EQ(one.first.y_hat, four.first.y_hat);
    omp_set_num_threads(saved);
    expect_boosted_fit_same_on_1_and_4_threads(d, params, 2, 2);
}

// A stage of fewer trees than threads spreads a tree's large sample updates
// over the spare threads (the changes per sample, then the bin sums per
// feature pair): the model is that of one thread, for L2 and Huber terms.
TEST(BinnedFit, UpdatesSpreadOverSpareThreadsGiveTheSameModel) {
    const auto d = smooth(30000, 7, 5, false);
    for (const auto kind : {RefinementKind::L2, RefinementKind::Huber}) {
        GridTensorParams params;
        params.n_iter = 8;
        params.max_bins = 63;
        params.refinement_strategy_params.kind = kind;
        expect_boosted_fit_same_on_1_and_4_threads(d, params, 2, 2);
    }
}

// Histogram subtraction derives the larger side's bin sums from the totals:
// the tree keeps the splits of adding every row and agrees to rounding,
// weighted or not. In the single-component mode the updates are well
// conditioned; with two components (tilts: each side's two ratios differ)
// the fits drift apart after a few splits (see the two-component test above),
// so that case stops at 4. The Huber terms do not scale with the ratios, so
// that fit ignores the option.
TEST(BinnedFit, HistogramSubtractionKeepsTheSplitsOfAddingEveryRow) {
    struct SubtractCase {
        std::string name;
        bool two_components, weighted;
        SplitStrategyParams split;
        std::uint64_t n_iter;
    };
    const std::vector<SubtractCase> cases = {
        {"random", false, false, RandomSplit{10, 0.8, 1, 0.0, 0.0}, 15},
        {"random weighted", false, true, RandomSplit{10, 0.8, 1, 0.0, 0.0}, 15},
        {"best weighted", false, true, BestSplit{3, 0.0, 0.0}, 15},
        {"best two components", true, false, BestSplit{3, 0.0, 0.0}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = smooth(6000, 5, 7, !c.two_components);
        std::vector<double> w(d.n);
        auto g = ChaCha12Rng::seed_from_u64(3);
        for (double& v : w) v = 0.5 * static_cast<double>(g.next_u32() % 4);
        const auto data = binned::BinnedData::compute(d.xv(), nullptr, 255);
        GridTensorParams params;
        params.n_iter = c.n_iter;
        params.max_bins = 255;
        params.split_strategy_params = c.split;
        auto fit = [&](bool subtract) {
            params.histogram_subtraction = subtract;
            auto rng = ChaCha12Rng::seed_from_u64(11);
            return binned::fit(d.xv(), d.yv(), params, rng, *data, c.weighted ? w.data() : nullptr);
        };
        const auto want = fit(false), got = fit(true);
        EXPECT_GE(total_splits(want.second), c.n_iter);
        EXPECT_EQ(got.second.splits, want.second.splits);
        // Two components split the prediction between backbone and tilt in a
        // weakly determined way: only the prediction is compared there.
        if (!c.two_components) EXPECT_TRUE(same_tensor(got.second, want.second));
        EXPECT_TRUE(close(got.first.y_hat, want.first.y_hat, 1e-8, 1e-3));
        EXPECT_NE(got.first.y_hat, want.first.y_hat);  // the subtraction did run
    }
    const auto d = smooth(6000, 5, 7, true);
    const auto data = binned::BinnedData::compute(d.xv(), nullptr, 255);
    GridTensorParams huber;
    huber.n_iter = 10;
    huber.max_bins = 255;
    huber.refinement_strategy_params.kind = RefinementKind::Huber;
    auto rng = ChaCha12Rng::seed_from_u64(5);
    const auto off = binned::fit(d.xv(), d.yv(), huber, rng, *data);
    huber.histogram_subtraction = true;
    rng = ChaCha12Rng::seed_from_u64(5);
    EXPECT_EQ(binned::fit(d.xv(), d.yv(), huber, rng, *data).second, off.second);
}

// The subtraction path runs on the tree's own thread: a stage with spare
// threads and a chunked one give the model of one thread.
TEST(BinnedFit, HistogramSubtractionGivesTheSameModelOnAnyThreadCount) {
    for (const std::size_t n : {30000, 140000}) {
        const auto d = smooth(n, 5, 9, false);
        GridTensorParams params;
        params.n_iter = 8;
        params.max_bins = 63;
        params.histogram_subtraction = true;
        expect_boosted_fit_same_on_1_and_4_threads(d, params, 2, 2);
    }
}
