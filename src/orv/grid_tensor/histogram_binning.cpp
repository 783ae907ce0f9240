#include "orv/grid_tensor/histogram_binning.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "orv/common/errors.hpp"

namespace orv::grid_tensor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Everything the mask reads or writes for feature j must cover all n positions;
// checked once so that the per-position loops below run unchecked.
void check_feature(const FittingState& state, std::size_t j) {
    const auto& st = state.stats;
    const std::size_t n = state.n_samples;
    const auto need = [&](std::size_t len, const char* what) {
        if (len < n) throw_index_error(what, n - 1, len);
    };
    if (j >= state.x.cols) throw_index_error("binning feature column", j, state.x.cols);
    need(at(st.prefix_stats, j, "prefix_stats feature").size(), "prefix_stats");
    need(at(st.split_error_reductions, j, "split_error_reductions feature").size(), "split_error_reductions");
    at(st.bin_edges, j, "bin_edges feature");
    at(st.bin_prefix_stats, j, "bin_prefix_stats feature");
    for (std::uint32_t id : st.sorted_indices(j)) {
        if (id >= state.x.rows) throw_index_error("sorted sample id", id, state.x.rows);
    }
}

}  // namespace

FittingState apply_histogram_binning_mask(FittingState state, std::optional<std::uint16_t> max_bins) {
    if (!max_bins || *max_bins <= 1 || state.n_features == 0) return state;
    if (!state.stats.order) throw InternalError("histogram binning needs the sorted feature order");
    if (state.stats.order->sorted_indices.size() < state.n_features)
        throw_index_error("sorted_indices feature", state.n_features - 1, state.stats.order->sorted_indices.size());

    auto& st = state.stats;
    const std::size_t n = state.n_samples;
    std::vector<std::size_t> edges;
    for (std::size_t j = 0; j < state.n_features; ++j) {
        const auto& sorted = st.sorted_indices(j);
        const std::size_t m = sorted.size();
        if (m != n) throw InternalError("sorted order of feature " + std::to_string(j) + " has " + std::to_string(m) +
                                        " entries for " + std::to_string(n) + " samples");
        if (m < 2) continue;
        check_feature(state, j);

        // Quantile positions floor(m*l/L); one inside a run of equal values is dropped,
        // not moved, so its bin merges with the neighbour.
        const std::size_t bins = std::min<std::size_t>(m, *max_bins);
        edges.clear();
        for (std::size_t l = 1; l < bins; ++l) {
            const std::size_t k = m * l / bins;  // n < 2^32 and l < 2^16: no overflow
            if (state.x(sorted[k], j) == state.x(sorted[k - 1], j)) continue;
            if (!edges.empty() && edges.back() == k) continue;
            edges.push_back(k);
        }
        if (edges.empty()) continue;

        auto& gains = st.split_error_reductions[j];
        std::size_t next = 0;  // index of the next edge not yet passed
        for (std::size_t q = 0; q < n; ++q) {
            if (next < edges.size() && edges[next] == q) {
                ++next;
                continue;
            }
            gains[q] = kNaN;
        }

        // One cumulative entry per bin: the sums up to the end of each bin.
        const auto& prefix = st.prefix_stats[j];
        std::vector<PrefixStats> bin_prefix;
        bin_prefix.reserve(edges.size() + 1);
        for (std::size_t e : edges) bin_prefix.push_back(prefix[e - 1]);
        bin_prefix.push_back(prefix[n - 1]);
        st.bin_prefix_stats[j] = std::move(bin_prefix);
        // Freeing the per-position sums is the memory binning saves.
        std::vector<PrefixStats>().swap(st.prefix_stats[j]);
        st.bin_edges[j] = edges;
    }
    return state;
}

}  // namespace orv::grid_tensor
