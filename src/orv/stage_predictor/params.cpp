/*
 * Renders a stage's hyperparameter record as an indented debug dump or a JSON object. Both forms
 * take the aggregation's name from the same switch and leave the nested tree parameters to
 * grid_tensor's own writers.
 */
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
    // Reached when the enum holds a number outside its enumerators, as a cast from an integer can
    // give: 3 matches no case and throws.
    throw InternalError("invalid Aggregation value " + std::to_string(static_cast<std::uint32_t>(a)));
}

std::string debug_text(const StagePredictorParams& p, int indent) {
    using params_text::debug_field;
    std::string out = "StagePredictorParams {\n";
    debug_field(out, indent, "n_trees", std::to_string(p.n_trees));
    // The nested record is rendered four columns deeper than this one.
    debug_field(out, indent, "tg_params", grid_tensor::debug_text(p.tg_params, indent + 4));
    debug_field(out, indent, "similarity_threshold", format::debug(p.similarity_threshold));
    debug_field(out, indent, "aggregation_method", aggregation_name(p.aggregation_method));
    // Shown only when set: without it the record reads as it always has.
    if (p.max_samples)
        debug_field(out, indent, "max_samples", params_text::debug_some(std::to_string(*p.max_samples), indent + 4));
    params_text::debug_close(out, indent);
    return out;
}

std::string to_json(const StagePredictorParams& p) {
    // Values are passed as finished JSON text, so only the aggregation name needs quoting here.
    auto object = params_text::JsonObject()
                      .add("n_trees", std::to_string(p.n_trees))
                      .add("tg_params", grid_tensor::to_json(p.tg_params))
                      .add("similarity_threshold", format::json_number(p.similarity_threshold))
                      .add("aggregation_method", json::quote(aggregation_name(p.aggregation_method)));
    // An unset limit omits the key instead of writing null.
    if (p.max_samples) object.add("max_samples", std::to_string(*p.max_samples));
    return object.finish();
}

}  // namespace orv::stage_predictor
