#include "orv/grid_tensor/two_tensor_solver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orv/common/errors.hpp"

namespace {

using orv::grid_tensor::two_tensor_solver::solve_two_tensor;
using orv::grid_tensor::two_tensor_solver::TwoTensorSolution;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Inputs {
    double qp = 0, qm = 0, qc = 0, lp = 0, lm = 0, alpha = 0, tau = 0, rho = 0;
};

TwoTensorSolution solve(const Inputs& in) {
    return solve_two_tensor(in.qp, in.qm, in.qc, in.lp, in.lm, in.alpha, in.tau, in.rho, 0.05, 20.0);
}

// The penalised objective the solver maximises, written out from its definition
// (decrease of the weighted squared error minus the three penalties).
double objective(const Inputs& in, double xp, double xm) {
    const double mpp = in.qp + in.alpha + in.tau;
    const double mmm = in.qm + in.alpha + in.tau;
    const double mpm = in.qc - in.tau;
    return 2.0 * (in.lp * xp + in.lm * xm) - (mpp * xp * xp + 2.0 * mpm * xp * xm + mmm * xm * xm) -
           in.rho * std::abs(xp - xm);
}

TEST(TwoTensorSolver, ExactUnclampedSolution) {
    const auto s = solve({.qp = 1, .qm = 1, .lp = 0.5, .lm = -0.25});
    EXPECT_DOUBLE_EQ(s.delta_plus, 0.5);
    EXPECT_DOUBLE_EQ(s.delta_minus, -0.25);
    EXPECT_DOUBLE_EQ(s.gain, 0.3125);
}

TEST(TwoTensorSolver, FactorsAreClampedAndGainUsesClampedUpdate) {
    const auto high = solve({.qp = 1, .qm = 1, .lp = 100});
    EXPECT_DOUBLE_EQ(high.delta_plus, 19.0);
    EXPECT_DOUBLE_EQ(high.delta_minus, 0.0);
    EXPECT_DOUBLE_EQ(high.gain, 3439.0);

    const auto low = solve({.qp = 1, .qm = 1, .lp = -5});
    EXPECT_NEAR(low.delta_plus, -0.95, 1e-15);
    EXPECT_DOUBLE_EQ(low.delta_minus, 0.0);
    EXPECT_NEAR(low.gain, 2.0 * 5 * 0.95 - 0.95 * 0.95, 1e-12);
}

TEST(TwoTensorSolver, AbsoluteTiltPenaltyPieces) {
    // Small rho: the x+ > x- piece, shrunk by rho/2 on each side.
    const Inputs up{.qp = 1, .qm = 1, .lp = 1, .rho = 0.2};
    const auto a = solve(up);
    EXPECT_NEAR(a.delta_plus, 0.9, 1e-15);
    EXPECT_NEAR(a.delta_minus, 0.1, 1e-15);
    EXPECT_NEAR(a.gain, 1.8 - 0.82 - 0.2 * 0.8, 1e-14);

    // Mirror image: the x- > x+ piece.
    const auto b = solve({.qp = 1, .qm = 1, .lm = 1, .rho = 0.2});
    EXPECT_NEAR(b.delta_plus, 0.1, 1e-15);
    EXPECT_NEAR(b.delta_minus, 0.9, 1e-15);

    // Large rho: neither piece keeps its ordering, so both components fuse and
    // the gain carries no rho term.
    const auto f = solve({.qp = 1, .qm = 1, .lp = 1, .rho = 10});
    EXPECT_DOUBLE_EQ(f.delta_plus, 0.5);
    EXPECT_DOUBLE_EQ(f.delta_minus, 0.5);
    EXPECT_DOUBLE_EQ(f.gain, 0.5);

    // Fused value is (lp + lm) / (M++ + M-- + 2 M+-) also with coupling and penalties.
    const Inputs coupled{.qp = 2, .qm = 3, .qc = 0.5, .lp = 1, .lm = 0.25, .alpha = 0.1, .tau = 0.2, .rho = 50};
    const auto c = solve(coupled);
    const double fused = (1 + 0.25) / ((2 + 0.3) + (3 + 0.3) + 2 * (0.5 - 0.2));
    EXPECT_NEAR(c.delta_plus, fused, 1e-14);
    EXPECT_NEAR(c.delta_minus, fused, 1e-14);
    EXPECT_NEAR(c.gain, objective(coupled, fused, fused), 1e-14);
}

TEST(TwoTensorSolver, DegenerateSystemsGiveZeroUpdate) {
    // Near-collinear system: |det| ~ 2e-13 passes the singularity test but
    // norm/|det| ~ 1e13 fails the conditioning test.
    const Inputs ill{.qp = 1, .qm = 1, .qc = -(1 - 1e-13), .lp = 0.5, .lm = 0.25};
    struct Case {
        const char* name;
        Inputs in;
    } cases[] = {
        {"all zero", {}},
        {"exactly singular with linear terms", {.qp = 1, .qm = 1, .qc = -1, .lp = 1, .lm = 2}},
        {"ill-conditioned without rho", ill},
        {"infinite curvature", {.qp = kInf, .qm = 1, .lp = 1}},
        {"NaN curvature", {.qp = kNaN, .qm = 1, .lp = 1}},
        {"NaN linear term", {.qp = 1, .qm = 1, .lp = kNaN}},
        {"NaN linear term with rho", {.qp = 1, .qm = 1, .lp = kNaN, .rho = 0.5}},
    };
    for (const auto& c : cases) {
        const auto s = solve(c.in);
        EXPECT_EQ(s.delta_plus, 0.0) << c.name;
        EXPECT_EQ(s.delta_minus, 0.0) << c.name;
        EXPECT_EQ(s.gain, 0.0) << c.name;
    }

    // The conditioning test applies only without rho: the same system is solved
    // (here the huge solution is clamped to the top factor on both sides).
    Inputs with_rho = ill;
    with_rho.rho = 0.1;
    const auto s = solve(with_rho);
    EXPECT_DOUBLE_EQ(s.delta_plus, 19.0);
    EXPECT_DOUBLE_EQ(s.delta_minus, 19.0);
    EXPECT_GT(s.gain, 0.0);
}

TEST(TwoTensorSolver, SolutionIsLocalMaximumOfObjective) {
    const Inputs cases[] = {
        {.qp = 2, .qm = 1, .qc = -0.3, .lp = 0.7, .lm = -0.2},
        {.qp = 2, .qm = 1, .qc = -0.3, .lp = 0.7, .lm = -0.2, .alpha = 0.5, .tau = 0.25},
        {.qp = 3, .qm = 4, .qc = 1.5, .lp = -1, .lm = 0.5, .tau = 0.1, .rho = 0.3},
        {.qp = 1, .qm = 2, .qc = 0.2, .lp = 0.3, .lm = 0.9, .alpha = 0.1, .rho = 0.05},
        {.qp = 5, .qm = 5, .qc = -4, .lp = 1, .lm = 1.2, .rho = 2},
    };
    const double eps = 1e-4;
    const double dirs[][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
    for (const auto& in : cases) {
        const auto s = solve(in);
        ASSERT_GT(s.delta_plus, -0.95 + eps);
        ASSERT_LT(s.delta_plus, 19.0 - eps);
        const double g = objective(in, s.delta_plus, s.delta_minus);
        EXPECT_NEAR(s.gain, g, 1e-12);
        EXPECT_GT(s.gain, 0.0);
        for (const auto& d : dirs) {
            EXPECT_LE(objective(in, s.delta_plus + eps * d[0], s.delta_minus + eps * d[1]), g + 1e-15)
                << "lp=" << in.lp << " rho=" << in.rho << " dir=(" << d[0] << "," << d[1] << ")";
        }
    }
}

TEST(TwoTensorSolver, InvalidClampBoundsAreInternalErrors) {
    const double bounds[][2] = {{20.0, 0.05}, {kNaN, 20.0}, {0.05, kNaN}};
    for (const auto& b : bounds) {
        try {
            solve_two_tensor(1, 1, 0, 0.5, 0, 0, 0, 0, b[0], b[1]);
            ADD_FAILURE() << "no error for bounds " << b[0] << ", " << b[1];
        } catch (const orv::InternalError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find("clamp_low"), std::string::npos) << msg;
            EXPECT_NE(msg.find("clamp_high"), std::string::npos) << msg;
            if (!std::isnan(b[0]) && !std::isnan(b[1])) {
                EXPECT_NE(msg.find("0.05"), std::string::npos) << msg;
            }
        }
    }
    // Equal bounds are valid: the factor is pinned.
    const auto s = solve_two_tensor(1, 1, 0, 0.5, 0, 0, 0, 0, 1.0, 1.0);
    EXPECT_EQ(s.delta_plus, 0.0);
    EXPECT_EQ(s.gain, 0.0);
}

}  // namespace
