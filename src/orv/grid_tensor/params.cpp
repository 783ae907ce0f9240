/*
 * Renders the hyperparameter records of a fit as indented debug text and as compact JSON, and
 * reads the fields that the split variants share. Both renderings turn the innermost values into
 * text first and hand finished text outwards, through the params_text helpers at the end. A
 * setting that is left out when off is tested separately in each rendering, so a new field needs
 * the same condition in both.
 */
#include "orv/grid_tensor/params.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orv/common/errors.hpp"
#include "orv/common/format.hpp"
#include "orv/common/json.hpp"

namespace orv::grid_tensor {

namespace {

using params_text::debug_close;
using params_text::debug_field;
using params_text::JsonObject;

// Both renderings take the name from here. A value cast from a number outside the enumerators
// falls past the switch and throws instead of yielding a name.
const char* refinement_kind_name(RefinementKind k) {
    switch (k) {
        case RefinementKind::L2: return "L2";
        case RefinementKind::Huber: return "Huber";
    }
    throw InternalError("invalid RefinementKind value " + std::to_string(static_cast<std::uint32_t>(k)));
}

// Wraps the fields in an object whose one key names the variant, as in
// {"TopKSplits":{"top_k":10,"must_fill_all_k":true,...}}, so a reader can tell the variants apart.
std::string split_json(const SplitStrategyParams& p) {
    return std::visit(
        [](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            JsonObject fields;
            // Stands for the first branch, which sets no name; the other two overwrite it.
            const char* name = "RandomSplit";
            if constexpr (std::is_same_v<T, RandomSplit>) {
                fields.add("split_try", std::to_string(s.split_try));
                fields.add("colsample_bytree", format::json_number(s.colsample_bytree));
                // At their defaults, false and 0, these two leave no trace in the text.
                if (s.refine_split) fields.add("refine_split", "true");
                if (s.positions_per_try > 0) fields.add("positions_per_try", std::to_string(s.positions_per_try));
            } else if constexpr (std::is_same_v<T, BestSplit>) {
                name = "BestSplit";
            } else {
                // The last branch takes whatever remains, so a fourth variant needs a branch of
                // its own; here it would compile only if it had both TopKSplits fields.
                name = "TopKSplits";
                fields.add("top_k", std::to_string(s.top_k));
                fields.add("must_fill_all_k", s.must_fill_all_k ? "true" : "false");
            }
            // Keys come out in the order they are added: the variant's own first, then the three
            // shared ones.
            fields.add("min_interval_samples", std::to_string(s.min_interval_samples));
            fields.add("min_split_loss", format::json_number(s.min_split_loss));
            fields.add("complexity_penalty", format::json_number(s.complexity_penalty));
            return JsonObject().add(name, fields.finish()).finish();
        },
        p);
}

// The kind is quoted here because JsonObject splices values in as they come. update_clamp is
// infinite by default, so json_number is handed a non-finite value for a default record.
std::string refinement_json(const RefinementStrategyParams& p) {
    return JsonObject()
        .add("kind", json::quote(refinement_kind_name(p.kind)))
        .add("alpha", format::json_number(p.alpha))
        .add("tilt_tau", format::json_number(p.tilt_tau))
        .add("tilt_rho", format::json_number(p.tilt_rho))
        .add("prior_sample_size", format::json_number(p.prior_sample_size))
        .add("update_clamp", format::json_number(p.update_clamp))
        .finish();
}

}  // namespace

// The lambda is compiled for each variant, so all of them must have this field, and with the same
// type, as std::visit needs one return type.
std::uint64_t min_interval_samples(const SplitStrategyParams& p) {
    return std::visit([](const auto& s) { return s.min_interval_samples; }, p);
}

double complexity_penalty(const SplitStrategyParams& p) {
    return std::visit([](const auto& s) { return s.complexity_penalty; }, p);
}

// Only the opening line and the variant's own fields differ by branch; the shared fields and the
// closing brace follow for all.
std::string debug_text(const SplitStrategyParams& p, int indent) {
    std::string out;
    std::visit(
        [&out, indent](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, RandomSplit>) {
                out = "RandomSplit {\n";
                debug_field(out, indent, "split_try", std::to_string(s.split_try));
                debug_field(out, indent, "colsample_bytree", format::debug(s.colsample_bytree));
                // Same conditions as in split_json.
                if (s.refine_split) debug_field(out, indent, "refine_split", "true");
                if (s.positions_per_try > 0)
                    debug_field(out, indent, "positions_per_try", std::to_string(s.positions_per_try));
            } else if constexpr (std::is_same_v<T, BestSplit>) {
                out = "BestSplit {\n";
            } else {
                out = "TopKSplits {\n";
                debug_field(out, indent, "top_k", std::to_string(s.top_k));
                debug_field(out, indent, "must_fill_all_k", s.must_fill_all_k ? "true" : "false");
            }
            debug_field(out, indent, "min_interval_samples", std::to_string(s.min_interval_samples));
            debug_field(out, indent, "min_split_loss", format::debug(s.min_split_loss));
            debug_field(out, indent, "complexity_penalty", format::debug(s.complexity_penalty));
        },
        p);
    debug_close(out, indent);
    return out;
}

