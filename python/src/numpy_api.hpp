// NumPy's C API table is one symbol shared by every unit of the module; only the
// module's init unit defines ORV_PY_NUMPY_IMPORT and fills it (import_array).
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL orv_py_ARRAY_API
#ifndef ORV_PY_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
