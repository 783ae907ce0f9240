// Python class ORV: the boosted model, its file form and its interpretation.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "convert.hpp"
#include "firewall.hpp"
#include "fit_args.hpp"
#include "fit_docs.hpp"
#include "interpret_docs.hpp"
#include "objects.hpp"
#include "pickling.hpp"
#include "runner.hpp"
#include "orv/common/errors.hpp"
#include "orv/forest/fitter.hpp"
#include "orv/forest/model_file.hpp"
#include "orv/forest/newton.hpp"
#include "orv/forest/softmax.hpp"
#include "orv/loss/loss.hpp"
#include "orv/forest/params.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/interpret/contributions.hpp"
#include "orv/interpret/ice.hpp"
#include "orv/interpret/importance.hpp"
#include "orv/interpret/partial_dependence.hpp"

namespace orv_py {
namespace {

using orv::forest::ORV;
using Box = Boxed<ORV>;

// The parameters of ORV.fit, then its keyword-only options.
constexpr std::array kFitOptions{ORV_FIT_OPTIONS};
// The joined name table has to live at namespace scope, because kFitSignature below keeps a bare
// pointer to its data.
constexpr auto kFitParams = fit_params_then(kFitOptions);
// x and y plus one more parameter are required (3). The first kFitParamCount names may be given by
// position, and the options after them by keyword alone.
constexpr Signature kFitSignature{"ORV.fit", kFitParams.data(), kFitParams.size(), 3, kFitParamCount};

// The part up to "--\n\n" is the text signature: CPython cuts it off the doc and shows it through
// inspect.signature, so it has to be kept in step with the Signature object used for binding.
constexpr const char* kSaveDoc =
    "save($self, path)\n--\n\n"
    "Save the ORV model to a binary file (preserves exact floating point values).\n"
    "\n"
    "**Note**: Binary format is same-version-only. Models saved with one version of orv-py\n"
    "may not load with a different version due to schema changes. For portability across\n"
    "versions, consider exporting model parameters or predictions instead.";

constexpr const char* kLoadDoc =
    "load($cls, path)\n--\n\n"
    "Load an ORV model from a binary file.\n"
    "\n"
    "**Note**: Binary format is same-version-only. Models saved with one version of orv-py\n"
    "may not load with a different version due to schema changes.";

// One name table serves save and load, as both take a single path.
constexpr const char* kPathParams[] = {"path"};
constexpr Signature kSaveSignature{"ORV.save", kPathParams, 1, 1};
constexpr Signature kLoadSignature{"ORV.load", kPathParams, 1, 1};

constexpr const char* kPredictParams[] = {"x"};
constexpr Signature kPredictSignature{"ORV.predict", kPredictParams, 1, 1};

constexpr const char* kDataXParams[] = {"data_x"};
constexpr Signature kPerStageSignature{"ORV.compute_per_stage_feature_importance", kDataXParams, 1, 1};
constexpr Signature kAggregatedSignature{"ORV.compute_aggregated_feature_importance", kDataXParams, 1, 1};

// gamma may be left out, hence 2 names with 1 required. The method reads it with optional_real, so
// a missing value reaches the native code as an empty optional and not as some number.
constexpr const char* kCombinedParams[] = {"data_x", "gamma"};
constexpr Signature kCombinedSignature{"ORV.compute_combined_feature_importance", kCombinedParams, 2, 1};

constexpr const char* kIceParams[] = {"observations", "feature_index", "x_range", "data_x"};
constexpr Signature kIceSignature{"ORV.compute_ice_curves", kIceParams, 4, 4};

constexpr const char* kPdParams[] = {"fixed_indices", "fixed_values", "data_x"};
constexpr Signature kPdSignature{"ORV.compute_partial_dependence_function", kPdParams, 3, 3};

constexpr const char* kFirstOrderParams[] = {"values_x", "data_x"};
constexpr Signature kFirstOrderSignature{"ORV.compute_first_order_partial_dependence_functions", kFirstOrderParams, 2, 2};

// Shared by the two contribution methods, so the positions 0, 1 and 2 they read must stay the same
// for both. independent is optional and defaults to false.
constexpr const char* kContributionParams[] = {"x", "background", "independent"};
constexpr Signature kContributionSignature{"ORV.compute_contributions", kContributionParams, 3, 2};
constexpr Signature kInteractionSignature{"ORV.compute_contribution_interactions", kContributionParams, 3, 2};

// There is no type check here: the cast in unbox relies on self being an ORV instance. Method and
// property calls get that from the type's descriptors, while mean_of has to test its items itself.
// The reference lives as long as the Python object does.
const ORV& model_of(PyObject* self) { return unbox<ORV>(self); }

// The items are pushed one by one because the elements of a braced initializer list are const and
// could not be moved out. Each Ref passes its ownership on to the tuple.
Ref pair_of(Ref a, Ref b) {
    std::vector<Ref> items;
    items.push_back(std::move(a));
    items.push_back(std::move(b));
    return new_tuple(std::move(items));
}

Ref triple_of(Ref a, Ref b, Ref c) {
    std::vector<Ref> items;
    items.push_back(std::move(a));
    items.push_back(std::move(b));
    items.push_back(std::move(c));
    return new_tuple(std::move(items));
}

// The tuple order, constants and then values, is what Python callers unpack. It is shared by both
// partial dependence methods, so a change here alters both results.
Ref partial_dependence_result(const orv::interpret::PartialDependence& pd) {
    return pair_of(new_float_pair_list(pd.constants), new_array(pd.values));
}

// Calls after_epoch(epoch, model or models, train_error, eval_error) on the
// calling thread; true when its result is truthy (stop the fit).
bool call_after_epoch(PyObject* callback, std::size_t epoch, PyObject* models, double train_err,
                      std::optional<double> eval_err) {
    // A fit without an evaluation set hands the callback None, which it can tell apart from an
    // error of 0.0.
    Ref eval = eval_err ? new_float(*eval_err) : Ref::borrow(Py_None);
    // K reads an unsigned long long from the varargs, so the cast of the size_t is needed for a
    // matching width. O adds a reference of its own, which leaves models and eval with their
    // present owners.
    Ref call_args =
        owned(Py_BuildValue("(KOdO)", static_cast<unsigned long long>(epoch), models, train_err, eval.get()));
    Ref result = owned(PyObject_CallObject(callback, call_args.get()));
    // PyObject_IsTrue gives 1, 0 or -1, the last when the object's truth test raises. The status
    // is checked before the comparison, since otherwise that error would pass for "go on". A
    // callback that returns None gives 0, and the fit continues.
    const int truthy = PyObject_IsTrue(result.get());
    check_status(truthy);
    return truthy == 1;
}

// The after-epoch callback of ORV.fit: called on the calling thread with a
// snapshot of the model after each epoch; a truthy result stops the fit.
class PythonEpochHook final : public orv::forest::BoostingHook {
public:
    // The hook keeps a reference to the call and borrowed pointers to the callback and type, so it
    // must not outlive the fit that made it. fit declares it after the NativeCall, which destroys
    // it first.
    PythonEpochHook(NativeCall& call, PyObject* callback, PyTypeObject* type)
        : call_(call), callback_(callback), type_(type) {}

