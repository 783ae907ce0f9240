// Per-module state: the four classes and the internal-failure exception.
#pragma once

#include <Python.h>

namespace orv_py {

struct ModuleState {
    PyObject* grid_tensor_type = nullptr;
    PyObject* fit_result_type = nullptr;
    PyObject* stage_predictor_type = nullptr;
    PyObject* orv_type = nullptr;
    PyObject* boosting_steps_type = nullptr;  // the boosting loop step by step
    PyObject* internal_error = nullptr;  // derives from BaseException
};

// The state of the module that defined `type`. Our classes cannot be
// subclassed, so Py_TYPE(self) of any instance is one of them.
ModuleState& state_of(PyTypeObject* type);

}  // namespace orv_py
