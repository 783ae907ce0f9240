// Recomputes what the incremental fitting code keeps up to date and compares.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "orv/grid_tensor/refinement.hpp"
#include "orv/grid_tensor/state.hpp"
#include "orv/grid_tensor/two_tensor_solver.hpp"

namespace orv::testing {

// NaN agrees only with NaN; NaN against a number is a mismatch. Otherwise the allowance is abs_tol
// plus rel times the larger magnitude: at 1000 the defaults allow 1e-9 + 1e-5, while near zero
// abs_tol decides.
inline bool close(double a, double b, double rel = 1e-8, double abs_tol = 1e-9) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::abs(a - b) <= abs_tol + rel * std::max(std::abs(a), std::abs(b));
}

// Weighted moments of f+ and f- (pp, mm, pm) and their products with the working residual (rp,
// rm). They are plain sums over samples, so the terms of a run of samples are the difference of
// two prefix sums.
struct Terms {
    double pp = 0, mm = 0, pm = 0, rp = 0, rm = 0;
};

// The weight comes from residuals[c] while rp and rm use working_residuals[c]; the two arrays are
// not interchangeable here.
inline Terms terms_of(const grid_tensor::refinement::RefinementStrategy& r, const grid_tensor::FittingState& s,
                      std::size_t c) {
    const double w = r.weight(s.residuals[c]);
    const double u = s.f_plus[c], v = s.f_minus[c], res = s.working_residuals[c];
    return {w * u * u, w * v * v, w * u * v, w * res * u, w * res * v};
}

// Gain of rescaling one side of a split. With two components the fitted columns are u and -v,
// because the prediction subtracts f-; that is why pm and rm go in negated.
inline double part_gain(const grid_tensor::refinement::RefinementStrategy& r, bool single, const Terms& t) {
    if (!single)
        return grid_tensor::two_tensor_solver::solve_two_tensor(t.pp, t.mm, -t.pm, t.rp, -t.rm, r.alpha, r.tilt_tau,
                                                               r.tilt_rho, 0.05, 20.0)
            .gain;
    // One component in closed form, the factor held to [0.05, 20]. With pp = 4, rp = 2 and alpha =
    // 0 the factor is 1.5, delta 0.5 and the gain 2 * 0.5 * 2 - 0.25 * 4 = 1. A denominator that
    // is not positive gives delta 0 and gain 0. alpha damps the step but does not enter the gain.
    const double d = t.pp + r.alpha;
    const double factor = d > 0 ? t.rp / d + 1.0 : 1.0;
    const double delta = std::min(20.0, std::max(0.05, factor)) - 1.0;
    return 2.0 * delta * t.rp - delta * delta * t.pp;
}

