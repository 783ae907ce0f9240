/*
 * Checks how a bag of grid tensors is merged into one: the medoid is found from pairwise shape
 * distances, the tensors nearest to it are kept according to the trim fraction, and the kept ones
 * are averaged geometrically on the union of the splits. Small tensors with hand-computed
 * distances pin the selection, the log lines and the telemetry message; random bags check
 * normalisation, thread independence and the counts taken from a sorted order. Telemetry and
 * CapturedLog replace process-wide state, so each must live across the call it observes and be
 * gone before another is set up.
 */
#include "orv/stage_predictor/aggregate_bagged.hpp"

#include <gtest/gtest.h>

#include "stdout_capture.hpp"
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "orv/common/errors.hpp"
#include "orv/common/fit_context.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/grid_tensor/state.hpp"
#include "orv/logging/simple.hpp"
#include "orv/run_database/channel.hpp"

namespace {

using orv::testing::CapturedLog;

using orv::grid_tensor::GridTensor;
using orv::grid_tensor::intervals_from_splits;
using orv::stage_predictor::aggregate_bagged::aggregate_bagged_two_tensor;
using orv::stage_predictor::aggregate_bagged::precompute_log_components;

// ln(1e10), the limit on either side for the log components.
constexpr double kLogBound = 23.025850929940457;

// Builds a tensor whose intervals agree with its splits. Backbone and tilt need one value more
// than the splits per feature. The counts of 5 are filler: the merged tensor gets its counts from
// the rows of x, as the expected {2, 3} below shows.
GridTensor make_tensor(const std::vector<std::vector<double>>& splits, const std::vector<std::vector<double>>& backbone,
                       const std::vector<std::vector<double>>& tilt, double lp = 1.0, double lm = 1.0) {
    GridTensor t;
    t.splits = splits;
    for (const auto& s : splits) {
        t.intervals.push_back(intervals_from_splits(s));
        t.interval_counts.emplace_back(s.size() + 1, 5);
    }
    t.backbone_values = backbone;
    t.tilt_values = tilt;
    t.lambda_plus = lp;
    t.lambda_minus = lm;
    return t;
}

// One feature split at 0 with log backbone (0, s): after normalisation the
// distance between two such tensors is |s_g - s_h| * kUnit on kShapeX.
GridTensor shape_tensor(double s, double lp = 1.0, double lm = 1.0) {
    return make_tensor({{0.0}}, {{1.0, std::exp(s)}}, {{0.0, 0.0}}, lp, lm);
}
const std::vector<double> kShapeX = {-1.0, 0.5, -0.5, 2.0, 1.0};  // counts (2, 3)
// For a step d between intervals holding 2 and 3 rows, the count-weighted squared deviation from
// the mean is 2 * (3d/5)^2 + 3 * (2d/5)^2 = d^2 * 2 * 3 / 5. The leading 2 is there because the
// plus and minus components have the same step when the tilt is zero. The result is about 1.549.
const double kUnit = std::sqrt(2.0 * 2.0 * 3.0 / 5.0);

// A one-column view that does not own its data: v has to outlive it.
orv::MatrixView column(const std::vector<double>& v) { return orv::MatrixView::row_major(v.data(), v.size(), 1); }

// Returns the message so that a test can compare the exact text. Other exception types pass
// through, and a call that does not throw yields a marker that matches no expected message.
template <class F>
std::string value_error_of(F&& f) {
    try {
        f();
    } catch (const orv::ValueError& e) {
        return e.what();
    }
    return "<no ValueError>";
}

// Installs a telemetry channel and an epoch context for the test's duration.
class Telemetry {
public:
    // Delegates to the private constructor so that the channel pair has a name and can be split:
    // the receiver stays here, the sender is installed globally.
    explicit Telemetry(std::uint64_t epoch) : Telemetry(orv::run_database::make_channel(), epoch) {}
    // The sender and the epoch are global, so both are reset here or later tests would inherit
    // them. The sender is cleared before rx_ is destroyed, as members go after the destructor
    // body.
    ~Telemetry() {
        orv::run_database::clear_event_sender();
        orv::common::set_epoch(std::nullopt);
    }
    // Empties the channel, so a second call returns only what was sent since the first. Messages
    // of other kinds are counted and dropped.
    std::vector<orv::run_database::CombinationChoiceMsg> choices() {
        std::vector<orv::run_database::CombinationChoiceMsg> out;
        while (auto m = rx_.try_recv()) {
            if (auto* c = std::get_if<orv::run_database::CombinationChoiceMsg>(&*m)) out.push_back(*c);
            else ++other_;
        }
        return out;
    }
    int other_messages() const { return other_; }

private:
    Telemetry(std::pair<orv::run_database::EventSender, orv::run_database::EventReceiver> ch, std::uint64_t epoch)
        : rx_(std::move(ch.second)) {
        orv::run_database::set_event_sender(std::move(ch.first));
        orv::common::set_epoch(epoch);
    }
    orv::run_database::EventReceiver rx_;
    int other_ = 0;
};

// Keeps the message's order, which the tests rely on: the medoid first, then by growing distance.
std::vector<std::uint64_t> chosen_indices(const orv::run_database::CombinationChoiceMsg& m) {
    std::vector<std::uint64_t> out;
    for (const auto& c : m.candidates) out.push_back(c.first);
    return out;
}

// Five shapes on a line: row sums 18, 15, 13, 14, 32, so grid 2 is the
// medoid and the others follow at distances 1, 2, 3, 7 (grids 3, 1, 0, 4).
std::vector<GridTensor> five_shapes() {
    // lambda+ is 2^g, so its geometric mean is 2 to the mean of the kept indices; lambda- is 3
    // throughout and must stay 3 whatever is kept.
    const double s[] = {0.0, 1.0, 3.0, 4.0, 10.0};
    std::vector<GridTensor> bag;
    for (int g = 0; g < 5; ++g) bag.push_back(shape_tensor(s[g], std::pow(2.0, g), 3.0));
    return bag;
}

TEST(AggregateBagged, EmptyBagFails) {
    EXPECT_EQ(value_error_of([] { aggregate_bagged_two_tensor({}, column(kShapeX), 1.0); }),
              "Cannot aggregate empty grid list");
}

TEST(AggregateBagged, SingleTensorIsReturnedUnchanged) {
    // Values that a merge would change: an unnormalised backbone, a scaling of 3 and counts that
    // do not fit the two rows of x. Getting them back unchanged shows that a single tensor skips
    // the whole computation.
    GridTensor t = make_tensor({{0.5}, {}}, {{4.0, 9.0}, {2.0}}, {{0.3, 0.9}, {-0.2}}, 2.5, 0.25);
    t.scaling = 3.0;
    t.interval_counts = {{11, 13}, {24}};
    const std::vector<double> x = {0.0, 0.0, 1.0, 1.0};

    Telemetry tel(2);
    // Trace is the level that would let the most through, so the empty text below means that
    // nothing is logged on this path.
    CapturedLog log(orv::logging::Level::Trace);
    const GridTensor out =
        aggregate_bagged_two_tensor({t}, orv::MatrixView::row_major(x.data(), 2, 2), 0.5);
    EXPECT_EQ(log.take(), "");
    EXPECT_EQ(out, t);
    EXPECT_TRUE(tel.choices().empty());
}

TEST(AggregateBagged, TrimOneCombinesAllWithoutDistances) {
    // The lambdas are chosen for whole geometric means: 1 * 4 * 16 and 8 * 2 * 4 are both 64,
    // whose cube root is 4.
    std::vector<GridTensor> bag = {shape_tensor(0.0, 1.0, 8.0), shape_tensor(1.0, 4.0, 2.0),
                                   shape_tensor(3.0, 16.0, 4.0)};
    Telemetry tel(4);
    CapturedLog log(orv::logging::Level::Info);
    const GridTensor out = aggregate_bagged_two_tensor(bag, column(kShapeX), 1.0);
    EXPECT_EQ(log.take(),
              "[orv::stage_predictor::aggregate_bagged] [INFO] trim_percentage is 1.00, combining all 3 grids "
              "without distance computation\n");

    const auto choices = tel.choices();
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0].epoch, 4u);
    EXPECT_EQ(choices[0].method, "BaggedTwoTensor");
    // No medoid is looked for at trim 1, so there is no best index, and the candidates carry
    // distance 0 in bag order.
    EXPECT_EQ(choices[0].best_index, std::nullopt);
    EXPECT_EQ(choices[0].candidates,
              (std::vector<std::pair<std::uint64_t, double>>{{0, 0.0}, {1, 0.0}, {2, 0.0}}));

    // The geometric mean of the shapes has log backbone step (0 + 1 + 3) / 3.
    ASSERT_EQ(out.backbone_values[0].size(), 2u);
    // The ratio of the two backbone values is used because normalisation scales both alike and
    // cancels out.
    EXPECT_NEAR(std::log(out.backbone_values[0][1] / out.backbone_values[0][0]), 4.0 / 3.0, 1e-12);
    EXPECT_NEAR(out.lambda_plus, 4.0, 1e-12);
    EXPECT_NEAR(out.lambda_minus, 4.0, 1e-12);
    EXPECT_EQ(out.interval_counts, (std::vector<std::vector<std::uint64_t>>{{2, 3}}));
}

