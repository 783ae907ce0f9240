/*
 * Averages the model over data rows while some features are held at chosen values. Each half of a
 * stage is a product of one factor per feature, so the average splits: the factors of the free
 * features are averaged over data_x into one constant per half, and the factors of the fixed
 * features are multiplied on for each requested point. One function does this for a given set of
 * fixed features, the other for each feature on its own. Both validate all stages before starting
 * parallel work, and each job writes only its own stage's constants and column pair.
 */
#include "orv/interpret/partial_dependence.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>

#include "orv/common/errors.hpp"
#include "orv/common/thread_pool.hpp"

namespace orv::interpret {

namespace {

// What one feature contributes to the two products of a stage. With b = 2 and d = ln 3, plus is 2
// * 3 = 6 and minus is 2 / 3.
struct HalfFactors {
    double plus;
    double minus;
};

// b e^d and b e^-d of v's interval on feature j (tensor lists already checked).
HalfFactors half_factors(const grid_tensor::GridTensor& t, std::size_t j, double v) {
    const std::size_t k = detail::clamped_interval(t, j, v);
    const double b = detail::backbone_at(t, j, k);
    const double d = detail::tilt_at(t, j, k);
    return {b * std::exp(d), b * std::exp(-d)};
}

// The stage scalings folded into the lambdas; the minus half keeps its sign so
// the two halves of a stage are simply added.
std::pair<double, double> effective_lambdas(const stage_predictor::StagePredictor& stage) {
    const double sp = stage.weight_plus();
    const double sm = stage.weight_minus();
    // With weights 2 and 1 and lambdas 3 and 4 this gives {6, -4}.
    return {sp * stage.primary_grid_tensor.lambda_plus, -sm * stage.primary_grid_tensor.lambda_minus};
}

}  // namespace

// Column pos of fixed_values belongs to feature fixed_indices[pos], in the caller's order. Since
// the data average is taken once per stage and not once per point, the work grows with data rows
// plus points, not with their product.
PartialDependence compute_partial_dependence_function(const Stages& stages, const std::vector<std::uint64_t>& fixed_indices,
                                                      const MatrixView& fixed_values, const MatrixView& data_x) {
    const std::size_t m = fixed_indices.size();
    if (fixed_values.cols != m)
        throw ValueError("fixed_values must have " + std::to_string(m) + " columns (one per fixed_indices), got " +
                         std::to_string(fixed_values.cols));
    {
        // A copy is sorted because the original order pairs the indices with the columns of
        // fixed_values. A repeated index would multiply its factor in twice.
        std::vector<std::uint64_t> sorted = fixed_indices;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            throw ValueError("fixed_indices must contain unique values");
    }

    const std::size_t s = stages.size();
    const std::size_t n_obs = fixed_values.rows;
    const std::size_t n = data_x.rows;
    // Bounds the size of the result before the matrix below is allocated.
    detail::checked_count(n_obs, 2, s);
    PartialDependence out;
    out.values = Matrix(n_obs, 2 * s);
    out.constants.reserve(s);

    // Every index is below q and unique, so the free features are the rest of 0 .. q-1.
    auto free_features_of = [&](std::size_t q) {
        std::vector<char> is_fixed(q, 0);
        for (std::uint64_t idx : fixed_indices) is_fixed[static_cast<std::size_t>(idx)] = 1;
        std::vector<std::size_t> free_features;
        for (std::size_t j = 0; j < q; ++j)
            if (!is_fixed[j]) free_features.push_back(j);
        return free_features;
    };
    bool same_width = true;
    for (std::size_t l = 0; l < s; ++l) {
        const grid_tensor::GridTensor& t = stages[l].primary_grid_tensor;
        const std::size_t q = t.n_features();
        for (std::uint64_t idx : fixed_indices)
            if (idx >= q)
                throw ValueError("Feature index " + std::to_string(idx) + " out of bounds (n_features=" +
                                 std::to_string(q) + ")");
        detail::check_tensor_lists(t, l);
        const std::vector<std::size_t> free_features = free_features_of(q);
        // free_features is ascending, so its last entry is the widest column needed. Columns of
        // fixed features are not read from data_x: with 3 features and feature 2 fixed, two
        // columns are enough.
        if (!free_features.empty() && free_features.back() >= data_x.cols)
            throw ValueError("data_x has " + std::to_string(data_x.cols) + " columns, but the free feature " +
                             std::to_string(free_features.back()) + " needs at least " +
                             std::to_string(free_features.back() + 1));
        same_width = same_width && q == stages.front().primary_grid_tensor.n_features();
    }
    // Sized before the jobs start, so each one assigns its own element and the vector does not
    // grow under them.
    out.constants.resize(s);
    if (s == 0) return out;
    // The rows' intervals come from the prepared form when the stages share a
    // width the data covers (always, for a model's stages).
    const std::size_t q0 = stages.front().primary_grid_tensor.n_features();
    std::optional<detail::PreparedRows> prepared;
    // The view is cut to q0 columns because data_x may be wider than the model; the strides stay
    // the same. When data_x lacks a trailing fixed column, prepared stays empty and the rows are
    // looked up directly.
    if (same_width && q0 <= data_x.cols)
        prepared.emplace(stages, MatrixView{data_x.data, n, q0, data_x.row_stride, data_x.col_stride});

    common::parallel_for(s, [&](std::size_t l) {
        const auto& stage = stages[l];
        const grid_tensor::GridTensor& t = stage.primary_grid_tensor;
        const std::vector<std::size_t> free_features = free_features_of(t.n_features());
        // half_factors of row i on feature j.
        auto row_factors = [&](std::size_t j, std::size_t i) -> HalfFactors {
            // Both branches give b e^d and b e^-d; this one searches the interval for each value,
            // the other reads the prepared tables.
            if (!prepared) return half_factors(t, j, data_x(i, j));
            const std::size_t k = prepared->interval(l, j, i);
            const double b = prepared->model.backbone(l, j, k);
            return {b * prepared->model.exp_plus(l, j, k), b * prepared->model.exp_minus(l, j, k)};
        };

        const auto [e_plus, e_minus] = effective_lambdas(stage);
        double sum_plus = 0.0;
        double sum_minus = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // Starting from the scaled lambdas puts them into the constants. If no feature is
            // free, each row contributes just the lambda, and with at least one row the constant
            // is that lambda up to rounding.
            double cp = e_plus;
            double cm = e_minus;
            for (std::size_t j : free_features) {
                const HalfFactors a = row_factors(j, i);
                cp *= a.plus;
                cm *= a.minus;
            }
            sum_plus += cp;
            sum_minus += cm;
        }
        // With no rows both constants are 0/0 = NaN, and so are the values.
        const double c_plus = sum_plus / static_cast<double>(n);
        const double c_minus = sum_minus / static_cast<double>(n);

        for (std::size_t r = 0; r < n_obs; ++r) {
            // With no fixed features both products stay 1, and each point gets the bare constants.
            double fp = 1.0;
            double fm = 1.0;
            for (std::size_t pos = 0; pos < m; ++pos) {
                // The fixed values are not rows of data_x, so the prepared cells do not cover them
                // and their intervals are searched here.
                const HalfFactors a = half_factors(t, static_cast<std::size_t>(fixed_indices[pos]), fixed_values(r, pos));
                fp *= a.plus;
                fm *= a.minus;
            }
            // Stage l owns columns 2l and 2l + 1. The minus column already carries its sign, so
            // adding up a row gives the partial dependence of the whole model at that point.
            out.values(r, 2 * l) = fp * c_plus;
            out.values(r, 2 * l + 1) = fm * c_minus;
        }
        out.constants[l] = {c_plus, c_minus};
    }, common::rows_worth_parallel(n * s, q0 + 1));
    return out;
}

