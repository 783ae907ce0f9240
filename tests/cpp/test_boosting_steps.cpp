// The boosting loop driven step by step: a stage's trees fitted in separate
// calls, in any grouping and order, give the model of fit_boosted byte for byte.
#include "orv/forest/boosting_steps.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "fit_fixtures.hpp"
#include "orv/common/errors.hpp"
#include "orv/forest/fitter.hpp"
#include "orv/forest/model_file.hpp"
#include "orv/forest/orv.hpp"
#include "orv/logging/simple.hpp"

namespace {

namespace boosting = orv::forest::boosting;
using orv::forest::ORVBoostedParams;
using orv::stage_predictor::fitter::TreeJob;

ORVBoostedParams params_of(std::uint64_t epochs, std::uint64_t n_trees) {
    ORVBoostedParams p;
    p.epochs = epochs;
    p.decay = 0.8;
    p.seed = 5;
    p.log_level = "off";
    p.sp_params.n_trees = n_trees;
    p.sp_params.tg_params.n_iter = 7;
    return p;
}

std::vector<std::uint8_t> bytes_of(std::vector<orv::stage_predictor::StagePredictor> stages) {
    return orv::forest::model_file::encode(orv::forest::ORV{std::move(stages)});
}

// Splits a plan's trees into `groups` calls (tree t goes to call t*k mod
// groups, so the groups interleave), runs the calls last group first, each
// with its own thread count and its own sorted order, and reassembles the bag
// by tree index: what a cluster of `groups` workers does.
std::vector<orv::grid_tensor::GridTensor> fit_in_groups(const boosting::BoostingRun& run,
                                                        const boosting::EpochPlan& plan, std::size_t groups,
                                                        std::size_t k) {
    std::vector<std::vector<TreeJob>> calls(groups);
    const auto jobs = boosting::all_trees(plan);
    for (std::size_t t = 0; t < jobs.size(); ++t) calls[(t * k) % groups].push_back(jobs[t]);
    std::vector<orv::grid_tensor::GridTensor> bag(jobs.size());
    for (std::size_t g = groups; g-- > 0;) {
        omp_set_num_threads(static_cast<int>(1 + g % 3));
        const auto trees = boosting::fit_trees(run.x, orv::VectorView::of(run.residual), run.params, plan.epoch,
                                               plan.n_iter, calls[g]);
        for (std::size_t i = 0; i < trees.size(); ++i) bag[calls[g][i].index] = trees[i];
    }
    return bag;
}

class BoostingSteps : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = orv::logging::max_level();
        saved_threads_ = omp_get_max_threads();
    }
    void TearDown() override {
        omp_set_num_threads(saved_threads_);
        orv::logging::set_max_level(saved_level_);
    }
    const orv::testing::Data data_ = orv::testing::synthetic(300, 4, 9);
    orv::logging::Level saved_level_ = orv::logging::Level::Off;
    int saved_threads_ = 1;
};

TEST_F(BoostingSteps, TreesFittedInAnyGroupingGiveTheLocalModelByteForByte) {
    const auto params = params_of(4, 7);
    const auto local = orv::forest::fit_boosted(data_.xv(), data_.yv(), params);
    const auto local_bytes = bytes_of(local.second);

    struct Grouping {
        std::size_t groups, k;
    };
    for (const Grouping g : {Grouping{1, 1}, Grouping{2, 1}, Grouping{3, 2}, Grouping{7, 3}, Grouping{5, 1}}) {
        SCOPED_TRACE("groups " + std::to_string(g.groups) + ", stride " + std::to_string(g.k));
        auto run = boosting::start(orv::grid_tensor::check_training_data(data_.xv(), data_.yv()), params, true);
        while (boosting::has_next_epoch(run)) {
            const auto plan = boosting::plan_epoch(run);
            boosting::finish_epoch(run, fit_in_groups(run, plan, g.groups, g.k));
        }
        const auto result = boosting::result_of(run);
        EXPECT_EQ(bytes_of(run.stages), local_bytes);
        EXPECT_EQ(result.residuals, local.first.residuals);
        EXPECT_EQ(result.error, local.first.error);
    }
}