TEST(AggregateBagged, HalfTrimKeepsThreeNearestToMedoid) {
    Telemetry tel(0);
    CapturedLog log(orv::logging::Level::Info);
    const GridTensor out = aggregate_bagged_two_tensor(five_shapes(), column(kShapeX), 0.5);
    const std::string p = "[orv::stage_predictor::aggregate_bagged] [INFO] ";
    // The total of 20.139513 is the medoid's row sum of 13 times kUnit. The text is compared
    // whole, so wording, order and number format are all fixed by this test.
    EXPECT_EQ(log.take(), p + "Computing pairwise component-shape distances for 5 bags (parallel)\n" + p +
                              "Finding median bag (medoid) from distance matrix\n" + p +
                              "Selected grid 2 as median (medoid) with total distance 20.139513\n" + p +
                              "Using pre-computed distances to median bag 2\n" + p +
                              "Selected 3 out of 5 grids (trim_percentage=0.50, keep_count=3)\n");

    const auto choices = tel.choices();
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0].method, "BaggedTwoTensor");
    EXPECT_EQ(choices[0].best_index, std::optional<std::uint64_t>(2));
    // 0.5 * 5 = 2.5 is rounded up to three tensors, the medoid itself being one of them.
    ASSERT_EQ(chosen_indices(choices[0]), (std::vector<std::uint64_t>{2, 3, 1}));
    EXPECT_EQ(choices[0].candidates[0].second, 0.0);
    EXPECT_NEAR(choices[0].candidates[1].second, 1.0 * kUnit, 1e-12);
    EXPECT_NEAR(choices[0].candidates[2].second, 2.0 * kUnit, 1e-12);

    // Only the kept shapes (3, 4, 1) and lambdas (2^2, 2^3, 2^1) are averaged.
    EXPECT_NEAR(std::log(out.backbone_values[0][1] / out.backbone_values[0][0]), 8.0 / 3.0, 1e-12);
    // The kept lambda+ values multiply to 4 * 8 * 2 = 64, again with cube root 4.
    EXPECT_NEAR(out.lambda_plus, 4.0, 1e-12);
    EXPECT_NEAR(out.lambda_minus, 3.0, 1e-12);
}