    // Stores the starting score for the snapshots built in after_epoch, so it has to be set before
    // the first of them. Until then the snapshots carry 0.0.
    void set_base_score(double base) override { base_score = base; }
    double base_score = 0.0;  // of the model being fitted, for its snapshots
    std::string loss = "squared_error";
    double quantile = 0.5;

    // Works in two halves: the stages are copied into an independent model on the fitting thread,
    // then on_caller runs the part that touches Python objects on the thread that called fit. The
    // returned flag decides whether boosting stops.
    bool after_epoch(std::size_t epoch, const std::vector<orv::stage_predictor::StagePredictor>& stages,
                     double train_err, std::optional<double> eval_err) override {
        // Copied here, on the worker, so the caller holds the lock only briefly.
        ORV snapshot{stages};
        // The stages alone are not the whole model. Without these three fields the snapshot would
        // show the defaults of a fresh ORV through its base_score, loss and quantile properties.
        snapshot.base_score = base_score;
        snapshot.loss = loss;
        snapshot.quantile = quantile;
        bool stop = false;
        // The lambda captures stop and snapshot by reference and the result is read right after,
        // so the code counts on on_caller returning after the lambda has finished. The snapshot is
        // moved out, so the lambda may run once.
        call_.on_caller([&] {
            Ref model = new_orv(state_of(type_), std::move(snapshot));
            stop = call_after_epoch(callback_, epoch, model.get(), train_err, eval_err);
        });
        return stop;
    }

private:
    NativeCall& call_;
    PyObject* callback_;  // borrowed from the call's arguments
    PyTypeObject* type_;
};

// The console line of a failed flush is hidden at verbosity 0; the warning is
// not. A warning filter that turns it into an error raises it, as Python does.
void warn_if_flush_failed(const orv::forest::ORVBoostedParams& params, const orv::grid_tensor::FitResult& result) {
    // Without a flush error there is nothing to report and no Python call is made.
    if (!result.flush_error) return;
    const std::string text = "Failed to flush events to run database " + params.visualdb_path.value_or("") + ": " +
                             *result.flush_error + "; the fitted model is returned without this run's events";
    // Stack level 1 attributes the warning to the Python line that called fit. PyErr_WarnEx
    // returns -1 when a filter makes the warning an error, and check_status must see that so the
    // pending exception is not lost.
    check_status(PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1));
}

// The evaluation set of the options, its arrays made contiguous (on the
// fit's thread: a copy may be large); absent without one.
std::optional<orv::forest::EvalSet> eval_set_of(FitOptions& options) {
    // eval_x decides for the pair: eval_y is dereferenced below without a test, so the options
    // must hold both or neither.
    if (!options.eval_x) return std::nullopt;
    options.eval_x->make_row_contiguous();
    options.eval_y->make_contiguous();
    // The views are read after the arrays were made contiguous, because that step may point them
    // at a new copy. EvalSet holds views and not the data, so options has to stay alive until the
    // fit has ended.
    orv::forest::EvalSet eval{options.eval_x->view, options.eval_y->view};
    if (options.eval_weight) {
        options.eval_weight->make_contiguous();
        eval.sample_weight = options.eval_weight->view;
    }
    return eval;
}

// A Python list of the models, moved into ORV objects.
Ref new_model_list(PyTypeObject* type, std::vector<ORV>& models) {
    // Leaves the vector's models moved-from, so a caller must be done with them. PyList_Append
    // takes its own reference and the temporary Ref drops the first one; PyList_SetItem, used
    // further down, steals the reference instead and needs release().
    Ref list = owned(PyList_New(0));
    for (ORV& m : models) check_status(PyList_Append(list.get(), new_orv(state_of(type), std::move(m)).get()));
    return list;
}

// The after-epoch callback of a softmax fit: the list of every class's model so far.
class PythonSoftmaxHook final : public orv::forest::SoftmaxHook {
public:
    PythonSoftmaxHook(NativeCall& call, PyObject* callback, PyTypeObject* type)
        : call_(call), callback_(callback), type_(type) {}