TEST_F(BoostingSteps, PlansDecayNIterAndDrawFreshSeedsEachEpoch) {
    auto run = boosting::start(orv::grid_tensor::check_training_data(data_.xv(), data_.yv()), params_of(3, 2), true);
    std::vector<boosting::EpochPlan> plans;
    while (boosting::has_next_epoch(run)) {
        plans.push_back(boosting::plan_epoch(run));
        const auto& plan = plans.back();
        boosting::finish_epoch(run, boosting::fit_trees(run.x, orv::VectorView::of(run.residual), run.params,
                                                        plan.epoch, plan.n_iter, boosting::all_trees(plan)));
    }
    ASSERT_EQ(plans.size(), 3u);
    EXPECT_EQ(plans[0].n_iter, 7u);
    EXPECT_EQ(plans[1].n_iter, 6u);  // round(7 * 0.8) = 6
    EXPECT_EQ(plans[2].n_iter, 5u);  // round(6 * 0.8) = 5
    for (std::size_t e = 0; e < plans.size(); ++e) {
        EXPECT_EQ(plans[e].epoch, e);
        ASSERT_EQ(plans[e].seeds.size(), 2u);
    }
    EXPECT_NE(plans[0].seeds, plans[1].seeds);
}

TEST_F(BoostingSteps, FinishingAnEpochChecksItsBag) {
    auto run = boosting::start(orv::grid_tensor::check_training_data(data_.xv(), data_.yv()), params_of(2, 3), true);
    const auto plan = boosting::plan_epoch(run);
    auto bag = boosting::fit_trees(run.x, orv::VectorView::of(run.residual), run.params, plan.epoch, plan.n_iter,
                                   boosting::all_trees(plan));
    auto short_bag = bag;
    short_bag.pop_back();
    EXPECT_THROW(boosting::finish_epoch(run, short_bag), orv::ValueError);
    auto narrow = bag;
    narrow[1].splits.pop_back();
    EXPECT_THROW(boosting::finish_epoch(run, narrow), orv::ValueError);
    // A rejected bag leaves the epoch open for the right one.
    EXPECT_NO_THROW(boosting::finish_epoch(run, bag));
    EXPECT_EQ(run.stages.size(), 1u);
    // Steps out of order are broken invariants.
    EXPECT_THROW(boosting::finish_epoch(run, bag), orv::InternalError);
    boosting::plan_epoch(run);
    EXPECT_THROW(boosting::plan_epoch(run), orv::InternalError);
}


// Continuing a fit from its first stages fits the epochs a longer fit fits
// next: on a small design (solved whole) and on a tall one (a growing
// factorization), also when nothing is left to fit.
TEST_F(BoostingSteps, ResumingFromEarlierStagesGivesTheLongerFitByteForByte) {
    struct Case {
        std::size_t rows, first, total;
    };
    for (const Case c : {Case{300, 3, 6}, Case{300, 6, 6}, Case{orv::forest::kGrowingProjectionRows + 100, 2, 4}}) {
        SCOPED_TRACE("rows " + std::to_string(c.rows) + ", " + std::to_string(c.first) + " of " +
                     std::to_string(c.total));
        const auto d = orv::testing::synthetic(c.rows, 3, 4);
        auto params = params_of(c.total, 3);
        const auto longer = orv::forest::fit_boosted(d.xv(), d.yv(), params);
        auto first = orv::forest::fit_boosted(d.xv(), d.yv(), params_of(c.first, 3)).second;
        orv::forest::BoostingOptions options;
        options.init_stages = std::move(first);
        const auto resumed = orv::forest::fit_boosted(d.xv(), d.yv(), params, std::move(options));
        EXPECT_EQ(bytes_of(resumed.second), bytes_of(longer.second));
        EXPECT_EQ(resumed.first.residuals, longer.first.residuals);
    }
}