TEST(AggregateBagged, KeepCountFollowsTrimFraction) {
    struct Case {
        double t;
        std::vector<std::uint64_t> kept;
    };
    // The keep count is the fraction times 5, rounded up: 0.05 gives 1, 1.0 gives 1, 1.05 gives 2,
    // 2.5 gives 3 and 4.95 gives 5. The last case keeps the whole bag but still goes through the
    // distances, so the order is by distance and not by index.
    const std::vector<Case> cases = {
        {0.01, {2}}, {0.2, {2}}, {0.21, {2, 3}}, {0.5, {2, 3, 1}}, {0.99, {2, 3, 1, 0, 4}}};
    for (const Case& c : cases) {
        Telemetry tel(0);
        CapturedLog log(orv::logging::Level::Off);
        aggregate_bagged_two_tensor(five_shapes(), column(kShapeX), c.t);
        const auto choices = tel.choices();
        ASSERT_EQ(choices.size(), 1u) << c.t;
        EXPECT_EQ(chosen_indices(choices[0]), c.kept) << c.t;
    }
}

TEST(AggregateBagged, NoTensorKeptFails) {
    // Zero, a negative fraction and NaN all end with nothing kept. The error comes from the
    // combining step, not from a check of the fraction itself.
    for (double t : {0.0, -0.5, std::nan("")}) {
        CapturedLog log(orv::logging::Level::Off);
        EXPECT_EQ(value_error_of([&] { aggregate_bagged_two_tensor(five_shapes(), column(kShapeX), t); }),
                  "Cannot combine empty candidate grids")
            << t;
    }
}

