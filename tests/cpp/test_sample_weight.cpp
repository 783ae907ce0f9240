// Sample weights of the boosted fit: the check at the boundary, rows of
// weight 0 dropping out of every sum and rows of integer weight m fitting as
// m repeated rows, on both engines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "fit_fixtures.hpp"
#include "orv/binned/training_data.hpp"
#include "orv/common/errors.hpp"
#include "orv/common/matrix.hpp"
#include "orv/common/random.hpp"
#include "orv/forest/boosting_steps.hpp"
#include "orv/forest/fitter.hpp"
#include "orv/forest/model_file.hpp"
#include "orv/forest/orv.hpp"
#include "orv/forest/params.hpp"
#include "orv/grid_tensor/fit.hpp"

namespace {

namespace forest = orv::forest;
using orv::MatrixView;
using orv::VectorView;

struct Rows {
    std::size_t n = 0, p = 3;
    std::vector<double> x, y;
    MatrixView xv() const { return MatrixView::row_major(x.data(), n, p); }
    VectorView yv() const { return VectorView{y.data(), n, 1}; }
    void add(const Rows& from, std::size_t i) {
        x.insert(x.end(), from.x.begin() + static_cast<std::ptrdiff_t>(i * p),
                 from.x.begin() + static_cast<std::ptrdiff_t>((i + 1) * p));
        y.push_back(from.y[i]);
        ++n;
    }
};

// Features on a few levels each (ties on every value). Bins are quantiles by
// row count, so the binned engine runs with max_bins above the row count:
// every value boundary is then an edge, with or without the extra rows.
Rows make_rows(std::size_t n, std::uint64_t seed) {
    Rows r;
    auto rng = orv::random::ChaCha12Rng::seed_from_u64(seed);
    for (std::size_t i = 0; i < n; ++i) {
        double v[3];
        for (double& u : v) u = static_cast<double>(rng.next_u32() % 12);
        r.x.insert(r.x.end(), v, v + 3);
        const double noise = static_cast<double>(rng.next_u32() % 1000) / 1000.0 - 0.5;
        r.y.push_back(std::sin(v[0] / 3.0) * 2.0 + 0.2 * v[1] * (v[2] > 5.0) - 0.7 + 0.3 * noise);
        ++r.n;
    }
    return r;
}

forest::ORVBoostedParams params_for(int max_bins, const char* refinement) {
    forest::FitArguments a;
    a.epochs = 4;
    a.n_trees = 3;
    a.n_iter = 6;
    a.split_strategy = "best_split";
    a.refinement_strategy = refinement;
    a.verbosity = 0;
    forest::ORVBoostedParams p = forest::build_params(a);
    if (max_bins > 0) p.sp_params.tg_params.max_bins = static_cast<std::uint16_t>(max_bins);
    return p;
}

std::vector<double> fitted_values(const Rows& d, const std::vector<double>* w, const forest::ORVBoostedParams& p,
                                  double* error = nullptr) {
    const VectorView wv = w ? VectorView::of(*w) : VectorView{};
    auto fit = forest::fit_boosted(
        orv::grid_tensor::check_training_data(d.xv(), d.yv(), false, false, w ? &wv : nullptr), p);
    if (error) *error = fit.first.error;
    return forest::ORV{std::move(fit.second)}.predict(d.xv());
}

void expect_close(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-8 * (1.0 + std::abs(b[i]))) << "row " << i;
}

struct Engine {
    const char* name;
    int max_bins;
    const char* refinement;
};
constexpr Engine kEngines[] = {{"per-position l2", 0, "l2"}, {"per-position huber", 0, "huber"},
                               {"binned l2", 1024, "l2"}, {"binned huber", 1024, "huber"}};

TEST(SampleWeight, ZeroWeightRowsGiveTheModelOfTheOtherRows) {
    const Rows all = make_rows(300, 7);
    std::vector<double> w(all.n, 1.0);
    Rows kept;
    for (std::size_t i = 0; i < all.n; ++i) {
        if (i % 4 == 1) w[i] = 0.0;
        else kept.add(all, i);
    }
    for (const Engine& e : kEngines) {
        SCOPED_TRACE(e.name);
        const auto p = params_for(e.max_bins, e.refinement);
        double err_weighted = 0.0, err_kept = 0.0;
        const auto weighted = fitted_values(all, &w, p, &err_weighted);
        const auto reference = fitted_values(kept, nullptr, p, &err_kept);
        // The models agree on every row kept (the dropped rows' own values may
        // sit anywhere between the kept ones, so the splits may differ there).
        std::vector<double> on_kept;
        for (std::size_t i = 0; i < all.n; ++i)
            if (w[i] > 0.0) on_kept.push_back(weighted[i]);
        expect_close(on_kept, reference);
        EXPECT_NEAR(err_weighted, err_kept, 1e-10);
    }
}

