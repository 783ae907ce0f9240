// Conversion of the fit parameters shared by ORV.fit and the step-by-step
// boosting driver, and the parameter table's Python forms.
#include "fit_args.hpp"

#include <cmath>
#include <string>

#include "objects.hpp"
#include "orv/common/errors.hpp"
#include "orv/common/format.hpp"
#include "orv/forest/orv.hpp"
#include "orv/loss/loss.hpp"

namespace orv_py {
namespace {

using orv::forest::KindType;
using orv::forest::OptionInfo;
using orv::forest::ParamInfo;
using orv::forest::ParamKind;
using orv::forest::Range;

// Reads the fit parameters of one bound call into plain C++ structures, and describes the same
// parameters to Python as signature text, docstrings and a tuple of dicts. fit_arguments_of fills
// the tabled parameters through convert, which picks a converter at compile time and returns `d`
// for an omitted argument. fit_options_of reads the options a method may or may not declare, and
// check_init_model_loss and apply_options then work on its result. Bad types surface as a Python
// error already set plus a PythonError, bad values as orv::ValueError, so callers must run all
// this under an exception boundary.
template <ParamKind K>
typename KindType<K>::type convert(const BoundArgs& a, std::size_t i, const typename KindType<K>::type& d) {
    if constexpr (K == ParamKind::Count || K == ParamKind::Seed) return a.count_or(i, d);
    else if constexpr (K == ParamKind::Real) return a.real_or(i, d);
    else if constexpr (K == ParamKind::Name) return a.given(i) ? a.name(i) : d;
    else if constexpr (K == ParamKind::Flag) return a.flag_or(i, d);
    else if constexpr (K == ParamKind::Verbosity) return a.verbosity_or(i, d);
    else if constexpr (K == ParamKind::OptionalPath) return a.given(i) ? a.optional_path(i) : d;
    else static_assert(K == ParamKind::Count, "no converter for this kind");
}

// An omitted argument and an explicit None both give nullopt. `range` is only the wording of the
// message and is not compared with `low` and `high`, so the three have to be changed together.
std::optional<std::uint64_t> optional_count(const BoundArgs& a, std::size_t i, std::uint64_t low, std::uint64_t high,
                                            const char* range) {
    if (!a.given_not_none(i)) return std::nullopt;
    // count() has already refused what does not fit 64 unsigned bits, with TypeError or
    // OverflowError. The test after it narrows the range and reports ValueError instead, so -1 and
    // 0 can fail with different exception types.
    const std::uint64_t n = a.count(i);
    if (n < low || n > high)
        throw orv::ValueError(std::string(a.name_at(i)) + " must be None or " + range + ", got " + std::to_string(n));
    return n;
}

// Word-wraps `text` into lines of at most `width` characters, each indented.
std::string wrapped(std::string_view text, std::size_t indent, std::size_t width = 88) {
    std::string out, line;
    const std::string pad(indent, ' ');
    std::size_t pos = 0;
    while (pos < text.size()) {
        // find returns npos after the last word, and min turns that into the end of the text.
        // `pos` then becomes size + 1, which ends the loop.
        const std::size_t end = std::min(text.find(' ', pos), text.size());
        const std::string_view word = text.substr(pos, end - pos);
        // The width includes the indent and the joining space. With indent 4 and width 88, a line
        // of 80 characters still takes a word of 3 (4 + 80 + 1 + 3 = 88), while a word of 4 starts
        // the next line. A word longer than the width is never cut: it gets a line of its own.
        if (!line.empty() && pad.size() + line.size() + 1 + word.size() > width) {
            out += pad + line + "\n";
            line.clear();
        }
        // Two spaces in a row produce an empty word, which is skipped, so runs of spaces collapse
        // into one.
        if (!word.empty()) line += (line.empty() ? "" : " ") + std::string(word);
        pos = end + 1;
    }
    if (!line.empty()) out += pad + line + "\n";
    return out;
}

// Gives the allowed values of a parameter that chooses among fixed names, and their number through
// `count`. Other names yield null with count 0, so a caller may loop up to `count` without testing
// the pointer. The match is on the parameter's exact name: a new parameter of this sort needs a
// branch here for its choices to show in the docs and the table.
const char* const* options_of(std::string_view name, std::size_t& count) {
    if (name == "split_strategy") {
        count = orv::forest::kSplitStrategies.size();
        return orv::forest::kSplitStrategies.data();
    }
    if (name == "loss") {
        count = orv::loss::kLossNames.size();
        return orv::loss::kLossNames.data();
    }
    if (name == "refinement_strategy") {
        count = orv::forest::kRefinementStrategies.size();
        return orv::forest::kRefinementStrategies.data();
    }
    count = 0;
    return nullptr;
}

// Most kinds have a fixed text. Name leaves the switch and is spelled as its choices, so two
// choices a and b come out as {"a", "b"}. A Name parameter that options_of does not know would
// show as {}.
std::string type_text(const char* name, ParamKind kind) {
    switch (kind) {
        case ParamKind::Count:
        case ParamKind::Seed:
        case ParamKind::Verbosity: return "int";
        case ParamKind::Real: return "float";
        case ParamKind::Flag: return "bool";
        case ParamKind::OptionalPath: return "str or None";
        case ParamKind::Callable: return "callable or None";
        case ParamKind::OptionalCount: return "int or None";
        case ParamKind::OptionalReal: return "float or None";
        case ParamKind::OptionFlag: return "bool";
        case ParamKind::EvalSet: return "tuple (x_eval, y_eval[, sample_weight_eval]) or None";
        case ParamKind::Model: return "ORV, list of ORV (loss=\"softmax\") or None";
        case ParamKind::OptionalVector: return "array-like of float or None";
        case ParamKind::Name: break;
    }
    std::size_t n = 0;
    const char* const* names = options_of(name, n);
    std::string out = "{";
    for (std::size_t k = 0; k < n; ++k) out += std::string(k ? ", " : "") + "\"" + names[k] + "\"";
    return out + "}";
}

// The default as a reader expects it: +inf is written 1e309 in the signature only.
std::string shown_default(const char* py_default) {
    return std::string_view(py_default) == "1e309" ? std::string("inf") : std::string(py_default);
}

// These strings are the "kind" values in the dicts handed to Python, so changing one changes what
// readers of the table see. The return after the switch is reached only by a value that is none of
// the listed enumerators.
const char* kind_name(ParamKind kind) {
    switch (kind) {
        case ParamKind::Count: return "count";
        case ParamKind::Real: return "real";
        case ParamKind::Name: return "name";
        case ParamKind::Flag: return "flag";
        case ParamKind::Seed: return "seed";
        case ParamKind::Verbosity: return "verbosity";
        case ParamKind::OptionalPath: return "optional path";
        case ParamKind::Callable: return "callable";
        case ParamKind::OptionalCount: return "optional count";
        case ParamKind::OptionalReal: return "optional real";
        case ParamKind::OptionFlag: return "option flag";
        case ParamKind::EvalSet: return "eval set";
        case ParamKind::Model: return "model";
        case ParamKind::OptionalVector: return "optional vector";
    }
    return "";
}

// PyDict_SetItemString takes a reference of its own, so `value` keeps its reference and drops it
// on return. This differs from PyTuple_SetItem, which steals one and is therefore given release()
// elsewhere in this file.
void set_item(PyObject* dict, const char* key, Ref value) { check_status(PyDict_SetItemString(dict, key, value.get())); }

// The overload is chosen by the exact C++ type of the argument. A plain int literal matches
// several of these equally well and does not compile, so callers pass a value of the declared
// type.
Ref py_value(std::uint64_t v) { return owned(PyLong_FromUnsignedLongLong(v)); }
Ref py_value(std::uint8_t v) { return owned(PyLong_FromLong(v)); }
Ref py_value(double v) { return new_float(v); }
// A const char* would land here, since the language prefers pointer-to-bool over building a
// std::string. Text must be wrapped in std::string before it is passed to py_value.
Ref py_value(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref py_value(const std::string& v) { return owned(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()))); }
Ref py_value(const std::optional<std::string>& v) { return v ? py_value(*v) : Ref::borrow(Py_None); }

// Describes an allowed range as a dict. "shape" is always present; "low", "high", "closed" and
// "text" exist only for a numeric range, so a reader has to look at "shape" first.
Ref py_range(const Range& r) {
    Ref d = owned(PyDict_New());
    const char* shape = "any";
    switch (r.shape) {
        case Range::AnyValue: shape = "any"; break;
        case Range::Numeric: shape = "numeric"; break;
        case Range::Options: shape = "options"; break;
        case Range::Boolean: shape = "boolean"; break;
        case Range::PathOrNone: shape = "path"; break;
        case Range::Hidden: shape = "hidden"; break;
    }
    set_item(d.get(), "shape", owned(PyUnicode_FromString(shape)));
    if (r.shape == Range::Numeric) {
        set_item(d.get(), "low", new_float(r.low));
        set_item(d.get(), "high", new_float(r.high));
        // Names the end or ends that belong to the interval: [0, 1) gives "left", (0, 1] gives
        // "right", [0, 1] gives "both" and (0, 1) gives "neither".
        const char* closed = r.low_closed ? (r.high_closed ? "both" : "left") : (r.high_closed ? "right" : "neither");
        set_item(d.get(), "closed", owned(PyUnicode_FromString(closed)));
        set_item(d.get(), "text", owned(PyUnicode_FromString(r.text)));
    }
    return d;
}

// Builds the keys that parameters and options have in common; fit_parameter_table adds the rest.
// An empty `py_default` marks a parameter without a default: "required" is then True and
// "signature_default" is the empty string.
Ref py_entry(const char* name, ParamKind kind, const char* py_default, const char* doc, bool keyword_only) {
    Ref d = owned(PyDict_New());
    set_item(d.get(), "name", owned(PyUnicode_FromString(name)));
    set_item(d.get(), "kind", owned(PyUnicode_FromString(kind_name(kind))));
    set_item(d.get(), "type", owned(PyUnicode_FromString(type_text(name, kind).c_str())));
    set_item(d.get(), "required", py_value(*py_default == '\0'));
    set_item(d.get(), "signature_default", owned(PyUnicode_FromString(py_default)));
    set_item(d.get(), "doc", owned(PyUnicode_FromString(doc)));
    set_item(d.get(), "keyword_only", py_value(keyword_only));
    std::size_t n = 0;
    const char* const* names = options_of(name, n);
    // Parameters without fixed choices get an empty tuple rather than None, so Python code can
    // iterate over "options" without a test.
    Ref options = owned(PyTuple_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t k = 0; k < n; ++k)
        check_status(PyTuple_SetItem(options.get(), static_cast<Py_ssize_t>(k), owned(PyUnicode_FromString(names[k])).release()));
    set_item(d.get(), "options", std::move(options));
    return d;
}

// The options default to None, the flags among them to False; a name's
// default is quoted text and a number's its literal.
Ref option_default(std::string_view py_default) {
    // The order of the tests matters: the words and the quoted text have to be recognised before
    // the rest goes to std::stod, which throws on text that does not start with a number.
    if (py_default == "None") return Ref::borrow(Py_None);
    if (py_default == "True" || py_default == "False") return py_value(py_default == "True");
    // The size test keeps size() - 2 from wrapping around. For the four characters "ab" with its
    // quotes, substr(1, 2) leaves ab.
    if (py_default.size() >= 2 && py_default.front() == '"')
        return py_value(std::string(py_default.substr(1, py_default.size() - 2)));
    // A number becomes a Python float even when it is written as an integer: the text 5 gives 5.0.
    return py_value(std::stod(std::string(py_default)));
}

// Null stands for Any and becomes None under "reads" in the table.
const char* reads_name(orv::forest::Reads r) {
    switch (r) {
        case orv::forest::Reads::Random: return "random";
        case orv::forest::Reads::TopK: return "top_k";
        case orv::forest::Reads::Any: break;
    }
    return nullptr;
}

}  // namespace

