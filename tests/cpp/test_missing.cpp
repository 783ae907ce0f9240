// Missing values: the missing cell of every feature, in both engines, the
// stage's aggregation, the boosted fit and the model file.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bit_checks.hpp"
#include "fit_fixtures.hpp"
#include "orv/binned/tree.hpp"
#include "orv/common/errors.hpp"
#include "orv/forest/fitter.hpp"
#include "orv/forest/model_file.hpp"
#include "orv/forest/orv.hpp"
#include "orv/forest/prepared.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/interpret/contributions.hpp"
#include "orv/interpret/ice.hpp"
#include "orv/interpret/importance.hpp"
#include "orv/interpret/partial_dependence.hpp"

using namespace orv::grid_tensor;
using orv::random::ChaCha12Rng;
using orv::testing::bits_equal;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Engine {
    const char* name;
    SplitStrategyParams split;
    std::optional<std::uint16_t> max_bins;
};

const Engine kEngines[] = {
    {"random", RandomSplit{}, std::nullopt},
    {"best_split", BestSplit{}, std::nullopt},
    {"binned", RandomSplit{}, 16},
};

GridTensorParams params_of(const Engine& e, bool allow_missing, std::uint64_t n_iter = 12) {
    GridTensorParams p;
    p.n_iter = n_iter;
    p.split_strategy_params = e.split;
    p.max_bins = e.max_bins;
    p.allow_missing = allow_missing;
    return p;
}

std::pair<FitResult, GridTensor> fit_one(const orv::testing::Data& d, const GridTensorParams& p,
                                         std::uint64_t seed = 3) {
    auto rng = ChaCha12Rng::seed_from_u64(seed);
    return orv::binned::fit_tree(d.xv(), d.yv(), p, rng);
}

// Feature 0 is missing in every third row, and the target jumps there.
orv::testing::Data informative_missing(std::size_t n) {
    orv::testing::Data d = orv::testing::synthetic(n, 3, 11);
    for (std::size_t i = 0; i < n; i += 3) {
        d.x[i * d.p] = kNaN;
        d.y[i] = 6.0;
    }
    return d;
}

std::size_t argmax(const std::vector<std::uint64_t>& c) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < c.size(); ++k)
        if (c[k] > c[best]) best = k;
    return best;
}

}  // namespace

// Without NaN, allowing missing values changes nothing but adding the cells,
// which copy each feature's best-supported interval.
TEST(MissingCells, NanFreeFitsOnlyGainTheCells) {
    const auto d = orv::testing::synthetic(120, 3, 5);
    for (const Engine& e : kEngines) {
        SCOPED_TRACE(e.name);
        const auto [r0, t0] = fit_one(d, params_of(e, false));
        auto [r1, t1] = fit_one(d, params_of(e, true));
        EXPECT_TRUE(bits_equal(r1.y_hat, r0.y_hat));
        ASSERT_TRUE(t1.has_missing_cells());
        EXPECT_FALSE(t0.has_missing_cells());
        for (std::size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(t1.missing_counts[j], 0u);
            const std::size_t k = argmax(t1.interval_counts[j]);
            EXPECT_EQ(t1.missing_backbone[j], t1.backbone_values[j][k]);
            EXPECT_EQ(t1.missing_tilt[j], t1.tilt_values[j][k]);
        }
        t1.missing_counts.clear();
        t1.missing_backbone.clear();
        t1.missing_tilt.clear();
        EXPECT_EQ(t1, t0);
    }
}

// The missing rows of a feature are one cell, refined like an interval: the
// grid's splits and counts leave them out, the tensor predicts its own fit,
// and the cell learns the jump of the target where the value is missing.
TEST(MissingCells, MissingRowsAreLearnedAsTheirOwnCell) {
    const auto d = informative_missing(150);
    for (const Engine& e : kEngines) {
        SCOPED_TRACE(e.name);
        const auto [res, t] = fit_one(d, params_of(e, true, 30));
        ASSERT_TRUE(t.has_missing_cells());
        EXPECT_EQ(t.missing_counts[0], 50u);
        EXPECT_EQ(t.missing_counts[1], 0u);
        std::uint64_t present = 0;
        for (std::uint64_t c : t.interval_counts[0]) present += c;
        EXPECT_EQ(present, 100u);
        for (double s : t.splits[0]) EXPECT_FALSE(std::isnan(s));
        EXPECT_TRUE(bits_equal(t.predict(d.xv()), res.y_hat));
        double missing_mean = 0.0, present_mean = 0.0;
        for (std::size_t i = 0; i < d.n; ++i) (i % 3 == 0 ? missing_mean : present_mean) += res.y_hat[i];
        missing_mean /= 50.0;
        present_mean /= 100.0;
        EXPECT_GT(missing_mean, present_mean + 3.0) << missing_mean << " vs " << present_mean;
    }
}