    // stages[k] and base_scores[k] both belong to class k, and the list given to Python keeps that
    // order. The vectors are const, so emplace_back copies the stages and the fit goes on with its
    // own.
    bool after_epoch(std::size_t epoch, const std::vector<std::vector<orv::stage_predictor::StagePredictor>>& stages,
                     const std::vector<double>& base_scores, double train_err,
                     std::optional<double> eval_err) override {
        std::vector<ORV> snapshots;
        for (std::size_t k = 0; k < stages.size(); ++k) {
            snapshots.emplace_back(stages[k]);
            snapshots.back().base_score = base_scores[k];
            // Marks each snapshot as a class model. Passed back later through init_model, it meets
            // the loss check of fit_softmax, which accepts this name alone.
            snapshots.back().loss = "softmax";
        }
        bool stop = false;
        // The models are wrapped inside on_caller since creating Python objects needs the calling
        // thread. The copying above is already finished by then.
        call_.on_caller([&] {
            Ref models = new_model_list(type_, snapshots);
            stop = call_after_epoch(callback_, epoch, models.get(), train_err, eval_err);
        });
        return stop;
    }

private:
    NativeCall& call_;
    PyObject* callback_;
    PyTypeObject* type_;
};

// ORV.fit with loss="softmax": one model per class, returned as a list.
PyObject* fit_softmax(PyTypeObject* type, MatrixArg& x, VectorArg& y, const orv::forest::FitArguments& f,
                      FitOptions& options) {
    // A single model has no per-class stages to continue from, so it is refused before any
    // parameter is built or data read.
    if (options.init_model)
        throw orv::ValueError("init_model of a fit with loss='softmax' is the list of every class's model, "
                              "not one model");
    orv::forest::SoftmaxOptions softmax;
    if (options.init_models) {
        // The class models' loss is checked here, their count and stages by the fit.
        auto& init = softmax.init_stages.emplace();
        // Position k in the given list is class k. init_stages and init_base_scores grow together,
        // one entry per model, so the two stay aligned.
        for (std::size_t k = 0; k < options.init_models->size(); ++k) {
            orv::forest::ORV& m = (*options.init_models)[k];
            if (m.loss != "softmax")
                throw orv::ValueError("init_model[" + std::to_string(k) + "] was fitted with loss='" + m.loss +
                                      "', this fit has loss='softmax': continue the class models of a softmax fit");
            // The stages are moved out, which leaves the model in options without them; its
            // base_score is a plain double and can still be read on the next line.
            init.push_back(std::move(m.stages));
            softmax.init_base_scores.push_back(m.base_score);
        }
    }
    orv::forest::ORVBoostedParams params = orv::forest::build_params(f);
    apply_options(options, params);
    // The factors are multiplied as doubles, so a large fit cannot wrap round to a small estimate.
    // For example, 1000 rows, 10 columns, 100 trees, 5 epochs, n_iter 0 (counted as 1) and 3
    // classes give 15,000,000. A class count not given is taken as 2, the smallest number used
    // below.
    const double work = static_cast<double>(x.view.rows) * static_cast<double>(x.view.cols) *
                        static_cast<double>(f.n_trees) * static_cast<double>(f.epochs) *
                        static_cast<double>(std::max<std::uint64_t>(f.n_iter, 1)) *
                        static_cast<double>(options.n_classes.value_or(2));
    NativeCall call(options.n_jobs, work);
    // The optional lets the hook exist just when there is a callback. It sits in this frame, after
    // call, so the pointer stored in softmax stays valid throughout the run.
    std::optional<PythonSoftmaxHook> hook;
    if (options.after_epoch) hook.emplace(call, options.after_epoch, type);
    softmax.hook = hook ? &*hook : nullptr;
    // The steps depend on their order: the arrays are made contiguous first, the views are then
    // checked, and the fit gets the checked data. The lambda works by reference on locals of this
    // function, which waits here for the result.
    auto fit = call.run([&] {
        x.make_row_contiguous();
        y.make_contiguous();
        softmax.eval = eval_set_of(options);
        const auto data = orv::grid_tensor::check_training_data(x.view, y.view, options.finite_x,
                                                                options.allow_missing, options.sample_weight_view());
        // An explicit n_classes is taken as given. Otherwise the count is worked out from the
        // largest label, which needs a pass over the checked targets.
        std::size_t n_classes = 0;
        if (options.n_classes) {
            n_classes = static_cast<std::size_t>(*options.n_classes);
        } else {
            // Starting from 0.0 means that negative labels do not lower the result. Labels 0, 1
            // and 3 give a top of 3 and so 4 classes, although class 2 does not occur.
            double top = 0.0;
            for (std::size_t i = 0; i < data.y().size; ++i) top = std::max(top, data.y()[i]);
            // A larger index is refused below as not a class index.
            n_classes = static_cast<std::size_t>(std::min(std::floor(top), 1048575.0)) + 1;
            // Labels that are all 0 give 0 + 1 = 1 above, which is raised to 2. The upper cap of
            // 1048575 is applied while the value is still a double, so the conversion to an
            // integer stays in range.
            n_classes = std::max<std::size_t>(n_classes, 2);
        }
        // softmax is moved into the fit, but its hook pointer still refers to the optional in the
        // enclosing frame.
        return orv::forest::fit_boosted_softmax(data, params, n_classes, std::move(softmax));
    });
    // Back on the calling thread, the raw stages of class k become the model at index k of the
    // returned list.
    std::vector<ORV> models;
    for (std::size_t k = 0; k < fit.stages.size(); ++k) {
        // Recorded so that a saved class model says its predict is a softmax
        // logit, and cannot be continued or averaged as another loss's model.
        models.emplace_back(std::move(fit.stages[k]));
        models.back().base_score = fit.base_scores[k];
        models.back().loss = "softmax";
    }
    // release() gives up ownership of the tuple, as the interpreter expects a new reference from a
    // method.
    return pair_of(new_model_list(type, models), new_fit_result(state_of(type), fit.result)).release();
}

// Parses the arguments, settles the choice between a softmax fit and a single-model fit, and runs
// the latter here. The body is a lambda given to firewall because it throws C++ exceptions, which
// must not unwind into the interpreter's C frames.
PyObject* fit(PyObject* cls, PyObject* args, PyObject* kwargs) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return firewall(type, [&]() -> PyObject* {
        BoundArgs a(kFitSignature, args, kwargs);
        MatrixArg x = a.matrix(a.index("x"));
        VectorArg y = a.vector(a.index("y"));
        const orv::forest::FitArguments f = fit_arguments_of(a);
        FitOptions options = fit_options_of(a, cls);
        // The softmax branch leaves before this function builds its own parameters; fit_softmax
        // builds them and applies the options itself. Past this line the loss yields one model, so
        // a given n_classes is refused.
        if (options.loss == "softmax") return fit_softmax(type, x, y, f, options);
        if (options.n_classes) throw orv::ValueError("n_classes is read with loss='softmax' only");

        // Unknown strategy names and values out of range fail before any data is touched.
        orv::forest::ORVBoostedParams params = orv::forest::build_params(f);
        apply_options(options, params);
        // Made up front so that a bad loss or quantile fails before the fit starts. The pointer
        // may be null, which the lambda below takes as the plain fit with a base score of 0.0.
        const auto loss = orv::loss::make_loss(options.loss, options.quantile);
        const double quantile = recorded_quantile(options);
        // Has to come before the stages of init_model are moved into boosting further down, while
        // the given model is still whole.
        check_init_model_loss(options);

        // Rough cost, for running tiny fits inline (see NativeCall).
        const double work = static_cast<double>(x.view.rows) * static_cast<double>(x.view.cols) *
                            static_cast<double>(f.n_trees) * static_cast<double>(f.epochs) *
                            static_cast<double>(std::max<std::uint64_t>(f.n_iter, 1));
        NativeCall call(options.n_jobs, work);
        std::optional<PythonEpochHook> hook;
        if (options.after_epoch) {
            // The optional is filled in place since the hook holds a reference to call. Loss and
            // quantile are already known and set here; the base score comes later, through
            // set_base_score.
            hook.emplace(call, options.after_epoch, type);
            hook->loss = options.loss;
            hook->quantile = quantile;
        }
        orv::forest::BoostingOptions boosting;
        boosting.hook = hook ? &*hook : nullptr;
        if (options.init_model) {
            // Moves the stages instead of copying them, so options.init_model must not be used as
            // a model after this.
            boosting.init_stages = std::move(options.init_model->stages);
            boosting.init_base_score = options.init_model->base_score;
        }
        // Structured bindings unpack a LossFit in its field order: result, stages, base score.
        // Both return paths of the lambda must have that same type for its return type to be
        // deduced.
        auto [result, stages, base_score] = call.run([&] {
            x.make_row_contiguous();
            y.make_contiguous();
            boosting.eval = eval_set_of(options);
            // The one check of the data, before any console line; the core trusts it.
            const auto data = orv::grid_tensor::check_training_data(x.view, y.view, options.finite_x,
                                                                    options.allow_missing, options.sample_weight_view());
            // The fit without a loss object returns no base score, so its pair is wrapped with 0.0
            // to match the other path.
            if (!loss) {
                auto [r, s] = orv::forest::fit_boosted(data, params, std::move(boosting));
                return orv::forest::LossFit{std::move(r), std::move(s), 0.0};
            }
            // The targets are checked first, since the starting score on the next lines is
            // computed from them. Without sample weights an empty vector is passed.
            loss->check_target(data.y());
            const auto& weights = data.sample_weight();
            const double base = loss->initial_raw(data.y(), weights ? *weights : std::vector<double>{});
            return orv::forest::fit_boosted_loss(data, params, *loss, base, std::move(boosting));
        });
        // Runs after the native part, on the calling thread, because warnings need the
        // interpreter. It precedes the creation of the result objects, so a warning raised as an
        // error leaves fit without a returned model.
        warn_if_flush_failed(params, result);

        ModuleState& st = state_of(type);
        // The bare stages become a full model when the three fields are set. Saving and the
        // property getters read them from this record.
        ORV model{std::move(stages)};
        model.base_score = base_score;
        model.loss = options.loss;
        model.quantile = quantile;
        return pair_of(new_orv(st, std::move(model)), new_fit_result(st, result)).release();
    });
}


