// The stages' weights fitted on a fixed sample of the rows: the least squares
// problem of the boosting loop's projection restricted to `rows` rows drawn
// once per fit. Its factorization grows with the sample, not with n, so an
// epoch's projection costs O(rows * stages) instead of O(n * stages); the
// residuals of all rows are then updated from the weights (one pass over the
// design). An approximation of the exact projection, chosen by the caller.
// In a weighted fit the sample's rows are scaled by sqrt(w_i), as the exact
// weighted projection scales all of them: the sample is still drawn uniformly,
// so it estimates the weighted problem without bias.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/forest/fitter.hpp"

namespace orv::forest {

class SampledProjection {
public:
    // `rows` of y's rows (fewer than y.size), drawn from `seed`; `weight`,
    // when not null, holds one sample weight per row of y.
    SampledProjection(const VectorView& y, std::uint64_t rows, std::uint64_t seed, const double* weight = nullptr);

    // Appends `count` design columns of n = y.size values each, stored one
    // after another from `columns`.
    void add_columns(const double* columns, std::size_t count);
    std::size_t cols() const { return ls_.cols(); }
    // The minimum-norm least squares weights on the sample; nullopt when a
    // value is not finite or the solve fails.
    std::optional<std::vector<double>> solve() const { return ls_.solve(); }

private:
    std::size_t n_;
    std::vector<std::uint32_t> rows_;
    std::vector<double> sqrt_weights_;  // per sampled row; empty when unweighted
    GrowingLeastSquares ls_;
    std::vector<double> gathered_;
};

}  // namespace orv::forest
