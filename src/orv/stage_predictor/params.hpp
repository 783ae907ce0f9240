// Hyperparameter record of one boosting stage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orv/grid_tensor/params.hpp"

namespace orv::stage_predictor {

// Variant indices are the stored values (model file).
enum class Aggregation : std::uint32_t { Mean = 0, GeometricMean = 1, Combined = 2 };

const char* aggregation_name(Aggregation a);  // "Mean", "GeometricMean", "Combined"

struct StagePredictorParams {
    std::uint64_t n_trees = 100;
    grid_tensor::GridTensorParams tg_params{};
    double similarity_threshold = 0.0;
    Aggregation aggregation_method = Aggregation::Combined;
    // Rows each tree of the stage is fitted on, drawn without replacement per
    // tree; absent (or at least the row count): every row. The stage is still
    // aggregated, scaled and projected on every row.
    std::optional<std::uint64_t> max_samples;
};

std::string debug_text(const StagePredictorParams& p, int indent = 0);
std::string to_json(const StagePredictorParams& p);

}  // namespace orv::stage_predictor
