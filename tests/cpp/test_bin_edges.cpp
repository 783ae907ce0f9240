#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "orv/binned/data.hpp"
#include "orv/binned/edges.hpp"
#include "orv/common/matrix.hpp"

namespace binned = orv::binned;
using orv::MatrixView;

namespace {

// The edges of one column (given in ascending order, so the sorted order is the identity).
std::vector<std::uint32_t> edges_of(const std::vector<double>& column, std::uint16_t max_bins) {
    std::vector<std::uint32_t> sorted(column.size());
    std::iota(sorted.begin(), sorted.end(), 0u);
    return binned::value_edges(MatrixView::row_major(column.data(), column.size(), 1), sorted, 0, max_bins,
                               column.size());
}

std::vector<double> runs(const std::vector<std::pair<double, std::size_t>>& values) {
    std::vector<double> out;
    for (const auto& [v, count] : values) out.insert(out.end(), count, v);
    return out;
}

struct EdgeCase {
    const char* name;
    std::vector<double> column;
    std::uint16_t max_bins;
    std::vector<std::uint32_t> want;
};

}  // namespace

TEST(BinEdges, FollowTheDistinctValues) {
    std::vector<double> long_tie = runs({{0.0, 600}});
    for (int i = 1; i <= 400; ++i) long_tie.push_back(i);
    const std::vector<EdgeCase> cases = {
        // At most max_bins values: one bin per value, wherever the quantiles fall.
        {"one bin per value", runs({{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}}), 16, {2, 4, 6, 8}},
        {"as many values as bins", runs({{0, 7}, {1, 1}, {2, 1}, {3, 1}}), 4, {7, 8, 9}},
        {"constant", runs({{5.0, 9}}), 4, {}},
        // Neighbours closer than the tie tolerance are one value.
        {"near-tie", {0.0, 1e-17, 2.0, 2.0}, 2, {2}},
        // More values than bins: the quantile 6 falls inside the run of 1s and
        // moves to its nearer end (5), not to the far one (11).
        {"moved to the nearer end", runs({{0, 5}, {1, 6}, {2, 1}}), 2, {5}},
        {"equal distances take the lower end", runs({{0, 4}, {1, 2}, {2, 3}, {3, 1}}), 2, {4}},
        // Quantiles 250 and 500 lie in a run of 600 tied values: both move to
        // its end, one edge, instead of being dropped; 750 stays.
        {"quantiles inside a long run", long_tie, 4, {600, 750}},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edges_of(c.column, c.max_bins), c.want);
    }
}

// The bins of a tied column under the value rule against the quantile rule:
// every value keeps its bin, where the quantile rule keeps only the quantiles
// that happen to fall on a change of value.
TEST(BinEdges, BinnedDataTakesTheValueRuleWhenAsked) {
    const std::size_t n = 1000;
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>((i * 7919) % 37) / 10.0;  // 37 values in turn
    const MatrixView view = MatrixView::row_major(x.data(), n, 1);
    const auto by_value = binned::BinnedData::compute(view, nullptr, 255, true);
    const auto quantile = binned::BinnedData::compute(view, nullptr, 255, false);
    EXPECT_TRUE(by_value->by_value);
    EXPECT_EQ(by_value->features[0].bins(), 37u);
    EXPECT_LT(quantile->features[0].bins(), 37u);
    for (std::size_t b = 1; b < 37; ++b) EXPECT_DOUBLE_EQ(by_value->features[0].values[b], b / 10.0);
    // Every row's code is the index of its value.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(by_value->codes8[i], (i * 7919) % 37) << "row " << i;
}

// Missing rows keep a bin of their own under the value rule: the present
// values get one bin each, and every NaN row the code after them.
TEST(BinEdges, TheValueRuleBinsMissingRowsApart) {
    const std::size_t n = 600;
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = i % 5 == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(i % 3);
    const MatrixView view = MatrixView::row_major(x.data(), n, 1);
    const auto bins = binned::BinnedData::compute(view, nullptr, 255, true);
    const auto& f = bins->features[0];
    ASSERT_TRUE(f.missing_bin());
    EXPECT_EQ(f.missing, n / 5);
    EXPECT_EQ(f.bins(), 4u);  // the values 0, 1, 2 and the missing bin
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(bins->codes8[i], i % 5 == 0 ? 3u : i % 3) << "row " << i;
}