// The split rules count a row of weight m as m rows, so weighting rows is
// repeating them: the same splits in every tree, also where
// min_interval_samples forbids positions. The values agree only to a
// tolerance: the fit's sums add the rows in another order, and merely
// reordering the same rows moves a longer best-split fit's predictions by up
// to 0.3 (its two-component solves are that sensitive), so two epochs of six
// splits are compared.
TEST(SampleWeight, IntegerWeightsGiveTheModelOfRepeatedRows) {
    const Rows once = make_rows(200, 3);
    std::vector<double> w(once.n);
    Rows repeated;
    std::vector<std::size_t> first_copy;
    for (std::size_t i = 0; i < once.n; ++i) {
        w[i] = static_cast<double>(1 + (i * 7) % 3);
        first_copy.push_back(repeated.n);
        for (int r = 0; r < static_cast<int>(w[i]); ++r) repeated.add(once, i);
    }
    const VectorView wv = VectorView::of(w);
    for (const std::uint64_t min_samples : {1, 40}) {
        for (const Engine& e : kEngines) {
            SCOPED_TRACE(std::string(e.name) + ", min_interval_samples " + std::to_string(min_samples));
            auto p = params_for(e.max_bins, e.refinement);
            p.epochs = 2;
            std::visit([&](auto& s) { s.min_interval_samples = min_samples; },
                       p.sp_params.tg_params.split_strategy_params);
            const auto weighted =
                forest::fit_boosted(orv::grid_tensor::check_training_data(once.xv(), once.yv(), false, false, &wv), p);
            const auto reference = forest::fit_boosted(repeated.xv(), repeated.yv(), p);
            ASSERT_EQ(weighted.second.size(), reference.second.size());
            for (std::size_t s = 0; s < weighted.second.size(); ++s)
                for (std::size_t t = 0; t < weighted.second[s].grid_tensors.size(); ++t)
                    EXPECT_EQ(weighted.second[s].grid_tensors[t].splits, reference.second[s].grid_tensors[t].splits)
                        << "stage " << s << ", tree " << t;
            const auto a = forest::ORV{weighted.second}.predict(once.xv());
            const auto b = forest::ORV{reference.second}.predict(repeated.xv());
            for (std::size_t i = 0; i < once.n; ++i)
                ASSERT_NEAR(a[i], b[first_copy[i]], 1e-3 * (1.0 + std::abs(b[first_copy[i]]))) << "row " << i;
            EXPECT_NEAR(weighted.first.error, reference.first.error, 1e-5);
        }
    }
}

TEST(SampleWeight, UnusableWeightsAreAValueErrorNamingThem) {
    const Rows d = make_rows(5, 1);
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<double>> bad = {
        {1, 1, 1, 1}, {1, 1, -0.5, 1, 1}, {1, 1, std::nan(""), 1, 1}, {1, inf, 1, 1, 1}, {0, 0, 0, 0, 0}};
    for (const auto& w : bad) {
        const VectorView wv = VectorView::of(w);
        try {
            (void)orv::grid_tensor::check_training_data(d.xv(), d.yv(), false, false, &wv);
            ADD_FAILURE() << "accepted weights of length " << w.size();
        } catch (const orv::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("sample_weight"), std::string::npos) << e.what();
        }
    }
    const std::vector<double> ok = {0, 0, 3, 0, 0};
    const VectorView okv = VectorView::of(ok);
    EXPECT_NO_THROW((void)orv::grid_tensor::check_training_data(d.xv(), d.yv(), false, false, &okv));
}

// Weights between 0 and 3, a tenth of them 0.
std::vector<double> uneven_weights(std::size_t n) {
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = i % 10 == 3 ? 0.0 : 0.25 + static_cast<double>((i * 7) % 11) / 4.0;
    return w;
}

std::vector<std::uint8_t> bytes_of(std::vector<orv::stage_predictor::StagePredictor> stages) {
    return forest::model_file::encode(forest::ORV{std::move(stages)});
}

forest::ORVBoostedParams small_params(std::uint64_t epochs) {
    forest::ORVBoostedParams p;
    p.epochs = epochs;
    p.decay = 0.8;
    p.seed = 5;
    p.log_level = "off";
    p.sp_params.n_trees = 3;
    p.sp_params.tg_params.n_iter = 7;
    return p;
}

