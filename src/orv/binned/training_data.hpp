// The training matrix of one fit as every tree reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orv/binned/data.hpp"
#include "orv/common/matrix.hpp"
#include "orv/grid_tensor/params.hpp"
#include "orv/grid_tensor/state.hpp"

namespace orv::binned {

// x, its sorted order and, for a binned fit, its bin codes: built once per fit
// from the checked training matrix and passed down read-only to every tree of
// every epoch (and to the aggregation, which reads counts and predictions from
// the same order and codes), with the rows' sample weights of a weighted fit.
// Per-feature missing-value masks, when the fit learns to use them, belong
// here too.
struct TrainingData {
    MatrixView x;
    std::shared_ptr<const grid_tensor::FeatureOrder> order;
    std::shared_ptr<const BinnedData> bins;  // null unless max_bins >= 2
    std::shared_ptr<const std::vector<double>> weights;  // one per row; null: unweighted
    // What the row-count rules count a row as, when not its weight: a Newton
    // step's weights are hessian times sample weight, yet min_interval_samples
    // still counts rows (null) or sample weights. Unset: the weights.
    std::optional<std::shared_ptr<const std::vector<double>>> counts;

    // The data of x for a fit with this max_bins and edge rule (bins only where
    // the binned engine applies) and these weights (checked: see CheckedData).
    // x must outlive the result.
    static std::shared_ptr<const TrainingData> build(const MatrixView& x, std::optional<std::uint16_t> max_bins,
                                                     bool by_value = false,
                                                     std::shared_ptr<const std::vector<double>> weights = nullptr);
    static std::shared_ptr<const TrainingData> build(const MatrixView& x, const grid_tensor::GridTensorParams& params,
                                                     std::shared_ptr<const std::vector<double>> weights = nullptr);

    const double* sample_weight() const { return weights ? weights->data() : nullptr; }
    std::optional<const double*> count_weight() const {
        if (!counts) return std::nullopt;
        return *counts ? (*counts)->data() : nullptr;
    }

    // The bins of x with max_bins and the edge rule: `bins` when built for
    // them, else computed on the spot from the same order.
    std::shared_ptr<const BinnedData> bins_for(std::uint16_t max_bins, bool by_value) const;
    std::shared_ptr<const BinnedData> bins_for(const grid_tensor::GridTensorParams& params) const;
};

}  // namespace orv::binned
