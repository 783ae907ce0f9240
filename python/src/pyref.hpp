// Owned Python references and the marker for "a Python exception is already set".
#pragma once

#include <Python.h>

#include <utility>

namespace orv_py {

// Thrown by binding code after a failed Python C API call: the Python error
// indicator is set and the firewall only has to return NULL.
struct PythonError {};

// Returns p, or throws PythonError when the call that produced it failed.
inline PyObject* check(PyObject* p) {
    if (p == nullptr) throw PythonError{};
    return p;
}

inline void check_status(int status) {
    if (status < 0) throw PythonError{};
}

// One strong reference, released on scope exit (also during unwinding).
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) noexcept : p_(p) {}  // steals p
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A new reference from a C API call that returns one, checked.
inline Ref owned(PyObject* p) { return Ref(check(p)); }

}  // namespace orv_py