// Work estimate of a call over the rows of x, for run_native.
std::size_t work_of(const ORV& model, const orv::MatrixView& x) {
    // Counts rows times columns times stages: 1000 rows, 20 columns and 50 stages give 1,000,000.
    // Zero columns or an empty model count as 1, while zero rows give an estimate of 0.
    return x.rows * std::max<std::size_t>(x.cols, 1) * std::max<std::size_t>(model.stages.size(), 1);
}

PyObject* predict(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kPredictSignature, args, kwargs);
        MatrixArg x = a.matrix(0);
        const ORV& model = model_of(self);
        // The view goes to predict as it is, without the make_row_contiguous step of the
        // interpretation methods. The array is built after run_native has returned, since it is a
        // Python object.
        return new_array(run_native(work_of(model, x.view), [&] { return model.predict(x.view); })).release();
    });
}

PyObject* save(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kSaveSignature, args, kwargs);
        const std::string path = a.path(0);
        orv::forest::model_file::save_to_file(model_of(self), path);
        // A method must return a new reference even for None, so the borrowed Ref is released to
        // the caller instead of returning the bare pointer.
        return Ref::borrow(Py_None).release();
    });
}

PyObject* load(PyObject* cls, PyObject* args, PyObject* kwargs) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return firewall(type, [&]() -> PyObject* {
        BoundArgs a(kLoadSignature, args, kwargs);
        const std::string path = a.path(0);
        return new_orv(state_of(type), orv::forest::model_file::load_from_file(path)).release();
    });
}

