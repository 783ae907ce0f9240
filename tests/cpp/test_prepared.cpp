// The prepared form of a model against the stage-by-stage prediction it
// replaces: the same bits on every golden model, on means of models, on NaN,
// infinities and values equal to splits, at several thread counts.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "orv/common/random.hpp"
#include "orv/common/thread_pool.hpp"
#include "orv/forest/model_file.hpp"
#include "orv/forest/orv.hpp"
#include "orv/forest/prepared.hpp"

namespace {

using orv::forest::ORV;

std::vector<std::string> golden_models() {
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::directory_iterator(ORV_GOLDEN_DIR))
        if (e.path().extension() == ".orv") paths.push_back(e.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Rows mixing values drawn around each feature's splits, the splits
// themselves (and their negated zeros), NaN and infinities.
std::vector<double> probe_rows(const ORV& model, std::size_t n, std::size_t p, std::uint64_t seed) {
    auto rng = orv::random::ChaCha12Rng::seed_from_u64(seed);
    auto uniform = [&] { return static_cast<double>(rng.next_u32()) / 4294967296.0; };
    std::vector<std::vector<double>> splits(p);
    for (const auto& st : model.stages)
        for (std::size_t j = 0; j < p; ++j)
            for (double s : st.primary_grid_tensor.splits[j]) splits[j].push_back(s);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> x(n * p);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) {
            const auto& sj = splits[j];
            const unsigned kind = rng.next_u32() % 10;
            double v = uniform() * 10.0 - 1.0;
            if (!sj.empty() && kind < 4) v = sj[rng.next_u32() % sj.size()];
            if (!sj.empty() && kind == 4) v = sj[rng.next_u32() % sj.size()] * (1.0 + 1e-15);
            if (kind == 5) v = uniform() * 1.4 - 0.2;
            if (kind == 6) v = std::nan("");
            if (kind == 7) v = (rng.next_u32() & 1) ? inf : -inf;
            if (v == 0.0 && (rng.next_u32() & 1)) v = -0.0;
            x[i * p + j] = v;
        }
    return x;
}

void expect_same_bits(const ORV& model, std::size_t p, std::size_t n, std::uint64_t seed, const std::string& what) {
    const std::vector<double> x = probe_rows(model, n, p, seed);
    const auto view = orv::MatrixView::row_major(x.data(), n, p);
    const std::vector<double> want = orv::forest::predict_stage_by_stage(model, view);
    const int saved = omp_get_max_threads();
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        orv::common::ThreadPoolScope pool;
        const std::vector<double> got = model.predict(view);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(double)), 0) << what << " at " << threads
                                                                                 << " threads";
    }
    omp_set_num_threads(saved);
}

std::size_t width(const ORV& m) { return m.stages.empty() ? 3 : m.stages.front().primary_grid_tensor.n_features(); }

TEST(Prepared, EveryGoldenModelPredictsTheStageByStageBits) {
    const auto paths = golden_models();
    ASSERT_GE(paths.size(), 10u);
    for (const auto& path : paths) {
        const ORV model = orv::forest::model_file::load_from_file(path);
        // Enough rows for several blocks and a parallel pass, one partial block.
        expect_same_bits(model, width(model), 5000 + 77, 7, path);
    }
}

TEST(Prepared, MeansOfModelsAndModelsWithoutStages) {
    std::vector<ORV> models;
    for (const auto& path : golden_models()) models.push_back(orv::forest::model_file::load_from_file(path));
    // Means of the models that share a width: their stages are interleaved
    // into one union per feature with many more cells.
    std::map<std::size_t, std::vector<const ORV*>> by_width;
    for (const auto& m : models)
        if (!m.stages.empty()) by_width[width(m)].push_back(&m);
    std::size_t means = 0;
    for (const auto& [p, group] : by_width) {
        if (group.size() < 2) continue;
        const ORV mean = orv::forest::mean_of(group, 0.75);
        expect_same_bits(mean, p, 3000, 11 + p, "mean of width " + std::to_string(p));
        ++means;
    }
    EXPECT_GE(means, 1u);
    expect_same_bits(ORV{}, 3, 10, 1, "no stages");
    const std::vector<double> none;
    EXPECT_TRUE(ORV{}.predict(orv::MatrixView::row_major(none.data(), 0, 4)).empty());
}

TEST(Prepared, UnorderedOrNaNSplitsFallBackToTheStagesOwnSearch) {
    // Models built in memory are not checked like loaded ones: a stage whose
    // splits cannot join the union keeps its own bisection.
    ORV model = orv::forest::model_file::load_from_file(golden_models().front());
    ASSERT_GE(model.stages.size(), 2u);
    auto& splits = model.stages[0].primary_grid_tensor.splits[0];
    ASSERT_GE(splits.size(), 2u);
    std::swap(splits.front(), splits.back());
    model.stages[1].primary_grid_tensor.splits[0].back() = std::nan("");
    expect_same_bits(model, width(model), 2000, 5, "unordered splits");
}

TEST(Prepared, IntervalsAreTheStagesOwn) {
    // The interpretation methods read every stage's interval from the
    // prepared form: it must be the stage's own search, clamped.
    std::vector<ORV> models;
    for (const auto& path : golden_models()) models.push_back(orv::forest::model_file::load_from_file(path));
    std::vector<const ORV*> same;
    for (const auto& m : models)
        if (!m.stages.empty() && width(m) == width(models.front())) same.push_back(&m);
    const ORV mean = orv::forest::mean_of(same);
    for (const ORV* model : {static_cast<const ORV*>(&models.front()), &mean}) {
        const std::size_t p = width(*model), n = 500;
        const std::vector<double> x = probe_rows(*model, n, p, 3);
        const orv::forest::PreparedModel prepared(model->stages, p);
        for (std::size_t s = 0; s < model->stages.size(); ++s) {
            const auto& t = model->stages[s].primary_grid_tensor;
            for (std::size_t j = 0; j < p; ++j)
                for (std::size_t i = 0; i < n; ++i) {
                    const double v = x[i * p + j];
                    const std::size_t want =
                        std::min(orv::grid_tensor::interval_index(t.splits[j], v), t.backbone_values[j].size() - 1);
                    ASSERT_EQ(prepared.interval(s, j, prepared.cell(j, v), v), want) << s << " " << j << " " << v;
                }
        }
    }
}

TEST(Prepared, CacheIsSharedAndNotCopied) {
    const ORV model = orv::forest::model_file::load_from_file(golden_models().front());
    const std::size_t p = width(model);
    const auto first = model.prepared(p);
    EXPECT_EQ(model.prepared(p), first);
    const ORV copy = model;
    EXPECT_NE(copy.prepared(p), first);
    EXPECT_EQ(copy, model);
    EXPECT_GT(first->memory_bytes(), 0u);
}

}  // namespace
