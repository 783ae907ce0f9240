// Exact interventional Shapley values of a fitted model's prediction.
#pragma once

#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/interpret/importance.hpp"

namespace orv::interpret {

struct Contributions {
    Matrix values;            // (n, p): phi[i, j], the contribution of feature j to row i
    double base_value = 0.0;  // the value of the empty coalition; sum_j phi[i, j] + base = F(x_i)
};

// Shapley values of the game v(S) = E_z[F(x_S, z_rest)], exactly.
//
// With independent = false, z runs over the rows of `background` (an
// interventional expectation over that sample; base_value = the mean
// prediction over it). With independent = true, z follows the product of the
// columns' empirical distributions in `background`, so each feature is drawn
// on its own (base_value = the prediction's mean under that product; for this
// model it is the product of the per-feature mean factors, stage by stage).
//
// ValueError when x or background does not have the model's feature count,
// or background has no rows. Rows of x are computed in parallel; every row
// gets the same operations whatever the thread count.
Contributions compute_contributions(const Stages& stages, const MatrixView& x, const MatrixView& background,
                                    bool independent);

struct Interactions {
    Block3 values;            // (n, p, p): [i, j, k] = [i, k, j], half the Shapley interaction of j and k
                              // for j != k; [i, j, j] = phi[i, j] minus the rest of row j (the main effect)
    double base_value = 0.0;  // as for Contributions
};

// Pairwise Shapley interaction values of the same game: summing [i, j, :]
// gives the contribution phi[i, j]. Cost O(q^3) per game instead of O(q^2).
Interactions compute_interactions(const Stages& stages, const MatrixView& x, const MatrixView& background,
                                  bool independent);

namespace detail {

// Shapley values of the product game v(S) = prod_{j in S} a_j prod_{j not in S} c_j
// over q players, added times `scale` into phi (length q). Exposed for tests.
void add_product_game_shapley(const double* a, const double* c, std::size_t q, double scale, double* phi);

}  // namespace detail

}  // namespace orv::interpret
