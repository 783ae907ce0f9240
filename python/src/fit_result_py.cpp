// Python class FitResult: residuals, fitted values and error of a fit. The two
// arrays are converted once; every access returns the same array object.
#include <Python.h>

#include <string>
#include <vector>

#include "convert.hpp"
#include "firewall.hpp"
#include "objects.hpp"
#include "orv/common/format.hpp"

namespace orv_py {
namespace {

// Instance layout. The object owns one strong reference to each array; err is a plain double that
// becomes a new Python float on each access.
struct FitResultObject {
    PyObject_HEAD
    PyObject* residuals;
    PyObject* y_hat;
    double err;
};

FitResultObject* as_fit_result(PyObject* self) { return reinterpret_cast<FitResultObject*>(self); }

// Py_CLEAR accepts null, so an object whose arrays were never filled in can also be destroyed. The
// type is read before the memory is freed and released last: an instance of a heap type holds a
// reference to its type, and self can't be read after free_fn.
void dealloc(PyObject* self) {
    Py_CLEAR(as_fit_result(self)->residuals);
    Py_CLEAR(as_fit_result(self)->y_hat);
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

PyObject* get_err(PyObject* self, void*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* { return new_float(as_fit_result(self)->err).release(); });
}

// A getter has to return a reference the caller owns, so the stored pointer goes through
// Ref::borrow and the object keeps its own reference.
PyObject* get_residuals(PyObject* self, void*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* { return Ref::borrow(as_fit_result(self)->residuals).release(); });
}

PyObject* get_y_hat(PyObject* self, void*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* { return Ref::borrow(as_fit_result(self)->y_hat).release(); });
}

// NumPy's own str() of the array; a failing str() (a user print formatter that
// raises, say) must not make the repr itself fail.
std::string str_or_marker(PyObject* obj) {
    Ref text(PyObject_Str(obj));
    if (text) {
        Py_ssize_t size = 0;
        // The UTF-8 buffer belongs to the string object in text, so it is copied into a
        // std::string before text goes out of scope. The explicit size keeps any embedded NUL
        // characters.
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
        if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(size));
    }
    // Reached when either str() or the UTF-8 conversion failed. The pending exception must go,
    // since returning a repr while an error is set makes the interpreter raise SystemError.
    PyErr_Clear();
    return "<unprintable object>";
}

PyObject* repr(PyObject* self) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        FitResultObject* r = as_fit_result(self);
        const std::string text = "FitResult(error=" + orv::format::plain(r->err) + ", residuals=" +
                                 str_or_marker(r->residuals) + ", y_hat=" + str_or_marker(r->y_hat) + ")";
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// The order is shared by reduce, which writes the values, and from_state, which reads them by
// position 0, 1 and 2. Change all of them together, or existing pickles are read into the wrong
// fields.
constexpr const char* kStateParams[] = {"err", "residuals", "y_hat"};
constexpr Signature kStateSignature{"FitResult._from_state", kStateParams, 3, 3};

// Pickling and copies: the three values; the restored arrays are new copies.
PyObject* reduce(PyObject* self, PyObject*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        FitResultObject* r = as_fit_result(self);
        // Looking the name up on the type gives the class method already bound to FitResult, so
        // unpickling calls it with just the three values.
        Ref restore = owned(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_state"));
        // Builds (restore, (err, residuals, y_hat)), the pair pickle expects. "O" adds a reference
        // to each object, so restore can drop its own and the arrays stay owned by this object.
        return owned(Py_BuildValue("(O(dOO))", restore.get(), r->err, r->residuals, r->y_hat)).release();
    });
}

PyObject* from_state(PyObject* cls, PyObject* args, PyObject* kwargs) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return firewall(type, [&]() -> PyObject* {
        BoundArgs a(kStateSignature, args, kwargs);
        orv::grid_tensor::FitResult result;
        // The values pass through the native record and new_fit_result, so a restored object is
        // built by the same path as one from a fit.
        result.error = a.real(0);
        result.residuals = a.vector(1).take_values();
        result.y_hat = a.vector(2).take_values();
        return new_fit_result(state_of(type), result).release();
    });
}

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {"_from_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(from_state)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "_from_state($cls, err, residuals, y_hat)\n--\n\nPrivate: restores a pickled FitResult."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"err", get_err, nullptr, "", nullptr},
    {"residuals", get_residuals, nullptr, "", nullptr},
    {"y_hat", get_y_hat, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

}  // namespace

// Direct instantiation from Python is disallowed, so code can rely on both array pointers being
// set by new_fit_result.
PyType_Spec fit_result_spec = {
    "orv_py._orv_py.FitResult",
    sizeof(FitResultObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

Ref new_fit_result(ModuleState& st, const orv::grid_tensor::FitResult& result) {
    // Both arrays are made before the object, so a failure here leaves no half-filled FitResult
    // behind.
    Ref residuals = new_array(result.residuals);
    Ref y_hat = new_array(result.y_hat);
    auto* tp = reinterpret_cast<PyTypeObject*>(st.fit_result_type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    // tp_alloc is called directly because the type has no constructor. It returns zeroed memory,
    // so the array pointers are null until the assignments below.
    Ref obj = owned(alloc(tp, 0));
    FitResultObject* r = as_fit_result(obj.get());
    // release() hands the Ref's reference to the object, which dealloc later drops.
    r->residuals = residuals.release();
    r->y_hat = y_hat.release();
    r->err = result.error;
    return obj;
}

}  // namespace orv_py
