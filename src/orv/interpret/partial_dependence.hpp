/*
 * Declares the partial dependence of a model on chosen features, split by stage and half so that
 * callers can add up the parts they need.
 */
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/interpret/importance.hpp"

namespace orv::interpret {

struct PartialDependence {
    std::vector<std::pair<double, double>> constants;  // (C+, C-) per stage
    // Columns 2l and 2l + 1 are stage l's plus and minus halves, the minus half already negated.
    Matrix values;                                     // n_obs x 2 S
};

// Throws ValueError for repeated or out-of-range indices and for mismatched widths.
PartialDependence compute_partial_dependence_function(const Stages& stages, const std::vector<std::uint64_t>& fixed_indices,
                                                      const MatrixView& fixed_values, const MatrixView& data_x);

// One entry per feature of values_x.
std::vector<PartialDependence> compute_first_order_partial_dependence_functions(const Stages& stages,
                                                                                const MatrixView& values_x,
                                                                                const MatrixView& data_x);

}  // namespace orv::interpret
