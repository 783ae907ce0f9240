// Event records, thread context, the global channel, the producers of the
// event buffers and the grid tensor fit's telemetry helpers.
#include <gtest/gtest.h>

#include "stdout_capture.hpp"
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orv/common/errors.hpp"
#include "orv/common/fit_context.hpp"
#include "orv/grid_tensor/logging_helpers.hpp"
#include "orv/grid_tensor/state.hpp"
#include "orv/logging/simple.hpp"
#include "orv/run_database/channel.hpp"
#include "orv/run_database/events.hpp"
#include "orv/run_database/evo_logger.hpp"
#include "orv/run_database/logging_state.hpp"
#include "orv/run_database/send.hpp"

namespace {

using orv::testing::StdoutCapture;

namespace common = orv::common;
namespace lg = orv::logging;
namespace rd = orv::run_database;
namespace gt = orv::grid_tensor;
namespace lh = orv::grid_tensor::logging_helpers;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes what is waiting and stops at the first empty result, without blocking. Senders on other
// threads have to be finished before the call if the test counts messages.
std::vector<rd::LoggingMessage> drain(rd::EventReceiver& rx) {
    std::vector<rd::LoggingMessage> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
}

// Rebuilds doubles from eight-byte groups, lowest byte first, by shifting, so the result does not
// depend on the host's byte order.
std::vector<double> decode(const rd::Bytes& b) {
    std::vector<double> out;
    // A tail shorter than eight bytes is ignored.
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
        std::uint64_t bits = 0;
        // The byte is widened to 64 bits before the shift; as an int it could not be shifted by up
        // to 56.
        for (int k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(b[i + k]) << (8 * k);
        out.push_back(std::bit_cast<double>(bits));
    }
    return out;
}

// Every test starts and ends with an empty global slot and a clean context.
class Telemetry : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // The epoch and tree id belong to the calling thread, so this clears the context of the thread
    // running the tests and no other.
    static void reset() {
        rd::clear_event_sender();
        common::set_epoch(std::nullopt);
        common::set_tree_id(std::nullopt);
    }
    // Installs a fresh channel; the receiver is kept by the fixture.
    void install() {
        auto [tx, rx] = rd::make_channel();
        rd::set_event_sender(std::move(tx));
        // Assigning rx_ destroys a receiver held from an earlier install; a test that still needs
        // it has to move it out first.
        rx_ = std::make_unique<rd::EventReceiver>(std::move(rx));
    }
    // Null until install() is called, and again after a test resets it to simulate a lost
    // receiver.
    std::unique_ptr<rd::EventReceiver> rx_;
};

// Output of `body` on fd 1 with the console logger at the warn level.
template <class F>
std::string warnings_of(F&& body) {
    // Runs on each use of this helper, so installing the logger has to tolerate repetition.
    lg::install_simple_logger();
    const lg::Level saved = lg::max_level();
    lg::set_max_level(lg::Level::Warn);
    // Capturing starts once the logger is set up, so the string holds just what body prints.
    StdoutCapture cap;
    body();
    std::string out = cap.finish();
    // The level is global to the logger, so it is put back for the tests that follow.
    lg::set_max_level(saved);
    return out;
}

// ---------------------------------------------------------------------------

