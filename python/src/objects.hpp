// The four Python classes: their type specs, instance layouts and the
// constructors used by the binding to hand native records to Python.
#pragma once

#include <Python.h>

#include <memory>

#include "module_state.hpp"
#include "orv/forest/orv.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"
#include "pyref.hpp"

namespace orv_py {

extern PyType_Spec grid_tensor_spec;
extern PyType_Spec fit_result_spec;
extern PyType_Spec stage_predictor_spec;
extern PyType_Spec orv_spec;
extern PyType_Spec boosting_steps_spec;

// An instance owning one native record exclusively.
template <class T>
struct Boxed {
    PyObject_HEAD
    T* value;
};

template <class T>
void boxed_dealloc(PyObject* self) {
    auto* box = reinterpret_cast<Boxed<T>*>(self);
    delete box->value;
    box->value = nullptr;
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);  // heap-type instances own a reference to their type
}

template <class T>
Ref new_boxed(PyObject* type, T value) {
    auto record = std::make_unique<T>(std::move(value));
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    Ref obj = owned(alloc(tp, 0));
    reinterpret_cast<Boxed<T>*>(obj.get())->value = record.release();
    return obj;
}

template <class T>
const T& unbox(PyObject* self) {
    return *reinterpret_cast<Boxed<T>*>(self)->value;
}

inline ModuleState& state_of(PyObject* self) { return state_of(Py_TYPE(self)); }

Ref new_grid_tensor(ModuleState& st, orv::grid_tensor::GridTensor tensor);
Ref new_fit_result(ModuleState& st, const orv::grid_tensor::FitResult& result);
Ref new_stage_predictor(ModuleState& st, orv::stage_predictor::StagePredictor stage);
Ref new_orv(ModuleState& st, orv::forest::ORV model);

}  // namespace orv_py
