/*
 * Checks how apply_histogram_binning_mask thins the split candidates of a fitting state. A fixture
 * builds an initialized state from plain columns, the mask returns a second state, and helpers
 * compare the two position by position in sorted order. Where bins are made, the state gains edges
 * and one prefix sum per bin and gives up its per-sample prefix sums. Features for which no edge
 * survives must come back as they were.
 */
#include "orv/grid_tensor/histogram_binning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/grid_tensor/refinement.hpp"
#include "orv/grid_tensor/state.hpp"

namespace {

using namespace orv::grid_tensor;

// Owns the data behind the state's views.
struct Fixture {
    orv::Matrix x;
    std::vector<double> y;
    FittingState state;

    explicit Fixture(const std::vector<std::vector<double>>& columns) {
        const std::size_t n = columns.front().size();
        // x and y get their final size and contents before the state is created, because the state
        // is built from views into them.
        x = orv::Matrix(n, columns.size());
        y.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < columns.size(); ++j) x(i, j) = columns[j][i];
            y[i] = std::sin(0.7 * static_cast<double>(i)) + 0.1 * static_cast<double>(i % 3);
        }
        state = refinement::initialize(refinement::RefinementStrategy{},
                                       FittingState::create(x.view(), orv::VectorView::of(y)));
    }
};

// 7919 is prime, so i * 7919 mod n visits each of 0..n-1 once unless n is a multiple of 7919. For
// n = 10 the result is 0, 9, 8, ..., 1.
std::vector<double> distinct(std::size_t n) {
    std::vector<double> v(n);
    // Not in sorted order, so sorted positions differ from sample ids.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>((i * 7919) % n);
    return v;
}

// Compares without tolerance, so a bin's sums must equal the sample prefix at its last position
// bit for bit.
bool same_prefix(const PrefixStats& a, const PrefixStats& b) {
    return a.pp == b.pp && a.mm == b.mm && a.pm == b.pm && a.rp == b.rp &&
           a.rm == b.rm;
}

