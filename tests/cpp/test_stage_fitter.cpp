// The ensemble fitter: seeds drawn from the stage generator, the bag fitted on
// the worker pool, its aggregation and the stage's own error and telemetry.
#include "orv/stage_predictor/fitter.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fit_fixtures.hpp"
#include "orv/common/errors.hpp"
#include "orv/binned/tree.hpp"
#include "orv/common/fit_context.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/logging/simple.hpp"
#include "orv/run_database/channel.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace {

namespace common = orv::common;
namespace lg = orv::logging;
namespace rd = orv::run_database;
namespace gt = orv::grid_tensor;
namespace sp = orv::stage_predictor;
using orv::random::ChaCha12Rng;
using orv::stage_predictor::fitter::fit_ensemble;

sp::StagePredictorParams small_params(std::uint64_t n_trees) {
    sp::StagePredictorParams p;
    p.n_trees = n_trees;
    p.tg_params.n_iter = 6;
    return p;
}

// Quiet console, clean telemetry slot and context, and the caller's thread
// count restored after every test.
class StageFitter : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = lg::max_level();
        saved_threads_ = omp_get_max_threads();
        lg::set_max_level(lg::Level::Off);
        reset_telemetry();
    }
    void TearDown() override {
        reset_telemetry();
        omp_set_num_threads(saved_threads_);
        lg::set_max_level(saved_level_);
    }
    static void reset_telemetry() {
        rd::clear_event_sender();
        common::set_epoch(std::nullopt);
        common::set_tree_id(std::nullopt);
    }

    const orv::testing::Data data_ = orv::testing::synthetic(240, 3, 11);
    lg::Level saved_level_ = lg::Level::Off;
    int saved_threads_ = 1;
};

TEST_F(StageFitter, SingleTreeStageIsThatTreeWithItsLambdasAsScalings) {
    auto rng = ChaCha12Rng::seed_from_u64(5);
    ChaCha12Rng by_hand = rng;
    const auto [result, stage] = fit_ensemble(data_.xv(), data_.yv(), small_params(1), rng);

    // The one tree is fitted with the generator made from the stage's first draw.
    auto tree_rng = ChaCha12Rng::seed_from_u64(by_hand.next_u64());
    const auto direct = orv::binned::fit_tree(data_.xv(), data_.yv(), small_params(1).tg_params, tree_rng);

    ASSERT_EQ(stage.grid_tensors.size(), 1u);
    EXPECT_EQ(stage.grid_tensors[0], direct.second);
    EXPECT_EQ(stage.primary_grid_tensor, direct.second);
    EXPECT_EQ(stage.scaling_plus, std::optional<double>(direct.second.lambda_plus));
    EXPECT_EQ(stage.scaling_minus, std::optional<double>(direct.second.lambda_minus));
    EXPECT_EQ(stage.candidate_indices, std::optional<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{0}));
    EXPECT_FALSE(stage.energy.has_value());
    EXPECT_EQ(stage.aggregation_method, small_params(1).aggregation_method);
    EXPECT_EQ(result.y_hat, stage.predict(data_.xv()));
}