// Returns 0 when the argument is omitted or None. A caller cannot pass 0 to mean the same, because
// the accepted range starts at 1. The upper limit also keeps the cast to int exact.
int n_jobs_of(const BoundArgs& a, std::size_t i) {
    const auto n = optional_count(a, i, 1, 65536, "an integer from 1 to 65536");
    return n ? static_cast<int>(*n) : 0;
}

// FitArguments starts out with its own defaults, and each field is passed back in as the fallback
// of its own conversion, so an omitted argument leaves it unchanged. index() treats a parameter
// missing from the signature as an internal error, so the method's signature must name every
// ORV_FIT_PARAM row.
orv::forest::FitArguments fit_arguments_of(const BoundArgs& a) {
    orv::forest::FitArguments f;
// The include below expands to one assignment per parameter row, in the order of the rows, which
// decides which bad argument is reported first.
#define ORV_FIT_PARAM(name, kind, cxx_default, py_default, check, reads, est, est_default, doc, note) \
    f.name = convert<ParamKind::kind>(a, a.index(#name), f.name);
// Option rows expand to nothing here, as fit_options_of reads them. Both macros are undefined
// after the include so that fit_parameter_table can define them differently.
#define ORV_FIT_OPTION(name, kind, py_default, doc)
#include "orv/forest/fit_params.def"
#undef ORV_FIT_PARAM
#undef ORV_FIT_OPTION
    return f;
}

// eval_set's two items, bound like an argument list so that they go through
// the usual converters and their messages name them.
constexpr const char* kEvalSetParams[] = {"x_eval", "y_eval", "sample_weight_eval"};

// Options are looked up with index_of because methods declare different sets of them; one that is
// not declared or not given keeps its FitOptions value. They are converted in the order written
// here, so the first failure in this order is the one raised. `orv_type` is the class that the
// items of init_model are checked against.
FitOptions fit_options_of(const BoundArgs& a, PyObject* orv_type) {
    FitOptions o;
    if (const auto i = a.index_of("after_epoch"); i && a.given_not_none(*i)) {
        // object() lends a reference owned by the call's tuple or dict, and no new one is taken
        // here.
        o.after_epoch = a.object(*i);
        if (!PyCallable_Check(o.after_epoch)) {
            PyErr_SetString(PyExc_TypeError,
                            (std::string(a.method()) + "() argument 'after_epoch' must be callable or None").c_str());
            // The Python error is already set, and PythonError only carries control out to the
            // firewall, which leaves that error in place.
            throw PythonError{};
        }
    }
    if (const auto i = a.index_of("n_jobs")) o.n_jobs = n_jobs_of(a, *i);
    // The upper limit of 65535 is the largest std::uint16_t, so the cast below loses nothing.
    if (const auto i = a.index_of("max_bins")) {
        if (const auto n = optional_count(a, *i, 2, 65535, "an integer from 2 to 65535"))
            o.max_bins = static_cast<std::uint16_t>(*n);
    }
    if (const auto i = a.index_of("bins_by_value")) o.bins_by_value = a.flag_or(*i, false);
    if (const auto i = a.index_of("refine_split")) o.refine_split = a.flag_or(*i, false);
    if (const auto i = a.index_of("positions_per_try"))
        o.positions_per_try = optional_count(a, *i, 1, UINT64_MAX, "a positive integer");
    if (const auto i = a.index_of("histogram_subtraction")) o.histogram_subtraction = a.flag_or(*i, false);
    if (const auto i = a.index_of("max_samples"))
        o.max_samples = optional_count(a, *i, 1, UINT64_MAX, "a positive integer");
    if (const auto i = a.index_of("projection_rows"))
        o.projection_rows = optional_count(a, *i, 1, UINT64_MAX, "a positive integer");
    if (const auto i = a.index_of("tree_feature_fraction"); i && a.given_not_none(*i)) {
        const double f = a.real(*i);
        // Written as a negated range so that NaN, for which every comparison is false, is refused
        // too. 0.0 fails and 1.0 passes.
        if (!(f > 0.0 && f <= 1.0))
            throw orv::ValueError("tree_feature_fraction must be None or a number in (0, 1], got " +
                                  orv::format::debug(f));
        o.tree_feature_fraction = f;
    }
    if (const auto i = a.index_of("finite_x")) o.finite_x = a.flag_or(*i, false);
    if (const auto i = a.index_of("allow_missing")) o.allow_missing = a.flag_or(*i, false);
    if (const auto i = a.index_of("loss"); i && a.given_not_none(*i)) o.loss = a.name(*i);
    // Stored whatever the loss is; recorded_quantile decides whether it counts.
    if (const auto i = a.index_of("quantile"); i && a.given_not_none(*i)) o.quantile = a.real(*i);
    if (const auto i = a.index_of("newton_ridge"); i && a.given_not_none(*i)) {
        o.newton_ridge = a.real(*i);
        // Zero is accepted. NaN fails the first comparison and infinity fails isfinite. Throwing
        // discards `o`, so the refused value already stored in it goes no further.
        if (!(o.newton_ridge >= 0.0 && std::isfinite(o.newton_ridge)))
            throw orv::ValueError("newton_ridge must be a finite number >= 0, got " + orv::format::debug(o.newton_ridge));
    }
    if (const auto i = a.index_of("newton_tolerance"); i && a.given_not_none(*i)) {
        o.newton_tolerance = a.real(*i);
        if (!(o.newton_tolerance >= 0.0 && std::isfinite(o.newton_tolerance)))
            throw orv::ValueError("newton_tolerance must be a finite number >= 0, got " +
                                  orv::format::debug(o.newton_tolerance));
    }
    if (const auto i = a.index_of("newton_max_steps"))
        o.newton_max_steps = optional_count(a, *i, 1, UINT64_MAX, "a positive integer");
    if (const auto i = a.index_of("newton_full_every"))
        o.newton_full_every = optional_count(a, *i, 1, UINT64_MAX, "a positive integer");
    // 1u << 20 is 1048576, the limit spelled out in the message.
    if (const auto i = a.index_of("n_classes"))
        o.n_classes = optional_count(a, *i, 2, 1u << 20, "an integer from 2 to 1048576");
    if (const auto i = a.index_of("eval_set"); i && a.given_not_none(*i)) {
        PyObject* pair = a.object(*i);
        // Only a real tuple is accepted, not a list or another sequence, because BoundArgs takes
        // it below as the positional arguments of a call.
        if (!PyTuple_Check(pair) || PyTuple_Size(pair) < 2 || PyTuple_Size(pair) > 3) {
            PyErr_SetString(PyExc_TypeError,
                            (std::string(a.method()) +
                             "() argument 'eval_set' must be a tuple (x_eval, y_eval[, sample_weight_eval]) or None")
                                .c_str());
            throw PythonError{};
        }
        // Makes the messages read like ORV.fit() eval_set() argument 'x_eval'. `sig` points into
        // this string and BoundArgs keeps a reference to `sig`, so both must be declared before
        // `e` and outlive it.
        const std::string method = std::string(a.method()) + "() eval_set";
        // Three parameters, of which the first two are required. `positional` keeps its default,
        // the largest size_t, so none of them is keyword-only.
        const Signature sig{method.c_str(), kEvalSetParams, 3, 2};
        BoundArgs e(sig, pair, nullptr);
        // The argument is moved in, as MatrixArg cannot be copied. Moving a vector keeps its
        // buffer, so a view that points into `storage` stays valid.
        o.eval_x.emplace(e.matrix(0));
        o.eval_y.emplace(e.vector(1));
        // A None in third place counts as no weights.
        if (e.given_not_none(2)) o.eval_weight.emplace(e.vector(2));
    }
    if (const auto i = a.index_of("init_model"); i && a.given_not_none(*i)) {
        PyObject* init = a.object(*i);
        const auto model_of = [&](PyObject* item) {
            // PyObject_IsInstance can run Python code and returns -1 when that fails. That case
            // must be sent on as the error already set, before the result is read as a yes or no.
            const int is_model = PyObject_IsInstance(item, orv_type);
            check_status(is_model < 0 ? -1 : 0);
            if (!is_model) {
                PyErr_SetString(PyExc_TypeError, (std::string(a.method()) +
                                                  "() argument 'init_model' must be an ORV model, a list of them "
                                                  "(loss='softmax') or None").c_str());
                throw PythonError{};
            }
            return unbox<orv::forest::ORV>(item);
        };
        if (PyList_Check(init) || PyTuple_Check(init)) {
            // The class models of a softmax fit, copied: the list may change once the fit runs.
            const Py_ssize_t size = PySequence_Size(init);
            check_status(size < 0 ? -1 : 0);
            // Created before the loop, so an empty list still counts as a list given and is not
            // mistaken for an omitted init_model.
            o.init_models.emplace();
            // The size was read once. If the list shrinks meanwhile, getting the missing item
            // fails and owned() throws.
            for (Py_ssize_t j = 0; j < size; ++j) o.init_models->push_back(model_of(owned(PySequence_GetItem(init, j)).get()));
        } else {
            o.init_model = model_of(init);
        }
    }
    if (const auto i = a.index_of("sample_weight"); i && a.given_not_none(*i)) o.sample_weight = a.vector(*i);
    return o;
}

// The quantile that takes part in comparing models. With loss="quantile" and quantile=0.9 it is
// 0.9; with another loss it is 0.5, whatever was passed.
double recorded_quantile(const FitOptions& o) { return o.loss == "quantile" ? o.quantile : 0.5; }

// Meant for fits that continue a single model: a list is refused outright, whatever `o.loss` is,
// so a softmax fit must not come through here. Without an init_model there is nothing to compare.
void check_init_model_loss(const FitOptions& o) {
    if (o.init_models)
        throw orv::ValueError("init_model is a list of class models, which only loss='softmax' continues; "
                              "this fit has loss='" + o.loss + "': pass one ORV model");
    if (!o.init_model) return;
    const auto describe = [](const std::string& name, double q) {
        return "loss='" + name + "'" + (name == "quantile" ? ", quantile=" + orv::format::debug(q) : std::string());
    };
    const orv::forest::ORV& init = *o.init_model;
    const double quantile = recorded_quantile(o);
    // The quantiles are compared exactly, so a value that differs only by rounding counts as
    // another loss. Using recorded_quantile keeps a stray quantile argument from causing a
    // mismatch under a loss that does not use it.
    if (init.loss != o.loss || init.quantile != quantile)
        throw orv::ValueError("init_model was fitted with " + describe(init.loss, init.quantile) + ", this fit has " +
                              describe(o.loss, quantile) + ": continue a model with the loss it was fitted with");
}

// Copies the tree and Newton options into `params`. The max_bins and Newton step counts overwrite
// only when given; the other fields are assigned in any case, an empty optional included, so
// values set in them earlier are lost. Threads, loss, evaluation data, weights and initial models
// are not handled here and remain the caller's task.
void apply_options(const FitOptions& o, orv::forest::ORVBoostedParams& params) {
    if (o.max_bins) params.sp_params.tg_params.max_bins = o.max_bins;
    params.sp_params.tg_params.bins_by_value = o.bins_by_value;
    params.sp_params.tg_params.histogram_subtraction = o.histogram_subtraction;
    // These two fields exist only for the random strategy, and under another one the options have
    // no effect. The strategy must already be stored in `params`, because this call does not
    // choose it.
    if (auto* random = std::get_if<orv::grid_tensor::RandomSplit>(&params.sp_params.tg_params.split_strategy_params)) {
        random->refine_split = o.refine_split;
        // 0 stands for not given. It cannot clash with a caller's value, since fit_options_of
        // accepts only 1 and above.
        random->positions_per_try = o.positions_per_try.value_or(0);
    }
    params.sp_params.max_samples = o.max_samples;
    params.projection_rows = o.projection_rows;
    params.newton_ridge = o.newton_ridge;
    params.newton_tolerance = o.newton_tolerance;
    if (o.newton_max_steps) params.newton_max_steps = static_cast<std::size_t>(*o.newton_max_steps);
    if (o.newton_full_every) params.newton_full_every = static_cast<std::size_t>(*o.newton_full_every);
    params.sp_params.tg_params.tree_feature_fraction = o.tree_feature_fraction;
    params.sp_params.tg_params.allow_missing = o.allow_missing;
}

// Built on the first call and kept for the life of the process, so the returned pointer stays
// valid. A row without a default adds only its name, others add name=default.
const char* fit_signature_text() {
    static const std::string text = [] {
        std::string s = "x, y";
        for (const ParamInfo& row : orv::forest::kFitParamTable) {
            s += std::string(", ") + row.name;
            if (*row.py_default != '\0') s += std::string("=") + row.py_default;
        }
        return s;
    }();
    return text.c_str();
}

std::string fit_signature_with(std::initializer_list<const char*> options) {
    std::string s = fit_signature_text();
    // A bare * with no parameter after it is a syntax error in a Python signature, so the marker
    // is added only when there are options.
    if (options.size() == 0) return s;
    s += ", *";
    // The output follows the order of `options`, not that of the table. A name the table does not
    // hold adds nothing.
    for (const char* name : options) {
        for (const OptionInfo& row : orv::forest::kFitOptionTable)
            if (std::string_view(row.name) == name) s += std::string(", ") + row.name + "=" + row.py_default;
    }
    return s;
}

std::string fit_parameter_docs() {
    std::string out;
    for (const ParamInfo& row : orv::forest::kFitParamTable) {
        out += std::string(row.name) + " : " + type_text(row.name, row.kind);
        if (*row.py_default != '\0') out += ", default " + shown_default(row.py_default);
        // The note joins the description before wrapping, so both flow as one paragraph indented
        // by 4 under the name line.
        out += "\n" + wrapped(std::string(row.doc) + (*row.note ? std::string(" ") + row.note : ""), 4);
    }
    return out;
}

// Entries come out in the order the caller lists the names, in the same layout as
// fit_parameter_docs.
std::string fit_option_docs(std::initializer_list<const char*> options) {
    std::string out;
    for (const char* name : options) {
        for (const OptionInfo& row : orv::forest::kFitOptionTable) {
            if (std::string_view(row.name) != name) continue;
            out += std::string(row.name) + " : " + type_text(row.name, row.kind) + ", default " + row.py_default +
                   "\n" + wrapped(row.doc, 4);
        }
    }
    return out;
}

// Returns a tuple with one dict per row of fit_params.def, in the order of the rows. The tuple is
// sized from the two tables while the rows come from the include, so the counts must agree: one
// row too many makes PyTuple_SetItem fail, one too few would leave an empty slot.
Ref fit_parameter_table() {
    const std::size_t total = std::size(orv::forest::kFitParamTable) + std::size(orv::forest::kFitOptionTable);
    Ref table = owned(PyTuple_New(static_cast<Py_ssize_t>(total)));
    std::size_t k = 0;
    const orv::forest::FitArguments defaults;
    auto put = [&](Ref entry) {
        check_status(PyTuple_SetItem(table.get(), static_cast<Py_ssize_t>(k++), entry.release()));
    };
// "default" is the C++ value of a fresh FitArguments, not the signature text. The estimator
// default is first converted to the kind's own type, so that py_value picks the matching overload
// instead of treating a string literal as a bool. A hidden estimator range puts None under
// "estimator". The braces give each row its own `e`, `r` and `es`.
#define ORV_FIT_PARAM(name, kind, cxx_default, py_default, check, reads, est, est_default, doc, note)              \
    {                                                                                                         \
        Ref e = py_entry(#name, ParamKind::kind, py_default, doc, false);                                   \
        set_item(e.get(), "default", py_value(defaults.name));                                              \
        set_item(e.get(), "note", owned(PyUnicode_FromString(note)));                                       \
        set_item(e.get(), "check", py_range(orv::forest::ranges::check));                                   \
        const char* r = reads_name(orv::forest::Reads::reads);                                              \
        set_item(e.get(), "reads", r ? owned(PyUnicode_FromString(r)) : Ref::borrow(Py_None));              \
        if (orv::forest::ranges::est.shape == Range::Hidden) {                                               \
            set_item(e.get(), "estimator", Ref::borrow(Py_None));                                            \
        } else {                                                                                              \
            Ref es = owned(PyDict_New());                                                                     \
            set_item(es.get(), "default", py_value(KindType<ParamKind::kind>::type(est_default)));           \
            set_item(es.get(), "range", py_range(orv::forest::ranges::est));                                 \
            set_item(e.get(), "estimator", std::move(es));                                                   \
        }                                                                                                     \
        put(std::move(e));                                                                                    \
    }
// Options have no field in FitArguments, so their default is read back from its Python text. Their
// dicts lack "note", "check" and "reads".
#define ORV_FIT_OPTION(name, kind, py_default, doc)                      \
    {                                                                     \
        Ref e = py_entry(#name, ParamKind::kind, py_default, doc, true); \
        set_item(e.get(), "default", option_default(py_default));       \
        set_item(e.get(), "estimator", Ref::borrow(Py_None));            \
        put(std::move(e));                                                \
    }
#include "orv/forest/fit_params.def"
#undef ORV_FIT_PARAM
#undef ORV_FIT_OPTION
    return table;
}

}  // namespace orv_py
