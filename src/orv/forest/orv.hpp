// The fitted boosted model: the ordered list of stages.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace orv::forest {

class PreparedModel;

// The prepared form of a model's stages, made on first use. A copy starts
// empty, so a copied model whose stages are then changed prepares its own.
class PreparedCache {
public:
    PreparedCache() = default;
    PreparedCache(const PreparedCache&) noexcept {}
    PreparedCache& operator=(const PreparedCache&) noexcept;
    bool operator==(const PreparedCache&) const noexcept { return true; }

    std::shared_ptr<const PreparedModel> get(const std::vector<stage_predictor::StagePredictor>& stages,
                                             std::size_t cols) const;

private:
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const PreparedModel> value_;
};

struct ORV {
    ORV() = default;
    ORV(std::vector<stage_predictor::StagePredictor> s) : stages(std::move(s)) {}

    std::vector<stage_predictor::StagePredictor> stages;
    // The constant raw score the stages add to: 0 for the squared error,
    // the loss's starting score for a model fitted with another loss
    // (forest/newton.hpp).
    double base_score = 0.0;
    // The loss the model was fitted with (a name of loss::kLossNames) and,
    // for "quantile", its quantile (0.5 for every other loss). The model file
    // records both, beside the base score.
    std::string loss = "squared_error";
    double quantile = 0.5;
    // Derived from `stages`, which must not change once it is made.
    PreparedCache prepared_cache;

    // base_score plus the sum of the stage predictions (n zeros without
    // stages and base score). Throws ValueError
    // (check_width) for x of another width than the model's features.
    std::vector<double> predict(const MatrixView& x) const;

    // The prepared form of the stages for x of `cols` columns (check_width
    // first), made once per model and shared by every later call.
    std::shared_ptr<const PreparedModel> prepared(std::size_t cols) const;

    // ValueError "x has {cols} columns, but the model has {p} features" unless
    // every stage has cols features. A single tensor predicts from fewer
    // columns by design, but a whole model given another width would predict
    // from the wrong features; a model without stages accepts any width.
    void check_width(std::size_t cols) const;

    bool operator==(const ORV&) const = default;
};

// One model whose prediction is `scale` times the mean of the models'
// predictions: all their stages in order, each weight multiplied by `scale`
// and divided by the number of models (an absent weight counts as its
// default, 1 for f+ and 0 for f-), and the base scores averaged alike. Throws ValueError for no models, models of
// different feature counts or losses, or a scale that is not finite.
// predict, stage by stage with a bisection per stage and feature: the
// reference the prepared form is checked against.
std::vector<double> predict_stage_by_stage(const ORV& model, const MatrixView& x);

ORV mean_of(const std::vector<const ORV*>& models, double scale = 1.0);

// The model in units where feature j is multiplied by 2^exponents[j]: its
// split values and interval bounds are scaled so in every tensor (the bag's
// included), everything else is kept. Its prediction on such an x equals the
// model's on the original x bit for bit, since a power of two scales exactly.
// Throws ValueError when the count differs from the stages' feature count or
// a split would not scale exactly (it would overflow, or lose bits below the
// normal range); a model without stages accepts any count.
ORV with_feature_scale(const ORV& model, const std::vector<int>& exponents);

}  // namespace orv::forest