constexpr const char* kDataParams[] = {"data"};
constexpr Signature kFromBytesSignature{"ORV.from_bytes", kDataParams, 1, 1};

constexpr const char* kToBytesDoc =
    "to_bytes($self)\n--\n\n"
    "The model as bytes, exactly what save writes to a file (same format, same errors).";

constexpr const char* kFromBytesDoc =
    "from_bytes($cls, data)\n--\n\n"
    "A model from bytes in the format of save and to_bytes (any bytes-like object; same errors as load).";

// The second parameter is unused because METH_NOARGS methods receive NULL there. That is also why
// no arguments are bound.
PyObject* to_bytes(PyObject* self, PyObject*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        return new_bytes(orv::forest::model_file::to_bytes(model_of(self))).release();
    });
}

PyObject* from_bytes(PyObject* cls, PyObject* args, PyObject* kwargs) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return firewall(type, [&]() -> PyObject* {
        BoundArgs a(kFromBytesSignature, args, kwargs);
        return new_orv(state_of(type), model_from_buffer(a.object(0), "ORV.from_bytes() argument 'data'")).release();
    });
}

constexpr const char* kMeanOfParams[] = {"models", "scale"};
// Two names, one required and one allowed by position, which makes scale keyword-only.
constexpr Signature kMeanOfSignature{"ORV.mean_of", kMeanOfParams, 2, 1, 1};

constexpr const char* kMeanOfDoc =
    "mean_of($cls, models, *, scale=1.0)\n--\n\n"
    "One model predicting scale times the mean of the predictions of models.\n"
    "\n"
    "models is a non-empty sequence of ORV models of the same feature count; the result holds\n"
    "their stages in order, each weight multiplied by scale and divided by the number of models,\n"
    "so its predict equals scale * mean(model.predict(x) for model in models) up to rounding\n"
    "(bit for bit for one model and scale 1.0). scale must be finite. Averages the models of\n"
    "cross-validation folds, or puts a model fitted on a scaled target back into its units.";

