// Grid tensor fit on histogram bins: the same greedy search as fit() with
// max_bins set, on a representation whose size per tree does not grow with
// n × p. The bin edges follow the histogram binning rule and are computed once
// per fit; every tree of every epoch reads the same bin codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/common/random.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/grid_tensor/params.hpp"
#include "orv/grid_tensor/state.hpp"

namespace orv::grid_tensor::binned {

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
        std::size_t bins() const { return starts.size() - 1; }
    };

    std::size_t n = 0, p = 0;
    std::uint16_t max_bins = 0;
    unsigned code_bytes = 1;  // 1 up to 256 bins per feature, 2 up to 65536, else 4
    std::vector<std::uint8_t> codes8;
    std::vector<std::uint16_t> codes16;
    std::vector<std::uint32_t> codes32;
    std::vector<Feature> features;
    // Sorted order of x. Not owned when the data is kept with that order (the
    // order owns the data, and ownership both ways would never be freed).
    const FeatureOrder* order = nullptr;
    std::shared_ptr<const FeatureOrder> owned_order;

    // `order` may be null; it is then computed and owned.
    static std::shared_ptr<const BinnedData> compute(const MatrixView& x, const FeatureOrder* order,
                                                     std::uint16_t max_bins);
    // The binned data of `order`, built by the first caller and kept with it.
    static std::shared_ptr<const BinnedData> shared(const MatrixView& x, const std::shared_ptr<const FeatureOrder>& order,
                                                    std::uint16_t max_bins);
};

// Whether fit() takes the binned path: max_bins of at least 2. With telemetry on
// it records the same events as the per-position fit.
bool applies(const GridTensorParams& params);

std::pair<FitResult, GridTensor> fit(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                                     random::ChaCha12Rng& rng, const BinnedData& data);

}  // namespace orv::grid_tensor::binned
