#include "firewall.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <new>
#include <string>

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
Ref message_of(const char* text) {
    Ref message(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace"));
    if (!message) abort_at_boundary();
    return message;
}

void raise_text(PyObject* type, const char* text) {
    PyErr_SetObject(type, message_of(text).get());
}

// OSError(errno, message, filename) picks the subclass for the errno
// (FileNotFoundError, PermissionError, ...) and fills errno, strerror and
// filename, but its str() would become "[Errno 2] message: 'path'". Raising an
// instance of a subclass whose str() is the message alone keeps the message
// text as it is; pickling gives back the plain built-in class.
PyObject* message_str(PyObject* self) { return PyObject_GetAttrString(self, "strerror"); }

PyObject* reduce_to_base(PyObject* self, PyObject*) {
    Ref bases(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__bases__"));
    if (!bases) return nullptr;
    PyObject* base = PyTuple_GetItem(bases.get(), 0);
    if (!base) return nullptr;
    Ref err(PyObject_GetAttrString(self, "errno"));
    Ref text(err ? PyObject_GetAttrString(self, "strerror") : nullptr);
    Ref name(text ? PyObject_GetAttrString(self, "filename") : nullptr);
    if (!name) return nullptr;
    return Py_BuildValue("(O(OOO))", base, err.get(), text.get(), name.get());
}

PyMethodDef os_error_methods[] = {
    {"__reduce__", reduce_to_base, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// One subclass per built-in OSError class, made on first use and kept.
PyObject* message_subclass_of(PyObject* base) {
    static std::map<PyObject*, PyObject*> made;
    static std::deque<std::string> names;  // PyType_Spec keeps a pointer to the name
    if (auto it = made.find(base); it != made.end()) return it->second;
    Ref base_name(PyObject_GetAttrString(base, "__name__"));
    if (!base_name) return nullptr;
    const char* utf8 = PyUnicode_AsUTF8AndSize(base_name.get(), nullptr);
    if (!utf8) return nullptr;
    names.push_back(std::string("orv_py.") + utf8);
    static PyType_Slot slots[] = {
        {Py_tp_str, reinterpret_cast<void*>(message_str)},
        {Py_tp_methods, os_error_methods},
        {0, nullptr},
    };
    PyType_Spec spec = {names.back().c_str(), 0, 0, Py_TPFLAGS_DEFAULT, slots};
    Ref bases(Py_BuildValue("(O)", base));
    if (!bases) return nullptr;
    PyObject* type = PyType_FromSpecWithBases(&spec, bases.get());
    if (!type) return nullptr;
    made.emplace(base, type);
    return type;
}

void raise_os_error(const orv::IoError& e) {
    Ref message = message_of(e.what());
    Ref filename(PyUnicode_DecodeFSDefaultAndSize(e.filename().data(), static_cast<Py_ssize_t>(e.filename().size())));
    if (!filename) abort_at_boundary();
    Ref probe(PyObject_CallFunction(PyExc_OSError, "iOO", e.os_errno(), message.get(), filename.get()));
    if (!probe) abort_at_boundary();
    PyObject* type = message_subclass_of(reinterpret_cast<PyObject*>(Py_TYPE(probe.get())));
    if (!type) abort_at_boundary();
    Ref exc(PyObject_CallFunction(type, "iOO", e.os_errno(), message.get(), filename.get()));
    if (!exc) abort_at_boundary();
    PyErr_SetObject(type, exc.get());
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
        if (e.os_errno() != 0) {
            raise_os_error(e);
        } else {
            raise_text(PyExc_OSError, e.what());
        }
    } catch (const orv::OutOfMemory& e) {
        raise_text(PyExc_MemoryError, e.what());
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
