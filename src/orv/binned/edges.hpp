// Where the bins of one feature start: the rule that follows the feature's
// distinct values (GridTensorParams::bins_by_value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orv/common/matrix.hpp"

namespace orv::binned {

// Split candidates of feature j (ascending positions in 1 .. m-1 of its sorted
// order, whose first m positions hold the present values: missing ones sort
// last and are binned apart) when the bins follow its distinct values: with at most max_bins
// distinct values (neighbours closer than kTieEpsilon count as one) one bin
// per value; otherwise each quantile position floor(m*l/max_bins) moved to the
// nearest boundary between two distinct values (the lower one on a tie of
// distances), so that a quantile inside a run of tied values still becomes an
// edge, at an end of the run, instead of being dropped. Two quantiles moved to
// the same boundary give one edge.
std::vector<std::uint32_t> value_edges(const MatrixView& x, const std::vector<std::uint32_t>& sorted, std::size_t j,
                                       std::uint16_t max_bins, std::size_t m);

}  // namespace orv::binned