TEST_F(BoostingSteps, ResumeRejectsStagesItCannotContinue) {
    const auto stages = orv::forest::fit_boosted(data_.xv(), data_.yv(), params_of(3, 2)).second;
    auto run = boosting::start(orv::grid_tensor::check_training_data(data_.xv(), data_.yv()), params_of(2, 2), true);
    EXPECT_THROW(boosting::resume(run, stages), orv::ValueError);  // 3 stages, 2 epochs
    const auto wide = orv::testing::synthetic(300, 5, 9);
    auto other = boosting::start(orv::grid_tensor::check_training_data(wide.xv(), wide.yv()), params_of(4, 2), true);
    EXPECT_THROW(boosting::resume(other, stages), orv::ValueError);  // 4 features, 5 columns
}

// The evaluation error of every epoch is the mean squared error of that
// epoch's model's own prediction (on fewer than 8 rows NumPy's pairwise sum
// adds in row order; the Python tests compare with np.mean on more), and
// measuring it changes nothing in the fit; after a resume it continues as it
// would have.
TEST_F(BoostingSteps, EvalErrorIsThePredictionsErrorAndChangesNothing) {
    const auto ev = orv::testing::synthetic(7, 4, 21);
    const orv::forest::EvalSet eval{ev.xv(), ev.yv(), std::nullopt};
    const auto params = params_of(4, 3);
    const auto plain = orv::forest::fit_boosted(data_.xv(), data_.yv(), params);
    auto run = boosting::start(orv::grid_tensor::check_training_data(data_.xv(), data_.yv()), params, true, eval);
    std::vector<double> errors;
    while (boosting::has_next_epoch(run)) {
        const auto plan = boosting::plan_epoch(run);
        boosting::finish_epoch(run, fit_in_groups(run, plan, 1, 1));
        const auto prediction = orv::forest::ORV{run.stages}.predict(ev.xv());
        double sum = 0.0;
        for (std::size_t i = 0; i < ev.n; ++i) sum += (ev.y[i] - prediction[i]) * (ev.y[i] - prediction[i]);
        ASSERT_TRUE(run.eval_error.has_value());
        EXPECT_EQ(*run.eval_error, sum / static_cast<double>(ev.n)) << "epoch " << plan.epoch;
        errors.push_back(*run.eval_error);
    }
    EXPECT_EQ(bytes_of(run.stages), bytes_of(plain.second));
    EXPECT_EQ(boosting::result_of(run).residuals, plain.first.residuals);

    auto resumed =
        boosting::start(orv::grid_tensor::check_training_data(data_.xv(), data_.yv()), params, true, eval);
    boosting::resume(resumed, orv::forest::fit_boosted(data_.xv(), data_.yv(), params_of(2, 3)).second);
    EXPECT_EQ(resumed.eval_error, errors[1]);
    const auto plan = boosting::plan_epoch(resumed);
    boosting::finish_epoch(resumed, fit_in_groups(resumed, plan, 1, 1));
    EXPECT_EQ(resumed.eval_error, errors[2]);
}

TEST_F(BoostingSteps, StartRejectsAnEvalSetItCannotMeasure) {
    const auto ev = orv::testing::synthetic(20, 4, 3);
    const auto narrow = orv::testing::synthetic(20, 3, 3);
    std::vector<double> nan_x = ev.x, inf_y = ev.y;
    nan_x[5] = std::nan("");
    inf_y[2] = INFINITY;
    const orv::forest::EvalSet cases[] = {
        {narrow.xv(), narrow.yv(), std::nullopt},                                        // another width
        {ev.xv(), orv::VectorView{ev.y.data(), 19, 1}, std::nullopt},                    // y shorter than x
        {orv::MatrixView::row_major(ev.x.data(), 0, 4), orv::VectorView{ev.y.data(), 0, 1}, std::nullopt},  // no rows
        {orv::MatrixView::row_major(nan_x.data(), 20, 4), ev.yv(), std::nullopt},        // NaN in x
        {ev.xv(), orv::VectorView{inf_y.data(), 20, 1}, std::nullopt},                   // infinite y
    };
    for (std::size_t c = 0; c < std::size(cases); ++c)
        EXPECT_THROW(boosting::start(orv::grid_tensor::check_training_data(data_.xv(), data_.yv()), params_of(2, 2),
                                     true, cases[c]),
                     orv::ValueError)
            << "case " << c;
}

}  // namespace
