/*
 * Turns the converted fit arguments into a checked parameter record and renders such a record as
 * debug text or JSON. build_params resolves the two strategy names first, because the chosen split
 * variant decides which rows of fit_params.def are checked, then fills a builder and returns a
 * copy of its record. The check_row overloads pick the check by argument type, and check_fit_param
 * uses them for a single named row. The helpers at the top escape text for the debug rendering,
 * while the JSON rendering leaves its quoting to json::quote.
 */
#include "orv/forest/params.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orv/common/errors.hpp"
#include "orv/common/format.hpp"
#include "orv/common/json.hpp"

namespace orv::forest {

namespace {

void append_unicode_escape(std::string& out, unsigned code) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    do {
        hex.insert(hex.begin(), digits[code & 0xF]);
        code >>= 4;
    } while (code != 0);
    out += "\\u{" + hex + "}";
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    // The caller guarantees i < s.size(). The cast matters where plain char is signed, since lead
    // bytes would otherwise be negative and miss the ranges below.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned min = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII, and the
    // last range stops at 0xF4 because higher lead bytes pass U+10FFFF. A stray continuation byte
    // (0x80 to 0xBF) falls through to 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is rejected before its missing bytes would be
    // read.
    if (i + len > s.size()) return 0;
    // The shifted mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3 and
    // 0x07 for 4.
    unsigned code = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        code = (code << 6) | (b & 0x3F);
    }
    // Rejects what the lead byte alone cannot rule out: overlong forms (E0 80 80 decodes to 0,
    // below 0x800), values past U+10FFFF and the UTF-16 surrogates.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return len;
}

// A text as a quoted debug string literal: quotes and backslashes escaped,
// control characters as \n, \r, \t, \0 or \u{..}; other characters unchanged.
std::string debug_string(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        append_unicode_escape(out, c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(s, i);
        if (len == 0) {
            // Not UTF-8: show the byte rather than pass on a broken sequence.
            static const char digits[] = "0123456789abcdef";
            // Two digits in every case, so byte 0xFF becomes \xff. Only this one byte is consumed,
            // so a valid character right after a broken lead byte is still shown as itself.
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xF]);
            ++i;
            continue;
        }
        // C1 control characters (U+0080 to U+009F) are escaped like the C0 ones.
        if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            // For lead byte 0xC2 the code point equals the second byte: C2 85 decodes to (2 << 6)
            // | 5 = 0x85.
            append_unicode_escape(out, static_cast<unsigned char>(s[i + 1]));
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

// The message is built from the row's own range text, so the wording of a range error follows the
// table.
[[noreturn]] void out_of_range(const char* name, const Range& range, const std::string& value) {
    throw ValueError(std::string(name) + " must be " + range.text + ", got " + value);
}

// `reads` names the split variant that uses the row and `selected` the one chosen. A row marked
// Any is checked in every fit, another only when its variant is the selected one.
void check_row(const char* name, const Range& range, Reads reads, Reads selected, double value) {
    if (reads != Reads::Any && reads != selected) return;  // dropped with the variant
    if (!range.contains(value)) out_of_range(name, range, format::debug(value));
}

// Taken only for arguments of exactly std::uint64_t. Another integer type, or bool, matches the
// template below better than a conversion and so passes unchecked; keep this in mind when changing
// a row's kind. The range is tested in double, but the message prints the exact integer.
void check_row(const char* name, const Range& range, Reads reads, Reads selected, std::uint64_t value) {
    if (reads != Reads::Any && reads != selected) return;
    if (!range.contains(static_cast<double>(value))) out_of_range(name, range, std::to_string(value));
}

// Names, flags, the seed's and verbosity's ranges are the converters' business.
template <class T>
void check_row(const char*, const Range&, Reads, Reads, const T&) {}

}  // namespace

ORVBoostedParamsBuilder& ORVBoostedParamsBuilder::log_level(std::string level) {
    params.log_level = std::move(level);
    return *this;
}

// An empty optional is a valid value and clears the path; it renders as None in the debug text and
// null in JSON.
ORVBoostedParamsBuilder& ORVBoostedParamsBuilder::visualdb_path(std::optional<std::string> path) {
    params.visualdb_path = std::move(path);
    return *this;
}

// Nested values are rendered at indent + 4 so that their lines sit inside the outer braces.
// Neither this text nor the JSON shows projection_rows or the newton_ fields, so records that
// differ only there render alike.
std::string debug_text(const ORVBoostedParams& p) {
    using params_text::debug_field;
    constexpr int indent = 0;
    std::string out = "ORVBoostedParams {\n";
    debug_field(out, indent, "epochs", std::to_string(p.epochs));
    debug_field(out, indent, "decay", format::debug(p.decay));
    debug_field(out, indent, "sp_params", stage_predictor::debug_text(p.sp_params, indent + 4));
    debug_field(out, indent, "seed", std::to_string(p.seed));
    debug_field(out, indent, "log_level", debug_string(p.log_level));
    debug_field(out, indent, "visualdb_path",
                p.visualdb_path ? params_text::debug_some(debug_string(*p.visualdb_path), indent + 4) : "None");
    params_text::debug_close(out, indent);
    return out;
}

