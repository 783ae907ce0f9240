#include "firewall.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "module_state.hpp"
#include "orv/common/cancel.hpp"
#include "orv/common/errors.hpp"
#include "pyref.hpp"

namespace orv_py {
namespace {

[[noreturn]] void abort_at_boundary() noexcept {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::fflush(stderr);
    std::abort();
}

// Core messages are UTF-8 but may carry bytes of a caller's path; decoding
// with "replace" keeps the exception printable whatever the bytes are.
void raise_text(PyObject* type, const char* text) {
    Ref message(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace"));
    if (!message) abort_at_boundary();
    PyErr_SetObject(type, message.get());
}

void translate(PyTypeObject* owner) {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) abort_at_boundary();  // a marker without an error is a bug
    } catch (const orv::Cancelled&) {
        // Only an interrupted call is cancelled; the runner raises its error
        // itself, so this is a fallback that still reads as an interrupt.
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const orv::ValueError& e) {
        raise_text(PyExc_ValueError, e.what());
    } catch (const orv::IoError& e) {
        raise_text(PyExc_OSError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_text(state_of(owner).internal_error, e.what());
    } catch (...) {
        raise_text(state_of(owner).internal_error, "unknown native failure");
    }
}

}  // namespace

void set_python_error_from_current_exception(PyTypeObject* owner) noexcept {
    try {
        translate(owner);
    } catch (...) {
        abort_at_boundary();
    }
}

}  // namespace orv_py