// NaN marks a position that is no candidate, and NaN never equals itself, so two NaNs are matched
// explicitly.
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Position q of feature j is a candidate exactly when it is listed in `kept`; kept
// positions hold their old gains, every other one is NaN.
::testing::AssertionResult MaskIs(const FittingState& before, const FittingState& after, std::size_t j,
                                  const std::vector<std::size_t>& kept) {
    const auto& b = before.stats;
    const auto& a = after.stats;
    // Walks `kept` in step with q, which requires ascending positions: an entry that is out of
    // order would never be reached, and the entries behind it would be expected to be NaN.
    std::size_t next = 0;
    for (std::size_t q = 0; q < after.n_samples; ++q) {
        const bool keep = next < kept.size() && kept[next] == q;
        if (keep) ++next;
        const bool ok = keep ? same_value(a.split_error_reductions[j][q], b.split_error_reductions[j][q])
                             : std::isnan(a.split_error_reductions[j][q]);
        if (!ok) return ::testing::AssertionFailure() << "feature " << j << " position " << q << (keep ? " (kept)" : "");
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Unchanged(const FittingState& before, const FittingState& after, std::size_t j) {
    std::vector<std::size_t> all(after.n_samples);
    // Listing every position as kept makes MaskIs compare all gains, including those that were
    // already NaN.
    for (std::size_t q = 0; q < all.size(); ++q) all[q] = q;
    auto r = MaskIs(before, after, j, all);
    if (!r) return r;
    if (!after.stats.bin_edges[j].empty() || !after.stats.bin_prefix_stats[j].empty())
        return ::testing::AssertionFailure() << "feature " << j << " got bins";
    if (after.stats.prefix_stats[j].size() != before.stats.prefix_stats[j].size())
        return ::testing::AssertionFailure() << "feature " << j << " lost its prefix sums";
    return ::testing::AssertionSuccess();
}

TEST(HistogramBinning, NoBinningSettingsLeaveStateUnchanged) {
    Fixture f({distinct(10), distinct(10)});
    for (std::optional<std::uint16_t> mb : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{0},
                                            std::optional<std::uint16_t>{1}}) {
        const FittingState out = apply_histogram_binning_mask(f.state, mb);
        for (std::size_t j = 0; j < 2; ++j) EXPECT_TRUE(Unchanged(f.state, out, j));
    }
}

TEST(HistogramBinning, TwoBinsOnTenValuesKeepOnlyTheMiddle) {
    Fixture f({distinct(10)});
    ASSERT_FALSE(std::isnan(f.state.stats.split_error_reductions[0][5]));
    const FittingState out = apply_histogram_binning_mask(f.state, 2);
    // Two bins over ten samples put the only edge at 10 * 1 / 2 = 5, the first position of the
    // right-hand bin.
    EXPECT_EQ(out.stats.bin_edges[0], (std::vector<std::size_t>{5}));
    EXPECT_TRUE(MaskIs(f.state, out, 0, {5}));
    ASSERT_EQ(out.stats.bin_prefix_stats[0].size(), 2u);
    // Bin 0 covers positions 0 to 4 and bin 1 ends at 9, so their cumulative sums are the sample
    // prefixes at 4 and 9.
    EXPECT_TRUE(same_prefix(out.stats.bin_prefix_stats[0][0], f.state.stats.prefix_stats[0][4]));
    EXPECT_TRUE(same_prefix(out.stats.bin_prefix_stats[0][1], f.state.stats.prefix_stats[0][9]));
    EXPECT_TRUE(out.stats.prefix_stats[0].empty());
}

TEST(HistogramBinning, MoreBinsThanSamplesMatchesNoBinningExceptPrefixes) {
    // Ties at sorted positions 3 (2.0, 2.0) and 7 (5.0, 5.0).
    const std::vector<double> col{0.0, 1.0, 2.0, 2.0, 3.0, 4.0, 5.0, 5.0, 6.0, 7.0};
    Fixture f({col});
    const FittingState out = apply_histogram_binning_mask(f.state, 500);
    // Of the ten positions, 0 has nothing to its left and 3 and 7 repeat the value before them,
    // which leaves seven edges.
    const std::vector<std::size_t> edges{1, 2, 4, 5, 6, 8, 9};
    EXPECT_EQ(out.stats.bin_edges[0], edges);
    // Position 0 and the tie positions were never candidates, so nothing else changes.
    std::vector<std::size_t> all(10);
    for (std::size_t q = 0; q < 10; ++q) all[q] = q;
    EXPECT_TRUE(MaskIs(f.state, out, 0, all));
    // Seven edges make eight bins. Bin 2, for example, ends just before edge 4 and so carries the
    // sample prefix at position 3, covering both copies of 2.0.
    ASSERT_EQ(out.stats.bin_prefix_stats[0].size(), edges.size() + 1);
    for (std::size_t i = 0; i < edges.size(); ++i)
        EXPECT_TRUE(same_prefix(out.stats.bin_prefix_stats[0][i], f.state.stats.prefix_stats[0][edges[i] - 1]));
    EXPECT_TRUE(out.stats.prefix_stats[0].empty());
}

TEST(HistogramBinning, QuantileEdgesOnThousandSamples) {
    const std::size_t n = 1000;
    std::vector<double> tied(n), constant(n, 3.0), runs(n), runs_across_edges(n);
    for (std::size_t i = 0; i < n; ++i) {
        tied[i] = static_cast<double>(i);
        runs[i] = static_cast<double>(i / 250);                     // runs start at 250, 500, 750
        runs_across_edges[i] = static_cast<double>((i + 1) / 250);  // runs start at 249, 499, 749
    }
    tied[500] = tied[499];  // the middle edge falls inside a tie and is dropped
    Fixture f({distinct(n), tied, constant, runs, runs_across_edges});
    const FittingState out = apply_histogram_binning_mask(f.state, 4);

    // Four bins over 1000 samples place the quantile edges at 250, 500 and 750.
    EXPECT_EQ(out.stats.bin_edges[0], (std::vector<std::size_t>{250, 500, 750}));
    EXPECT_TRUE(MaskIs(f.state, out, 0, {250, 500, 750}));
    ASSERT_EQ(out.stats.bin_prefix_stats[0].size(), 4u);
    EXPECT_TRUE(same_prefix(out.stats.bin_prefix_stats[0][3], f.state.stats.prefix_stats[0][n - 1]));
    // Bin 1 ends just before edge 500, hence the prefix at 499.
    EXPECT_TRUE(same_prefix(out.stats.bin_prefix_stats[0][1], f.state.stats.prefix_stats[0][499]));

    EXPECT_EQ(out.stats.bin_edges[1], (std::vector<std::size_t>{250, 750}));
    EXPECT_TRUE(MaskIs(f.state, out, 1, {250, 750}));
    EXPECT_EQ(out.stats.bin_prefix_stats[1].size(), 3u);

    EXPECT_TRUE(Unchanged(f.state, out, 2));  // constant: every quantile inside the tie
    EXPECT_EQ(out.stats.bin_edges[3], (std::vector<std::size_t>{250, 500, 750}));
    // Here positions 249 and 250 both hold 1.0, and likewise around 500 and 750. All three
    // quantile edges fall inside ties, so the feature gets no bins although it has other valid
    // split positions.
    EXPECT_TRUE(Unchanged(f.state, out, 4));
}

}  // namespace