TEST_F(Telemetry, ContextNestingClearsToAbsentAndIsPerThread) {
    EXPECT_FALSE(common::current_epoch());
    const int r = common::with_epoch(3, [] {
        EXPECT_EQ(common::current_epoch(), 3u);
        // Leaving the inner scope clears the epoch for the outer scope as well, so code after a
        // nested scope must not count on the outer value.
        common::with_epoch(5, [] { EXPECT_EQ(common::current_epoch(), 5u); });
        EXPECT_FALSE(common::current_epoch());  // not restored to 3
        // The value returned by the inner body travels out through both scopes and becomes r.
        return common::with_tree_id(9, [] {
            // Both start with a value, so finding them empty later proves that the thread stored
            // an absent context.
            std::optional<std::uint64_t> seen_epoch = 1, seen_tree = 1;
            // A new thread does not inherit the tree id 9 set around it; the join makes its writes
            // visible before they are checked.
            std::thread([&] {
                seen_epoch = common::current_epoch();
                seen_tree = common::current_tree_id();
            }).join();
            EXPECT_FALSE(seen_epoch);
            EXPECT_FALSE(seen_tree);
            return static_cast<int>(*common::current_tree_id());
        });
    });
    EXPECT_EQ(r, 9);
    EXPECT_FALSE(common::current_tree_id());

    // The tree id is cleared even when the body leaves by an exception, which would otherwise tag
    // later events with a stale id.
    EXPECT_THROW(common::with_tree_id(4, []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_FALSE(common::current_tree_id());
}

TEST_F(Telemetry, ChannelKeepsOrderAndRefusesAfterReceiverDrop) {
    auto [tx, rx] = rd::make_channel();
    // The epoch field serves as a sequence number, so the loop below can check the order.
    for (std::uint64_t i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(rd::EpochScalingMsg{i, 0.5, 0}));
    auto got = drain(rx);
    ASSERT_EQ(got.size(), 5u);
    for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(std::get<rd::EpochScalingMsg>(got[i]).epoch, i);
    EXPECT_FALSE(rx.try_recv());

    { rd::EventReceiver gone = std::move(rx); }
    // The block above moved the receiver into a local and destroyed it; a send then reports false
    // instead of queueing.
    EXPECT_FALSE(tx.send(rd::EpochScalingMsg{9, 0.5, 0}));
}

TEST_F(Telemetry, SlotSemantics) {
    EXPECT_FALSE(rd::is_logging_enabled());
    // An empty slot makes the send return false without an error.
    EXPECT_FALSE(rd::try_send_event(rd::EpochScalingMsg{0, 1.0, 0}));

    install();
    EXPECT_TRUE(rd::is_logging_enabled());
    EXPECT_TRUE(rd::try_send_event(rd::EpochScalingMsg{1, 1.0, 0}));

    // Replacing the sender drops the old one: the old receiver gets nothing new.
    auto old_rx = std::move(rx_);
    // rx_ is empty after the move, so this install leaves the old receiver alive and its queued
    // message can still be read.
    install();
    EXPECT_TRUE(rd::try_send_event(rd::EpochScalingMsg{2, 1.0, 0}));
    auto old_msgs = drain(*old_rx);
    auto new_msgs = drain(*rx_);
    ASSERT_EQ(old_msgs.size(), 1u);
    EXPECT_EQ(std::get<rd::EpochScalingMsg>(old_msgs[0]).epoch, 1u);
    ASSERT_EQ(new_msgs.size(), 1u);
    EXPECT_EQ(std::get<rd::EpochScalingMsg>(new_msgs[0]).epoch, 2u);

    // A filled slot whose receiver is gone refuses the send.
    rx_.reset();
    // Enabled means that the slot is filled, not that someone is listening; the failed send below
    // is the sign of a lost receiver.
    EXPECT_TRUE(rd::is_logging_enabled());
    EXPECT_FALSE(rd::try_send_event(rd::EpochScalingMsg{3, 1.0, 0}));

    rd::clear_event_sender();
    EXPECT_FALSE(rd::is_logging_enabled());
}

TEST_F(Telemetry, ConcurrentSendersKeepPerThreadOrder) {
    install();
    constexpr int kThreads = 8, kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // The first field carries the thread number and the last one a running count, so the
            // reader can tell the senders apart.
            for (int i = 0; i < kPerThread; ++i)
                rd::try_send_event(rd::EpochScalingMsg{static_cast<std::uint64_t>(t), 0.0, static_cast<std::uint64_t>(i)});
        });
    // All senders have to finish before the drain, which stops at the first moment the queue is
    // empty.
    for (auto& th : threads) th.join();
    auto got = drain(*rx_);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // Holds the next count expected from each thread. Messages of different threads may interleave
    // freely, but those of one thread must count up from 0.
    std::vector<std::uint64_t> next(kThreads, 0);
    for (const auto& m : got) {
        const auto& e = std::get<rd::EpochScalingMsg>(m);
        // Together with the total of 8 * 500 = 4000 messages, this also rules out lost and
        // duplicated ones.
        ASSERT_EQ(e.optimization_epoch, next[e.epoch]) << "thread " << e.epoch << " out of order";
        ++next[e.epoch];
    }
}

// Records each logger operation as one line.
class RecordingLogger final : public rd::EvoLogger {
public:
    std::vector<std::string> calls;
    // Leaves no line in calls, as flush() does, so the log holds just the dispatched events.
    std::int64_t start_run(const std::string&, std::uint64_t, std::uint64_t) override { return 0; }
    void push_split_event(std::uint64_t e, std::uint64_t t, rd::SplitEvent ev) override {
        calls.push_back("split " + std::to_string(e) + " " + std::to_string(t) + " " + std::to_string(ev.iter_no));
    }
    void push_combined_grid(rd::CombinedGridSnapshot s) override { calls.push_back("grid " + std::to_string(s.epoch) + " " + s.grid_json); }
    void push_epoch_scaling(std::uint64_t e, double s, std::uint64_t o) override {
        // std::to_string prints six decimals, so a scaling of 0.5 appears as 0.500000 in the
        // expected lines.
        calls.push_back("scaling " + std::to_string(e) + " " + std::to_string(s) + " " + std::to_string(o));
    }
    void push_component_state(std::uint64_t e, std::uint64_t t, rd::ComponentStateSnapshot s) override {
        calls.push_back("state " + std::to_string(e) + " " + std::to_string(t) + " " + std::to_string(s.col));
    }
    void push_grid_error_combined(std::uint64_t e, bool test, double err) override {
        calls.push_back("combined " + std::to_string(e) + " " + std::to_string(test) + " " + std::to_string(err));
    }
    void push_grid_error_fitted(std::uint64_t e, std::uint64_t t, bool test, double err) override {
        calls.push_back("fitted " + std::to_string(e) + " " + std::to_string(t) + " " + std::to_string(test) + " " +
                        std::to_string(err));
    }
    void push_combination_choice(std::uint64_t e, std::string_view m, std::optional<std::uint64_t> b,
                                 std::vector<std::pair<std::uint64_t, double>> c) override {
        // An absent choice prints as none; of the candidates, just their number is recorded.
        calls.push_back("choice " + std::to_string(e) + " " + std::string(m) + " " + (b ? std::to_string(*b) : "none") +
                        " " + std::to_string(c.size()));
    }
    void push_f_component_stats(std::uint64_t e, std::uint64_t t, std::uint64_t i, rd::ComponentStats p,
                                rd::ComponentStats m) override {
        // The sample counts stand in for the two statistics records, which is enough to notice
        // swapped arguments.
        calls.push_back("fstats " + std::to_string(e) + " " + std::to_string(t) + " " + std::to_string(i) + " " +
                        std::to_string(p.n_samples) + " " + std::to_string(m.n_samples));
    }
    std::optional<std::string> flush() override { return std::nullopt; }
};

