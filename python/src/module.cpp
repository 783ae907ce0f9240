// Module initialisation of orv_py._orv_py (multi-phase, state per module).
#define ORV_PY_NUMPY_IMPORT
#include "numpy_api.hpp"

#include "build_info.hpp"
#include "fit_args.hpp"
#include "module_state.hpp"
#include "objects.hpp"
#include "pyref.hpp"
#include "runner.hpp"

namespace orv_py {
namespace {

ModuleState* state_of_module(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// Creates a class bound to the module, which is what lets state_of find the state from the type.
// The slot keeps the reference from creation and PyModule_AddType takes its own, so after a
// failure clear can still release the slot.
int add_class(PyObject* module, PyType_Spec* spec, PyObject** slot) {
    *slot = PyType_FromModuleAndSpec(module, spec, nullptr);
    if (*slot == nullptr) return -1;
    return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(*slot));
}

// Fills a newly created module. Each failing step returns -1 with a Python exception set; whatever
// the state already holds is released later by clear.
int exec_module(PyObject* module) {
    // The NumPy C API table must be loaded before any array function is used, so this comes first.
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    ModuleState* st = state_of_module(module);
    if (add_class(module, &grid_tensor_spec, &st->grid_tensor_type) < 0) return -1;
    if (add_class(module, &fit_result_spec, &st->fit_result_type) < 0) return -1;
    if (add_class(module, &stage_predictor_spec, &st->stage_predictor_type) < 0) return -1;
    if (add_class(module, &orv_spec, &st->orv_type) < 0) return -1;
    if (add_class(module, &boosting_steps_spec, &st->boosting_steps_type) < 0) return -1;
    // Not an Exception: a broken invariant must not be swallowed by `except Exception`.
    st->internal_error = PyErr_NewExceptionWithDoc(
        "orv_py._orv_py.InternalError", "An internal invariant of the native code was violated.", PyExc_BaseException,
        nullptr);
    if (st->internal_error == nullptr) return -1;
    // PyModule_AddObject takes over a reference on success but not on failure. The state needs one
    // of its own, hence the extra one here, which is dropped again if adding fails.
    Py_INCREF(st->internal_error);
    if (PyModule_AddObject(module, "InternalError", st->internal_error) < 0) {
        Py_DECREF(st->internal_error);
        return -1;
    }
    // The parameter table, for the package's Python layer (the estimator's
    // parameters and the type stub are derived from it).
    PyObject* table = nullptr;
    // A C++ exception must not cross into the interpreter's C code. PythonError means the Python
    // error is already set, so returning -1 is enough.
    try {
        table = fit_parameter_table().release();
    } catch (const PythonError&) {
        return -1;
    }
    // The state keeps no reference to the table, so the single one goes to the module, or is
    // dropped here on failure.
    if (PyModule_AddObject(module, "_FIT_PARAMETERS", table) < 0) {
        Py_DECREF(table);
        return -1;
    }
    PyObject* build_info = build_info_dict();
    if (build_info == nullptr) return -1;
    if (PyModule_AddObject(module, "_BUILD_INFO", build_info) < 0) {
        Py_DECREF(build_info);
        return -1;
    }
    return 0;
}

// Reports the references held in the state, so the collector can find cycles such as module to
// type and back to module. A new object field in ModuleState belongs both here and in clear.
int traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* st = state_of_module(module);
    // The state is null while it has not been allocated yet.
    if (st == nullptr) return 0;
    Py_VISIT(st->grid_tensor_type);
    Py_VISIT(st->fit_result_type);
    Py_VISIT(st->stage_predictor_type);
    Py_VISIT(st->orv_type);
    Py_VISIT(st->boosting_steps_type);
    Py_VISIT(st->internal_error);
    return 0;
}

// Py_CLEAR nulls each field, so running again from free_module after the garbage collector has
// cleared the module does no harm.
int clear(PyObject* module) {
    ModuleState* st = state_of_module(module);
    if (st == nullptr) return 0;
    Py_CLEAR(st->grid_tensor_type);
    Py_CLEAR(st->fit_result_type);
    Py_CLEAR(st->stage_predictor_type);
    Py_CLEAR(st->orv_type);
    Py_CLEAR(st->boosting_steps_type);
    Py_CLEAR(st->internal_error);
    return 0;
}

void free_module(void* module) { clear(static_cast<PyObject*>(module)); }

// _interrupt_threads(idents, on): see set_threads_interrupted.
PyObject* interrupt_threads(PyObject*, PyObject* args) {
    PyObject* seq = nullptr;
    int on = 0;
    if (!PyArg_ParseTuple(args, "Op", &seq, &on)) return nullptr;
    const Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) return nullptr;
    std::vector<unsigned long> idents;
    // The whole sequence is converted before anything is marked, so a bad item raises without
    // changing the state of some of the threads.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(seq, i);
        if (item == nullptr) return nullptr;
        const unsigned long id = PyLong_AsUnsignedLong(item);
        Py_DECREF(item);
        // The largest unsigned long is both a possible value and the error return, so
        // PyErr_Occurred decides which one it is.
        if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
        idents.push_back(id);
    }
    set_threads_interrupted(idents, on != 0);
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"_interrupt_threads", interrupt_threads, METH_VARARGS,
     "_interrupt_threads($module, idents, on, /)\n--\n\nMarks or clears Python threads whose native calls fail "
     "with KeyboardInterrupt."},
    {"_native_threads", native_threads, METH_NOARGS,
     "_native_threads($module, /)\n--\n\nThe threads a fit started now on this thread would use."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_orv_py",
    "",
    sizeof(ModuleState),
    module_methods,
    module_slots,
    traverse,
    clear,
    free_module,
};

}  // namespace

// Looks at this exact type and not at its bases. On null, CPython has already set the exception,
// so callers run this inside firewall to have PythonError turned back into it.
ModuleState& state_of(PyTypeObject* type) {
    auto* st = static_cast<ModuleState*>(PyType_GetModuleState(type));
    if (st == nullptr) throw PythonError{};
    return *st;
}

}  // namespace orv_py

// Returns just the definition; the interpreter then creates the module and runs exec_module
// through the Py_mod_exec slot.
PyMODINIT_FUNC PyInit__orv_py(void) { return PyModuleDef_Init(&orv_py::module_def); }
