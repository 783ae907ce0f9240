// Python class GridTensor: one fitted grid tensor.
#include <Python.h>

#include <algorithm>
#include <limits>

#include "convert.hpp"
#include "orv/forest/params.hpp"
#include "firewall.hpp"
#include "objects.hpp"
#include "orv/forest/orv.hpp"
#include "pickling.hpp"
#include "runner.hpp"
#include "orv/common/random.hpp"
#include "orv/binned/tree.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/grid_tensor/params.hpp"

namespace orv_py {
namespace {

using orv::grid_tensor::GridTensor;
using Box = Boxed<GridTensor>;

constexpr const char* kFitParams[] = {"x", "y", "n_iter", "split_try", "colsample_bytree", "complexity_penalty", "seed"};
// Seven parameters, of which the first five are required. The defaults of the other two are
// applied in fit (0.0 and 42) and repeated in the method's signature text, so a change has to be
// made in both places.
constexpr Signature kFitSignature{"GridTensor.fit", kFitParams, 7, 5};

constexpr const char* kPredictParams[] = {"x"};
constexpr Signature kPredictSignature{"GridTensor.predict", kPredictParams, 1, 1};

// Class method that converts and checks the arguments, fits one tree in a native call and then
// wraps the results as Python objects. Arguments are looked up by name, so reordering kFitParams
// doesn't mix them up here.
PyObject* fit(PyObject* cls, PyObject* args, PyObject* kwargs) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return firewall(type, [&]() -> PyObject* {
        BoundArgs a(kFitSignature, args, kwargs);
        MatrixArg x = a.matrix(a.index("x"));
        VectorArg y = a.vector(a.index("y"));
        const std::uint64_t n_iter = a.count(a.index("n_iter"));
        const std::uint64_t split_try = a.count(a.index("split_try"));
        const double colsample_bytree = a.real(a.index("colsample_bytree"));
        const double complexity_penalty = a.real_or(a.index("complexity_penalty"), 0.0);
        const std::uint64_t seed = a.count_or(a.index("seed"), 42);
        // These use the range checks of the shared parameter table, so a bound changed there
        // applies here too. They run before the native call, so a bad value costs no fitting work.
        orv::forest::check_fit_param("colsample_bytree", colsample_bytree);
        orv::forest::check_fit_param("complexity_penalty", complexity_penalty);

        orv::grid_tensor::GridTensorParams params;
        params.n_iter = n_iter;
        params.split_strategy_params = orv::grid_tensor::RandomSplit{split_try, colsample_bytree, 1, 0.0, complexity_penalty};
        params.refinement_strategy_params = orv::grid_tensor::RefinementStrategyParams{};
        params.max_bins = std::nullopt;

        // The size estimate is rows × columns × iterations, for example 1000 × 10 × 50 = 500000.
        // It is computed in double because the integer product could wrap for large input, and
        // n_iter = 0 counts as 1 so that the data size still matters.
        NativeCall call(0, static_cast<double>(x.view.rows) * static_cast<double>(x.view.cols) *
                               static_cast<double>(std::max<std::uint64_t>(n_iter, 1)));
        // The lambda works on the converted arguments and plain native values; Python objects are
        // created after it returns. x and y are captured by reference and live in the enclosing
        // scope, so they outlast the call.
        auto [result, tensor] = call.run([&] {
            // Both arrays are made contiguous before check_training_data takes their views, since
            // making them contiguous may change what the views refer to.
            x.make_row_contiguous();
            y.make_contiguous();
            const auto data = orv::grid_tensor::check_training_data(x.view, y.view);
            // A new generator is seeded on each call, so no random state carries over from one fit
            // to the next.
            auto rng = orv::random::ChaCha12Rng::seed_from_u64(seed);
            return orv::binned::fit_tree(data.x(), data.y(), params, rng);
        });

        ModuleState& st = state_of(type);
        std::vector<Ref> pair;
        // fit_tree yields (result, tensor), while Python gets (tensor, result), the same
        // model-first order as ORV.fit.
        pair.push_back(new_grid_tensor(st, std::move(tensor)));
        pair.push_back(new_fit_result(st, result));
        return new_tuple(std::move(pair)).release();
    });
}

// Reads x through the view of the converted argument, without the contiguous step that fit uses,
// and returns the predictions as a new array.
PyObject* predict(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kPredictSignature, args, kwargs);
        MatrixArg x = a.matrix(0);
        // A reference, not a copy: the caller keeps self alive for the duration of the call, and
        // no method here modifies the tensor.
        const GridTensor& tensor = unbox<GridTensor>(self);
        // A matrix without columns still needs one prediction per row, so the column count is
        // raised to at least 1: 200 rows and 0 columns count as 200, not 0.
        const std::size_t work = x.view.rows * std::max<std::size_t>(x.view.cols, 1);
        return new_array(run_native(work, [&] { return tensor.predict(x.view); })).release();
    });
}

// A tensor pickles as a model of one stage whose bag and combined tensor are
// that tensor (the stage an n_trees=1 fit gives).
PyObject* reduce(PyObject* self, PyObject*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        orv::stage_predictor::StagePredictor stage;
        // The tensor is copied into both places, so the bytes form a complete one-stage model.
        // from_bytes reads back primary_grid_tensor, which makes that copy the one that restores
        // the object.
        stage.grid_tensors = {unbox<GridTensor>(self)};
        stage.primary_grid_tensor = unbox<GridTensor>(self);
        const orv::forest::ORV model{{std::move(stage)}};
        // "_from_bytes" has to match the entry in the methods table, because unpickling finds the
        // restoring method by this name.
        return reduce_to_model_bytes(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_bytes", model).release();
    });
}