// Each value is passed as finished JSON text, which is why the strings are quoted here while the
// numbers and the nested sp_params object are not.
std::string to_json(const ORVBoostedParams& p) {
    return params_text::JsonObject()
        .add("epochs", std::to_string(p.epochs))
        .add("decay", format::json_number(p.decay))
        .add("sp_params", stage_predictor::to_json(p.sp_params))
        .add("seed", std::to_string(p.seed))
        .add("log_level", json::quote(p.log_level))
        .add("visualdb_path", p.visualdb_path ? json::quote(*p.visualdb_path) : std::string("null"))
        .finish();
}

void check_fit_param(const char* name, double value) {
    for (const ParamInfo& row : kFitParamTable) {
        if (std::string_view(row.name) == name) {
            // Passing Any on both sides switches off the variant filter, so the range is checked
            // whatever split strategy is in use.
            check_row(row.name, row.check, Reads::Any, Reads::Any, value);
            return;
        }
    }
    // An unknown name is a mistake in the calling code, not a bad user value, hence InternalError
    // instead of ValueError.
    throw InternalError(std::string("no fit parameter named ") + name);
}

const char* verbosity_to_log_level(unsigned verbosity) {
    switch (verbosity) {
        case 0: return "off";
        case 2: return "debug";
        case 3: return "trace";
        default: return "info";  // 1, and every level above trace
    }
}

ORVBoostedParams build_params(const FitArguments& a) {
    grid_tensor::SplitStrategyParams split;
    if (a.split_strategy == "random") {
        // The values are given by position, so their order must follow the variant's. Arguments
        // the variant has no place for, here top_k and must_fill_all_k, are dropped.
        split = grid_tensor::RandomSplit{a.split_try, a.colsample_bytree, a.min_interval_samples,
                                         a.min_split_loss, a.complexity_penalty};
    } else if (a.split_strategy == "best_split") {
        split = grid_tensor::BestSplit{a.min_interval_samples, a.min_split_loss, a.complexity_penalty};
    } else if (a.split_strategy == "top_k") {
        split = grid_tensor::TopKSplits{a.top_k, a.must_fill_all_k, a.min_interval_samples, a.min_split_loss,
                                        a.complexity_penalty};
    } else {
        throw ValueError("Unknown split_strategy: '" + a.split_strategy +
                         "'. Valid: 'random', 'best_split', 'top_k'");
    }

    grid_tensor::RefinementKind kind;
    if (a.refinement_strategy == "l2") {
        kind = grid_tensor::RefinementKind::L2;
    } else if (a.refinement_strategy == "huber") {
        kind = grid_tensor::RefinementKind::Huber;
    } else {
        throw ValueError("Unknown refinement_strategy: '" + a.refinement_strategy + "'. Valid: 'l2', 'huber'");
    }

    // best_split maps to Any because it has no Reads value of its own here. Rows marked Random or
    // TopK then match neither test in check_row and are skipped.
    const Reads selected = std::holds_alternative<grid_tensor::RandomSplit>(split) ? Reads::Random
                           : std::holds_alternative<grid_tensor::TopKSplits>(split) ? Reads::TopK
                                                                                    : Reads::Any;
// Expands to one check_row call per parameter row, so the first bad value in table order is the
// one reported. The type of a.name selects the overload.
#define ORV_FIT_PARAM(name, kind, cxx_default, py_default, check, reads, est, est_default, doc, note) \
    check_row(#name, ranges::check, Reads::reads, selected, a.name);
// Options carry no range, so their rows expand to nothing.
#define ORV_FIT_OPTION(name, kind, py_default, doc)
#include "orv/forest/fit_params.def"
#undef ORV_FIT_PARAM
#undef ORV_FIT_OPTION

    // p refers to the record inside the builder, and build() copies it, so every assignment
    // through p or tg has to come before the return. Fields not set here, such as projection_rows
    // and newton_ridge, keep the defaults of ORVBoostedParams.
    auto builder = ORVBoostedParamsBuilder::create();
    ORVBoostedParams& p = builder.params;
    p.epochs = a.epochs;
    p.decay = a.decay;
    p.seed = a.seed;
    p.sp_params.n_trees = a.n_trees;
    p.sp_params.similarity_threshold = a.similarity_threshold;
    grid_tensor::GridTensorParams& tg = p.sp_params.tg_params;
    tg.n_iter = a.n_iter;
    tg.split_strategy_params = split;
    tg.refinement_strategy_params.kind = kind;
    tg.refinement_strategy_params.alpha = a.alpha;
    tg.refinement_strategy_params.tilt_tau = a.tilt_tau;
    tg.refinement_strategy_params.tilt_rho = a.tilt_rho;
    tg.refinement_strategy_params.prior_sample_size = a.prior_sample_size;
    tg.refinement_strategy_params.update_clamp = a.update_clamp;
    // The record stores the level's name, not the number: verbosity 2 is kept as "debug" and 7 as
    // "info".
    builder.log_level(verbosity_to_log_level(a.verbosity)).visualdb_path(a.visualdb);
    return builder.build();
}

}  // namespace orv::forest
