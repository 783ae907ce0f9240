/*
 * Evaluates a fitted product model and supplies the small numeric helpers around it. A prediction
 * finds, for each column, the interval that holds the value, multiplies that interval's two
 * factors into running products that start at lambda_plus and lambda_minus, and returns their
 * difference. The interval lookup and the bounds follow one convention: a value equal to a split
 * belongs to the interval on its right. The residual helpers take a null weight pointer as weight
 * 1 for every row.
 */
#include "orv/grid_tensor/grid_tensor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orv/common/errors.hpp"
#include "orv/common/thread_pool.hpp"

namespace orv::grid_tensor {

double weighted_square_sum(const std::vector<double>& residuals, const double* weight) {
    double sum = 0.0;
    if (!weight) {
        for (double r : residuals) sum += r * r;
    } else {
        for (std::size_t i = 0; i < residuals.size(); ++i) sum += weight[i] * residuals[i] * residuals[i];
    }
    return sum;
}

double weight_total(std::size_t n, const double* weight) {
    if (!weight) return static_cast<double>(n);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += weight[i];
    return total;
}

// The buffer is resized to y_hat's length, so a caller can reuse it between calls; y and a
// non-null weight must hold at least that many values. Residuals 1 and 3 with weights 3 and 1 give
// (3*1 + 1*9) / 4 = 3.
double mean_square_residuals(const VectorView& y, const std::vector<double>& y_hat, std::vector<double>& residuals,
                             const double* weight) {
    const std::size_t n = y_hat.size();
    residuals.resize(n);
    for (std::size_t i = 0; i < n; ++i) residuals[i] = y[i] - y_hat[i];
    return weighted_square_sum(residuals, weight) / weight_total(n, weight);
}

// The binary search needs ascending splits. With splits {1, 3}, 0.5 gives 0, 1 gives 1 and 3 gives
// 2, so the result runs from 0 to splits.size() and a value list needs one entry more than there
// are splits.
std::size_t interval_index(const std::vector<double>& splits, double v) {
    if (splits.empty()) return 0;
    // upper_bound: first split strictly greater than v; NaN compares false with
    // everything, so upper_bound would run to the end — treat it explicitly.
    if (std::isnan(v)) return 0;
    return static_cast<std::size_t>(std::upper_bound(splits.begin(), splits.end(), v) - splits.begin());
}

// Yields one interval more than there are splits: {1, 3} gives (-inf, 1), (1, 3), (3, +inf), and
// no splits give the whole line.
std::vector<Bounds> intervals_from_splits(const std::vector<double>& splits) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Bounds> out;
    out.reserve(splits.size() + 1);
    double lower = -inf;
    for (double s : splits) {
        out.emplace_back(lower, s);
        lower = s;
    }
    out.emplace_back(lower, inf);
    return out;
}

std::vector<double> GridTensor::predict(const MatrixView& x) const {
    // Fewer columns than features is accepted: the features beyond x.cols then contribute no
    // factor. These three checks also keep the unchecked indexing by j below within the lists.
    if (x.cols > splits.size()) throw_index_error("feature", x.cols - 1, splits.size());
    if (x.cols > backbone_values.size()) throw_index_error("backbone_values", x.cols - 1, backbone_values.size());
    if (x.cols > tilt_values.size()) throw_index_error("tilt_values", x.cols - 1, tilt_values.size());
    std::vector<double> out(x.rows);
    bool well_formed = true;
    for (std::size_t j = 0; j < x.cols; ++j)
        well_formed = well_formed && backbone_values[j].size() > splits[j].size() &&
                      tilt_values[j].size() > splits[j].size();
    if (!well_formed) {
        // A record whose value lists are shorter than its grid fails only when a
        // row reaches a missing interval.
        for (std::size_t i = 0; i < x.rows; ++i) {
            double fp = lambda_plus;
            double fm = lambda_minus;
            for (std::size_t j = 0; j < x.cols; ++j) {
                const std::size_t k = interval_index(splits[j], x(i, j));
                const double b = at(backbone_values[j], k, "backbone_values");
                const double d = at(tilt_values[j], k, "tilt_values");
                fp *= b * std::exp(d);
                fm *= b * std::exp(-d);
            }
            out[i] = fp - fm;
        }
        return out;
    }
    // Interval factors b e^d and b e^-d taken once; rows are independent and
    // each is computed by the same operations whatever the thread count.
    std::vector<std::vector<double>> plus(x.cols), minus(x.cols);
    for (std::size_t j = 0; j < x.cols; ++j) {
        // m is the number of values interval_index can return; well_formed has shown that both
        // lists are at least this long, so they are read unchecked.
        const std::size_t m = splits[j].size() + 1;
        plus[j].resize(m);
        minus[j].resize(m);
        for (std::size_t k = 0; k < m; ++k) {
            const double b = backbone_values[j][k];
            const double d = tilt_values[j][k];
            plus[j][k] = b * std::exp(d);
            minus[j][k] = b * std::exp(-d);
        }
    }
    common::for_rows(x.rows, x.cols, [&](std::size_t i) {
        double fp = lambda_plus;
        double fm = lambda_minus;
        for (std::size_t j = 0; j < x.cols; ++j) {
            const std::size_t k = interval_index(splits[j], x(i, j));
            fp *= plus[j][k];
            fm *= minus[j][k];
        }
        out[i] = fp - fm;
    });
    return out;
}

// b * cosh(d) is the average of the two factors b e^d and b e^-d that predict multiplies in; for d
// = 0 it is b itself.
std::vector<std::vector<double>> GridTensor::get_mean_factor() const {
    const std::size_t p = std::min(backbone_values.size(), tilt_values.size());
    std::vector<std::vector<double>> out(p);
    for (std::size_t j = 0; j < p; ++j) {
        const std::size_t m = std::min(backbone_values[j].size(), tilt_values[j].size());
        out[j].resize(m);
        for (std::size_t k = 0; k < m; ++k) out[j][k] = backbone_values[j][k] * std::cosh(tilt_values[j][k]);
    }
    return out;
}

}  // namespace orv::grid_tensor
