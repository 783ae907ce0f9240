/*
 * Checks the per-tree feature draw by how many features it keeps, then the masking step that
 * strips dropped features from the split state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "orv/common/random.hpp"
#include "orv/grid_tensor/tree_features.hpp"

namespace {

using namespace orv::grid_tensor;

TEST(TreeFeatures, DrawsRoundedShareAtLeastOne) {
    // The share rounds to nearest with halves going up, so 10 * 0.25 = 2.5 keeps 3, while 5 * 0.01
    // = 0.05 would round to 0 and is raised to 1.
    struct Case { std::size_t p; double fraction; std::size_t kept; } cases[] = {
        {10, 0.3, 3}, {10, 0.25, 3}, {5, 0.4, 2}, {5, 0.01, 1}, {7, 1.0, 7}, {1, 0.5, 1},
    };
    for (const auto& c : cases) {
        auto rng = orv::random::ChaCha12Rng::seed_from_u64(5);
        const auto keep = draw_tree_features(rng, c.p, c.fraction);
        ASSERT_EQ(keep.size(), c.p);
        EXPECT_EQ(static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true)), c.kept)
            << c.p << " features at " << c.fraction;
    }
}

TEST(TreeFeatures, OtherFeaturesLoseEveryAdmissiblePosition) {
    SplitStrategyState split;
    split.allowed = {{{1, 4}}, {{1, 2}, {5, 3}}, {{2, 2}}};
    // Each count is the sum of the second numbers in that feature's pairs, as in 2 + 3 = 5 for the
    // middle one.
    split.allowed_counts = {4, 5, 2};
    keep_features(split, {true, false, true});
    EXPECT_EQ(split.allowed[0].size(), 1u);
    EXPECT_TRUE(split.allowed[1].empty());
    EXPECT_EQ(split.allowed_counts, (std::vector<std::size_t>{4, 0, 2}));

    // Without the option nothing is drawn: the generator is where it was.
    GridTensorParams params;
    auto a = orv::random::ChaCha12Rng::seed_from_u64(9), b = a;
    restrict_tree_features(params, split, a);
    EXPECT_EQ(a.next_u64(), b.next_u64());
}

}  // namespace