std::string debug_text(const RefinementStrategyParams& p, int indent) {
    std::string out = "RefinementStrategyParams {\n";
    debug_field(out, indent, "kind", refinement_kind_name(p.kind));
    debug_field(out, indent, "alpha", format::debug(p.alpha));
    debug_field(out, indent, "tilt_tau", format::debug(p.tilt_tau));
    debug_field(out, indent, "tilt_rho", format::debug(p.tilt_rho));
    debug_field(out, indent, "prior_sample_size", format::debug(p.prior_sample_size));
    debug_field(out, indent, "update_clamp", format::debug(p.update_clamp));
    debug_close(out, indent);
    return out;
}

std::string debug_text(const GridTensorParams& p, int indent) {
    // Nested records close under their field's name: at indent 0, n_iter and the nested closing
    // brace stand at 4 spaces, split_try at 8.
    const int inner = indent + 4;
    std::string out = "GridTensorParams {\n";
    debug_field(out, indent, "n_iter", std::to_string(p.n_iter));
    debug_field(out, indent, "split_strategy_params", debug_text(p.split_strategy_params, inner));
    debug_field(out, indent, "refinement_strategy_params", debug_text(p.refinement_strategy_params, inner));
    // An absent max_bins is still written, as None here and null in the JSON, whereas an absent
    // tree_feature_fraction drops its whole line.
    debug_field(out, indent, "max_bins",
                p.max_bins ? params_text::debug_some(std::to_string(*p.max_bins), inner) : "None");
    if (p.tree_feature_fraction)
        debug_field(out, indent, "tree_feature_fraction",
                    params_text::debug_some(format::debug(*p.tree_feature_fraction), inner));
    if (p.bins_by_value) debug_field(out, indent, "bins_by_value", "true");
    if (p.histogram_subtraction) debug_field(out, indent, "histogram_subtraction", "true");
    debug_close(out, indent);
    return out;
}

std::string to_json(const GridTensorParams& p) {
    // Kept as a named object because the optional members are added one by one before finish.
    JsonObject object;
    object.add("n_iter", std::to_string(p.n_iter))
        .add("split_strategy_params", split_json(p.split_strategy_params))
        .add("refinement_strategy_params", refinement_json(p.refinement_strategy_params))
        .add("max_bins", p.max_bins ? std::to_string(*p.max_bins) : std::string("null"));
    if (p.tree_feature_fraction) object.add("tree_feature_fraction", format::json_number(*p.tree_feature_fraction));
    if (p.bins_by_value) object.add("bins_by_value", "true");
    if (p.histogram_subtraction) object.add("histogram_subtraction", "true");
    return object.finish();
}

}  // namespace orv::grid_tensor

namespace orv::params_text {

// The value may span several lines; only its first is indented here, so nested text must already
// carry its own indentation.
void debug_field(std::string& out, int indent, std::string_view name, const std::string& value) {
    out.append(static_cast<std::size_t>(indent) + 4, ' ');
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append(",\n");
}

// Adds no line break, since debug_field puts the comma and newline after a nested record. The
// indent must not be negative: the cast would turn it into a huge length.
void debug_close(std::string& out, int indent) {
    out.append(static_cast<std::size_t>(indent), ' ');
    out.push_back('}');
}

// For "256" at indent 4 the lines are Some(, then 256 and a comma after 8 spaces, then the bracket
// after 4.
std::string debug_some(const std::string& value, int indent) {
    std::string out = "Some(\n";
    out.append(static_cast<std::size_t>(indent) + 4, ' ');
    out.append(value);
    out.append(",\n");
    out.append(static_cast<std::size_t>(indent), ' ');
    out.push_back(')');
    return out;
}

JsonObject& JsonObject::add(std::string_view key, const std::string& value) {
    // The text starts as a lone brace, so a length above 1 means a member is already there and a
    // comma is due.
    if (text_.size() > 1) text_.push_back(',');
    text_ += json::quote(key);
    text_.push_back(':');
    // Spliced in unescaped: strings must arrive quoted. A repeated key is written twice, not
    // replaced.
    text_ += value;
    return *this;
}

// Moves the text out, so the object is spent afterwards. With no members added the result is {}.
std::string JsonObject::finish() {
    text_.push_back('}');
    return std::move(text_);
}

}  // namespace orv::params_text