TEST(AggregateBagged, IdenticalTensorsAreAtDistanceZero) {
    // Row sums d, d, 2d: grid 0 is the medoid and its twin ties at 0.
    const std::vector<GridTensor> bag = {shape_tensor(3.0), shape_tensor(3.0), shape_tensor(0.0)};
    Telemetry tel(0);
    CapturedLog log(orv::logging::Level::Off);
    aggregate_bagged_two_tensor(bag, column(kShapeX), 0.5);
    const auto choices = tel.choices();
    ASSERT_EQ(choices.size(), 1u);
    // Grids 0 and 1 have equal row sums, and the lower index wins. Of three tensors 1.5 is rounded
    // up to 2, so the twin is kept and the different shape is dropped. The distances are compared
    // exactly, since equal tensors must give a true zero.
    EXPECT_EQ(choices[0].best_index, std::optional<std::uint64_t>(0));
    EXPECT_EQ(choices[0].candidates, (std::vector<std::pair<std::uint64_t, double>>{{0, 0.0}, {1, 0.0}}));
}

TEST(AggregateBagged, LogComponentsClampAtLnOf1e10) {
    // One interval per case: a tilt of 100 pushes plus up and minus down, -100 does the reverse, a
    // backbone of 0 has log minus infinity and lands on the lower bound for both, and 1e30 has log
    // 69.1 and lands on the upper bound for both.
    const GridTensor t = make_tensor({{0.0, 1.0, 2.0}}, {{2.0, 2.0, 0.0, 1e30}}, {{100.0, -100.0, 0.0, 0.0}});
    const auto pre = precompute_log_components(t);
    ASSERT_EQ(pre.log_plus.size(), 1u);
    const std::vector<double> plus = {kLogBound, -kLogBound, -kLogBound, kLogBound};
    const std::vector<double> minus = {-kLogBound, kLogBound, -kLogBound, kLogBound};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(pre.log_plus[0][k], plus[k], 1e-12) << k;
        EXPECT_NEAR(pre.log_minus[0][k], minus[k], 1e-12) << k;
    }
}

TEST(AggregateBagged, LargeTiltIsClampedInTheAverage) {
    // All samples fall in interval 0, so normalisation leaves interval 1's
    // tilt of 100 in place. Its a+ = e^50 and a- = e^-100 clamp to 1e10 and
    // 1e-10 in the log domain, giving backbone 1 (e^-25 unclamped).
    const GridTensor t = make_tensor({{0.0}}, {{1.0, 1.0}}, {{0.0, 100.0}});
    const std::vector<double> x = {-1.0, -2.0, -3.0};
    CapturedLog log(orv::logging::Level::Off);
    // Two copies are passed because a single tensor would be returned before any averaging.
    const GridTensor out = aggregate_bagged_two_tensor({t, t}, column(x), 1.0);
    EXPECT_EQ(out.interval_counts, (std::vector<std::vector<std::uint64_t>>{{3, 0}}));
    // Interval 0 holds all the weight, so normalisation alone fixes its backbone at 1 and its tilt
    // at 0.
    EXPECT_NEAR(out.backbone_values[0][0], 1.0, 1e-12);
    EXPECT_NEAR(out.tilt_values[0][0], 0.0, 1e-12);
    EXPECT_NEAR(out.backbone_values[0][1], 1.0, 1e-9);
    EXPECT_NEAR(out.tilt_values[0][1], 0.5 * kLogBound, 1e-9);
}

struct RandomBag {
    std::vector<GridTensor> bag;
    std::vector<double> x;  // row-major n x p
    std::size_t n = 0, p = 0;
};

// A bag with a fixed seed and uneven grids. The tests using it check invariants or compare two
// runs with each other, so they do not depend on particular random values. At least two grids are
// needed, because a split of grid 1 is copied into x.
RandomBag random_bag(std::size_t n_grids, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    RandomBag r;
    r.p = 3;
    r.n = 60;
    for (std::size_t g = 0; g < n_grids; ++g) {
        std::vector<std::vector<double>> splits(r.p), b(r.p), d(r.p);
        for (std::size_t j = 0; j < r.p; ++j) {
            // The split count varies by grid and feature: grid 0 gets 0, 2, 0 and grid 1 gets 1,
            // 3, 1. Merging therefore meets features that some tensors do not split at all.
            const std::size_t n_splits = (g + 2 * j) % 4;
            for (std::size_t s = 0; s < n_splits; ++s) splits[j].push_back(unit(rng));
            // Interval lookup bisects the splits, so they have to be ascending.
            std::sort(splits[j].begin(), splits[j].end());
            for (std::size_t k = 0; k <= n_splits; ++k) {
                b[j].push_back(std::exp(unit(rng)));
                d[j].push_back(0.5 * unit(rng));
            }
        }
        r.bag.push_back(make_tensor(splits, b, d, 1.0 + unit(rng) * 0.5, 1.0 + unit(rng) * 0.5));
    }
    // Rows reach to 1.2 in size while splits stay within 1, so values can fall beyond the
    // outermost splits.
    for (std::size_t i = 0; i < r.n * r.p; ++i) r.x.push_back(1.2 * unit(rng));
    // A row exactly on a split value: it counts in the interval to the right.
    r.x[0] = r.bag[1].splits[0].at(0);
    return r;
}

