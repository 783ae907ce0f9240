#include "orv/interpret/ice.hpp"

#include <cmath>
#include <cstddef>
#include <string>

#include "orv/common/errors.hpp"
#include "orv/common/thread_pool.hpp"
#include "orv/interpret/importance.hpp"

namespace orv::interpret {

Block3 compute_ice_curves(const Stages& stages, const MatrixView& observations, std::uint64_t feature_index,
                          const VectorView& x_range, const MatrixView& data_x) {
    const std::size_t p = observations.cols;
    if (feature_index >= p)
        throw ValueError("feature_index " + std::to_string(feature_index) + " out of bounds (n_features=" +
                         std::to_string(p) + ")");
    if (data_x.cols != p)
        throw ValueError("observations and data_x must have the same number of columns, got " + std::to_string(p) +
                         " and " + std::to_string(data_x.cols));
    if (x_range.size == 0) throw ValueError("x_range must contain at least one value");

    const std::size_t f = static_cast<std::size_t>(feature_index);
    const std::size_t n_obs = observations.rows;
    const std::size_t n_range = x_range.size;
    const std::size_t s = stages.size();
    detail::checked_count(n_obs, n_range, detail::checked_count(2, s, 1));
    Block3 out(n_obs, n_range, 2 * s);

    // Layout of out.values: for observation i and value r, the 2 S halves of the
    // stages lie side by side: [(i * n_range + r) * 2 S + 2 l + {0, 1}].
    for (std::size_t l = 0; l < s; ++l) {
        const grid_tensor::GridTensor& t = stages[l].primary_grid_tensor;
        if (t.n_features() != p)
            throw ValueError("Feature count mismatch: observations has " + std::to_string(p) + " columns but grid has " +
                             std::to_string(t.n_features()));
        detail::check_tensor_lists(t, l);
    }
    if (s == 0) return out;
    const detail::PreparedRows prepared(stages, observations);

    // Stages write their own halves of every cell, so they run in parallel.
    common::parallel_for(s, [&](std::size_t l) {
        const auto& stage = stages[l];
        const grid_tensor::GridTensor& t = stage.primary_grid_tensor;
        const double sp = stage.weight_plus();
        const double sm = stage.weight_minus();

        // The varied feature's factors depend on r only, so they are shared by
        // every observation; the minus factor carries the half's sign.
        std::vector<double> varied_plus(n_range);
        std::vector<double> varied_minus(n_range);
        for (std::size_t r = 0; r < n_range; ++r) {
            const std::size_t k = detail::clamped_interval(t, f, x_range[r]);
            const double b = detail::backbone_at(t, f, k);
            const double d = detail::tilt_at(t, f, k);
            varied_plus[r] = std::exp(d) * b;
            varied_minus[r] = -b * std::exp(-d);
        }

        for (std::size_t i = 0; i < n_obs; ++i) {
            // Product over the fixed features, computed once per observation;
            // the prepared e^d and e^-d are std::exp's values.
            double pp = t.lambda_plus;
            double pm = t.lambda_minus;
            for (std::size_t j = 0; j < p; ++j) {
                if (j == f) continue;
                const std::size_t k = prepared.interval(l, j, i);
                const double b = prepared.model.backbone(l, j, k);
                const double fac_plus = b * prepared.model.exp_plus(l, j, k);
                const double fac_minus = b * prepared.model.exp_minus(l, j, k);
                pp *= fac_plus;
                pm *= fac_minus;
            }
            double* row = out.values.data() + i * n_range * 2 * s;
            for (std::size_t r = 0; r < n_range; ++r) {
                double* cell = row + r * 2 * s + 2 * l;
                cell[0] = (varied_plus[r] * pp) * sp;
                cell[1] = (varied_minus[r] * pm) * sm;
            }
        }
    }, common::rows_worth_parallel(n_obs * s, p * n_range));
    return out;
}

}  // namespace orv::interpret
