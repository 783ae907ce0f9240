// The grid tensor record: a two-tensor product model on a per-feature grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orv/common/matrix.hpp"

namespace orv::grid_tensor {

using Bounds = std::pair<double, double>;  // (lower, upper): [lower, upper)

struct GridTensor {
    std::vector<std::vector<double>> splits;
    std::vector<std::vector<std::uint64_t>> interval_counts;
    std::vector<std::vector<Bounds>> intervals;
    double scaling = 1.0;
    std::vector<std::vector<double>> backbone_values;
    std::vector<std::vector<double>> tilt_values;
    double lambda_plus = 0.0;
    double lambda_minus = 0.0;

    std::size_t n_features() const { return splits.size(); }

    // f+ - f- per row. Throws InternalError when x has more columns than the
    // tensor has features or when the record's lengths contradict each other.
    std::vector<double> predict(const MatrixView& x) const;

    // b * cosh(d) per interval (over the shorter lists).
    std::vector<std::vector<double>> get_mean_factor() const;

    bool operator==(const GridTensor&) const = default;
};

struct FitResult {
    std::vector<double> residuals;
    std::vector<double> y_hat;
    double error = 0.0;
    // Boosted fits with a run database: why its final flush failed, if it did.
    // The fit itself succeeded; the caller decides how to tell the user.
    std::optional<std::string> flush_error;
};

// Sample weights are a plain pointer to one value per row, null when the fit
// is unweighted: the unweighted sums below are the ones taken before weights
// existed, and a weight of 1 gives the same bits (w * t is exact for w = 1).

// Sum of w r^2 over the residuals (r^2 without weights).
double weighted_square_sum(const std::vector<double>& residuals, const double* weight);
// Sum of the n weights (n without weights).
double weight_total(std::size_t n, const double* weight);
// Fills residuals = y - y_hat and returns their weighted mean square.
double mean_square_residuals(const VectorView& y, const std::vector<double>& y_hat, std::vector<double>& residuals,
                             const double* weight);

// Number of split values <= v (NaN -> 0): the interval of v.
std::size_t interval_index(const std::vector<double>& splits, double v);

// Intervals (-inf, s0), (s0, s1), ..., (s_last, +inf) for ascending splits.
std::vector<Bounds> intervals_from_splits(const std::vector<double>& splits);

}  // namespace orv::grid_tensor