// The counterpart of reduce: decodes the one-stage model and keeps its combined tensor. It is a
// class method, so the module state comes from the type and not from an instance.
PyObject* from_bytes(PyObject* cls, PyObject* data) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return firewall(type, [&]() -> PyObject* {
        return new_grid_tensor(state_of(type), single_stage_from_buffer(data, "GridTensor").primary_grid_tensor).release();
    });
}

// Getters copy the record's data on every access.
template <class Get>
PyObject* getter(PyObject* self, Get get) {
    // Shared body of the getters below. The callback returns an owning Ref, and the firewall wraps
    // both the unboxing and the conversion, so a new getter needs just the field and its
    // converter.
    return firewall(Py_TYPE(self), [&]() -> PyObject* { return get(unbox<GridTensor>(self)).release(); });
}

PyObject* get_splits(PyObject* self, void*) {
    return getter(self, [](const GridTensor& t) { return new_nested_float_list(t.splits); });
}
PyObject* get_intervals(PyObject* self, void*) {
    return getter(self, [](const GridTensor& t) { return new_interval_list(t.intervals); });
}
// Unlike its neighbours, this calls a method of the tensor instead of reading a field.
PyObject* get_mean_factor(PyObject* self, void*) {
    return getter(self, [](const GridTensor& t) { return new_nested_float_list(t.get_mean_factor()); });
}
PyObject* get_backbone_values(PyObject* self, void*) {
    return getter(self, [](const GridTensor& t) { return new_nested_float_list(t.backbone_values); });
}
PyObject* get_tilt_values(PyObject* self, void*) {
    return getter(self, [](const GridTensor& t) { return new_nested_float_list(t.tilt_values); });
}
PyObject* get_missing_counts(PyObject* self, void*) {
    return getter(self, [](const GridTensor& t) { return new_int_list(t.missing_counts); });
}
PyObject* get_missing_backbone(PyObject* self, void*) {
    return getter(self, [](const GridTensor& t) { return new_float_list(t.missing_backbone); });
}
PyObject* get_missing_tilt(PyObject* self, void*) {
    return getter(self, [](const GridTensor& t) { return new_float_list(t.missing_tilt); });
}
PyObject* get_scaling(PyObject* self, void*) {
    return getter(self, [](const GridTensor& t) { return new_float(t.scaling); });
}
PyObject* get_lambda_plus(PyObject* self, void*) {
    return getter(self, [](const GridTensor& t) { return new_float(t.lambda_plus); });
}
PyObject* get_lambda_minus(PyObject* self, void*) {
    return getter(self, [](const GridTensor& t) { return new_float(t.lambda_minus); });
}

// Functions taking keywords have three parameters and don't match PyCFunction, hence the cast
// through void (*)(void), which avoids a compiler warning about incompatible function types.
// METH_KEYWORDS makes CPython call them with three arguments, so flag and function signature must
// agree.
PyMethodDef methods[] = {
    {"fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fit)), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "fit($cls, x, y, n_iter, split_try, colsample_bytree, complexity_penalty=0.0, seed=42)\n--\n\n"},
    {"predict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(predict)), METH_VARARGS | METH_KEYWORDS,
     "predict($self, x)\n--\n\n"},
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {"_from_bytes", from_bytes, METH_O | METH_CLASS, "_from_bytes($cls, data, /)\n--\n\nPrivate: restores a pickled tensor."},
    {nullptr, nullptr, 0, nullptr},
};

// The setters are null, so assigning to an attribute raises AttributeError. "mean_factor" and
// "grid_values" are two names for the same getter.
PyGetSetDef getset[] = {
    {"scaling", get_scaling, nullptr, "", nullptr},
    {"splits", get_splits, nullptr, "", nullptr},
    {"intervals", get_intervals, nullptr, "", nullptr},
    {"mean_factor", get_mean_factor, nullptr, "", nullptr},
    {"grid_values", get_mean_factor, nullptr, "", nullptr},
    {"backbone_values", get_backbone_values, nullptr, "", nullptr},
    {"tilt_values", get_tilt_values, nullptr, "", nullptr},
    {"lambda_plus", get_lambda_plus, nullptr, "", nullptr},
    {"lambda_minus", get_lambda_minus, nullptr, "", nullptr},
    {"missing_counts", get_missing_counts, nullptr,
     "Per feature, the training rows whose value was NaN (empty: no missing cells).", nullptr},
    {"missing_backbone", get_missing_backbone, nullptr,
     "Per feature, the backbone value of the missing cell, where NaN goes (empty: NaN goes to interval 0).",
     nullptr},
    {"missing_tilt", get_missing_tilt, nullptr, "Per feature, the tilt value of the missing cell (empty: none).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<GridTensor>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

}  // namespace

// The instance size is that of the box holding the tensor, and must stay in step with
// boxed_dealloc<GridTensor>, which destroys the same box type.
PyType_Spec grid_tensor_spec = {
    "orv_py._orv_py.GridTensor",
    sizeof(Box),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

// Takes the tensor by value, so a caller can move a fitted one in without copying its arrays.
Ref new_grid_tensor(ModuleState& st, GridTensor tensor) { return new_boxed(st.grid_tensor_type, std::move(tensor)); }

}  // namespace orv_py
