// The binned form of a training matrix: per feature the bins of its sorted
// order (edges by the histogram binning rule), and every row's bin codes.
// Computed once per fit (see TrainingData); every tree of every epoch reads
// the same codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/grid_tensor/state.hpp"

namespace orv::binned {

// Layout: codes are row-major, one row of p codes per sample, so the update of
// one sample's statistics reads one short contiguous row:
//
//   sample 0: [c00 c01 ... c0p-1][sample 1: c10 ...] ...   (Code = u8, u16 or u32)
//
// Bin b of feature j holds the sorted positions [starts[b], starts[b+1]);
// boundary b (1 <= b < bins) is the split position starts[b]. Boundaries are
// exactly the positions the binning rule leaves as split candidates: the
// accepted edges of a binned feature (minus those inside near-ties), or every
// position between two distinct values of a feature left unbinned.
struct BinnedData {
    struct Feature {
        std::vector<std::uint32_t> starts;  // bins + 1 entries, starts[0] = 0, starts[bins] = n
        std::vector<double> values;         // values[b]: x at sorted position starts[b] (b >= 1)
        // Rows whose value is NaN: the last sorted positions. When some but not
        // all rows are missing they fill the last bin alone (code bins() - 1,
        // one past the bins of values) and its boundary is no split candidate.
        std::uint32_t missing = 0;
        std::size_t bins() const { return starts.size() - 1; }
        bool missing_bin() const { return missing > 0 && missing < starts.back(); }
    };

    std::size_t n = 0, p = 0;
    std::uint16_t max_bins = 0;
    bool by_value = false;  // edges by value_edges (edges.hpp), else by the quantile rule
    unsigned code_bytes = 1;  // 1 up to 256 bins per feature, 2 up to 65536, else 4
    std::vector<std::uint8_t> codes8;
    std::vector<std::uint16_t> codes16;
    std::vector<std::uint32_t> codes32;
    std::vector<Feature> features;
    // Sorted order of x (for a sample: by bin, ascending rows within a bin).
    std::shared_ptr<const grid_tensor::FeatureOrder> order;

    // `order`, the sorted order of x, is computed when null.
    static std::shared_ptr<const BinnedData> compute(const MatrixView& x,
                                                     std::shared_ptr<const grid_tensor::FeatureOrder> order,
                                                     std::uint16_t max_bins, bool by_value = false);
};

// Whether a fit with this max_bins is binned: at least 2 bins.
inline bool applies(std::optional<std::uint16_t> max_bins) { return max_bins && *max_bins >= 2; }

// The binned data of a sample of rows (ascending ids into the full data), on
// the bins of all rows: a bin that no sampled row falls in joins the bin below
// it, so every boundary left has rows on both sides and splits the sample
// where the full data would be split.
std::shared_ptr<const BinnedData> sample(const BinnedData& full, const std::vector<std::uint32_t>& rows);

}  // namespace orv::binned
