// The module's _BUILD_INFO dict and _native_threads(): what a bug report
// needs to know about this build and the process it runs in.
#include "build_info.hpp"

#include <sqlite3.h>

#include <Eigen/Core>
#include <string>

#include "orv/common/threads.hpp"
#include "orv_build_info.hpp"

namespace orv_py {
namespace {

// Collects build-time strings, the version of the SQLite library in use and the Eigen headers'
// version into a dict of str, and reports the thread count of a fit.
#define ORV_STR2(x) #x
// The extra level lets the argument expand first: ORV_STR(EIGEN_MAJOR_VERSION) gives the number,
// ORV_STR2 alone would give the macro's name.
#define ORV_STR(x) ORV_STR2(x)

// Returns 0, or -1 with a Python error set. The dict takes its own reference, so the local one is
// dropped on success and failure alike.
int set_text(PyObject* dict, const char* key, const char* value) {
    PyObject* text = PyUnicode_FromString(value);
    if (text == nullptr) return -1;
    const int rc = PyDict_SetItemString(dict, key, text);
    Py_DECREF(text);
    return rc;
}

}  // namespace

PyObject* build_info_dict() {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    // Must outlive the loop below, because its row holds only the c_str() pointer.
    const std::string sqlite = std::string(sqlite3_libversion()) + " (" + ORV_BUILD_SQLITE_LINK + ")";
    const char* eigen = ORV_STR(EIGEN_WORLD_VERSION) "." ORV_STR(EIGEN_MAJOR_VERSION) "." ORV_STR(EIGEN_MINOR_VERSION);
    const char* rows[][2] = {
        {"version", ORV_BUILD_VERSION},
        {"compiler", ORV_BUILD_COMPILER},
        {"build_type", ORV_BUILD_TYPE},
        {"cxx_flags", ORV_BUILD_CXX_FLAGS},
        {"link_flags", ORV_BUILD_LINK_FLAGS},
        {"cxx_runtime", ORV_BUILD_CXX_RUNTIME_LINK},
        {"sqlite", sqlite.c_str()},
        {"eigen", eigen},
        {"threads_library", ORV_BUILD_THREADS_LIBRARY},
    };
    for (const auto& row : rows) {
        if (set_text(dict, row[0], row[1]) < 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

PyObject* native_threads(PyObject*, PyObject*) { return PyLong_FromLong(orv::common::fit_threads()); }

}  // namespace orv_py
