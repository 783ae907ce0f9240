// The hyperparameter table of fit_params.def as data: kinds, ranges and one
// descriptor per row, for the checks of build_params and for the binding,
// which derives its names, signature, docstrings and exposed table from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace orv::forest {

// How the binding converts a parameter.
enum class ParamKind {
    Count, Real, Name, Flag, Seed, Verbosity, OptionalPath, Callable, OptionalCount, OptionalReal, OptionFlag,
    EvalSet, Model, OptionalVector
};

// The C++ type each kind converts to.
template <ParamKind K> struct KindType;
template <> struct KindType<ParamKind::Count> { using type = std::uint64_t; };
template <> struct KindType<ParamKind::Real> { using type = double; };
template <> struct KindType<ParamKind::Name> { using type = std::string; };
template <> struct KindType<ParamKind::Flag> { using type = bool; };
template <> struct KindType<ParamKind::Seed> { using type = std::uint64_t; };
template <> struct KindType<ParamKind::Verbosity> { using type = std::uint8_t; };
template <> struct KindType<ParamKind::OptionalPath> { using type = std::optional<std::string>; };
template <> struct KindType<ParamKind::OptionalCount> { using type = std::optional<std::uint64_t>; };
template <> struct KindType<ParamKind::OptionalReal> { using type = std::optional<double>; };

// A set of accepted values. Numeric ranges run from low to high (each end
// open or closed); the other shapes are for the estimator's constraints.
struct Range {
    enum Shape { AnyValue, Numeric, Options, Boolean, PathOrNone, Hidden };
    Shape shape;
    double low = -std::numeric_limits<double>::infinity();
    double high = std::numeric_limits<double>::infinity();
    bool low_closed = true;
    bool high_closed = true;
    const char* text = "";  // "a number >= 0", used as "{name} must be {text}, got {value}"

    bool contains(double v) const {
        if (shape != Numeric) return true;
        // NaN fails both comparisons, so no numeric range holds it.
        return (low_closed ? v >= low : v > low) && (high_closed ? v <= high : v < high);
    }
};

namespace ranges {
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr Range Any{Range::AnyValue};
inline constexpr Range NotNaN{Range::Numeric, -kInf, kInf, true, true, "a number other than NaN"};
inline constexpr Range NonNegative{Range::Numeric, 0.0, kInf, true, true, "a number >= 0"};
inline constexpr Range AtMostOne{Range::Numeric, -kInf, 1.0, true, true, "a number <= 1"};
inline constexpr Range AtLeastOne{Range::Numeric, 1.0, kInf, true, true, "an integer >= 1"};
inline constexpr Range DecayRange{Range::Numeric, 0.0, 1.0, false, true, "a number in (0, 1]"};
inline constexpr Range SimilarityRange{Range::Numeric, 0.0, 1.0, true, false, "a number in [0, 1)"};
inline constexpr Range Options{Range::Options};
inline constexpr Range Boolean{Range::Boolean};
inline constexpr Range PathOrNone{Range::PathOrNone};
inline constexpr Range Hidden{Range::Hidden};
}  // namespace ranges

// Which split variant keeps a parameter in the record (the check applies only then).
enum class Reads { Any, Random, TopK };

struct ParamInfo {
    const char* name;
    ParamKind kind;
    const char* py_default;  // "" for a required parameter
    Range check;
    Reads reads;
    Range estimator;
    const char* doc;
    const char* note;  // ORV.fit's accepted values and edge cases, "" for none
};

struct OptionInfo {
    const char* name;
    ParamKind kind;
    const char* py_default;
    const char* doc;
};

#define ORV_FIT_PARAM(name, kind, cxx_default, py_default, check, reads, est, est_default, doc, note) \
    ParamInfo{#name, ParamKind::kind, py_default, ranges::check, Reads::reads, ranges::est, doc, note},
#define ORV_FIT_OPTION(name, kind, py_default, doc) /* not a hyperparameter */
inline constexpr ParamInfo kFitParamTable[] = {
#include "orv/forest/fit_params.def"
};
#undef ORV_FIT_PARAM
#undef ORV_FIT_OPTION

#define ORV_FIT_PARAM(name, kind, cxx_default, py_default, check, reads, est, est_default, doc, note)
#define ORV_FIT_OPTION(name, kind, py_default, doc) OptionInfo{#name, ParamKind::kind, py_default, doc},
inline constexpr OptionInfo kFitOptionTable[] = {
#include "orv/forest/fit_params.def"
};
#undef ORV_FIT_PARAM
#undef ORV_FIT_OPTION

// The accepted names of the two name parameters, in the order of their messages.
inline constexpr std::array<const char*, 3> kSplitStrategies = {"random", "best_split", "top_k"};
inline constexpr std::array<const char*, 2> kRefinementStrategies = {"l2", "huber"};

}  // namespace orv::forest
