// One boosting stage: the bag, the aggregated tensor and the stage weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/stage_predictor/params.hpp"

namespace orv::binned {
struct BinnedData;
}

namespace orv::stage_predictor {

// std::upper_bound's probes, one by one, as selects instead of branches: the
// same index for any list (a NaN split included), without the mispredicted
// jumps of a bisection over unpredictable values.
inline std::size_t upper_bound_index(const double* first, std::size_t len, double v) {
    const double* const begin = first;
    while (len > 0) {
        // right: the probe does not exceed v, and the search goes on after it
        // (len - half - 1 is half, or half - 1 when len is even).
        const std::size_t half = len >> 1;
        const std::size_t right = !(v < first[half]);
        first += (half + 1) & (0 - right);
        len = half - (right & ~len & 1);
    }
    return static_cast<std::size_t>(first - begin);
}

struct StagePredictor {
    std::vector<grid_tensor::GridTensor> grid_tensors;
    grid_tensor::GridTensor primary_grid_tensor;
    std::optional<std::vector<std::uint64_t>> candidate_indices;
    Aggregation aggregation_method = Aggregation::Combined;
    std::optional<double> scaling_plus;
    std::optional<double> scaling_minus;
    std::optional<double> energy;

    // The weights a prediction uses: a stage without weights predicts from
    // f+ alone (s+ 1, s- 0).
    double weight_plus() const { return scaling_plus.value_or(1.0); }
    double weight_minus() const { return scaling_minus.value_or(0.0); }

    // weight_plus() * f_plus - weight_minus() * f_minus of the primary tensor.
    std::vector<double> predict(const MatrixView& x) const;

    bool operator==(const StagePredictor&) const = default;
};

// Per row lambda+ * prod b e^d and lambda- * prod b e^-d, without stage scalings.
// Throws InternalError when x has more columns than the tensor has features or
// a tilt list is shorter than its backbone list.
// With `binned`, the binned form of x, the rows are evaluated from their bin
// codes where every split falls on a bin boundary (the same bits).
std::pair<std::vector<double>, std::vector<double>> extract_two_tensor_predictions_unscaled(
    const grid_tensor::GridTensor& tensor, const MatrixView& x,
    const binned::BinnedData* binned = nullptr);

// A stage made ready for evaluating many rows of a given width: the tensor is
// checked once and e^d, e^-d of every interval are taken once, so a row costs
// one bisection and four multiplications per feature. Gives the same bits as
// extract_two_tensor_predictions_unscaled and StagePredictor::predict.
// Holds pointers into the stage, which must outlive it.
class PreparedStage {
public:
    PreparedStage(const StagePredictor& stage, std::size_t cols);
    PreparedStage(const grid_tensor::GridTensor& tensor, std::size_t cols);

    void unscaled_row(const MatrixView& x, std::size_t i, double& f_plus, double& f_minus) const;
    // unscaled_row of every row of x, the data `binned` was built from, with
    // each feature's interval read from a table per bin instead of a
    // bisection. False, with nothing written, when a split does not fall on a
    // bin boundary, a value or split is NaN or the data does not match.
    bool unscaled_rows_binned(const MatrixView& x, const binned::BinnedData& binned, double* f_plus,
                              double* f_minus) const;
    double predict_row(const MatrixView& x, std::size_t i) const {
        double fp, fm;
        unscaled_row(x, i, fp, fm);
        return scaling_plus_ * fp + scaling_minus_ * (-fm);
    }

private:
    struct Feature {
        const double* splits;
        std::size_t n_splits;
        std::size_t last;  // index of the last interval with a value
        std::size_t nan_index;  // where NaN goes: the missing cell (after the intervals), else interval 0
        std::vector<double> backbone, exp_plus, exp_minus;
    };
    std::vector<Feature> features_;
    double lambda_plus_, lambda_minus_;
    double scaling_plus_ = 1.0, scaling_minus_ = 0.0;
};

}  // namespace orv::stage_predictor
