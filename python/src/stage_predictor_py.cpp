// Python class StagePredictor: one boosting stage.
#include <Python.h>

#include <algorithm>

#include "convert.hpp"
#include "firewall.hpp"
#include "objects.hpp"
#include "pickling.hpp"
#include "runner.hpp"

namespace orv_py {
namespace {

using orv::stage_predictor::StagePredictor;
using Box = Boxed<StagePredictor>;

constexpr const char* kPredictParams[] = {"x"};
constexpr Signature kPredictSignature{"StagePredictor.predict", kPredictParams, 1, 1};

PyObject* predict(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kPredictSignature, args, kwargs);
        MatrixArg x = a.matrix(0);
        const StagePredictor& stage = unbox<StagePredictor>(self);
        // Cost is counted in matrix cells, with at least one column assumed: 1,000 rows by 20
        // columns give 20,000, below kInlineWork, and run inline; 10,000 by 20 give 200,000 and go
        // to a worker thread.
        const std::size_t work = x.view.rows * std::max<std::size_t>(x.view.cols, 1);
        // run_native returns only when the work has ended, so the captured references to the stage
        // and the matrix view stay valid. The Python array is built afterwards, on the calling
        // thread with the interpreter lock held.
        return new_array(run_native(work, [&] { return stage.predict(x.view); })).release();
    });
}

// A stage pickles as a model of that one stage.
PyObject* reduce(PyObject* self, PyObject*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        const orv::forest::ORV model{{unbox<StagePredictor>(self)}};
        // "_from_bytes" is a METH_CLASS method, so looking it up on the type yields a function
        // already bound to the class, which needs nothing but the bytes.
        return reduce_to_model_bytes(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_bytes", model).release();
    });
}

// As a METH_CLASS and METH_O method it receives the type itself and a single argument, so the
// module state is reached through the type, with no instance needed.
PyObject* from_bytes(PyObject* cls, PyObject* data) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return firewall(type, [&]() -> PyObject* {
        return new_stage_predictor(state_of(type), single_stage_from_buffer(data, "StagePredictor")).release();
    });
}

// Shared body of the property getters: `get` returns a Ref, whose reference is released to the
// interpreter on success and dropped by the destructor if something throws first.
template <class Get>
PyObject* getter(PyObject* self, Get get) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* { return get(unbox<StagePredictor>(self), state_of(self)).release(); });
}

PyObject* get_grid_tensors(PyObject* self, void*) {
    return getter(self, [](const StagePredictor& s, ModuleState& st) {
        // Each access builds a new list, so changing it in Python leaves the stage's own vector as
        // it was. If a later element fails, the Ref frees the partly filled list.
        Ref list = owned(PyList_New(static_cast<Py_ssize_t>(s.grid_tensors.size())));
        for (std::size_t k = 0; k < s.grid_tensors.size(); ++k) {
            // PyList_SetItem takes over the item's reference even when it fails, hence release()
            // rather than get().
            check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), new_grid_tensor(st, s.grid_tensors[k]).release()));
        }
        return list;
    });
}
// The Python attribute combined_grid_tensor reads the C++ field primary_grid_tensor.
PyObject* get_combined_grid_tensor(PyObject* self, void*) {
    return getter(self, [](const StagePredictor& s, ModuleState& st) { return new_grid_tensor(st, s.primary_grid_tensor); });
}
PyObject* get_candidate_indices(PyObject* self, void*) {
    return getter(self, [](const StagePredictor& s, ModuleState&) {
        // A stage without candidate indices gives an empty list, not None.
        return new_int_list(s.candidate_indices ? *s.candidate_indices : std::vector<std::uint64_t>{});
    });
}
PyObject* get_scaling_plus(PyObject* self, void*) {
    return getter(self, [](const StagePredictor& s, ModuleState&) { return new_optional_float(s.scaling_plus); });
}
PyObject* get_scaling_minus(PyObject* self, void*) {
    return getter(self, [](const StagePredictor& s, ModuleState&) { return new_optional_float(s.scaling_minus); });
}

// predict takes a third argument, kwargs, so it is cast by way of a plain function pointer to fit
// the table; METH_KEYWORDS makes the interpreter call it with all three.
PyMethodDef methods[] = {
    {"predict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(predict)), METH_VARARGS | METH_KEYWORDS,
     "predict($self, x)\n--\n\n"},
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {"_from_bytes", from_bytes, METH_O | METH_CLASS, "_from_bytes($cls, data, /)\n--\n\nPrivate: restores a pickled stage."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only from Python.
PyGetSetDef getset[] = {
    {"grid_tensors", get_grid_tensors, nullptr, "", nullptr},
    {"combined_grid_tensor", get_combined_grid_tensor, nullptr, "", nullptr},
    {"candidate_indices", get_candidate_indices, nullptr, "", nullptr},
    {"scaling_plus", get_scaling_plus, nullptr, "", nullptr},
    {"scaling_minus", get_scaling_minus, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<StagePredictor>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

}  // namespace

// Python code cannot call this type to create an instance or assign attributes on it; stages come
// from C++ through new_stage_predictor.
PyType_Spec stage_predictor_spec = {
    "orv_py._orv_py.StagePredictor",
    sizeof(Box),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

Ref new_stage_predictor(ModuleState& st, StagePredictor stage) { return new_boxed(st.stage_predictor_type, std::move(stage)); }

}  // namespace orv_py
