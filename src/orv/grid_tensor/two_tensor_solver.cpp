#include "orv/grid_tensor/two_tensor_solver.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "orv/common/errors.hpp"
#include "orv/common/format.hpp"

namespace orv::grid_tensor::two_tensor_solver {

namespace {

// Below this |det| the 2x2 system is treated as singular.
constexpr double kDetEps = 1e-15;
// Frobenius norm over |det| above this: too ill-conditioned to trust the solve.
constexpr double kMaxCondition = 1e12;

struct Pair {
    double plus;
    double minus;
};

bool finite(const Pair& x) { return std::isfinite(x.plus) && std::isfinite(x.minus); }

}  // namespace

TwoTensorSolution solve_two_tensor(double quad_plus, double quad_minus, double quad_cross, double lin_plus,
                                   double lin_minus, double alpha, double tilt_tau, double tilt_rho,
                                   double clamp_low, double clamp_high) {
    // The bounds are constants at every call site; a bad pair is a programming error,
    // and it is checked first so that no path can skip it.
    if (std::isnan(clamp_low) || std::isnan(clamp_high) || !(clamp_low <= clamp_high)) {
        throw InternalError("invalid clamp bounds: clamp_low = " + format::debug(clamp_low) +
                            ", clamp_high = " + format::debug(clamp_high));
    }

    const double mpp = quad_plus + alpha + tilt_tau;
    const double mmm = quad_minus + alpha + tilt_tau;
    const double mpm = quad_cross - tilt_tau;
    const double det = mpp * mmm - mpm * mpm;

    auto solve = [&](double p, double m) {
        return Pair{(mmm * p - mpm * m) / det, (mpp * m - mpm * p) / det};
    };

    Pair x{0.0, 0.0};
    if (std::isfinite(det) && std::abs(det) >= kDetEps) {
        if (tilt_rho == 0.0) {
            const double frob = std::sqrt(mpp * mpp + mmm * mmm + 2.0 * mpm * mpm);
            if (!(frob / std::abs(det) > kMaxCondition)) {
                x = solve(lin_plus, lin_minus);
                if (!finite(x)) x = {0.0, 0.0};
            }
        } else {
            // The absolute penalty splits the plane along x+ = x-: try the piece with
            // x+ > x-, then x- > x+, and fall back to the fused line x+ = x-.
            const double h = 0.5 * tilt_rho;
            const Pair upper = solve(lin_plus - h, lin_minus + h);
            const Pair lower = solve(lin_plus + h, lin_minus - h);
            if (finite(upper) && upper.plus > upper.minus) {
                x = upper;
            } else if (finite(lower) && lower.minus > lower.plus) {
                x = lower;
            } else {
                const Pair a = solve(lin_plus, lin_minus);
                const Pair w{(mmm + mpm) / det, (-mpp - mpm) / det};
                if (finite(a) && finite(w)) {
                    const double g = w.plus - w.minus;
                    if (std::abs(g) > kDetEps) {  // false for NaN as well
                        const double k = (a.plus - a.minus) / g;
                        x = {a.plus - k * w.plus, a.minus - k * w.minus};
                        if (!finite(x)) x = {0.0, 0.0};
                    }
                }
            }
        }
    }

    x.plus = std::min(clamp_high, std::max(clamp_low, 1.0 + x.plus)) - 1.0;
    x.minus = std::min(clamp_high, std::max(clamp_low, 1.0 + x.minus)) - 1.0;

    // A zero update changes nothing; reporting 0 keeps non-finite inputs from
    // leaking a NaN gain through 0 * NaN.
    if (x.plus == 0.0 && x.minus == 0.0) return {x.plus, x.minus, 0.0};

    const double gain = 2.0 * (lin_plus * x.plus + lin_minus * x.minus) -
                        (mpp * x.plus * x.plus + 2.0 * mpm * x.plus * x.minus + mmm * x.minus * x.minus) -
                        tilt_rho * std::abs(x.plus - x.minus);
    return {x.plus, x.minus, gain};
}

}  // namespace orv::grid_tensor::two_tensor_solver
