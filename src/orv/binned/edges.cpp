#include "orv/binned/edges.hpp"

#include <algorithm>
#include <cmath>

#include "orv/grid_tensor/search.hpp"

namespace orv::binned {

std::vector<std::uint32_t> value_edges(const MatrixView& x, const std::vector<std::uint32_t>& sorted, std::size_t j,
                                       std::uint16_t max_bins, std::size_t m) {
    std::vector<std::uint32_t> boundaries;
    for (std::size_t k = 1; k < m; ++k)
        if (std::abs(x(sorted[k], j) - x(sorted[k - 1], j)) >= grid_tensor::kTieEpsilon)
            boundaries.push_back(static_cast<std::uint32_t>(k));
    if (boundaries.size() < max_bins) return boundaries;  // one bin per distinct value

    std::vector<std::uint32_t> out;
    out.reserve(max_bins - 1u);
    for (std::size_t l = 1; l < max_bins; ++l) {
        const std::size_t q = m * l / max_bins;  // n < 2^32 and l < 2^16: no overflow
        // The quantiles ascend, so the nearest boundary does too: equal ones
        // are adjacent and one edge stands for them.
        const auto above = std::lower_bound(boundaries.begin(), boundaries.end(), q);
        std::uint32_t edge;
        if (above == boundaries.end()) edge = boundaries.back();
        else if (above == boundaries.begin() || *above == q) edge = *above;
        else edge = (*above - q < q - *(above - 1)) ? *above : *(above - 1);
        if (out.empty() || out.back() != edge) out.push_back(edge);
    }
    return out;
}

}  // namespace orv::binned