PyObject* mean_of(PyObject* cls, PyObject* args, PyObject* kwargs) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return firewall(type, [&]() -> PyObject* {
        BoundArgs a(kMeanOfSignature, args, kwargs);
        PyObject* seq = a.object(0);
        // Sets the Python error and returns the exception to throw, so a wrong item and an
        // argument that is no sequence end in the same TypeError.
        const auto not_models = [] {
            PyErr_SetString(PyExc_TypeError, "ORV.mean_of() argument 'models' must be a sequence of ORV models");
            return PythonError{};
        };
        // models holds bare pointers into the Python objects, so held must keep a reference to
        // each of them until the mean is computed. A sequence may create its items on access, and
        // then nothing else would keep them alive.
        std::vector<Ref> held;
        std::vector<const ORV*> models;
        const bool sequence = for_each_item(seq, [&](Py_ssize_t, Ref item) {
            // The test gives 1, 0 or -1, as an instance check can run Python code that raises.
            // Only the negative case goes to check_status; 0 becomes the TypeError.
            const int is_model = PyObject_IsInstance(item.get(), cls);
            check_status(is_model < 0 ? -1 : 0);
            if (!is_model) throw not_models();
            // Taken before item is moved away on the next line. The pointer stays good because the
            // model sits in its own heap record, not in the Ref.
            models.push_back(&model_of(item.get()));
            held.push_back(std::move(item));
        });
        if (!sequence) throw not_models();
        return new_orv(state_of(type), orv::forest::mean_of(models, a.real_or(1, 1.0))).release();
    });
}

constexpr const char* kExponentParams[] = {"exponents"};
constexpr Signature kFeatureScaleSignature{"ORV._with_feature_scale", kExponentParams, 1, 1};

constexpr const char* kFeatureScaleDoc =
    "_with_feature_scale($self, exponents)\n--\n\n"
    "Private: the model for features multiplied by powers of two: a float64 array of one integer k per feature; "
    "feature j's split values are multiplied by 2**k[j], exactly (ValueError when a split would overflow or lose "
    "bits). Its predictions on x * 2**k are this model's on x, bit for bit.";

PyObject* with_feature_scale(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kFeatureScaleSignature, args, kwargs);
        VectorArg given = a.vector(0);
        std::vector<int> exponents(given.view.size);
        for (std::size_t j = 0; j < exponents.size(); ++j) {
            // Beyond +-2200 every finite nonzero split overflows or vanishes.
            const double k = given.view[j];
            // The range test is negated on purpose: a NaN fails the comparison and is refused,
            // where a plain "greater than" would let it through. The floor test then turns down
            // fractions: -0.5 has floor -1 and is refused, while 3.0 passes as 3.
            if (!(std::abs(k) <= 2200.0) || k != std::floor(k))
                throw orv::ValueError("exponents must be integers in [-2200, 2200], got " + std::to_string(k) +
                                      " for feature " + std::to_string(j));
            // The cast comes after the checks, so the value is a whole number that fits an int.
            exponents[j] = static_cast<int>(k);
        }
        return new_orv(state_of(self), orv::forest::with_feature_scale(model_of(self), exponents)).release();
    });
}

// Pickling, copy and joblib go through the model file's bytes, which hold
// the loss and base score too.
PyObject* reduce(PyObject* self, PyObject*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
        // The string has to match the from_bytes entry in the method table, as that class method
        // rebuilds the model from the bytes.
        return reduce_to_model_bytes(type, "from_bytes", model_of(self)).release();
    });
}

PyObject* get_base_score(PyObject* self, void*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* { return new_float(model_of(self).base_score).release(); });
}

PyObject* get_loss(PyObject* self, void*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        const std::string& name = model_of(self).loss;
        // The length is passed along, so the name is decoded as UTF-8 without looking for a
        // terminating zero.
        return owned(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))).release();
    });
}

PyObject* get_quantile(PyObject* self, void*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        const ORV& model = model_of(self);
        // The record has a quantile field whatever its loss, so the loss name decides whether the
        // number means something to the user.
        if (model.loss != "quantile") return Ref::borrow(Py_None).release();
        return new_float(model.quantile).release();
    });
}

PyObject* get_stage_predictors(PyObject* self, void*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        const ORV& model = model_of(self);
        ModuleState& st = state_of(self);
        // A new list is built on each access and the stages are copied into it, so changing the
        // list does not change the model. The list starts with empty slots, which its deallocation
        // tolerates if a later item fails.
        Ref list = owned(PyList_New(static_cast<Py_ssize_t>(model.stages.size())));
        for (std::size_t k = 0; k < model.stages.size(); ++k) {
            // PyList_SetItem steals the reference, hence release(); keeping it in a Ref as well
            // would drop it twice.
            check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), new_stage_predictor(st, model.stages[k]).release()));
        }
        return list.release();
    });
}

PyObject* per_stage_importance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kPerStageSignature, args, kwargs);
        MatrixArg data_x = a.matrix(0);
        const ORV& model = model_of(self);
        auto [b, d] = run_native(work_of(model, data_x.view), [&] {
            // Done inside the native run because the copy may be large. The view is read on the
            // next line, after this step, so it refers to the contiguous data.
            data_x.make_row_contiguous();
            return orv::interpret::compute_per_stage_feature_importance_internal(model.stages, data_x.view);
        });
        return pair_of(new_array(b), new_array(d)).release();
    });
}

