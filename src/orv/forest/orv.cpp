#include "orv/forest/orv.hpp"

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>

#include "orv/common/errors.hpp"
#include "orv/common/thread_pool.hpp"

namespace orv::forest {

void ORV::check_width(std::size_t cols) const {
    for (const auto& stage : stages) {
        const std::size_t p = stage.primary_grid_tensor.n_features();
        if (p != cols)
            throw ValueError("x has " + std::to_string(cols) + " columns, but the model has " + std::to_string(p) +
                             " features");
    }
}

std::vector<double> ORV::predict(const MatrixView& x) const {
    check_width(x.cols);
    std::vector<stage_predictor::PreparedStage> prepared;
    prepared.reserve(stages.size());
    for (const auto& stage : stages) prepared.emplace_back(stage, x.cols);
    std::vector<double> out(x.rows, 0.0);
    // Each row sums its stages in stage order, as a stage-by-stage pass would,
    // so the result does not depend on how rows are shared among threads.
    common::for_rows(x.rows, x.cols * prepared.size(), [&](std::size_t i) {
        double sum = 0.0;
        for (const auto& stage : prepared) sum += stage.predict_row(x, i);
        out[i] = sum;
    });
    return out;
}

ORV mean_of(const std::vector<const ORV*>& models, double scale) {
    if (models.empty()) throw ValueError("cannot average an empty list of models");
    if (!std::isfinite(scale)) throw ValueError("the scale of a mean of models must be finite");
    std::optional<std::size_t> features;
    ORV mean;
    const double k = static_cast<double>(models.size());
    for (const ORV* model : models) {
        for (const auto& stage : model->stages) {
            const std::size_t p = stage.primary_grid_tensor.n_features();
            if (features && *features != p)
                throw ValueError("cannot average models of " + std::to_string(*features) + " and " + std::to_string(p) +
                                 " features");
            features = p;
            auto scaled = stage;
            // Dividing (not multiplying by 1/k) keeps a one-model mean of scale 1 bit-identical.
            scaled.scaling_plus = stage.weight_plus() * scale / k;
            if (stage.scaling_minus) scaled.scaling_minus = *stage.scaling_minus * scale / k;
            mean.stages.push_back(std::move(scaled));
        }
    }
    return mean;
}

}  // namespace orv::forest
