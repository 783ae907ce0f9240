#include "orv/binned/data.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "orv/binned/edges.hpp"
#include "orv/common/errors.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/grid_tensor/search.hpp"

namespace orv::binned {

using grid_tensor::FeatureOrder;
using grid_tensor::kTieEpsilon;

namespace {

// ---------------------------------------------------------------------------
// Bin edges

// Split candidates of feature j as ascending positions in 1 .. n-1: the
// quantile edges of the binning rule, each kept only where a split could
// separate the two values around it; with no edge at all the feature keeps
// every position between two values that are not near-tied.
std::vector<std::uint32_t> candidate_positions(const MatrixView& x, const std::vector<std::uint32_t>& sorted,
                                               std::size_t j, std::uint16_t max_bins, std::size_t m) {
    std::vector<std::uint32_t> out;
    if (m < 2) return out;
    auto near_tie = [&](std::size_t k) { return std::abs(x(sorted[k], j) - x(sorted[k - 1], j)) < kTieEpsilon; };
    const std::size_t bins = std::min<std::size_t>(m, max_bins);
    std::size_t last = 0;
    bool any_edge = false;
    for (std::size_t l = 1; l < bins; ++l) {
        const std::size_t k = m * l / bins;
        if (x(sorted[k], j) == x(sorted[k - 1], j)) continue;
        if (any_edge && last == k) continue;
        any_edge = true;
        last = k;
        if (!near_tie(k)) out.push_back(static_cast<std::uint32_t>(k));
    }
    if (any_edge) return out;
    for (std::size_t k = 1; k < m; ++k)
        if (!near_tie(k)) out.push_back(static_cast<std::uint32_t>(k));
    return out;
}

template <class Code>
void fill_codes(std::vector<Code>& codes, const BinnedData& data) {
    codes.assign(data.n * data.p, 0);
    for (std::size_t j = 0; j < data.p; ++j) {
        const auto& sorted = data.order->sorted_indices[j];
        const auto& starts = data.features[j].starts;
        for (std::size_t b = 0; b + 1 < starts.size(); ++b)
            for (std::size_t k = starts[b]; k < starts[b + 1]; ++k) codes[sorted[k] * data.p + j] = static_cast<Code>(b);
    }
}

}  // namespace

std::shared_ptr<const BinnedData> BinnedData::compute(const MatrixView& x, std::shared_ptr<const FeatureOrder> order,
                                                      std::uint16_t max_bins, bool by_value) {
    auto data = std::make_shared<BinnedData>();
    if (!order) order = FeatureOrder::compute(x);
    data->n = x.rows;
    data->p = x.cols;
    data->max_bins = max_bins;
    data->by_value = by_value;
    data->features.resize(x.cols);
    if (order->sorted_indices.size() < x.cols) throw_index_error("sorted_indices feature", x.cols - 1, order->sorted_indices.size());
    std::size_t widest = 1;
    for (std::size_t j = 0; j < x.cols; ++j) {
        const auto& sorted = order->sorted_indices[j];
        if (sorted.size() != x.rows) throw InternalError("sorted order does not match the rows of x");
        Feature& f = data->features[j];
        // Missing values (NaN sorts last) are binned apart: the quantiles are
        // those of the present values.
        f.missing = static_cast<std::uint32_t>(grid_tensor::trailing_missing(x, sorted, j));
        const std::size_t present = x.rows - f.missing;
        const std::vector<std::uint32_t> cuts = by_value ? value_edges(x, sorted, j, max_bins, present)
                                                         : candidate_positions(x, sorted, j, max_bins, present);
        f.starts.reserve(cuts.size() + 3);
        f.values.reserve(cuts.size() + 2);
        f.starts.push_back(0);
        f.values.push_back(-std::numeric_limits<double>::infinity());
        for (std::uint32_t k : cuts) {
            f.starts.push_back(k);
            f.values.push_back(x(sorted[k], j));
        }
        if (f.missing > 0 && present > 0) {
            f.starts.push_back(static_cast<std::uint32_t>(present));
            f.values.push_back(std::numeric_limits<double>::quiet_NaN());
        }
        f.starts.push_back(static_cast<std::uint32_t>(x.rows));
        widest = std::max(widest, f.bins());
    }
    data->order = std::move(order);
    data->code_bytes = widest <= 256 ? 1 : widest <= 65536 ? 2 : 4;
    if (data->code_bytes == 1) fill_codes(data->codes8, *data);
    else if (data->code_bytes == 2) fill_codes(data->codes16, *data);
    else fill_codes(data->codes32, *data);
    return data;
}

// Within a bin the sample keeps its rows in ascending order (a counting sort
// of the codes), which costs O(sample x features) instead of a pass over the
// full sorted order; the binned fit needs the bins, not the order inside them.
std::shared_ptr<const BinnedData> sample(const BinnedData& full, const std::vector<std::uint32_t>& rows) {
    const std::size_t n = rows.size(), p = full.p;
    auto order = std::make_shared<FeatureOrder>();
    order->sorted_indices.resize(p);
    auto data = std::make_shared<BinnedData>();
    data->n = n;
    data->p = p;
    data->max_bins = full.max_bins;
    data->by_value = full.by_value;
    data->code_bytes = full.code_bytes;
    data->features.resize(p);
    auto build = [&](auto& codes, const auto& full_codes) {
        using Code = std::remove_reference_t<decltype(codes[0])>;
        // The sample's rows of full codes, gathered row by row: one cache line
        // per row instead of one per row and feature.
        codes.resize(n * p);
        for (std::size_t k = 0; k < n; ++k) {
            const auto* row = &full_codes[static_cast<std::size_t>(rows[k]) * p];
            std::copy(row, row + p, &codes[k * p]);
        }
        std::vector<std::uint32_t> count, bin_of, next;
        for (std::size_t j = 0; j < p; ++j) {
            const BinnedData::Feature& in = full.features[j];
            BinnedData::Feature& out = data->features[j];
            count.assign(in.bins(), 0);
            for (std::size_t k = 0; k < n; ++k) ++count[codes[k * p + j]];
            bin_of.assign(in.bins(), 0);
            out.starts.assign(1, 0);
            out.values.assign(1, in.values[0]);
            std::uint32_t start = 0, bins = 0;
            for (std::size_t b = 0; b < in.bins(); ++b) {
                if (count[b] > 0) {
                    if (bins > 0) {
                        out.starts.push_back(start);
                        out.values.push_back(in.values[b]);
                    }
                    ++bins;
                    start += count[b];
                }
                bin_of[b] = bins == 0 ? 0 : bins - 1;
            }
            // The sample's missing rows: those of the missing bin (a bin with
            // no sampled row joins the one below, so an empty one vanishes).
            if (in.missing_bin()) out.missing = count[in.bins() - 1];
            else if (in.missing > 0) out.missing = static_cast<std::uint32_t>(n);
            out.starts.push_back(static_cast<std::uint32_t>(n));
            next.assign(out.starts.begin(), out.starts.end() - 1);
            auto& sorted = order->sorted_indices[j];
            sorted.resize(n);
            for (std::size_t k = 0; k < n; ++k) {
                const std::uint32_t b = bin_of[codes[k * p + j]];
                codes[k * p + j] = static_cast<Code>(b);
                sorted[next[b]++] = static_cast<std::uint32_t>(k);
            }
        }
    };
    if (data->code_bytes == 1) build(data->codes8, full.codes8);
    else if (data->code_bytes == 2) build(data->codes16, full.codes16);
    else build(data->codes32, full.codes32);
    data->order = std::move(order);
    return data;
}

}  // namespace orv::binned
