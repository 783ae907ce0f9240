// A Newton fit's trees weigh rows by hessians, but min_interval_samples still
// counts rows: Poisson hessians of large means are far above 1 (each row
// would count as hundreds) and log-loss ones are below 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>

#include "fit_fixtures.hpp"
#include "orv/forest/newton.hpp"
#include "orv/forest/params.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/loss/loss.hpp"

namespace {

struct Case {
    const char* loss;
    std::optional<std::uint16_t> max_bins;
};

class NewtonCounts : public ::testing::TestWithParam<Case> {};

// One best split per tree on one feature whose five top rows stand out: the
// best split isolates them unless min_interval_samples, counted in rows,
// keeps it 30 rows from either end.
TEST_P(NewtonCounts, TheSplitLeavesMinIntervalSamplesRowsOnEachSide) {
    const Case c = GetParam();
    const bool poisson = c.loss == std::string("poisson");
    constexpr std::size_t kRows = 300, kTop = 5;
    constexpr std::uint64_t kMin = 30;
    orv::testing::Data d;
    d.n = kRows;
    d.p = 1;
    for (std::size_t i = 0; i < kRows; ++i) {
        d.x.push_back(static_cast<double>((i * 97) % kRows));  // a permutation of 0 .. n - 1
        const bool top = d.x.back() >= static_cast<double>(kRows - kTop);
        // Poisson means in the hundreds (hessians of about 200 per row).
        d.y.push_back(poisson ? (top ? 2000.0 : std::round(200.0 + 20.0 * std::sin(0.1 * d.x.back()))) : top);
    }
    orv::forest::ORVBoostedParams params;
    params.epochs = 2;
    params.log_level = "off";
    params.sp_params.n_trees = 2;
    auto& tg = params.sp_params.tg_params;
    tg.n_iter = 1;
    tg.max_bins = c.max_bins;
    tg.split_strategy_params = orv::grid_tensor::BestSplit{kMin, 0.0, 0.0};
    const auto loss = orv::loss::make_loss(c.loss, 0.5);
    const auto data = orv::grid_tensor::check_training_data(d.xv(), d.yv());
    const auto fit = orv::forest::fit_boosted_loss(data, params, *loss, loss->initial_raw(d.yv(), {}));
    std::size_t splits = 0;
    for (const auto& stage : fit.stages)
        for (const auto& tree : stage.grid_tensors) {
            splits += tree.splits[0].size();
            for (const std::uint64_t rows : tree.interval_counts[0]) EXPECT_GE(rows, kMin);
        }
    EXPECT_GT(splits, 0u);  // the rule was exercised
}

INSTANTIATE_TEST_SUITE_P(Losses, NewtonCounts,
                         ::testing::Values(Case{"poisson", std::nullopt}, Case{"poisson", 64},
                                           Case{"log_loss", std::nullopt}, Case{"log_loss", 64}),
                         [](const auto& info) {
                             return std::string(info.param.loss) + (info.param.max_bins ? "_binned" : "_positions");
                         });

}  // namespace