TEST_F(Telemetry, DrainDispatchesEveryVariantInChannelOrder) {
    auto [tx, rx] = rd::make_channel();
    rd::SplitEvent ev;
    ev.iter_no = 4;
    rd::ComponentStateSnapshot snap;
    snap.col = 2;
    rd::ComponentStats p, m;
    // The counts 10 and 11 differ so that plus and minus can be told apart.
    p.n_samples = 10;
    m.n_samples = 11;
    rd::CombinedGridSnapshot grid;
    grid.epoch = 6;
    grid.grid_json = "{}";
    // Within a message the identifying numbers differ, because messages and logger methods order
    // their fields differently: {ev, 1, 2} with iteration 4 becomes "split 1 2 4".
    tx.send(rd::EpochScalingMsg{1, 0.5, 2});
    tx.send(rd::SplitMsg{ev, 1, 2});
    tx.send(rd::ComponentStateMsg{snap, 3, 4});
    // The message holds the error before the test flag, the logger call takes them the other way
    // round, giving "combined 5 1 0.250000".
    tx.send(rd::GridErrorCombinedMsg{5, 0.25, true});
    tx.send(rd::GridErrorFittedMsg{6, 7, 0.125, false});
    tx.send(rd::FComponentStatsMsg{p, m, 8, 9, 10});
    tx.send(rd::CombinationChoiceMsg{11, "medoid", 3, {{3, 0.5}, {4, 0.7}}});
    tx.send(rd::CombinedGridMsg{grid});
    RecordingLogger logger;
    // The sender is still alive here, so the drain has to stop on an empty queue and cannot wait
    // for the channel to close.
    rd::drain_logging_events(rx, logger);
    const std::vector<std::string> want = {
        "scaling 1 0.500000 2", "split 1 2 4",      "state 3 4 2",         "combined 5 1 0.250000",
        "fitted 6 7 0 0.125000", "fstats 8 9 10 10 11", "choice 11 medoid 3 2", "grid 6 {}"};
    EXPECT_EQ(logger.calls, want);
    EXPECT_FALSE(rx.try_recv());
}

TEST_F(Telemetry, ProducerWarnings) {
    const std::string send_failed = "[orv::logging::buffers] [WARN] Failed to send logging event (channel may be closed)\n";
    const std::string no_epoch = "[orv::logging::buffers] [WARN] Logging event dropped: epoch context not set\n";
    const std::string no_tree = "[orv::logging::buffers] [WARN] Logging event dropped: tree_id context not set\n";
    // The call order fixes the order of the expected warnings and messages. The last call passes
    // its epoch itself and needs no thread context.
    auto all_producers = [] {
        rd::log_grid_error_fitted(false, 1.0);
        rd::log_grid_error_combined(false, 2.0);
        rd::log_combination_choice("mean", std::nullopt, {{0, 1.0}});
        rd::send_message(rd::EpochScalingMsg{0, 1.0, 0});
    };

    // Telemetry off: nothing sent, nothing printed, whatever the context.
    EXPECT_EQ(warnings_of([&] { common::with_epoch(1, [&] { common::with_tree_id(2, all_producers); }); }), "");
    EXPECT_EQ(warnings_of(all_producers), "");

    install();
    // No epoch: the three context-reading producers warn and send nothing.
    EXPECT_EQ(warnings_of(all_producers), no_epoch + no_epoch + no_epoch);
    // Each phase empties the queue, so the next phase counts just its own messages.
    auto msgs = drain(*rx_);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<rd::EpochScalingMsg>(msgs[0]));

    // Epoch without tree: only the fitted error needs the tree.
    EXPECT_EQ(warnings_of([&] { common::with_epoch(4, all_producers); }), no_tree);
    msgs = drain(*rx_);
    // The combined error, the choice and the direct message arrive in call order; the fitted error
    // was dropped for lack of a tree id.
    ASSERT_EQ(msgs.size(), 3u);
    const auto& combined = std::get<rd::GridErrorCombinedMsg>(msgs[0]);
    EXPECT_EQ(combined.epoch, 4u);
    EXPECT_EQ(combined.err, 2.0);
    const auto& choice = std::get<rd::CombinationChoiceMsg>(msgs[1]);
    EXPECT_EQ(choice.method, "mean");
    EXPECT_EQ(choice.candidates.size(), 1u);

    // Both set: the fitted error carries both tags.
    EXPECT_EQ(warnings_of([] { common::with_epoch(4, [] { common::with_tree_id(7, [] { rd::log_grid_error_fitted(true, 0.5); }); }); }), "");
    msgs = drain(*rx_);
    ASSERT_EQ(msgs.size(), 1u);
    const auto& fitted = std::get<rd::GridErrorFittedMsg>(msgs[0]);
    EXPECT_EQ(fitted.epoch, 4u);
    EXPECT_EQ(fitted.tree_id, 7u);
    EXPECT_TRUE(fitted.is_test);

    // Receiver gone but slot filled: each send warns once.
    rx_.reset();
    // The epoch is set so that the combined error gets past its context check and fails at the
    // send, like the direct message.
    EXPECT_EQ(warnings_of([] { common::with_epoch(1, [] { rd::send_message(rd::EpochScalingMsg{0, 1.0, 0}); rd::log_grid_error_combined(false, 1.0); }); }),
              send_failed + send_failed);

    // After clearing, send_message returns quietly.
    rd::clear_event_sender();
    // An empty slot means telemetry is off and stays quiet, unlike the filled slot with a lost
    // receiver above.
    EXPECT_EQ(warnings_of([] { rd::send_message(rd::EpochScalingMsg{0, 1.0, 0}); }), "");
}