TEST_F(StageFitter, ResultErrorIsMeanSquaredResidualOfPrimaryTensorWithItsLambdas) {
    auto rng = ChaCha12Rng::seed_from_u64(8);
    auto params = small_params(4);
    params.aggregation_method = sp::Aggregation::Mean;
    const auto [result, stage] = fit_ensemble(data_.xv(), data_.yv(), params, rng);

    const auto& primary = stage.primary_grid_tensor;
    const auto [fp, fm] = sp::extract_two_tensor_predictions_unscaled(primary, data_.xv());
    ASSERT_EQ(result.y_hat.size(), data_.n);
    ASSERT_EQ(result.residuals.size(), data_.n);
    double sum = 0.0;
    for (std::size_t i = 0; i < data_.n; ++i) {
        const double pred = primary.lambda_plus * fp[i] - primary.lambda_minus * fm[i];
        EXPECT_NEAR(result.y_hat[i], pred, 1e-12 * (1.0 + std::abs(pred))) << "row " << i;
        EXPECT_DOUBLE_EQ(result.residuals[i], data_.y[i] - result.y_hat[i]) << "row " << i;
        sum += (data_.y[i] - pred) * (data_.y[i] - pred);
    }
    EXPECT_NEAR(result.error, sum / static_cast<double>(data_.n), 1e-12 * result.error);

    EXPECT_EQ(stage.grid_tensors.size(), 4u);
    EXPECT_EQ(stage.candidate_indices, std::optional<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(stage.scaling_plus, std::optional<double>(primary.lambda_plus));
    EXPECT_EQ(stage.scaling_minus, std::optional<double>(primary.lambda_minus));
    EXPECT_EQ(stage.aggregation_method, sp::Aggregation::Mean);
}

TEST_F(StageFitter, CandidateIndicesListEveryTreeEvenWhenTrimmed) {
    auto rng = ChaCha12Rng::seed_from_u64(3);
    auto params = small_params(5);
    params.similarity_threshold = 0.99;  // keeps only the medoid
    const auto stage = fit_ensemble(data_.xv(), data_.yv(), params, rng).second;
    EXPECT_EQ(stage.candidate_indices,
              std::optional<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(stage.grid_tensors.size(), 5u);
}

TEST_F(StageFitter, SameGeneratorStateGivesSameStageOnOneAndFourThreads) {
    const auto params = small_params(6);
    omp_set_num_threads(1);
    auto rng1 = ChaCha12Rng::seed_from_u64(21);
    const auto one = fit_ensemble(data_.xv(), data_.yv(), params, rng1);
    omp_set_num_threads(4);
    auto rng4 = ChaCha12Rng::seed_from_u64(21);
    const auto four = fit_ensemble(data_.xv(), data_.yv(), params, rng4);

    EXPECT_EQ(one.second, four.second);
    EXPECT_EQ(one.first.error, four.first.error);
    EXPECT_EQ(one.first.y_hat, four.first.y_hat);
    // Both generators were left at the same position.
    EXPECT_EQ(rng1.next_u64(), rng4.next_u64());
}

// Fewer trees than threads: the spare threads work inside the trees. Large
// enough for that to happen; the stage must not depend on the thread count.
TEST_F(StageFitter, FewTreesOnManyThreadsGiveTheSameStage) {
    const auto big = orv::testing::synthetic(12000, 6, 4);
    for (const sp::StagePredictorParams& params : [] {
             auto random = small_params(3);
             auto best = small_params(2);
             best.tg_params.split_strategy_params = orv::grid_tensor::BestSplit{};
             best.tg_params.n_iter = 4;
             return std::vector<sp::StagePredictorParams>{random, best};
         }()) {
        std::optional<std::pair<orv::grid_tensor::FitResult, sp::StagePredictor>> first;
        for (const int threads : {1, 4, 15}) {
            SCOPED_TRACE("threads=" + std::to_string(threads));
            omp_set_num_threads(threads);
            auto rng = ChaCha12Rng::seed_from_u64(5);
            auto out = fit_ensemble(big.xv(), big.yv(), params, rng);
            if (!first) {
                first = std::move(out);
                continue;
            }
            EXPECT_TRUE(out.second == first->second);
            EXPECT_EQ(out.first.y_hat, first->first.y_hat);
        }
    }
}

TEST_F(StageFitter, ConsecutiveCallsAdvanceGeneratorByOneWordPerTree) {
    const auto params = small_params(3);
    auto rng = ChaCha12Rng::seed_from_u64(77);
    ChaCha12Rng by_hand = rng;
    const auto first = fit_ensemble(data_.xv(), data_.yv(), params, rng).second;
    const auto second = fit_ensemble(data_.xv(), data_.yv(), params, rng).second;

    // Tree i of the second call got the generator's (3 + i)-th 64-bit output.
    for (int i = 0; i < 3; ++i) by_hand.next_u64();
    for (std::size_t i = 0; i < 3; ++i) {
        auto tree_rng = ChaCha12Rng::seed_from_u64(by_hand.next_u64());
        EXPECT_EQ(second.grid_tensors[i], orv::binned::fit_tree(data_.xv(), data_.yv(), params.tg_params, tree_rng).second)
            << "tree " << i;
    }
    // Exactly 2 * n_trees outputs were consumed by the two calls.
    EXPECT_EQ(rng.next_u64(), by_hand.next_u64());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(first.grid_tensors[i], second.grid_tensors[i]) << "tree " << i;
}

TEST_F(StageFitter, AggregationFailuresPropagateAsValueErrors) {
    struct Case {
        std::uint64_t n_trees;
        double similarity_threshold;
        const char* message;
    };
    const Case cases[] = {
        {0, 0.0, "Cannot aggregate empty grid list"},
        {2, 1.0, "Cannot combine empty candidate grids"},
    };
    for (const Case& c : cases) {
        auto params = small_params(c.n_trees);
        params.similarity_threshold = c.similarity_threshold;
        auto rng = ChaCha12Rng::seed_from_u64(1);
        try {
            fit_ensemble(data_.xv(), data_.yv(), params, rng);
            ADD_FAILURE() << "no error for n_trees=" << c.n_trees;
        } catch (const orv::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// On one thread the caller runs every tree job itself; on four, workers do.
TEST_F(StageFitter, TelemetryCarriesEpochAndTreeIdsAndLeavesCallerContext) {
    for (const int threads : {1, 4}) {
        SCOPED_TRACE("threads=" + std::to_string(threads));
        omp_set_num_threads(threads);
        auto [tx, rx] = rd::make_channel();
        rd::set_event_sender(std::move(tx));
        const auto params = small_params(3);
        auto rng = ChaCha12Rng::seed_from_u64(9);
        ChaCha12Rng by_hand = rng;

        std::optional<std::uint64_t> epoch_after, tree_after;
        const auto result = common::with_epoch(4, [&] {
            auto r = fit_ensemble(data_.xv(), data_.yv(), params, rng).first;
            epoch_after = common::current_epoch();
            tree_after = common::current_tree_id();
            return r;
        });
        rd::clear_event_sender();
        // The stage's own events come after the tree jobs, on the caller's context.
        EXPECT_EQ(epoch_after, std::optional<std::uint64_t>(4));
        EXPECT_EQ(tree_after, std::nullopt);

        std::map<std::uint64_t, double> fitted;  // tree id -> error
        std::vector<rd::GridErrorCombinedMsg> combined;
        std::vector<rd::CombinationChoiceMsg> choices;
        std::size_t splits = 0;
        while (auto m = rx.try_recv()) {
            if (auto* f = std::get_if<rd::GridErrorFittedMsg>(&*m)) {
                EXPECT_EQ(f->epoch, 4u);
                EXPECT_FALSE(f->is_test);
                EXPECT_TRUE(fitted.emplace(f->tree_id, f->err).second) << "tree " << f->tree_id << " reported twice";
            } else if (auto* c = std::get_if<rd::GridErrorCombinedMsg>(&*m)) {
                combined.push_back(*c);
            } else if (auto* ch = std::get_if<rd::CombinationChoiceMsg>(&*m)) {
                choices.push_back(*ch);
            } else if (auto* s = std::get_if<rd::SplitMsg>(&*m)) {
                ++splits;
                EXPECT_EQ(s->epoch, 4u);
                EXPECT_LT(s->tree_id, 3u);
            }
        }
        EXPECT_GT(splits, 0u);

        // Each tree id carries the error of the tree fitted from that id's seed.
        ASSERT_EQ(fitted.size(), 3u);
        for (std::uint64_t i = 0; i < 3; ++i) {
            auto tree_rng = ChaCha12Rng::seed_from_u64(by_hand.next_u64());
            const double err = orv::binned::fit_tree(data_.xv(), data_.yv(), params.tg_params, tree_rng).first.error;
            ASSERT_TRUE(fitted.count(i)) << "tree " << i;
            EXPECT_EQ(fitted[i], err) << "tree " << i;
        }
        ASSERT_EQ(combined.size(), 1u);
        EXPECT_EQ(combined[0].epoch, 4u);
        EXPECT_EQ(combined[0].err, result.error);
        EXPECT_FALSE(combined[0].is_test);
        ASSERT_EQ(choices.size(), 1u);
        EXPECT_EQ(choices[0].epoch, 4u);
        EXPECT_EQ(choices[0].method, "BaggedTwoTensor");
        EXPECT_EQ(choices[0].best_index, std::nullopt);
        const std::vector<std::pair<std::uint64_t, double>> all = {{0, 0.0}, {1, 0.0}, {2, 0.0}};
        EXPECT_EQ(choices[0].candidates, all);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Trees fitted on a sample of the rows

TEST_F(StageFitter, SampleRowsDrawsTheCountAscendingAndEveryRowAlike) {
    using sp::fitter::sample_rows;
    const auto rows = sample_rows(3, 1000, 100);
    ASSERT_EQ(rows.size(), 100u);
    for (std::size_t k = 1; k < rows.size(); ++k) EXPECT_LT(rows[k - 1], rows[k]);
    EXPECT_LT(rows.back(), 1000u);
    EXPECT_NE(sample_rows(4, 1000, 100), rows);
    EXPECT_EQ(sample_rows(3, 1000, 100), rows);
    // A count of at least n keeps every row.
    for (const std::uint64_t count : {10u, 11u}) {
        const auto all = sample_rows(3, 10, count);
        ASSERT_EQ(all.size(), 10u);
        for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(all[i], i);
    }
    // Each row joins with probability count / n, the first and the last included.
    std::vector<int> hits(10, 0);
    const int draws = 4000;
    for (int s = 0; s < draws; ++s)
        for (std::uint32_t r : sample_rows(static_cast<std::uint64_t>(s), 10, 3)) ++hits[r];
    for (std::size_t i = 0; i < 10; ++i) EXPECT_NEAR(hits[i] / static_cast<double>(draws), 0.3, 0.04) << "row " << i;
}

// The trees of a stage with max_samples: each is the tree of its own sample
// (unbinned: the fit of the gathered rows; binned with a bin per distinct value:
// the binned fit of the gathered rows, since the full data's bins restricted to
// the sample are the sample's own), and a count of at least n changes nothing.
TEST_F(StageFitter, SampledTreesAreTheTreesOfTheirSamples) {
    const auto data = orv::testing::synthetic(400, 3, 8);
    for (const bool binned : {false, true}) {
        SCOPED_TRACE(binned ? "binned" : "unbinned");
        auto params = small_params(3);
        if (binned) params.tg_params.max_bins = 65535;
        const std::vector<sp::fitter::TreeJob> jobs = {{0, 11}, {1, 12}, {2, 13}};
        const auto bag = sp::fitter::fit_trees(data.xv(), data.yv(), params.tg_params, jobs, nullptr, true, 150);
        ASSERT_EQ(bag.size(), 3u);
        for (const auto& job : jobs) {
            const auto rows = sp::fitter::sample_rows(job.seed, data.n, 150);
            orv::testing::Data s;
            s.n = rows.size();
            s.p = data.p;
            for (std::uint32_t r : rows) {
                s.x.insert(s.x.end(), data.x.begin() + r * data.p, data.x.begin() + (r + 1) * data.p);
                s.y.push_back(data.y[r]);
            }
            auto rng = ChaCha12Rng::seed_from_u64(job.seed);
            EXPECT_EQ(bag[job.index], orv::binned::fit_tree(s.xv(), s.yv(), params.tg_params, rng).second) << "tree " << job.index;
        }
        const auto whole = sp::fitter::fit_trees(data.xv(), data.yv(), params.tg_params, jobs);
        EXPECT_EQ(sp::fitter::fit_trees(data.xv(), data.yv(), params.tg_params, jobs, nullptr, true, data.n), whole);
        EXPECT_NE(bag, whole);
    }
}

// Few bins and a small sample leave most bins without a sampled row: those
// merge into their neighbours, every split stays at an edge of the full data's
// bins, and the stage is the same on any thread count.
TEST_F(StageFitter, BinnedSampleSplitsAtTheFullDataEdgesOnAnyThreadCount) {
    const auto data = orv::testing::synthetic(3000, 4, 9);
    auto params = small_params(6);
    params.tg_params.max_bins = 8;
    params.max_samples = 25;
    // The edges of the full data: every split of a fit on all rows at 8 bins.
    std::vector<std::vector<double>> edges(data.p);
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        auto rng = ChaCha12Rng::seed_from_u64(seed);
        auto tg = params.tg_params;
        tg.n_iter = 30;
        const auto t = orv::binned::fit_tree(data.xv(), data.yv(), tg, rng).second;
        for (std::size_t j = 0; j < data.p; ++j) edges[j].insert(edges[j].end(), t.splits[j].begin(), t.splits[j].end());
    }
    std::optional<sp::StagePredictor> first;
    for (const int threads : {1, 4}) {
        omp_set_num_threads(threads);
        auto rng = ChaCha12Rng::seed_from_u64(2);
        const auto stage = fit_ensemble(data.xv(), data.yv(), params, rng).second;
        for (const auto& tree : stage.grid_tensors)
            for (std::size_t j = 0; j < data.p; ++j) {
                std::uint64_t count = 0;
                for (auto c : tree.interval_counts[j]) count += c;
                EXPECT_EQ(count, 25u) << "feature " << j;
                for (double v : tree.splits[j])
                    EXPECT_NE(std::find(edges[j].begin(), edges[j].end(), v), edges[j].end()) << "feature " << j << " split " << v;
            }
        if (!first) first = stage;
        else EXPECT_TRUE(stage == *first);
    }
}
