/*
 * Checks l2_identify, which rescales backbones and shifts tilts in place and moves the removed
 * scale and shift into the two lambdas. A small model struct holds the arguments and can multiply
 * out the components of any cell, so a model can be compared before and after the call. The tests
 * cover the normal case, skipped features, surplus counts, the lower bound on the lambdas and
 * rejected input.
 */
#include "orv/grid_tensor/identification.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "orv/common/errors.hpp"

namespace {

using orv::grid_tensor::identification::l2_identify;
using Values = std::vector<std::vector<double>>;
using Counts = std::vector<std::vector<std::uint64_t>>;

struct Model {
    Values backbone, tilt;
    Counts counts;
    double lp = 1.0, lm = 1.0;

    void identify() { l2_identify(backbone, tilt, counts, lp, lm); }

    // f+ and f- of the cell that takes interval cell[j] of every feature j.
    std::pair<double, double> components(const std::vector<std::size_t>& cell) const {
        // Starts from the lambdas so that scale moved between them and the features cancels out in
        // the result.
        double fp = lp, fm = lm;
        for (std::size_t j = 0; j < cell.size(); ++j) {
            const double b = backbone[j][cell[j]], d = tilt[j][cell[j]];
            fp *= b * std::exp(d);
            fm *= b * std::exp(-d);
        }
        return {fp, fm};
    }
};

::testing::AssertionResult NearRel(double a, double b, double rel) {
    // The <= lets two zeros pass, while a NaN on either side makes the comparison false and fails.
    if (std::abs(a - b) <= rel * std::max(std::abs(a), std::abs(b))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " vs " << b;
}

TEST(L2Identify, NormalisesEachFeatureAndKeepsEveryCellsComponents) {
    Model m;
    m.backbone = {{0.5, 2.0, 3.0}, {4.0, 0.25}};
    m.tilt = {{0.3, -0.1, 0.7}, {1.2, 0.4}};
    m.counts = {{3, 5, 2}, {6, 4}};
    m.lp = 0.8;
    m.lm = 0.3;
    const Model before = m;
    m.identify();

    for (std::size_t j = 0; j < 2; ++j) {
        double c = 0, e = 0, s = 0;
        for (std::size_t k = 0; k < m.counts[j].size(); ++k) {
            c += m.counts[j][k];
            e += m.counts[j][k] * m.backbone[j][k] * m.backbone[j][k];
            s += m.counts[j][k] * m.tilt[j][k];
        }
        // The count-weighted mean square of the backbone must be 1 and the count-weighted mean
        // tilt 0.
        EXPECT_NEAR(e / c, 1.0, 1e-14) << "feature " << j;
        EXPECT_NEAR(s / c, 0.0, 1e-15) << "feature " << j;
    }
    for (std::size_t a = 0; a < 3; ++a) {
        for (std::size_t b = 0; b < 2; ++b) {
            const auto [fp0, fm0] = before.components({a, b});
            const auto [fp1, fm1] = m.components({a, b});
            EXPECT_TRUE(NearRel(fp1, fp0, 1e-13)) << "cell " << a << "," << b;
            EXPECT_TRUE(NearRel(fm1, fm0, 1e-13)) << "cell " << a << "," << b;
        }
    }
    // The tilt shift moves through e^{+T} and e^{-T}; only the backbone scales change the product.
    const double s0 = std::sqrt((3 * 0.25 + 5 * 4.0 + 2 * 9.0) / 10.0);
    const double s1 = std::sqrt((6 * 16.0 + 4 * 0.0625) / 10.0);
    // The mean squares are 3.875 and 9.625, so the product of the lambdas becomes 0.24 * 3.875 *
    // 9.625, about 8.95.
    EXPECT_TRUE(NearRel(m.lp * m.lm, 0.8 * 0.3 * s0 * s0 * s1 * s1, 1e-13));
}

TEST(L2Identify, DegenerateFeaturesAreSkipped) {
    // Feature 0: all-zero backbone (no energy); feature 1: counts summing to 0;
    // feature 2: empty counts; feature 3: empty values.
    Model m;
    m.backbone = {{0.0, 0.0}, {5.0, 7.0}, {3.0}, {}};
    m.tilt = {{0.0, 0.0}, {2.0, 1.0}, {4.0}, {}};
    m.counts = {{4, 6}, {0, 0}, {}, {1, 2}};
    m.lp = 0.5;
    m.lm = 0.25;
    const Model before = m;
    m.identify();
    EXPECT_EQ(m.backbone, before.backbone);
    EXPECT_EQ(m.tilt, before.tilt);
    // Compared exactly: a skipped feature must not touch the lambdas even by rounding.
    EXPECT_EQ(m.lp, 0.5);
    EXPECT_EQ(m.lm, 0.25);
}

TEST(L2Identify, ExtraCountsEnterTotalButNotWeightedSums) {
    Model m;
    m.backbone = {{2.0, 4.0}};
    m.tilt = {{1.0, 3.0}};
    m.counts = {{1, 1, 2}};  // C = 4 while only two values exist
    m.identify();
    const double s = std::sqrt(5.0);  // E = 1*4 + 1*16 = 20, E / C = 5
    // The scale s leaves the backbone and enters both lambdas, while the mean tilt of 1 enters
    // them as e^1 and e^-1.
    EXPECT_DOUBLE_EQ(m.backbone[0][0], 2.0 / s);
    EXPECT_DOUBLE_EQ(m.backbone[0][1], 4.0 / s);
    EXPECT_DOUBLE_EQ(m.tilt[0][0], 0.0);  // mean = (1 + 3) / 4 = 1
    EXPECT_DOUBLE_EQ(m.tilt[0][1], 2.0);
    EXPECT_DOUBLE_EQ(m.lp, s * std::exp(1.0));
    EXPECT_DOUBLE_EQ(m.lm, s * std::exp(-1.0));
}

TEST(L2Identify, LambdasAreFlooredAfterTheShift) {
    Model m;
    m.backbone = {{1.0, 1.0}};
    m.tilt = {{5.0, 5.0}};
    m.counts = {{1, 1}};
    m.lp = 1e-3;
    m.lm = 1e-11;  // e^{-5} * 1e-11 < 1e-12
    m.identify();
    EXPECT_DOUBLE_EQ(m.lp, 1e-3 * std::exp(5.0));
    // 1e-11 * e^-5 is about 6.7e-14, so the floor of 1e-12 replaces it. A floored lambda no longer
    // preserves the f- of the cells.
    EXPECT_EQ(m.lm, 1e-12);

    // A NaN lambda also lands on the floor instead of propagating.
    Model n;
    n.backbone = {{1.0}};
    n.tilt = {{0.0}};
    n.counts = {{1}};
    n.lp = std::nan("");
    n.identify();
    EXPECT_EQ(n.lp, 1e-12);
}

TEST(L2Identify, FewerCountSequencesIsAnInternalErrorAndChangesNothing) {
    // The two passes give first the backbone and then the tilt a third list against two count
    // lists.
    for (int which = 0; which < 2; ++which) {
        Model m;
        m.backbone = {{2.0}, {3.0}};
        m.tilt = {{1.0}, {1.0}};
        (which == 0 ? m.backbone : m.tilt).push_back({1.0});
        m.counts = {{1}, {1}};
        const Model before = m;
        EXPECT_THROW(m.identify(), orv::InternalError);
        // Normalising {2.0} would turn it into {1.0}, so this shows that the sizes are checked
        // before the first feature is changed.
        EXPECT_EQ(m.backbone, before.backbone);
        EXPECT_EQ(m.tilt, before.tilt);
        EXPECT_EQ(m.lp, before.lp);
    }
}

}  // namespace
