#include "orv/stage_predictor/stage_predictor.hpp"

#include <cmath>

#include "orv/common/errors.hpp"

namespace orv::stage_predictor {

namespace {

// A loaded model may carry any lengths, so every list the row loop indexes is
// checked here once; the loop itself then runs unchecked. The interval index is
// clamped to the backbone list, so only the backbone list must be non-empty and
// the tilt list at least as long.
void check_tensor_for_width(const grid_tensor::GridTensor& t, std::size_t cols) {
    if (cols == 0) return;
    const std::size_t last = cols - 1;
    if (last >= t.splits.size()) throw_index_error("splits", last, t.splits.size());
    if (last >= t.backbone_values.size()) throw_index_error("backbone_values", last, t.backbone_values.size());
    if (last >= t.tilt_values.size()) throw_index_error("tilt_values", last, t.tilt_values.size());
    for (std::size_t j = 0; j < cols; ++j) {
        const std::size_t nb = t.backbone_values[j].size();
        if (nb == 0) throw_index_error("backbone_values", 0, 0);
        if (t.tilt_values[j].size() < nb) throw_index_error("tilt_values", nb - 1, t.tilt_values[j].size());
    }
}

}  // namespace

std::pair<std::vector<double>, std::vector<double>> extract_two_tensor_predictions_unscaled(
    const grid_tensor::GridTensor& tensor, const MatrixView& x) {
    check_tensor_for_width(tensor, x.cols);
    std::vector<double> f_plus(x.rows);
    std::vector<double> f_minus(x.rows);
    const double lp = tensor.lambda_plus;
    const double lm = tensor.lambda_minus;
    for (std::size_t i = 0; i < x.rows; ++i) {
        double p = lp;
        double m = lm;
        for (std::size_t j = 0; j < x.cols; ++j) {
            const std::vector<double>& bj = tensor.backbone_values[j];
            std::size_t k = grid_tensor::interval_index(tensor.splits[j], x(i, j));
            if (k >= bj.size()) k = bj.size() - 1;
            const double b = bj[k];
            const double d = tensor.tilt_values[j][k];
            // Multiplication order is fixed: reordering changes the last bits.
            p = p * std::exp(d) * b;
            m = m * std::exp(-d) * b;
        }
        f_plus[i] = p;
        f_minus[i] = m;
    }
    return {std::move(f_plus), std::move(f_minus)};
}

std::vector<double> StagePredictor::predict(const MatrixView& x) const {
    auto [f_plus, f_minus] = extract_two_tensor_predictions_unscaled(primary_grid_tensor, x);
    // Without a minus weight the stage predicts from f+ alone.
    const double sp = scaling_plus.value_or(1.0);
    const double sm = scaling_minus.value_or(0.0);
    for (std::size_t i = 0; i < f_plus.size(); ++i) f_plus[i] = sp * f_plus[i] + sm * (-f_minus[i]);
    return std::move(f_plus);
}

}  // namespace orv::stage_predictor