// Edge cases of the cell: a feature missing everywhere (its one interval
// holds no row), a feature missing in one row (a cell of one row).
TEST(MissingCells, AllAndSingleMissingRows) {
    auto d = orv::testing::synthetic(60, 3, 7);
    for (std::size_t i = 0; i < d.n; ++i) d.x[i * d.p + 2] = kNaN;
    d.x[5 * d.p + 1] = kNaN;
    for (const Engine& e : kEngines) {
        SCOPED_TRACE(e.name);
        const auto [res, t] = fit_one(d, params_of(e, true, 20));
        EXPECT_EQ(t.missing_counts, (std::vector<std::uint64_t>{0, 1, 60}));
        EXPECT_EQ(t.interval_counts[2], std::vector<std::uint64_t>{0});
        EXPECT_EQ(t.missing_backbone[2], t.backbone_values[2][0]);
        EXPECT_TRUE(bits_equal(t.predict(d.xv()), res.y_hat));
    }
}

// The stage aggregates the bag's cells with the intervals, and the boosted
// model, its prepared form and a stage-by-stage prediction agree on NaN rows.
TEST(MissingCells, BoostedModelPredictsItsFit) {
    const auto d = informative_missing(120);
    for (const Engine& e : kEngines) {
        SCOPED_TRACE(e.name);
        orv::forest::ORVBoostedParams p;
        p.epochs = 3;
        p.log_level = "off";
        p.sp_params.n_trees = 4;
        p.sp_params.tg_params = params_of(e, true, 10);
        const auto [res, stages] = orv::forest::fit_boosted(d.xv(), d.yv(), p);
        const orv::forest::ORV model(stages);
        for (const auto& s : stages) {
            ASSERT_TRUE(s.primary_grid_tensor.has_missing_cells());
            EXPECT_EQ(s.primary_grid_tensor.missing_counts[0], 40u);
        }
        const std::vector<double> got = model.predict(d.xv());
        EXPECT_TRUE(bits_equal(got, orv::forest::predict_stage_by_stage(model, d.xv())));
        for (std::size_t i = 0; i < d.n; ++i) EXPECT_NEAR(got[i], res.y_hat[i], 1e-9 * (1.0 + std::abs(got[i])));
        double err = 0.0;
        for (std::size_t i = 0; i < d.n; i += 3) err += std::abs(got[i] - 6.0);
        EXPECT_LT(err / 40.0, 1.0);
    }
}

TEST(MissingCells, NanIsRefusedUnlessAllowed) {
    const auto d = informative_missing(30);
    EXPECT_THROW((void)check_training_data(d.xv(), d.yv()), orv::ValueError);
    EXPECT_NO_THROW((void)check_training_data(d.xv(), d.yv(), false, true));
}

// ---- model file -----------------------------------------------------------

namespace {

namespace mf = orv::forest::model_file;
using Bytes = std::vector<std::uint8_t>;

orv::forest::ORV fitted_with_cells(std::size_t n = 60, std::uint64_t epochs = 2, std::uint64_t trees = 2,
                                   std::uint64_t n_iter = 5) {
    const auto d = informative_missing(n);
    orv::forest::ORVBoostedParams p;
    p.epochs = epochs;
    p.log_level = "off";
    p.sp_params.n_trees = trees;
    p.sp_params.tg_params = params_of(kEngines[0], true, n_iter);
    return orv::forest::ORV(orv::forest::fit_boosted(d.xv(), d.yv(), p).second);
}

std::string decode_error(const Bytes& b) {
    try {
        (void)mf::decode(b.data(), b.size());
    } catch (const orv::ValueError& e) {
        return e.what();
    }
    return "<decoded>";
}

}  // namespace

TEST(MissingCellsFile, VersionedLayoutRoundTripsAndPredicts) {
    const auto m = fitted_with_cells();
    const Bytes b = mf::encode(m);
    ASSERT_EQ(b.size(), mf::encoded_size(m));
    const Bytes magic = {0x89, 'O', 'R', 'V', '\r', '\n', 0x1a, '\n'};
    ASSERT_TRUE(std::equal(magic.begin(), magic.end(), b.begin()));
    std::uint64_t version = 0;
    std::memcpy(&version, b.data() + 8, 8);
    EXPECT_EQ(version, 1u);
    const auto back = mf::decode(b.data(), b.size());
    EXPECT_EQ(back, m);
    const std::vector<double> x = {kNaN, 0.5, 0.25, 0.1, kNaN, 0.3};
    const auto xv = orv::MatrixView::row_major(x.data(), 2, 3);
    EXPECT_TRUE(bits_equal(back.predict(xv), m.predict(xv)));

    // Without cells the headerless layout, byte for byte as before.
    auto plain = m;
    for (auto& s : plain.stages)
        for (GridTensor* t : {&s.primary_grid_tensor, &s.grid_tensors[0], &s.grid_tensors[1]}) {
            t->missing_counts.clear();
            t->missing_backbone.clear();
            t->missing_tilt.clear();
        }
    const Bytes pb = mf::encode(plain);
    std::uint64_t stages = 0;
    std::memcpy(&stages, pb.data(), 8);
    EXPECT_EQ(stages, 2u);
    EXPECT_EQ(b.size() - pb.size(), 16 + 2 * 3 * (3 * 8 + 3 * 3 * 8));
}

