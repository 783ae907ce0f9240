/*
 * Sorts the features once per fit and derives the bins from that order, so later requests can
 * share both. A request whose settings match the stored bins gets the same object; another is
 * computed from the kept order and not stored.
 */
#include "orv/binned/training_data.hpp"

#include "orv/common/errors.hpp"

namespace orv::binned {

std::shared_ptr<const TrainingData> TrainingData::build(const MatrixView& x, std::optional<std::uint16_t> max_bins,
                                                        bool by_value,
                                                        std::shared_ptr<const std::vector<double>> weights) {
    if (weights && weights->size() != x.rows) throw InternalError("sample weights do not match the rows of x");
    auto data = std::make_shared<TrainingData>();
    data->x = x;
    data->weights = std::move(weights);
    // Must precede the binning: a null order would make BinnedData::compute sort x again.
    data->order = grid_tensor::FeatureOrder::compute(x);
    // With max_bins absent, 0 or 1, bins stays null, which bins_for checks first.
    if (applies(max_bins)) data->bins = BinnedData::compute(x, data->order, *max_bins, by_value);
    return data;
}

std::shared_ptr<const TrainingData> TrainingData::build(const MatrixView& x,
                                                        const grid_tensor::GridTensorParams& params,
                                                        std::shared_ptr<const std::vector<double>> weights) {
    return build(x, params.max_bins, params.bins_by_value, std::move(weights));
}

std::shared_ptr<const BinnedData> TrainingData::bins_for(std::uint16_t max_bins, bool by_value) const {
    // Both settings must match: bins stored for 64 by quantile do not serve 64 by value, as the
    // edges can differ.
    if (bins && bins->max_bins == max_bins && bins->by_value == by_value && bins->n == x.rows && bins->p == x.cols)
        return bins;
    return BinnedData::compute(x, order, max_bins, by_value);
}

std::shared_ptr<const BinnedData> TrainingData::bins_for(const grid_tensor::GridTensorParams& params) const {
    // Guards the dereference below, since max_bins may be empty.
    if (!applies(params.max_bins)) throw InternalError("bins asked for a fit that is not binned");
    return bins_for(*params.max_bins, params.bins_by_value);
}

}  // namespace orv::binned