TEST(AggregateBagged, ResultIsIdentifiedOnTheUnionGrid) {
    const RandomBag r = random_bag(4, 7);
    const orv::MatrixView x = orv::MatrixView::row_major(r.x.data(), r.n, r.p);
    for (double t : {1.0, 0.5}) {
        CapturedLog log(orv::logging::Level::Off);
        const GridTensor out = aggregate_bagged_two_tensor(r.bag, x, t);
        EXPECT_EQ(out.scaling, 1.0);
        ASSERT_EQ(out.splits.size(), r.p);
        for (std::size_t j = 0; j < r.p; ++j) {
            std::vector<double> all;
            // The expected splits come from the whole bag for both trims. At 0.5 only two of the
            // four tensors are averaged, yet the splits of the dropped ones remain in the result.
            for (const GridTensor& g : r.bag) all.insert(all.end(), g.splits[j].begin(), g.splits[j].end());
            std::sort(all.begin(), all.end());
            EXPECT_EQ(out.splits[j], all) << j;
            EXPECT_EQ(out.intervals[j], intervals_from_splits(all)) << j;

            std::vector<std::uint64_t> counts(all.size() + 1, 0);
            // The reference counts are taken row by row with the library's own interval rule.
            for (std::size_t i = 0; i < r.n; ++i) ++counts[orv::grid_tensor::interval_index(all, x(i, j))];
            ASSERT_EQ(out.interval_counts[j], counts) << j;

            // Scaling one feature's backbone up and another's down by the same factor leaves the
            // products unchanged, so each feature is pinned: its count-weighted mean square
            // backbone is 1 and its count-weighted mean tilt is 0. Empty intervals have weight 0
            // and do not take part.
            double c_sum = 0, sq_sum = 0, tilt_sum = 0;
            for (std::size_t k = 0; k < counts.size(); ++k) {
                const double c = static_cast<double>(counts[k]);
                c_sum += c;
                sq_sum += c * out.backbone_values[j][k] * out.backbone_values[j][k];
                tilt_sum += c * out.tilt_values[j][k];
            }
            EXPECT_NEAR(sq_sum / c_sum, 1.0, 1e-12) << "t=" << t << " feature " << j;
            EXPECT_NEAR(tilt_sum / c_sum, 0.0, 1e-12) << "t=" << t << " feature " << j;
        }
    }
}

TEST(AggregateBagged, ResultDoesNotDependOnThreadCount) {
    const RandomBag r = random_bag(9, 11);
    // Column-major storage read through strides.
    std::vector<double> col_major(r.n * r.p);
    for (std::size_t i = 0; i < r.n; ++i)
        for (std::size_t j = 0; j < r.p; ++j) col_major[j * r.n + i] = r.x[i * r.p + j];
    // Row stride 1 and column stride n: element (i, j) is col_major[j * n + i].
    const orv::MatrixView x{col_major.data(), r.n, r.p, 1, static_cast<std::ptrdiff_t>(r.n)};

    // The thread count is global to the process and is put back after the loop, so that later
    // tests run with the usual number.
    const int saved = omp_get_max_threads();
    std::vector<std::vector<orv::run_database::CombinationChoiceMsg>> choices;
    std::vector<GridTensor> results;
    for (int threads : {1, 4, 7}) {
        omp_set_num_threads(threads);
        Telemetry tel(1);
        CapturedLog log(orv::logging::Level::Off);
        results.push_back(aggregate_bagged_two_tensor(r.bag, x, 0.6));
        choices.push_back(tel.choices());
    }
    omp_set_num_threads(saved);

    ASSERT_EQ(choices[0].size(), 1u);
    // 0.6 * 9 = 5.4 is rounded up to 6.
    EXPECT_EQ(choices[0][0].candidates.size(), 6u);
    for (std::size_t i = 1; i < results.size(); ++i) {
        // Exact equality, without a tolerance: a sum whose order depended on the threads could
        // differ in its last bits and fail here.
        EXPECT_EQ(results[i], results[0]) << i;
        ASSERT_EQ(choices[i].size(), 1u);
        EXPECT_EQ(choices[i][0].best_index, choices[0][0].best_index);
        EXPECT_EQ(choices[i][0].candidates, choices[0][0].candidates);
    }
}