// Per-sample components match the grid; prefix sums, interval sums and every
// cached (non-NaN) split gain match a recomputation from scratch.
inline ::testing::AssertionResult state_is_consistent(const grid_tensor::refinement::RefinementStrategy& r,
                                                      const grid_tensor::FittingState& s) {
    // At least one sample is required, since the sums below read prefix[n - 1].
    const std::size_t n = s.n_samples, p = s.n_features;
    for (std::size_t c = 0; c < n; ++c) {
        double fp = s.lambda_plus, fm = s.lambda_minus;
        for (std::size_t j = 0; j < p; ++j) {
            const auto& sp = s.split_positions[j];
            const std::size_t rank = s.stats.sample_ranks(j)[c];
            // Splits are stored as positions in the sorted order, so the interval is found from
            // the sample's rank, not its value. A rank equal to a split goes right: with splits
            // {3, 7}, rank 2 is in interval 0, rank 3 in 1 and rank 7 in 2.
            const std::size_t t = static_cast<std::size_t>(std::upper_bound(sp.begin(), sp.end(), rank) - sp.begin());
            fp *= s.backbone_values[j][t] * std::exp(s.tilt_values[j][t]);
            fm *= s.backbone_values[j][t] * std::exp(-s.tilt_values[j][t]);
        }
        if (!close(fp, s.f_plus[c], 1e-9, 1e-12) || !close(fm, s.f_minus[c], 1e-9, 1e-12))
            return ::testing::AssertionFailure() << "components of sample " << c << " are stale";
        if (!close(s.residuals[c], s.y[c] - s.y_hat[c], 0, 1e-12))
            return ::testing::AssertionFailure() << "residual of sample " << c << " is stale";
    }
    const bool single = grid_tensor::is_single_component(s);
    for (std::size_t j = 0; j < p; ++j) {
        const auto& sorted = s.stats.sorted_indices(j);
        // prefix[k] includes sample sorted[k], so it covers the first k + 1 samples.
        std::vector<Terms> prefix(n);
        Terms run;
        for (std::size_t k = 0; k < n; ++k) {
            const Terms t = terms_of(r, s, sorted[k]);
            run.pp += t.pp; run.mm += t.mm; run.pm += t.pm; run.rp += t.rp; run.rm += t.rm;
            prefix[k] = run;
        }
        // Terms of the half-open range [a, b) of sorted positions: sums(2, 5) is prefix[4] -
        // prefix[1]. b must be at least 1.
        auto sums = [&](std::size_t a, std::size_t b) {
            Terms out = prefix[b - 1];
            if (a > 0) {
                out.pp -= prefix[a - 1].pp; out.mm -= prefix[a - 1].mm; out.pm -= prefix[a - 1].pm;
                out.rp -= prefix[a - 1].rp; out.rm -= prefix[a - 1].rm;
            }
            return out;
        };
        if (s.stats.bin_edges[j].empty()) {
            for (std::size_t k = 0; k < n; ++k) {
                // current_prefix_entry takes a number of samples, hence k + 1 against prefix[k].
                const auto ps = grid_tensor::refinement::current_prefix_entry(s, j, k + 1);
                if (!close(ps.rp, prefix[k].rp, 1e-7, 1e-7) || !close(ps.pp, prefix[k].pp, 1e-7, 1e-7) ||
                    !close(ps.mm, prefix[k].mm, 1e-7, 1e-7))
                    return ::testing::AssertionFailure() << "prefix sums of feature " << j << " differ at " << k;
            }
        } else {
            const auto& edges = s.stats.bin_edges[j];
            for (std::size_t i = 0; i <= edges.size(); ++i) {
                // With bins, prefix entries are compared only at the bin edges, and the last step,
                // past the final edge, stands for all n samples.
                const double want = i < edges.size() ? prefix[edges[i] - 1].rp : prefix[n - 1].rp;
                const auto got = grid_tensor::refinement::current_prefix_entry(s, j, i < edges.size() ? edges[i] : n);
                if (!close(got.rp, want, 1e-7, 1e-7))
                    return ::testing::AssertionFailure() << "bin prefix sums of feature " << j << " differ at " << i;
            }
        }
        const auto& sp = s.split_positions[j];
        for (std::size_t t = 0; t <= sp.size(); ++t) {
            const std::size_t a = t == 0 ? 0 : sp[t - 1];
            const std::size_t e = t == sp.size() ? n : sp[t];
            const Terms total = sums(a, e);
            // k is the number of sorted samples left of the cut, counted from the start of the
            // feature. For the interval [0, 5) it takes the values 1, 2 and 3.
            for (std::size_t k = a + 1; k + 1 < e; ++k) {
                const double cached = grid_tensor::refinement::split_gain(s, j, k);
                if (std::isnan(cached)) continue;
                const Terms left = sums(a, k);
                const Terms right{total.pp - left.pp, total.mm - left.mm, total.pm - left.pm, total.rp - left.rp,
                                  total.rm - left.rm};
                // The cached gain is the sum of both sides' gains, with nothing subtracted for the
                // unsplit interval.
                const double want = part_gain(r, single, left) + part_gain(r, single, right);
                if (!close(cached, want, 1e-6, 1e-7))
                    return ::testing::AssertionFailure() << "split gain of feature " << j << " at " << k << " is "
                                                         << cached << ", recomputed " << want;
            }
            // Interval sums are compared only when the feature has splits and the cache holds one
            // entry per interval.
            if (!sp.empty() && s.stats.interval_stats[j].size() == sp.size() + 1) {
                const auto& is = s.stats.interval_stats[j][t];
                if (is.count != e - a || !close(is.rp, total.rp, 1e-7, 1e-7))
                    return ::testing::AssertionFailure() << "interval " << t << " of feature " << j << " is stale";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace orv::testing