PyObject* aggregated_importance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kAggregatedSignature, args, kwargs);
        MatrixArg data_x = a.matrix(0);
        const ORV& model = model_of(self);
        const auto r = run_native(work_of(model, data_x.view), [&] {
            data_x.make_row_contiguous();
            return orv::interpret::compute_aggregated_feature_importance(model.stages, data_x.view);
        });
        // Callers unpack this tuple by position: backbone, tilt, stage weights.
        return triple_of(new_array(r.backbone), new_array(r.tilt), new_array(r.stage_weights)).release();
    });
}

PyObject* combined_importance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kCombinedSignature, args, kwargs);
        MatrixArg data_x = a.matrix(0);
        const std::optional<double> gamma = a.optional_real(1);
        const ORV& model = model_of(self);
        const auto r = run_native(work_of(model, data_x.view), [&] {
            data_x.make_row_contiguous();
            return orv::interpret::compute_combined_feature_importance(model.stages, data_x.view, gamma);
        });
        // Here the combined scores come first, followed by the two parts, so the positions differ
        // from those of the aggregated method.
        return triple_of(new_array(r.combined), new_array(r.backbone), new_array(r.tilt)).release();
    });
}

PyObject* ice_curves(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kIceSignature, args, kwargs);
        MatrixArg observations = a.matrix(0);
        const std::uint64_t feature_index = a.count(1);
        VectorArg x_range = a.vector(2);
        MatrixArg data_x = a.matrix(3);
        const ORV& model = model_of(self);
        // Each observation is evaluated along the whole x_range, so the estimate is scaled by its
        // length: 100 observations, 5 features and 20 stages give 10,000, and 50 points make it
        // 500,000. data_x is not counted.
        const std::size_t work = work_of(model, observations.view) * std::max<std::size_t>(x_range.view.size, 1);
        return new_array(run_native(work, [&] {
                   observations.make_row_contiguous();
                   x_range.make_contiguous();
                   data_x.make_row_contiguous();
                   return orv::interpret::compute_ice_curves(model.stages, observations.view, feature_index,
                                                             x_range.view, data_x.view);
               }))
            .release();
    });
}

PyObject* partial_dependence(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kPdSignature, args, kwargs);
        const std::vector<std::uint64_t> fixed_indices = a.index_list(0);
        MatrixArg fixed_values = a.matrix(1);
        MatrixArg data_x = a.matrix(2);
        const ORV& model = model_of(self);
        // Scaled by the rows of fixed_values, since each of them is a point to evaluate over
        // data_x. No rows count as 1.
        const std::size_t work = work_of(model, data_x.view) * std::max<std::size_t>(fixed_values.view.rows, 1);
        const auto pd = run_native(work, [&] {
            fixed_values.make_row_contiguous();
            data_x.make_row_contiguous();
            return orv::interpret::compute_partial_dependence_function(model.stages, fixed_indices, fixed_values.view,
                                                                       data_x.view);
        });
        return partial_dependence_result(pd).release();
    });
}

PyObject* first_order_partial_dependence(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kFirstOrderSignature, args, kwargs);
        MatrixArg values_x = a.matrix(0);
        MatrixArg data_x = a.matrix(1);
        const ORV& model = model_of(self);
        const std::size_t work = work_of(model, data_x.view) * std::max<std::size_t>(values_x.view.rows, 1);
        const auto per_feature = run_native(work, [&] {
            values_x.make_row_contiguous();
            data_x.make_row_contiguous();
            return orv::interpret::compute_first_order_partial_dependence_functions(model.stages, values_x.view,
                                                                                    data_x.view);
        });
        // Item j is the (constants, values) pair of feature j. The list is built after the native
        // run, because its items are Python objects.
        Ref list = owned(PyList_New(static_cast<Py_ssize_t>(per_feature.size())));
        for (std::size_t j = 0; j < per_feature.size(); ++j) {
            check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(j), partial_dependence_result(per_feature[j]).release()));
        }
        return list.release();
    });
}

PyObject* contributions(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kContributionSignature, args, kwargs);
        MatrixArg x = a.matrix(0);
        MatrixArg background = a.matrix(1);
        const bool independent = a.flag_or(2, false);
        const ORV& model = model_of(self);
        // With independent set, the number of background rows drops out of the estimate. Otherwise
        // it is a factor: 200 rows, 10 columns and 30 stages give 60,000, times 10 columns is
        // 600,000, and 50 background rows make it 30,000,000.
        const std::size_t m = independent ? 1 : background.view.rows;
        const std::size_t work = work_of(model, x.view) * std::max<std::size_t>(x.view.cols, 1) * std::max<std::size_t>(m, 1);
        auto r = run_native(work, [&] {
            x.make_row_contiguous();
            background.make_row_contiguous();
            return orv::interpret::compute_contributions(model.stages, x.view, background.view, independent);
        });
        // The native function sees just the stages, so the model's constant is added here to the
        // base value. A base_score of 0.0 skips the addition and returns the value untouched;
        // adding 0.0 would turn a -0.0 into 0.0.
        return pair_of(new_array(r.values), new_float(model.base_score != 0.0 ? r.base_value + model.base_score : r.base_value)).release();
    });
}

