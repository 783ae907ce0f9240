// The per-call context of a fit: thread count, cancel token, the event slot
// and epoch that tree jobs take to worker threads, and the boosting hook.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "fit_fixtures.hpp"
#include "orv/common/cancel.hpp"
#include "orv/common/fit_context.hpp"
#include "orv/common/threads.hpp"
#include "orv/forest/fitter.hpp"
#include "orv/run_database/channel.hpp"

namespace {

namespace common = orv::common;
namespace rd = orv::run_database;
using orv::forest::BoostingHook;
using orv::forest::fit_boosted;
using orv::forest::ORVBoostedParams;
using orv::stage_predictor::StagePredictor;

// A small, silent model with a fixed seed: two calls that differ only in epochs start from the
// same random stream, which the tests below rely on when they compare fits.
ORVBoostedParams params_of(std::uint64_t epochs) {
    ORVBoostedParams p;
    p.epochs = epochs;
    p.seed = 5;
    p.log_level = "off";
    p.sp_params.n_trees = 4;
    p.sp_params.tg_params.n_iter = 5;
    return p;
}

TEST(FitThreads, ScopeSetsThisThreadOnlyAndRestores) {
    const int before = omp_get_max_threads();
    {
        common::FitThreadsScope scope(3);
        EXPECT_EQ(common::fit_threads(), 3);
        EXPECT_EQ(omp_get_max_threads(), before);  // OpenMP's own setting is only read
        int other = 0;
        // Joined at once, so the write to other is finished before it is read.
        std::thread([&] { other = common::fit_threads(); }).join();
        EXPECT_EQ(other, before);  // other threads keep their own setting
        {
            common::FitThreadsScope ignored(0);  // 0 leaves the count alone
            EXPECT_EQ(common::fit_threads(), 3);
        }
    }
    EXPECT_EQ(omp_get_max_threads(), before);
    EXPECT_EQ(common::fit_threads(), before);
}

// Cancels the fit's token from the hook after `at` epochs.
struct CancelAfter : BoostingHook {
    common::CancelToken& token;
    std::size_t at;
    std::size_t calls = 0;
    CancelAfter(common::CancelToken& t, std::size_t a) : token(t), at(a) {}
    // Epochs count from 0, so at = 2 cancels after epoch 1. Returning false makes sure that the
    // fit ends because of the token and not because the hook asked for it.
    bool after_epoch(std::size_t epoch, const std::vector<StagePredictor>&, double, std::optional<double>) override {
        ++calls;
        if (epoch + 1 == at) token.cancel();
        return false;
    }
};

TEST(Cancel, StopsTheFitAtTheNextCheckAndLeavesNoContext) {
    const auto d = orv::testing::synthetic(300, 3, 1);
    common::CancelToken token;
    CancelAfter hook(token, 2);
    {
        common::CancelScope scope(&token);
        EXPECT_THROW(fit_boosted(d.xv(), d.yv(), params_of(10), {.hook = &hook}), orv::Cancelled);
        // Ten epochs were requested, but the token is cancelled in the second call and the hook
        // must not be reached a third time.
        EXPECT_EQ(hook.calls, 2u);
        EXPECT_EQ(common::current_epoch(), std::nullopt);
        EXPECT_EQ(common::current_event_slot(), nullptr);  // the fit's own slot is gone
    }
    EXPECT_EQ(common::current_cancel_token(), nullptr);
    // Another fit on the same thread is unaffected.
    EXPECT_NO_THROW(fit_boosted(d.xv(), d.yv(), params_of(1)));
}

TEST(Cancel, ACancelledTokenStopsAGridTensorFitBetweenActions) {
    const auto d = orv::testing::synthetic(200, 3, 2);
    common::CancelToken token;
    // Cancelled before the fit begins, so even a single epoch must throw. No hook is installed,
    // which leaves the token as the only way to stop.
    token.cancel();
    common::CancelScope scope(&token);
    EXPECT_THROW(fit_boosted(d.xv(), d.yv(), params_of(1)), orv::Cancelled);
}

struct StopAt : BoostingHook {
    std::size_t at;
    std::vector<double> errors;
    explicit StopAt(std::size_t a) : at(a) {}
    bool after_epoch(std::size_t epoch, const std::vector<StagePredictor>& stages, double err,
                     std::optional<double>) override {
        // The hook sees the stage of the epoch that has just ended: after epoch 0 there is one
        // stage, after epoch 2 there are three.
        EXPECT_EQ(stages.size(), epoch + 1);
        errors.push_back(err);
        // Returning true ends the fit but keeps the current epoch, so at = 2 yields three stages.
        return epoch == at;
    }
};

TEST(BoostingHook, StoppingGivesTheFitOfThatManyEpochs) {
    const auto d = orv::testing::synthetic(300, 3, 3);
    StopAt hook(2);
    const auto [result, stages] = fit_boosted(d.xv(), d.yv(), params_of(8), {.hook = &hook});
    // The reference asks for three epochs from the start. Equality shows that the larger request
    // of eight leaves no trace in the epochs that did run.
    const auto [ref_result, ref_stages] = fit_boosted(d.xv(), d.yv(), params_of(3));
    EXPECT_EQ(stages, ref_stages);
    EXPECT_EQ(result.residuals, ref_result.residuals);
    EXPECT_EQ(hook.errors.size(), 3u);
    EXPECT_EQ(hook.errors.back(), ref_result.error);
}

TEST(JobContext, CarriesEpochSlotAndTokenToAnotherThreadAndRestoresThem) {
    rd::FitEventSlot slot;
    common::CancelToken token;
    common::CancelScope scope(&token);
    // The epoch is set only for the capture and cleared right after it. The 4 seen by the worker
    // can then come only from the context, not from this thread's current value.
    common::set_epoch(4);
    const common::JobContext context = common::JobContext::capture();
    common::set_epoch(std::nullopt);

    // Filled in by the worker and read after the join; the checks stay on the test's own thread.
    std::optional<std::uint64_t> epoch, tree;
    common::EventSlot* seen_slot = nullptr;
    const common::CancelToken* seen_token = nullptr;
    bool cleared = false;
    std::thread([&] {
        context.run_tree(7, [&] {
            epoch = common::current_epoch();
            tree = common::current_tree_id();
            seen_slot = common::current_event_slot();
            seen_token = common::current_cancel_token();
        });
        // Read on the worker after run_tree has returned. A new thread starts without any context,
        // so restoring means that all four values are absent again.
        cleared = !common::current_epoch() && !common::current_tree_id() && !common::current_event_slot() &&
                  !common::current_cancel_token();
    }).join();
    EXPECT_EQ(epoch, 4u);
    EXPECT_EQ(tree, 7u);
    // The worker must see the very slot that is current on this thread, and the next line rules
    // out that both are merely null.
    EXPECT_EQ(seen_slot, common::current_event_slot());
    EXPECT_NE(seen_slot, nullptr);
    EXPECT_EQ(seen_token, &token);
    EXPECT_TRUE(cleared);
}

}  // namespace