// The counts read from the sorted order are the per-row counts: values on a
// split, ties across splits, signed zeros and a constant column.
TEST(AggregateBagged, CountsFromTheSortedOrderEqualTheRowCounts) {
    CapturedLog log(orv::logging::Level::Off);
    for (std::uint64_t seed : {7u, 11u, 23u}) {
        RandomBag r = random_bag(5, seed);
        for (std::size_t i = 0; i < r.n; ++i) {
            double& v0 = r.x[i * r.p];
            // Rounding to quarters turns 60 rows into at most 11 distinct values from -1.25 to
            // 1.25, and small negative values become -0.0.
            v0 = std::round(v0 * 4.0) / 4.0;     // ties, some on a split
            r.x[i * r.p + 2] = i % 3 ? 0.25 : -0.0;  // few distinct values
        }
        r.bag[0].splits[0] = {-0.5, 0.0, 0.25};  // -0.0 counts right of 0.0
        r.x[5 * r.p + 1] = 3.0;                  // a column's maximum above every split
        const orv::MatrixView x = orv::MatrixView::row_major(r.x.data(), r.n, r.p);
        // Computed after the last change to x, because the order describes the values as they are
        // at this point.
        const auto order = orv::grid_tensor::FeatureOrder::compute(x);
        for (double t : {1.0, 0.6})
            EXPECT_EQ(aggregate_bagged_two_tensor(r.bag, x, t, order.get()), aggregate_bagged_two_tensor(r.bag, x, t))
                << "seed " << seed << ", trim " << t;
        // Tensors of a fit that allows missing values, on rows without one:
        // the order's counts and an empty missing cell per feature.
        std::vector<GridTensor> cells = r.bag;
        // The missing cells differ between tensors but count no rows, so both ways of counting
        // have to carry them along and still report 0.
        for (std::size_t g = 0; g < cells.size(); ++g) {
            cells[g].missing_counts.assign(r.p, 0);
            cells[g].missing_backbone.assign(r.p, 1.0 + 0.1 * static_cast<double>(g));
            cells[g].missing_tilt.assign(r.p, 0.05 * static_cast<double>(g));
        }
        const GridTensor from_order = aggregate_bagged_two_tensor(cells, x, 0.6, order.get());
        EXPECT_EQ(from_order, aggregate_bagged_two_tensor(cells, x, 0.6)) << "seed " << seed;
        EXPECT_EQ(from_order.missing_counts, std::vector<std::uint64_t>(r.p, 0));
    }
    // A NaN value still fails as the per-row count does.
    const std::vector<double> nan_x = {-1.0, std::nan(""), 1.0};
    const auto order = orv::grid_tensor::FeatureOrder::compute(column(nan_x));
    // These tensors have no missing cell, so NaN has no interval to go to and must not be counted
    // silently from its place in the order.
    EXPECT_THROW(aggregate_bagged_two_tensor({shape_tensor(0.0), shape_tensor(1.0)}, column(nan_x), 1.0, order.get()),
                 orv::InternalError);
}

TEST(AggregateBagged, InvariantFailures) {
    CapturedLog log(orv::logging::Level::Off);
    const std::vector<double> nan_x = {-1.0, std::nan(""), 1.0};
    EXPECT_THROW(aggregate_bagged_two_tensor({shape_tensor(0.0), shape_tensor(1.0)}, column(nan_x), 1.0),
                 orv::InternalError);

    // The second feature has no split and thus a single interval. The mismatch in feature count is
    // tried with either tensor first, so the check cannot rest on which one is taken as the
    // reference.
    const GridTensor two_features = make_tensor({{0.0}, {}}, {{1, 1}, {1}}, {{0, 0}, {0}});
    EXPECT_THROW(aggregate_bagged_two_tensor({shape_tensor(0.0), two_features}, column(kShapeX), 1.0),
                 orv::InternalError);
    EXPECT_THROW(aggregate_bagged_two_tensor({two_features, shape_tensor(0.0)}, column(kShapeX), 1.0),
                 orv::InternalError);
    // x narrower than the tensors.
    EXPECT_THROW(aggregate_bagged_two_tensor({two_features, two_features}, column(kShapeX), 1.0),
                 orv::InternalError);
}

}  // namespace
