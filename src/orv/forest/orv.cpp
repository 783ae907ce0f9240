/*
 * Turns a model, a list of stages plus a base score, into predictions, and derives new models from
 * existing ones. Prediction first checks the input's width against the stages, then takes a
 * prepared form of them from a mutex-guarded cache, sums the stages for each row and adds the base
 * score last. A second prediction path prepares the stages afresh and does without the cache.
 * Averaging and feature scaling leave their input models alone and return new ones.
 */
#include "orv/forest/orv.hpp"

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>

#include "orv/common/errors.hpp"
#include "orv/common/thread_pool.hpp"
#include "orv/forest/prepared.hpp"

namespace orv::forest {

// A model without stages has no width to compare, so it accepts any number of columns.
void ORV::check_width(std::size_t cols) const {
    for (const auto& stage : stages) {
        const std::size_t p = stage.primary_grid_tensor.n_features();
        if (p != cols)
            throw ValueError("x has " + std::to_string(cols) + " columns, but the model has " + std::to_string(p) +
                             " features");
    }
}

// Assignment copies nothing: it drops the held value, which was built from the stages the target
// had before, and the next get builds a new one. Only this object's mutex is needed, as the source
// is never read.
PreparedCache& PreparedCache::operator=(const PreparedCache&) noexcept {
    const std::lock_guard lock(mutex_);
    value_.reset();
    return *this;
}

// Builds on first use and again when the width changes. The width is the only test, so stages
// edited in place do not trigger a rebuild. Building under the lock makes concurrent first callers
// wait and share one result, and the returned pointer keeps that result alive after a later reset
// or rebuild.
std::shared_ptr<const PreparedModel> PreparedCache::get(const std::vector<stage_predictor::StagePredictor>& stages,
                                                        std::size_t cols) const {
    const std::lock_guard lock(mutex_);
    if (!value_ || value_->n_features() != cols) value_ = std::make_shared<const PreparedModel>(stages, cols);
    return value_;
}

std::shared_ptr<const PreparedModel> ORV::prepared(std::size_t cols) const { return prepared_cache.get(stages, cols); }

std::vector<double> ORV::predict(const MatrixView& x) const {
    check_width(x.cols);
    std::vector<double> out(x.rows, 0.0);
    // Without stages the sum stays 0 and each row gets just the base score.
    if (!stages.empty()) prepared(x.cols)->predict(x, out.data());
    // Added after the stages' sum, and only when set: a squared-error model's
    // prediction keeps its bits (0 + -0 would turn a -0 into +0).
    if (base_score != 0.0)
        for (double& v : out) v += base_score;
    return out;
}

std::vector<double> predict_stage_by_stage(const ORV& model, const MatrixView& x) {
    model.check_width(x.cols);
    std::vector<stage_predictor::PreparedStage> prepared;
    prepared.reserve(model.stages.size());
    for (const auto& stage : model.stages) prepared.emplace_back(stage, x.cols);
    std::vector<double> out(x.rows, 0.0);
    // Each row sums its stages in stage order, as a stage-by-stage pass would,
    // so the result does not depend on how rows are shared among threads.
    common::for_rows(x.rows, x.cols * prepared.size(), [&](std::size_t i) {
        double sum = 0.0;
        for (const auto& stage : prepared) sum += stage.predict_row(x, i);
        out[i] = model.base_score != 0.0 ? sum + model.base_score : sum;
    });
    return out;
}

// The mean keeps the stages of all models side by side, with their weights and base scores
// multiplied by scale / k. With two models and scale 1, a stage weight of 0.6 becomes 0.3, and
// base scores 0.4 and 0.2 give 0.3. The pointers must not be null.
ORV mean_of(const std::vector<const ORV*>& models, double scale) {
    if (models.empty()) throw ValueError("cannot average an empty list of models");
    if (!std::isfinite(scale)) throw ValueError("the scale of a mean of models must be finite");
    std::optional<std::size_t> features;
    ORV mean;
    mean.loss = models.front()->loss;
    mean.quantile = models.front()->quantile;
    const double k = static_cast<double>(models.size());
    for (const ORV* model : models) {
        // Raw scores of different losses live on different scales.
        if (model->loss != mean.loss || model->quantile != mean.quantile)
            throw ValueError("cannot average models of different losses ('" + mean.loss + "' and '" + model->loss +
                             "'" + (model->loss == mean.loss ? ", other quantiles)" : ")"));
        if (model->base_score != 0.0) mean.base_score += model->base_score * scale / k;
        for (const auto& stage : model->stages) {
            const std::size_t p = stage.primary_grid_tensor.n_features();
            if (features && *features != p)
                throw ValueError("cannot average models of " + std::to_string(*features) + " and " + std::to_string(p) +
                                 " features");
            // The first stage met sets the width for the rest; a model without stages passes
            // unchecked but still counts in k.
            features = p;
            auto scaled = stage;
            // Dividing (not multiplying by 1/k) keeps a one-model mean of scale 1 bit-identical.
            scaled.scaling_plus = stage.weight_plus() * scale / k;
            // A stage without a minus scaling stays without one.
            if (stage.scaling_minus) scaled.scaling_minus = *stage.scaling_minus * scale / k;
            mean.stages.push_back(std::move(scaled));
        }
    }
    return mean;
}

namespace {

// v * 2^e, when that is exact: finite for a finite v, and undone by 2^-e
// (an underflow into the subnormal range drops bits and fails the round trip).
double scaled_exactly(double v, int e, std::size_t feature) {
    // For example, 0.75 with e = 3 gives 6, and 6 * 2^-3 is 0.75 again. 2^1023 with e = 1
    // overflows to infinity and is refused, while a v that is already infinite or NaN passes
    // through.
    const double r = std::ldexp(v, e);
    if (std::isnan(v) || std::isinf(v) || (std::isfinite(r) && std::ldexp(r, -e) == v)) return r;
    throw ValueError("split value " + std::to_string(v) + " of feature " + std::to_string(feature) +
                     " cannot be scaled exactly by 2^" + std::to_string(e));
}

// Needs an exponent for each entry of t.splits. Interval bounds move with the splits, so a bound
// equal to a split value still equals it afterwards.
void scale_tensor(grid_tensor::GridTensor& t, const std::vector<int>& exponents) {
    for (std::size_t j = 0; j < t.splits.size(); ++j) {
        const int e = exponents[j];
        if (e == 0) continue;
        for (double& v : t.splits[j]) v = scaled_exactly(v, e, j);
        if (j < t.intervals.size())
            for (auto& [lower, upper] : t.intervals[j]) {
                lower = scaled_exactly(lower, e, j);
                upper = scaled_exactly(upper, e, j);
            }
    }
}

}  // namespace

// A positive power of two keeps the order of values, so a row whose features are scaled exactly by
// the same exponents falls on the same side of each split as before. The work is done on a copy,
// so a throw part way leaves `model` unchanged.
ORV with_feature_scale(const ORV& model, const std::vector<int>& exponents) {
    ORV scaled = model;
    for (auto& stage : scaled.stages) {
        const std::size_t p = stage.primary_grid_tensor.n_features();
        if (p != exponents.size())
            throw ValueError("got " + std::to_string(exponents.size()) + " feature scales for a model of " +
                             std::to_string(p) + " features");
        scale_tensor(stage.primary_grid_tensor, exponents);
        for (auto& tensor : stage.grid_tensors) {
            if (tensor.n_features() != p)
                throw ValueError("got " + std::to_string(exponents.size()) + " feature scales for a tensor of " +
                                 std::to_string(tensor.n_features()) + " features");
            scale_tensor(tensor, exponents);
        }
    }
    return scaled;
}

}  // namespace orv::forest
