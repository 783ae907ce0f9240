#include "orv/stage_predictor/params.hpp"

#include <string>

#include "orv/common/errors.hpp"
#include "orv/common/format.hpp"
#include "orv/common/json.hpp"

namespace orv::stage_predictor {

const char* aggregation_name(Aggregation a) {
    switch (a) {
        case Aggregation::Mean: return "Mean";
        case Aggregation::GeometricMean: return "GeometricMean";
        case Aggregation::Combined: return "Combined";
    }
    throw InternalError("invalid Aggregation value " + std::to_string(static_cast<std::uint32_t>(a)));
}

std::string debug_text(const StagePredictorParams& p, int indent) {
    using params_text::debug_field;
    std::string out = "StagePredictorParams {\n";
    debug_field(out, indent, "n_trees", std::to_string(p.n_trees));
    debug_field(out, indent, "tg_params", grid_tensor::debug_text(p.tg_params, indent + 4));
    debug_field(out, indent, "similarity_threshold", format::debug(p.similarity_threshold));
    debug_field(out, indent, "aggregation_method", aggregation_name(p.aggregation_method));
    params_text::debug_close(out, indent);
    return out;
}

std::string to_json(const StagePredictorParams& p) {
    return params_text::JsonObject()
        .add("n_trees", std::to_string(p.n_trees))
        .add("tg_params", grid_tensor::to_json(p.tg_params))
        .add("similarity_threshold", format::json_number(p.similarity_threshold))
        .add("aggregation_method", json::quote(aggregation_name(p.aggregation_method)))
        .finish();
}

}  // namespace orv::stage_predictor