// ---------------------------------------------------------------------------

TEST(TelemetryStats, Percentile) {
    // The expected values interpolate linearly at rank q * (n - 1) of the sorted input. For {1, 2,
    // 3, 4} and q = 0.25 the rank is 0.75, giving 1.75; for q = 0.99 it is 2.97, giving 3.97. A
    // single element is returned for each q.
    struct Case { std::vector<double> v; double q; double want; };
    const Case cases[] = {
        {{1, 2, 3, 4}, 0.5, 2.5}, {{1, 2, 3, 4}, 0.25, 1.75}, {{4, 1, 3, 2}, 0.99, 3.97},
        {{1, 2, 3, 4}, 0.0, 1.0}, {{1, 2, 3, 4}, 1.0, 4.0},   {{7}, 0.0, 7.0},
        {{7}, 0.73, 7.0},          {{7}, 1.0, 7.0},           {{5, 1, 9}, 0.5, 5.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(lh::percentile(c.v, c.q), c.want, 1e-12) << "q=" << c.q;
    // Without values there is no rank to look up, and the result is NaN instead of an error.
    EXPECT_TRUE(std::isnan(lh::percentile({}, 0.5)));
}

TEST(TelemetryStats, ComponentStats) {
    auto [plus, minus] = lh::compute_f_component_stats({1, 2, 3, 4}, {});
    EXPECT_EQ(plus.min_val, 1.0);
    EXPECT_EQ(plus.max_val, 4.0);
    EXPECT_EQ(plus.mean_val, 2.5);
    // The squared deviations 2.25, 0.25, 0.25 and 2.25 add up to 5; dividing by n = 4 gives 1.25,
    // where n - 1 would give 5/3.
    EXPECT_DOUBLE_EQ(plus.std_val, std::sqrt(1.25));  // population, not sample
    EXPECT_EQ(plus.p25, 1.75);
    EXPECT_EQ(plus.p50, 2.5);
    EXPECT_EQ(plus.p75, 3.25);
    EXPECT_NEAR(plus.p95, 3.85, 1e-12);
    EXPECT_EQ(plus.n_samples, 4u);

    // An empty side reports a minimum above its maximum. The mean is 0 while the spread and
    // percentiles are NaN, so readers should look at n_samples first.
    EXPECT_EQ(minus.min_val, kInf);
    EXPECT_EQ(minus.max_val, -kInf);
    EXPECT_EQ(minus.mean_val, 0.0);
    EXPECT_TRUE(std::isnan(minus.std_val));
    EXPECT_TRUE(std::isnan(minus.p50));
    EXPECT_EQ(minus.n_samples, 0u);

    // NaN is ignored by min and max only.
    auto [withnan, unused] = lh::compute_f_component_stats({2, kNaN, -1}, {});
    EXPECT_EQ(withnan.min_val, -1.0);
    EXPECT_EQ(withnan.max_val, 2.0);
    EXPECT_TRUE(std::isnan(withnan.mean_val));
}

TEST(TelemetryRecords, FloatBytesAreLittleEndianBinary64) {
    // The byte order is part of the record format, so it is spelled out in full; decode() above
    // reads the same layout.
    const rd::Bytes b = rd::float_bytes({1.0, -2.5});
    const rd::Bytes want = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0x04, 0xC0};
    EXPECT_EQ(b, want);
    EXPECT_TRUE(rd::float_bytes({}).empty());
    EXPECT_STREQ(rd::split_action_text(rd::SplitAction::Resplit), "resplit");
}

// ---------------------------------------------------------------------------
// Hand-built fitting states.

// n samples, two features. Feature 0 holds x = n-1-i (its sorted order is the
// reverse of the ids); feature 1 holds x = i. residuals[s] = s/2, y_hat[s] = s.
struct StateFixture {
    // The state holds views into these two vectors, so they have to live as long as the state and
    // must not be resized.
    std::vector<double> xs;
    std::vector<double> ys;
    gt::FittingState state;

    explicit StateFixture(std::size_t n = 100) : xs(2 * n), ys(n, 0.0) {
        // Filled by hand instead of computed, so the tests know where each sample sits; the tables
        // have to agree with the values in xs.
        auto order = std::make_shared<gt::FeatureOrder>();
        order->sorted_indices.assign(2, std::vector<std::uint32_t>(n));
        order->sample_ranks.assign(2, std::vector<std::uint32_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            xs[2 * i] = static_cast<double>(n - 1 - i);
            xs[2 * i + 1] = static_cast<double>(i);
            // sorted_indices maps a position to a sample and sample_ranks maps it back. With n =
            // 100, position 40 of feature 0 is sample 59.
            order->sorted_indices[0][i] = static_cast<std::uint32_t>(n - 1 - i);
            order->sorted_indices[1][i] = static_cast<std::uint32_t>(i);
            order->sample_ranks[0][n - 1 - i] = static_cast<std::uint32_t>(i);
            order->sample_ranks[1][i] = static_cast<std::uint32_t>(i);
        }
        state.x = orv::MatrixView::row_major(xs.data(), n, 2);
        state.y = orv::VectorView::of(ys);
        state.n_samples = n;
        state.n_features = 2;
        state.stats.order = order;
        // Both features start with no split and one neutral interval; set_grid replaces that.
        state.split_positions.assign(2, {});
        state.backbone_values.assign(2, {1.0});
        state.tilt_values.assign(2, {0.0});
        state.residuals.resize(n);
        state.y_hat.resize(n);
        for (std::size_t s = 0; s < n; ++s) {
            state.residuals[s] = 0.5 * static_cast<double>(s);
            state.y_hat[s] = static_cast<double>(s);
        }
        // Constant values make the expected means in the reducer test simply 2.0 and 1.0.
        state.f_plus.assign(n, 2.0);
        state.f_minus.assign(n, 1.0);
        state.lambda_plus = 1.5;
        state.lambda_minus = 0.25;
    }

    // Positions refer to the feature's sorted order. n positions need n + 1 backbone and n + 1
    // tilt values, which is left to the caller.
    void set_grid(std::size_t f, std::vector<std::size_t> positions, std::vector<double> backbone, std::vector<double> tilt) {
        state.split_positions[f] = std::move(positions);
        state.backbone_values[f] = std::move(backbone);
        state.tilt_values[f] = std::move(tilt);
    }
};

TEST(TelemetrySplitEvent, SplitAtFortyOfHundred) {
    StateFixture fx;
    // The event is built from the state after the action, so the new split is already in the list.
    fx.set_grid(0, {40}, {2.0, 0.5}, {0.0, 0.3});
    fx.set_grid(1, {50}, {1.0, 1.0}, {0.0, 0.0});  // another feature with 2 intervals
    // The state carries the error after the action; the error before it is passed separately as
    // 12.5.
    fx.state.error = 10.0;
    fx.state.iteration = 6;
    gt::SplitAct act;
    act.feature = 0;
    act.position = 40;
    act.gain = 2.5;
    const auto raw = lh::create_simple_split_event(fx.state, act, 12.5);
    const auto& ev = std::get<rd::SplitEvent>(raw);
    EXPECT_EQ(ev.action, rd::SplitAction::Split);
    EXPECT_EQ(ev.iter_no, 6u);
    EXPECT_EQ(ev.col, 0u);
    EXPECT_EQ(ev.left_interval_idx, 0u);
    EXPECT_EQ(ev.split_value, 40.0);  // sorted position 40 is sample 59, whose x is 99 - 59
    EXPECT_EQ(ev.update_a, 2.0);
    // A tensor value is reported as backbone * cosh(tilt), the mean of b * exp(d) and b * exp(-d);
    // here that is about 0.523.
    EXPECT_EQ(ev.update_b, 0.5 * std::cosh(0.3));
    EXPECT_EQ(ev.left_count, 40u);
    EXPECT_EQ(ev.right_count, 60u);
    EXPECT_EQ(ev.gain, 2.5);
    EXPECT_EQ(ev.err_before, 12.5);
    EXPECT_EQ(ev.err_after, 10.0);
    // Cells are the product of the interval counts over all features, here 2 * 2.
    EXPECT_EQ(ev.n_cells_after, 4u);
    // The updates cover the samples of both intervals beside the split, 40 + 60.
    ASSERT_EQ(ev.updates.size(), 100u);
    // Sorted positions 0..99 of feature 0 are samples 99..0.
    EXPECT_EQ(ev.updates[0].sample_id, 99u);
    // Sample 99 has residual 99 / 2 and is stored in single precision, which holds 49.5 exactly.
    EXPECT_EQ(ev.updates[0].residual, 49.5f);
    EXPECT_EQ(ev.updates[0].y_hat, 99.0f);
    EXPECT_EQ(ev.updates[99].sample_id, 0u);
}

TEST(TelemetrySplitEvent, IntervalsAroundTheBoundaryByAction) {
    // Feature 1 (sorted order = ids) after the action; positions 0..99.
    struct Case {
        const char* name;
        gt::FittingAction action;
        std::vector<std::size_t> positions_after;
        rd::SplitAction kind;
        // a is the index of the interval left of the boundary after the action; left and right are
        // the sample counts on its two sides.
        std::uint64_t a, left, right;
        // Feature 1 is sorted by id, so the updated samples form one run of n_updates ids starting
        // here.
        std::uint32_t first_update;
        std::size_t n_updates;
        bool has_update_b;
    };
    gt::SplitAct split;
    split.feature = 1;
    split.position = 70;
    gt::ResplitAct resplit;
    resplit.feature = 1;
    resplit.boundary = 0;
    resplit.position = 30;
    gt::MergeAct merge;
    merge.feature = 1;
    merge.boundary = 1;
    // The removed split is gone from the state by now, so its position has to come from the
    // action. It divides [50, 100) into the reported counts 20 and 30.
    merge.position = 70;
    const Case cases[] = {
        // New split at 70 beside an existing one at 50: interval 1 is [50, 70), interval 2 [70, 100).
        {"split", split, {50, 70}, rd::SplitAction::Split, 1, 20, 30, 50, 50, true},
        // Boundary 0 moved to 30 with a later split at 70: [0, 30) and [30, 70).
        {"resplit", resplit, {30, 70}, rd::SplitAction::Resplit, 0, 30, 40, 0, 70, true},
        // Split at 70 removed from {50, 70}: merged interval 1 is [50, 100).
        {"merge", merge, {50}, rd::SplitAction::Merge, 1, 20, 30, 50, 50, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateFixture fx;
        const std::size_t m = c.positions_after.size() + 1;
        // Equal backbones and zero tilts give 3 * cosh(0) = 3 for each interval, so the update
        // value does not depend on which one is chosen.
        fx.set_grid(1, c.positions_after, std::vector<double>(m, 3.0), std::vector<double>(m, 0.0));
        const auto ev = std::get<rd::SplitEvent>(lh::create_simple_split_event(fx.state, c.action, 1.0));
        EXPECT_EQ(ev.action, c.kind);
        EXPECT_EQ(ev.col, 1u);
        EXPECT_EQ(ev.left_interval_idx, c.a);
        EXPECT_EQ(ev.left_count, c.left);
        EXPECT_EQ(ev.right_count, c.right);
        // Feature 1 holds x = i, so the split value equals the sorted position.
        EXPECT_EQ(ev.split_value, static_cast<double>(c.kind == rd::SplitAction::Resplit ? 30 : 70));
        EXPECT_EQ(ev.update_a, 3.0);
        // After a merge a single interval remains, so there is no second value to report.
        EXPECT_EQ(ev.update_b.has_value(), c.has_update_b);
        // Feature 0 keeps one interval here, so the cell count equals the interval count of
        // feature 1.
        EXPECT_EQ(ev.n_cells_after, m);
        ASSERT_EQ(ev.updates.size(), c.n_updates);
        EXPECT_EQ(ev.updates.front().sample_id, c.first_update);
        EXPECT_EQ(ev.updates.back().sample_id, c.first_update + c.n_updates - 1);
    }
}

TEST(TelemetrySplitEvent, RejectsOtherActionsAndInconsistentState) {
    StateFixture fx;
    // Scaling and terminating have no split boundary to describe, so they are rejected instead of
    // yielding an empty event.
    EXPECT_THROW(lh::create_simple_split_event(fx.state, gt::ScaleAct{2.0}, 0.0), orv::InternalError);
    EXPECT_THROW(lh::create_simple_split_event(fx.state, gt::TerminateAct{"done"}, 0.0), orv::InternalError);
    gt::SplitAct split;  // position 10 is not a split of feature 0
    split.position = 10;
    EXPECT_THROW(lh::create_simple_split_event(fx.state, split, 0.0), orv::InternalError);
    gt::ResplitAct resplit;  // boundary past the splits
    // The fixture has no splits at all, so boundary 3 cannot be looked up.
    resplit.boundary = 3;
    resplit.position = 10;
    EXPECT_THROW(lh::create_simple_split_event(fx.state, resplit, 0.0), orv::InternalError);
}

TEST(TelemetrySnapshots, InLoopSnapshotsWithAndWithoutSplits) {
    StateFixture fx(10);
    // Positions 3 and 7 become the split values 3.0 and 7.0, since feature 1 holds x = i.
    fx.set_grid(1, {3, 7}, {1.0, 2.0, 4.0}, {0.0, 0.5, 0.0});
    const auto with = std::get<rd::ComponentStateSnapshot>(lh::create_raw_component_event(fx.state, 1, 5));
    EXPECT_EQ(with.iter_no, 5u);
    EXPECT_EQ(with.col, 1u);
    EXPECT_EQ(with.intervals_count, 3u);
    // Stored by kind, not by interval: the three lower bounds, then the three upper bounds, then
    // the three mean factors.
    const std::vector<double> want = {-kInf, 3.0, 7.0, 3.0, 7.0, kInf, 1.0, 2.0 * std::cosh(0.5), 4.0};
    EXPECT_EQ(decode(with.data), want);
    EXPECT_EQ(decode(*with.backbone_data), (std::vector<double>{1.0, 2.0, 4.0}));
    EXPECT_EQ(decode(*with.tilt_data), (std::vector<double>{0.0, 0.5, 0.0}));
    EXPECT_EQ(with.lambda_plus, 1.5);
    EXPECT_EQ(with.lambda_minus, 0.25);

    const auto without = std::get<rd::ComponentStateSnapshot>(lh::create_raw_component_event(fx.state, 0, 5));
    EXPECT_EQ(without.intervals_count, 1u);
    // Inside the loop an unsplit feature leaves the bounds out, though its backbone and tilt are
    // still recorded. The final snapshot tested further down does include them.
    EXPECT_TRUE(without.data.empty());
    EXPECT_EQ(decode(*without.backbone_data), std::vector<double>{1.0});
    EXPECT_EQ(without.lambda_plus, 1.5);

    const auto empty = lh::create_component_snapshot_from_data({}, {}, 4, 2);
    EXPECT_EQ(empty.intervals_count, 1u);
    EXPECT_TRUE(empty.data.empty());
    // Built from plain data without a fitting state, the snapshot has no backbone or lambdas, and
    // these stay absent instead of zero.
    EXPECT_FALSE(empty.backbone_data);
    EXPECT_FALSE(empty.lambda_plus);
}

TEST(TelemetryReducers, AbsentStatePassesThroughPresentStateGrows) {
    StateFixture fx(4);
    // An absent state means that nothing is being recorded; the reducers hand it back and do not
    // create one.
    EXPECT_FALSE(rd::log_split_reducer(std::nullopt, rd::SplitEvent{}));
    EXPECT_FALSE(lh::log_component_reducer(std::nullopt, fx.state, 0));
    EXPECT_FALSE(lh::log_f_component_reducer(std::nullopt, fx.state, 0));

    // The reducers take the state and return the extended one, so the result has to be assigned
    // back before the next call.
    auto st = lh::log_f_component_reducer(rd::LoggingState{}, fx.state, 3);
    st = lh::log_component_reducer(std::move(st), fx.state, 3);
    ASSERT_TRUE(st);
    ASSERT_EQ(st->f_component_stats.size(), 1u);
    EXPECT_EQ(st->f_component_stats[0].iter_no, 3u);
    EXPECT_EQ(st->f_component_stats[0].plus.mean_val, 2.0);
    EXPECT_EQ(st->f_component_stats[0].minus.mean_val, 1.0);
    // One call adds a snapshot for each of the two features, while the statistics go to a list of
    // their own.
    ASSERT_EQ(st->raw_events.size(), 2u);
    EXPECT_EQ(std::get<rd::ComponentStateSnapshot>(st->raw_events[0]).col, 0u);
    EXPECT_EQ(std::get<rd::ComponentStateSnapshot>(st->raw_events[1]).col, 1u);
}

// Two iterations on two features, then the final tensor: the order in which a
// fit's events reach the channel.
TEST_F(Telemetry, FinalStatesSendEverythingInOrder) {
    StateFixture fx(10);
    std::optional<rd::LoggingState> st = rd::LoggingState{};
    for (std::uint64_t i = 0; i < 2; ++i) {
        rd::SplitEvent ev;
        ev.iter_no = i;
        st = rd::log_split_reducer(std::move(st), ev);
        st = lh::log_f_component_reducer(std::move(st), fx.state, i);
        st = lh::log_component_reducer(std::move(st), fx.state, i);
    }
    gt::GridTensor tensor;
    tensor.splits = {{0.5}, {}};
    tensor.intervals = {{{-kInf, 0.5}, {0.5, kInf}}, {{-kInf, kInf}}};
    tensor.backbone_values = {{1.0, 2.0}, {3.0}};
    tensor.tilt_values = {{0.0, 0.0}, {0.5}};
    tensor.lambda_plus = 0.75;
    tensor.lambda_minus = 0.5;

    // The reducers above just collect events in st, so the channel is not needed before the final
    // call sends them.
    install();
    std::string out = warnings_of([&] {
        // The last argument is the iteration number given to the final snapshots, which is why
        // iteration 1 appears twice for both features.
        common::with_epoch(3, [&] { common::with_tree_id(7, [&] { lh::log_final_component_states(st, tensor, 1); }); });
    });
    EXPECT_EQ(out, "");
    auto msgs = drain(*rx_);
    // (kind, iter_no, col): S = split, C = component state, F = f statistics.
    struct Want { char kind; std::uint64_t iter; std::uint64_t col; };
    // Buffered splits and snapshots go first in the order they were recorded, then one final
    // snapshot per feature, then the statistics, although those were collected between splits and
    // snapshots.
    const Want want[] = {{'S', 0, 0}, {'C', 0, 0}, {'C', 0, 1}, {'S', 1, 0}, {'C', 1, 0},
                         {'C', 1, 1}, {'C', 1, 0}, {'C', 1, 1}, {'F', 0, 0}, {'F', 1, 0}};
    // Stops on a wrong count, since msgs[6] and msgs[7] are read directly further down.
    ASSERT_EQ(msgs.size(), std::size(want));
    for (std::size_t k = 0; k < msgs.size(); ++k) {
        SCOPED_TRACE(k);
        if (want[k].kind == 'S') {
            const auto& m = std::get<rd::SplitMsg>(msgs[k]);
            EXPECT_EQ(m.event.iter_no, want[k].iter);
            EXPECT_EQ(m.epoch, 3u);
            EXPECT_EQ(m.tree_id, 7u);
        } else if (want[k].kind == 'C') {
            const auto& m = std::get<rd::ComponentStateMsg>(msgs[k]);
            EXPECT_EQ(m.snapshot.iter_no, want[k].iter);
            EXPECT_EQ(m.snapshot.col, want[k].col);
            EXPECT_EQ(m.epoch, 3u);
            EXPECT_EQ(m.tree_id, 7u);
        } else {
            // Statistics belong to no single feature, so the column in the table is not checked
            // for them.
            const auto& m = std::get<rd::FComponentStatsMsg>(msgs[k]);
            EXPECT_EQ(m.iter_no, want[k].iter);
            EXPECT_EQ(m.epoch, 3u);
            EXPECT_EQ(m.tree_id, 7u);
        }
    }
    // The final snapshot of the feature without splits holds -inf, +inf and its mean factor.
    const auto& last = std::get<rd::ComponentStateMsg>(msgs[7]).snapshot;
    EXPECT_EQ(last.intervals_count, 1u);
    EXPECT_EQ(decode(last.data), (std::vector<double>{-kInf, kInf, 3.0 * std::cosh(0.5)}));
    EXPECT_EQ(decode(*last.tilt_data), std::vector<double>{0.5});
    // The final snapshots take their lambdas from the tensor; the fitting state has 1.5 and 0.25.
    EXPECT_EQ(last.lambda_plus, 0.75);
    EXPECT_EQ(last.lambda_minus, 0.5);
    const auto& first_final = std::get<rd::ComponentStateMsg>(msgs[6]).snapshot;
    // Lower bounds -inf and 0.5, upper bounds 0.5 and +inf, then the factors 1 * cosh(0) and 2 *
    // cosh(0).
    EXPECT_EQ(decode(first_final.data), (std::vector<double>{-kInf, 0.5, 0.5, kInf, 1.0, 2.0}));
}

TEST_F(Telemetry, FinalStatesWithoutContextOrChannel) {
    gt::GridTensor tensor;
    tensor.splits = {{}};
    tensor.intervals = {{{-kInf, kInf}}};
    tensor.backbone_values = {{1.0}};
    tensor.tilt_values = {{0.0}};
    rd::LoggingState st;
    // One feature and one statistics entry make two messages for a successful call.
    st.f_component_stats.push_back({});

    install();
    const std::string prefix = "[orv::grid_tensor::logging_helpers] [WARN] ";
    // A missing epoch drops the whole batch with one warning, and it is reported before the
    // missing tree id.
    EXPECT_EQ(warnings_of([&] { lh::log_final_component_states(st, tensor, 0); }),
              prefix + "Logging events dropped: epoch context not set\n");
    // Epoch 0 counts as set: the complaint moves on to the tree id.
    EXPECT_EQ(warnings_of([&] { common::with_epoch(0, [&] { lh::log_final_component_states(st, tensor, 0); }); }),
              prefix + "Logging events dropped: tree_id context not set\n");
    EXPECT_TRUE(drain(*rx_).empty());
    // Without a recorded state there is nothing to lose, so the missing context causes no warning.
    EXPECT_EQ(warnings_of([&] { lh::log_final_component_states(std::nullopt, tensor, 0); }), "");

    // A closed channel: one warning per undelivered message (one snapshot, one statistics entry).
    rx_.reset();
    const std::string failed = prefix + "Failed to send logging event (channel may be closed)\n";
    EXPECT_EQ(warnings_of([&] {
                  common::with_epoch(0, [&] { common::with_tree_id(1, [&] { lh::log_final_component_states(st, tensor, 0); }); });
              }),
              failed + failed);
}

}  // namespace
