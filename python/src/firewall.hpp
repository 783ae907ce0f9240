// The one exception boundary of the binding. Every method, getter and slot runs
// its body through `firewall`; nothing else in the binding catches.
#pragma once

#include <Python.h>

namespace orv_py {

// Turns the exception being handled into the matching Python exception:
// orv::ValueError -> ValueError, orv::IoError -> OSError, std::bad_alloc ->
// MemoryError, a PythonError marker -> the error already set, anything else
// -> the module's InternalError. Must be called from inside a catch block.
// If that conversion fails in turn, the process aborts.
void set_python_error_from_current_exception(PyTypeObject* owner) noexcept;

template <class Body>
PyObject* firewall(PyTypeObject* owner, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_python_error_from_current_exception(owner);
        return nullptr;
    }
}

}  // namespace orv_py