// A newer version is refused by name; every strict prefix and a malformed
// cell list fail with a ValueError, never a crash or an out-of-bounds read.
TEST(MissingCellsFile, UnsupportedVersionsAndDamagedFiles) {
    const Bytes b = mf::encode(fitted_with_cells());
    for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{3}, ~std::uint64_t{0}}) {
        Bytes c = b;
        std::memcpy(c.data() + 8, &v, 8);
        EXPECT_EQ(decode_error(c), "unsupported version " + std::to_string(v) +
                                       " of the model file; this build reads versions up to 2");
    }
    for (std::size_t n = 0; n < b.size(); ++n)
        ASSERT_EQ(decode_error(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n))),
                  "io error: unexpected end of file")
            << n;
    // The headerless reader's view of the same bytes: the magic is a stage
    // count no file can hold, so it runs out of data.
    std::uint64_t as_count = 0;
    std::memcpy(&as_count, b.data(), 8);
    EXPECT_GT(as_count, std::uint64_t{1} << 59);

    // One missing cell list one entry short: a contradiction, found at load.
    auto m = fitted_with_cells();
    m.stages[1].primary_grid_tensor.missing_tilt.pop_back();
    const Bytes short_list = mf::encode(m);
    EXPECT_EQ(decode_error(short_list), "stage 1, combined grid tensor: missing_tilt has 2 features but splits has 3");
}

// The prepared form sends NaN to the cell of each stage: the missing cell
// where there is one, interval 0 where there is none.
TEST(MissingCells, PreparedModelCellOfNan) {
    const auto m = fitted_with_cells();
    auto mixed = m;
    mixed.stages[0].primary_grid_tensor.missing_counts.clear();
    mixed.stages[0].primary_grid_tensor.missing_backbone.clear();
    mixed.stages[0].primary_grid_tensor.missing_tilt.clear();
    const std::vector<double> x = {kNaN, kNaN, kNaN, 0.5, 0.5, 0.5};
    const auto xv = orv::MatrixView::row_major(x.data(), 2, 3);
    EXPECT_TRUE(bits_equal(mixed.predict(xv), orv::forest::predict_stage_by_stage(mixed, xv)));
    const orv::forest::PreparedModel prepared(mixed.stages, 3);
    const std::uint32_t c = prepared.cell(0, kNaN);
    EXPECT_EQ(prepared.interval(0, 0, c, kNaN), 0u);
    EXPECT_EQ(prepared.interval(1, 0, c, kNaN), mixed.stages[1].primary_grid_tensor.backbone_values[0].size());
}

// ---- interpretation --------------------------------------------------------

// With NaN rows and NaN points, the interpretation methods read the missing
// cells: an ICE point at NaN is the prediction with the feature set to NaN,
// and the contributions of each row add up to its prediction.
TEST(MissingCells, InterpretationReadsTheCells) {
    const auto m = fitted_with_cells(150, 3, 4, 10);
    const auto d = informative_missing(24);
    const auto x = d.xv();
    const std::vector<double> range = {kNaN, 0.2, 0.7};
    const auto ice = orv::interpret::compute_ice_curves(m.stages, x, 0, orv::VectorView{range.data(), 3, 1}, x);
    for (std::size_t r = 0; r < range.size(); ++r) {
        std::vector<double> moved = d.x;
        for (std::size_t i = 0; i < d.n; ++i) moved[i * d.p] = range[r];
        const auto want = m.predict(orv::MatrixView::row_major(moved.data(), d.n, d.p));
        for (std::size_t i = 0; i < d.n; ++i) {
            // The halves cancel by orders of magnitude here (stage weights of
            // 1e10): the bound is relative to them, not to their difference.
            double sum = 0.0, size = 0.0;
            for (std::size_t k = 0; k < ice.d2; ++k) {
                const double v = ice.values[(i * ice.d1 + r) * ice.d2 + k];
                sum += v;
                size += std::abs(v);
            }
            EXPECT_NEAR(sum, want[i], 1e-14 * size) << "row " << i << ", point " << r;
        }
    }
    const auto c = orv::interpret::compute_contributions(m.stages, x, x, false);
    const auto pred = m.predict(x);
    for (std::size_t i = 0; i < d.n; ++i) {
        double sum = c.base_value;
        for (std::size_t j = 0; j < d.p; ++j) sum += c.values(i, j);
        EXPECT_NEAR(sum, pred[i], 1e-9 * (1.0 + std::abs(pred[i]))) << "row " << i;
    }
    // Feature 0's importance sees the gap between the missing cell and the rest.
    const auto imp = orv::interpret::compute_combined_feature_importance(m.stages, x, std::nullopt);
    EXPECT_GT(imp.backbone[0] + imp.tilt[0], 0.0);
    const auto pd = orv::interpret::compute_first_order_partial_dependence_functions(m.stages, x, x);
    for (double v : pd[0].values.values) EXPECT_TRUE(std::isfinite(v));
}