// A weighted fit driven step by step (the trees fitted in two calls, as a
// cluster would) and one continued from its first stages are the local
// weighted fit byte for byte, on a design solved whole and on a tall one
// whose growing factorization is of the scaled rows.
TEST(SampleWeight, StepsAndResumeGiveTheLocalWeightedFitByteForByte) {
    for (const std::size_t rows : {std::size_t{300}, forest::kGrowingProjectionRows + 100}) {
        SCOPED_TRACE("rows " + std::to_string(rows));
        const auto d = orv::testing::synthetic(rows, 3, 4);
        const std::vector<double> w = uneven_weights(rows);
        const VectorView wv = VectorView::of(w);
        auto checked = [&] { return orv::grid_tensor::check_training_data(d.xv(), d.yv(), false, false, &wv); };
        const auto params = small_params(4);
        const auto local = forest::fit_boosted(checked(), params);

        auto run = forest::boosting::start(checked(), params, true);
        const auto data = orv::binned::TrainingData::build(d.xv(), std::nullopt, false, checked().sample_weight());
        while (forest::boosting::has_next_epoch(run)) {
            const auto plan = forest::boosting::plan_epoch(run);
            auto jobs = forest::boosting::all_trees(plan);
            const std::vector<orv::stage_predictor::fitter::TreeJob> tail(jobs.begin() + 1, jobs.end());
            auto bag = forest::boosting::fit_trees(run.x, VectorView::of(run.residual), run.params, plan.epoch,
                                                   plan.n_iter, tail, data);
            auto head = forest::boosting::fit_trees(run.x, VectorView::of(run.residual), run.params, plan.epoch,
                                                    plan.n_iter, {jobs.front()}, data);
            bag.insert(bag.begin(), std::move(head.front()));
            forest::boosting::finish_epoch(run, std::move(bag));
        }
        EXPECT_EQ(bytes_of(run.stages), bytes_of(local.second));
        EXPECT_EQ(forest::boosting::result_of(run).residuals, local.first.residuals);

        forest::BoostingOptions options;
        options.init_stages = forest::fit_boosted(checked(), small_params(2)).second;
        const auto resumed = forest::fit_boosted(checked(), params, std::move(options));
        EXPECT_EQ(bytes_of(resumed.second), bytes_of(local.second));
        EXPECT_EQ(resumed.first.residuals, local.first.residuals);
        EXPECT_EQ(resumed.first.error, local.first.error);
    }
}

// With weights the evaluation error is the weighted mean of the squared
// errors (fewer than 8 rows: summed in row order), and bad weights are refused.
TEST(SampleWeight, WeightedEvalErrorAndItsCheck) {
    const auto d = orv::testing::synthetic(300, 4, 9);
    const auto ev = orv::testing::synthetic(7, 4, 21);
    const std::vector<double> w = {0.5, 2.0, 0.0, 1.0, 3.0, 0.25, 1.5};
    orv::forest::EvalSet eval{ev.xv(), ev.yv(), VectorView::of(w)};
    auto run = forest::boosting::start(orv::grid_tensor::check_training_data(d.xv(), d.yv()), small_params(2), true,
                                       eval);
    while (forest::boosting::has_next_epoch(run)) {
        const auto plan = forest::boosting::plan_epoch(run);
        forest::boosting::finish_epoch(run, forest::boosting::fit_trees(run.x, VectorView::of(run.residual),
                                                                        run.params, plan.epoch, plan.n_iter,
                                                                        forest::boosting::all_trees(plan)));
        const auto prediction = forest::ORV{run.stages}.predict(ev.xv());
        double sum = 0.0, total = 0.0;
        for (std::size_t i = 0; i < ev.n; ++i) {
            const double e = ev.y[i] - prediction[i];
            sum += e * e * w[i];
            total += w[i];
        }
        ASSERT_TRUE(run.eval_error.has_value());
        EXPECT_EQ(*run.eval_error, sum / total);
    }
    const std::vector<std::vector<double>> bad = {{1, 1}, {1, 1, 1, -1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0}};
    for (const auto& b : bad) {
        eval.sample_weight = VectorView::of(b);
        try {
            (void)forest::boosting::start(orv::grid_tensor::check_training_data(d.xv(), d.yv()), small_params(2),
                                          true, eval);
            ADD_FAILURE() << "accepted eval weights of length " << b.size();
        } catch (const orv::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("eval_set's sample_weight"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