std::vector<PartialDependence> compute_first_order_partial_dependence_functions(const Stages& stages,
                                                                                const MatrixView& values_x,
                                                                                const MatrixView& data_x) {
    // Unlike the function above, which yields NaN for empty data, this one refuses it.
    if (data_x.rows == 0) throw ValueError("data_x must contain at least one sample");
    if (values_x.cols != data_x.cols)
        throw ValueError("values_x and data_x must have the same number of columns, got " +
                         std::to_string(values_x.cols) + " and " + std::to_string(data_x.cols));

    const std::size_t p = values_x.cols;
    const std::size_t n_obs = values_x.rows;
    const std::size_t n = data_x.rows;
    const std::size_t s = stages.size();
    // The bound covers the matrices of all p features together: p * n_obs * 2s values.
    detail::checked_count(p, n_obs, detail::checked_count(2, s, 1));
    std::vector<PartialDependence> out(p);
    for (auto& pd : out) {
        pd.values = Matrix(n_obs, 2 * s);
        pd.constants.reserve(s);
    }

    for (std::size_t l = 0; l < s; ++l) {
        const grid_tensor::GridTensor& t = stages[l].primary_grid_tensor;
        // Each stage must have exactly the width of the data, which is why the prepared rows can
        // be used here without a fallback.
        if (t.n_features() != p)
            throw ValueError("Feature count mismatch: values_x has " + std::to_string(p) + " columns but grid has " +
                             std::to_string(t.n_features()));
        detail::check_tensor_lists(t, l);
    }
    for (auto& pd : out) pd.constants.resize(s);
    if (s == 0) return out;
    const detail::PreparedRows prepared(stages, data_x);

    common::parallel_for(s, [&](std::size_t l) {
        const auto& stage = stages[l];
        const grid_tensor::GridTensor& t = stage.primary_grid_tensor;
        const auto [e_plus, e_minus] = effective_lambdas(stage);

        // For a row with factors A_0 .. A_{p-1}:
        //   prefix[k] = A_0 ... A_{k-1}      (prefix[0] = 1)
        //   suffix[k] = A_k ... A_{p-1}      (suffix[p] = 1)
        // so the product of all factors except feature j's is prefix[j] * suffix[j+1].
        std::vector<double> a_plus(p), a_minus(p);
        // One entry more than there are features, so that prefix[j] and suffix[j + 1] exist for
        // the first and the last feature as well. The arrays are overwritten for each row.
        std::vector<double> prefix_plus(p + 1), prefix_minus(p + 1);
        std::vector<double> suffix_plus(p + 1), suffix_minus(p + 1);
        std::vector<double> sum_plus(p, 0.0), sum_minus(p, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < p; ++k) {
                // The prepared e^d and e^-d are std::exp's values.
                const std::size_t iv = prepared.interval(l, k, i);
                const double b = prepared.model.backbone(l, k, iv);
                a_plus[k] = prepared.model.exp_plus(l, k, iv) * b;
                a_minus[k] = b * prepared.model.exp_minus(l, k, iv);
            }
            // Two passes give the product without feature j for every j in time linear in p, and
            // without dividing by a factor that may be 0. Factors 2, 3, 5 give prefix 1, 2, 6, 30
            // and suffix 30, 15, 5, 1; leaving out the 3 gives prefix[1] * suffix[2] = 2 * 5 = 10.
            prefix_plus[0] = 1.0;
            prefix_minus[0] = 1.0;
            for (std::size_t k = 0; k < p; ++k) {
                prefix_plus[k + 1] = prefix_plus[k] * a_plus[k];
                prefix_minus[k + 1] = prefix_minus[k] * a_minus[k];
            }
            suffix_plus[p] = 1.0;
            suffix_minus[p] = 1.0;
            // Runs on k > 0 and uses k - 1, because an unsigned index counting down to 0 would
            // wrap around.
            for (std::size_t k = p; k > 0; --k) {
                suffix_plus[k - 1] = suffix_plus[k] * a_plus[k - 1];
                suffix_minus[k - 1] = suffix_minus[k] * a_minus[k - 1];
            }
            for (std::size_t j = 0; j < p; ++j) {
                // The sums run over the rows in order inside one job, so the rounding does not
                // depend on the number of threads.
                sum_plus[j] += (prefix_plus[j] * e_plus) * suffix_plus[j + 1];
                sum_minus[j] += (prefix_minus[j] * e_minus) * suffix_minus[j + 1];
            }
        }

        for (std::size_t j = 0; j < p; ++j) {
            const double c_plus = sum_plus[j] / static_cast<double>(n);
            const double c_minus = sum_minus[j] / static_cast<double>(n);
            // All stages write into the same p results, but stage l touches only constants[l] and
            // its two columns, so no lock is needed.
            out[j].constants[l] = {c_plus, c_minus};
            Matrix& values = out[j].values;
            for (std::size_t r = 0; r < n_obs; ++r) {
                // Each column of values_x is a grid of its own: row r of result j depends on
                // values_x(r, j) alone, not on the rest of that row.
                const std::size_t iv = detail::clamped_interval(t, j, values_x(r, j));
                const double b = detail::backbone_at(t, j, iv);
                const double d = detail::tilt_at(t, j, iv);
                values(r, 2 * l) = (std::exp(d) * b) * c_plus;
                values(r, 2 * l + 1) = (b * std::exp(-d)) * c_minus;
            }
        }
    }, common::rows_worth_parallel(n * s, p * p));
    return out;
}

}  // namespace orv::interpret