PyObject* contribution_interactions(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kInteractionSignature, args, kwargs);
        MatrixArg x = a.matrix(0);
        MatrixArg background = a.matrix(1);
        const bool independent = a.flag_or(2, false);
        const ORV& model = model_of(self);
        const std::size_t m = independent ? 1 : background.view.rows;
        // Interactions concern pairs of features, so the column count enters squared on top of
        // work_of: the 60,000 of a 200 by 10 input with 30 stages becomes 6,000,000 before the
        // background rows are counted.
        const std::size_t p = std::max<std::size_t>(x.view.cols, 1);
        const std::size_t work = work_of(model, x.view) * p * p * std::max<std::size_t>(m, 1);
        auto r = run_native(work, [&] {
            x.make_row_contiguous();
            background.make_row_contiguous();
            return orv::interpret::compute_interactions(model.stages, x.view, background.view, independent);
        });
        // As in contributions, the constant joins the base value alone; the interaction values are
        // passed on as computed.
        return pair_of(new_array(r.values), new_float(model.base_score != 0.0 ? r.base_value + model.base_score : r.base_value)).release();
    });
}

PyCFunction as_cfunction(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
    // Casting through void (*)(void) avoids the compiler's warning about mismatched function
    // types. The interpreter calls the function with three arguments because of METH_KEYWORDS, so
    // entries wrapped this way must carry that flag.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

constexpr int kMethod = METH_VARARGS | METH_KEYWORDS;
// METH_CLASS passes the type instead of an instance as first argument, which is why fit, load,
// from_bytes and mean_of cast cls to a type.
constexpr int kClassMethod = METH_VARARGS | METH_KEYWORDS | METH_CLASS;

// The METH_NOARGS entries already have the two-parameter form and go in without as_cfunction. The
// table stores bare pointers, so the names and docs must outlive the type, and the null entry
// marks its end.
PyMethodDef methods[] = {
    {"fit", as_cfunction(fit), kClassMethod, orv_fit_doc()},
    {"load", as_cfunction(load), kClassMethod, kLoadDoc},
    {"save", as_cfunction(save), kMethod, kSaveDoc},
    {"to_bytes", to_bytes, METH_NOARGS, kToBytesDoc},
    {"from_bytes", as_cfunction(from_bytes), kClassMethod, kFromBytesDoc},
    {"mean_of", as_cfunction(mean_of), kClassMethod, kMeanOfDoc},
    {"_with_feature_scale", as_cfunction(with_feature_scale), kMethod, kFeatureScaleDoc},
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {"predict", as_cfunction(predict), kMethod, kDocPredict},
    {"compute_per_stage_feature_importance", as_cfunction(per_stage_importance), kMethod, kDocComputePerStageFeatureImportance},
    {"compute_aggregated_feature_importance", as_cfunction(aggregated_importance), kMethod,
     kDocComputeAggregatedFeatureImportance},
    {"compute_combined_feature_importance", as_cfunction(combined_importance), kMethod, kDocComputeCombinedFeatureImportance},
    {"compute_ice_curves", as_cfunction(ice_curves), kMethod, kDocComputeIceCurves},
    {"compute_partial_dependence_function", as_cfunction(partial_dependence), kMethod, kDocComputePartialDependenceFunction},
    {"compute_first_order_partial_dependence_functions", as_cfunction(first_order_partial_dependence), kMethod,
     kDocComputeFirstOrderPartialDependenceFunctions},
    {"compute_contributions", as_cfunction(contributions), kMethod, kDocComputeContributions},
    {"compute_contribution_interactions", as_cfunction(contribution_interactions), kMethod,
     kDocComputeContributionInteractions},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make the properties read-only: assigning to one raises AttributeError.
PyGetSetDef getset[] = {
    {"stage_predictors", get_stage_predictors, nullptr, "", nullptr},
    // The constant raw score the stages add to: 0.0 for a squared-error fit,
    // the projected starting score of the fit's loss otherwise.
    {"base_score", get_base_score, nullptr, "", nullptr},
    // The loss the model was fitted with ("squared_error" for a model of an
    // older file), and the quantile of "quantile" (None for the others); the
    // user guide's model file page documents them (properties keep empty docs).
    {"loss", get_loss, nullptr, "", nullptr},
    {"quantile", get_quantile, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The dealloc has to be the one for ORV, matching the record that new_boxed allocates. There is no
// constructor slot, as instances are made through new_orv.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<ORV>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

}  // namespace

// Direct instantiation is disallowed, so Python code cannot create an object whose value was never
// set. Py_TPFLAGS_BASETYPE is absent, which rules out subclasses; state_of relies on that when it
// looks up the module from an instance's type.
PyType_Spec orv_spec = {
    "orv_py._orv_py.ORV",
    sizeof(Box),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

// Takes the model by value and moves it into a heap record owned by the new object. Callers that
// must keep their model pass a copy.
Ref new_orv(ModuleState& st, ORV model) { return new_boxed(st.orv_type, std::move(model)); }

}  // namespace orv_py
