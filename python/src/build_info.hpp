// The build description and the process's native thread count (module.cpp).
#pragma once

#include <Python.h>

namespace orv_py {

// A new dict of texts: version, compiler, build_type, cxx_flags, link_flags,
// cxx_runtime, sqlite, eigen, threads_library.
PyObject* build_info_dict();

// _native_threads(): the threads a fit started now would use.
PyObject* native_threads(PyObject* module, PyObject* unused);

}  // namespace orv_py
