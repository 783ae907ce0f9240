/*
 * Converts between Python arguments and the native types, in both directions. On the way in,
 * BoundArgs matches positional and keyword arguments to the names of a Signature, and its getters
 * then check and convert one slot each; float64 arrays are viewed in place where their layout
 * allows it and copied otherwise. On the way out, the new_* functions build fresh Python objects
 * that share no memory with the native values. Failures set a Python error and throw PythonError,
 * so callers need a handler that hands the pending error back to the interpreter.
 */
#include "convert.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "numpy_api.hpp"
#include "orv/common/errors.hpp"

namespace orv_py {
namespace {

// PythonError carries no text here: the message lives in Python's error indicator, which must stay
// untouched until the exception is caught.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonError{};
}

// The text of a str for messages; never fails (unencodable text becomes "?").
std::string text_of(PyObject* s) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
    if (utf8 == nullptr) {
        // A failed lookup leaves its own error pending; it is cleared so that the message being
        // built is the one the user sees.
        PyErr_Clear();
        return "?";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::string type_name(PyObject* obj) {
    Ref name(PyType_GetQualName(Py_TYPE(obj)));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    return text_of(name.get());
}

// "list", or "a 1-D array of float32" for arrays, for conversion messages.
std::string describe(PyObject* obj) {
    if (!PyArray_Check(obj)) return type_name(obj);
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    std::string out = "a " + std::to_string(PyArray_NDIM(arr)) + "-D array";
    Ref dtype(PyObject_GetAttrString(obj, "dtype"));
    Ref dtype_text(dtype ? PyObject_Str(dtype.get()) : nullptr);
    if (dtype_text) {
        out += " of " + text_of(dtype_text.get());
    } else {
        PyErr_Clear();
    }
    return out;
}

// A float64 array of exactly `ndim` dimensions in native byte order, or null.
PyArrayObject* as_float64_array(PyObject* obj, int ndim) {
    // No dtype is converted: a list, a float32 array or a byte-swapped float64 array gives null,
    // and the caller turns that into a TypeError. The pointer returned is borrowed from obj.
    if (!PyArray_Check(obj)) return nullptr;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(arr) != ndim) return nullptr;
    if (!PyArray_EquivTypenums(PyArray_TYPE(arr), NPY_DOUBLE) || !PyArray_ISNOTSWAPPED(arr)) return nullptr;
    return arr;
}

// Element strides when every byte stride is a whole number of doubles and the
// data is aligned for double; otherwise the caller copies.
bool readable_in_place(PyArrayObject* arr) {
    const auto address = reinterpret_cast<std::uintptr_t>(PyArray_DATA(arr));
    if (address % alignof(double) != 0) return false;
    for (int d = 0; d < PyArray_NDIM(arr); ++d) {
        // A float64 field in packed 12-byte records has stride 12, and 12 % 8 = 4, so it is
        // copied. A reversed array has stride -8, which passes and becomes element stride -1.
        if (PyArray_STRIDES(arr)[d] % static_cast<npy_intp>(sizeof(double)) != 0) return false;
    }
    return true;
}

// False when the array cannot carry a weak reference; the caller then copies.
bool hold_array(PyObject* obj, ArrayHold& hold) {
    Ref weak(PyWeakref_NewRef(obj, nullptr));
    if (!weak) {
        PyErr_Clear();
        return false;
    }
    // The strong reference is stored only once the weak one exists, so a failed hold stays empty
    // and a set hold.array means that the view reads the caller's memory.
    hold.array = Ref::borrow(obj);
    hold.weak = std::move(weak);
    return true;
}

double read_unaligned(const char* p) {
    double v;
    // memcpy because dereferencing a misaligned double pointer is undefined behaviour.
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Accepts an int or an object with __index__, which includes bool and numpy integers but not
// floats. The text in where becomes the start of the error message.
std::uint64_t to_u64(PyObject* obj, const std::string& where) {
    if (!PyIndex_Check(obj)) raise(PyExc_TypeError, where + " must be an integer, not " + type_name(obj));
    Ref index = owned(PyNumber_Index(obj));
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // 18446744073709551615 is a valid value with the same bits as the error return, so only the
    // pending error tells them apart. Both -1 and 2**64 raise OverflowError and get the same range
    // message.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonError{};
        PyErr_Clear();
        raise(PyExc_OverflowError, where + " is out of range (0 to 18446744073709551615)");
    }
    return static_cast<std::uint64_t>(v);
}

// Takes what float() semantics allow for numbers: floats directly, other objects through __float__
// or __index__. An int such as 10**400 keeps its OverflowError type with a new text; other
// failures, including errors raised inside __float__, become a TypeError.
double to_double(PyObject* obj, const std::string& where) {
    if (PyFloat_Check(obj)) return PyFloat_AsDouble(obj);
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            raise(PyExc_OverflowError, where + " is too large to convert to float");
        }
        PyErr_Clear();
        raise(PyExc_TypeError, where + " must be a real number, not " + type_name(obj));
    }
    return v;
}

}  // namespace

// Packs a strided view row after row. In a matrix with 3 columns, element (1, 0) goes to position
// 1 * 3 + 0 = 3. A view that is already packed returns early and leaves storage as it was, so
// empty storage still means that the data belongs to the array.
void MatrixArg::make_row_contiguous() {
    if (view.row_contiguous()) return;
    std::vector<double> copy(view.rows * view.cols);
    for (std::size_t i = 0; i < view.rows; ++i)
        for (std::size_t j = 0; j < view.cols; ++j) copy[i * view.cols + j] = view(i, j);
    storage = std::move(copy);
    // The view must be reset after the move, since it still points at the old layout with the old
    // strides.
    view = orv::MatrixView::row_major(storage.data(), view.rows, view.cols);
}

void VectorArg::make_contiguous() {
    // With at most one element the stride is irrelevant, so nothing is copied.
    if (view.stride == 1 || view.size <= 1) return;
    std::vector<double> copy(view.size);
    for (std::size_t i = 0; i < view.size; ++i) copy[i] = view[i];
    storage = std::move(copy);
    view = orv::VectorView{storage.data(), storage.size(), 1};
}

// Hands over an owned vector and leaves the argument without a view, so call it once and last.
// Values already in storage are moved out; values still read from the array are copied first.
std::vector<double> VectorArg::take_values() {
    make_contiguous();
    if (storage.empty()) storage.assign(view.data, view.data + view.size);
    view = {};
    return std::move(storage);
}

// Fills one slot per parameter, positional arguments first and keywords second, so a parameter
// given both ways is caught as a duplicate. The slots hold borrowed references: args and kwargs
// must outlive this object. Omitted optional parameters stay null.
BoundArgs::BoundArgs(const Signature& sig, PyObject* args, PyObject* kwargs) : sig_(sig), slots_(sig.count, nullptr) {
    const std::string method = std::string(sig.method) + "()";
    const Py_ssize_t n_positional = args != nullptr ? PyTuple_Size(args) : 0;
    if (n_positional < 0) throw PythonError{};
    // Names from sig.positional onwards are keyword-only. With count 6 and positional 3, a fourth
    // positional argument fails with "takes at most 3 positional arguments (4 given)".
    const std::size_t max_positional = std::min(sig.count, sig.positional);
    if (static_cast<std::size_t>(n_positional) > max_positional) {
        raise(PyExc_TypeError, method + " takes at most " + std::to_string(max_positional) +
                                   (max_positional == sig.count ? "" : " positional") + " arguments (" +
                                   std::to_string(n_positional) + " given)");
    }
    for (Py_ssize_t i = 0; i < n_positional; ++i) slots_[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) raise(PyExc_TypeError, method + " keywords must be strings");
            std::size_t index = sig.count;
            for (std::size_t k = 0; k < sig.count; ++k) {
                if (PyUnicode_CompareWithASCIIString(key, sig.names[k]) == 0) {
                    index = k;
                    break;
                }
            }
            if (index == sig.count) {
                raise(PyExc_TypeError, method + " got an unexpected keyword argument '" + text_of(key) + "'");
            }
            if (slots_[index] != nullptr) {
                raise(PyExc_TypeError, method + " got multiple values for argument '" + sig.names[index] + "'");
            }
            slots_[index] = value;
        }
    }
    // The required parameters are the first ones in sig.names, so optional ones must be listed
    // after them.
    for (std::size_t k = 0; k < sig.required; ++k) {
        if (slots_[k] == nullptr) {
            raise(PyExc_TypeError, method + " missing required argument '" + sig.names[k] + "' (pos " +
                                       std::to_string(k + 1) + ")");
        }
    }
}

std::optional<std::size_t> BoundArgs::index_of(std::string_view name) const {
    for (std::size_t k = 0; k < sig_.count; ++k)
        if (name == sig_.names[k]) return k;
    return std::nullopt;
}

std::size_t BoundArgs::index(std::string_view name) const {
    if (const auto k = index_of(name)) return *k;
    // An unknown name here is a mistake in the calling code, not in the user's arguments, hence
    // InternalError instead of a Python TypeError.
    throw orv::InternalError(std::string(sig_.method) + " has no parameter " + std::string(name));
}

std::string BoundArgs::where(std::size_t i) const {
    return std::string(sig_.method) + "() argument '" + sig_.names[i] + "'";
}

// Gives a view that points either into the held array or into out.storage. The slot must be
// filled, as for the other getters that are not optional_.
MatrixArg BoundArgs::matrix(std::size_t i) const {
    PyObject* obj = slots_[i];
    PyArrayObject* arr = as_float64_array(obj, 2);
    if (arr == nullptr) {
        raise(PyExc_TypeError, where(i) + " cannot be converted to a 2-D float64 numpy array (got " + describe(obj) + ")");
    }
    const auto rows = static_cast<std::size_t>(PyArray_DIMS(arr)[0]);
    const auto cols = static_cast<std::size_t>(PyArray_DIMS(arr)[1]);
    const npy_intp s0 = PyArray_STRIDES(arr)[0];
    const npy_intp s1 = PyArray_STRIDES(arr)[1];
    MatrixArg out;
    if (readable_in_place(arr) && hold_array(obj, out.hold)) {
        // numpy counts strides in bytes and the view counts doubles: a C-ordered array with 3
        // columns has strides 24 and 8, which become 3 and 1.
        out.view = orv::MatrixView{static_cast<const double*>(PyArray_DATA(arr)), rows, cols,
                                   static_cast<std::ptrdiff_t>(s0 / 8), static_cast<std::ptrdiff_t>(s1 / 8)};
        return out;
    }
    const auto* base = static_cast<const char*>(PyArray_DATA(arr));
    out.storage.resize(rows * cols);
    // Walks the source by byte offsets, since its strides or its address may not fit whole
    // doubles; the result is packed row by row.
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            out.storage[r * cols + c] = read_unaligned(base + static_cast<npy_intp>(r) * s0 + static_cast<npy_intp>(c) * s1);
    out.view = orv::MatrixView::row_major(out.storage.data(), rows, cols);
    return out;
}

VectorArg BoundArgs::vector(std::size_t i) const {
    PyObject* obj = slots_[i];
    PyArrayObject* arr = as_float64_array(obj, 1);
    if (arr == nullptr) {
        raise(PyExc_TypeError, where(i) + " cannot be converted to a 1-D float64 numpy array (got " + describe(obj) + ")");
    }
    const auto size = static_cast<std::size_t>(PyArray_DIMS(arr)[0]);
    const npy_intp s0 = PyArray_STRIDES(arr)[0];
    VectorArg out;
    if (readable_in_place(arr) && hold_array(obj, out.hold)) {
        out.view = orv::VectorView{static_cast<const double*>(PyArray_DATA(arr)), size, static_cast<std::ptrdiff_t>(s0 / 8)};
        return out;
    }
    const auto* base = static_cast<const char*>(PyArray_DATA(arr));
    out.storage.resize(size);
    for (std::size_t r = 0; r < size; ++r) out.storage[r] = read_unaligned(base + static_cast<npy_intp>(r) * s0);
    out.view = orv::VectorView{out.storage.data(), size, 1};
    return out;
}

std::uint64_t BoundArgs::count(std::size_t i) const { return to_u64(slots_[i], where(i)); }

std::uint8_t BoundArgs::verbosity(std::size_t i) const {
    const std::uint64_t v = to_u64(slots_[i], where(i));
    // Checked before the cast, which would otherwise wrap 256 to 0.
    if (v > 255) raise(PyExc_OverflowError, where(i) + " is out of range (0 to 255)");
    return static_cast<std::uint8_t>(v);
}

double BoundArgs::real(std::size_t i) const { return to_double(slots_[i], where(i)); }

// Only True and False pass; 0, 1 and numpy's bool are refused.
bool BoundArgs::flag(std::size_t i) const {
    PyObject* obj = slots_[i];
    if (!PyBool_Check(obj)) raise(PyExc_TypeError, where(i) + " must be a bool, not " + type_name(obj));
    return obj == Py_True;
}

std::string BoundArgs::name(std::size_t i) const {
    PyObject* obj = slots_[i];
    if (!PyUnicode_Check(obj)) raise(PyExc_TypeError, where(i) + " must be a str, not " + type_name(obj));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        raise(PyExc_TypeError, where(i) + " is not encodable as UTF-8");
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::string BoundArgs::path(std::size_t i) const {
    PyObject* obj = slots_[i];
    // A str, or what os.fspath() gives for an os.PathLike (pathlib.Path): its
    // str or bytes. Plain bytes are no PathLike and stay refused.
    Ref fspath;
    if (!PyUnicode_Check(obj)) {
        if (!PyBytes_Check(obj)) fspath = Ref(PyOS_FSPath(obj));
        if (!fspath) {
            // An exception raised inside __fspath__ itself is passed on, unless it is a TypeError.
            // That one, like plain bytes, which set no error, gets the message below.
            if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
            PyErr_Clear();
            raise(PyExc_TypeError, where(i) + " must be a str or os.PathLike, not " + type_name(obj));
        }
        // obj now borrows from fspath, which is why fspath is declared outside this block.
        obj = fspath.get();
    }
    // The file-system encoding gives back the exact bytes of names that
    // Python itself decoded with surrogateescape.
    Ref encoded = PyUnicode_Check(obj) ? owned(PyUnicode_EncodeFSDefault(obj)) : Ref::borrow(obj);
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    // Given a size pointer, this call accepts embedded NUL bytes and reports the full length, so
    // the check below can find them.
    check_status(PyBytes_AsStringAndSize(encoded.get(), &bytes, &size));
    std::string out(bytes, static_cast<std::size_t>(size));
    // The operating system would silently cut the path at a NUL byte.
    if (out.find('\0') != std::string::npos) raise(PyExc_ValueError, where(i) + " contains an embedded null character");
    return out;
}

std::optional<std::string> BoundArgs::optional_path(std::size_t i) const {
    if (!given(i) || slots_[i] == Py_None) return std::nullopt;
    PyObject* obj = slots_[i];
    if (!PyUnicode_Check(obj)) raise(PyExc_TypeError, where(i) + " must be a str or None, not " + type_name(obj));
    return path(i);
}

std::optional<double> BoundArgs::optional_real(std::size_t i) const {
    if (!given(i) || slots_[i] == Py_None) return std::nullopt;
    return to_double(slots_[i], where(i));
}

std::vector<std::uint64_t> BoundArgs::index_list(std::size_t i) const {
    PyObject* obj = slots_[i];
    std::vector<std::uint64_t> out;
    const bool sequence = for_each_item(obj, [&](Py_ssize_t k, Ref item) {
        // The item's position goes into the message, so a bad third entry is reported as "item 2".
        out.push_back(to_u64(item.get(), where(i) + " item " + std::to_string(k)));
    });
    if (!sequence) raise(PyExc_TypeError, where(i) + " must be a sequence of non-negative integers, not " + type_name(obj));
    return out;
}

Ref new_array(const std::vector<double>& v) {
    npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
    Ref arr = owned(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
    // An empty vector may have a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!v.empty()) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())), v.data(), v.size() * sizeof(double));
    return arr;
}

Ref new_array(const orv::Matrix& m) {
    // The new array starts uninitialised and is filled by one block copy, so a wrong size would
    // read past the values or leave garbage in the result. values[i * cols + j] becomes element
    // [i, j].
    if (m.values.size() != m.rows * m.cols) throw orv::InternalError("matrix storage does not match its shape");
    npy_intp dims[2] = {static_cast<npy_intp>(m.rows), static_cast<npy_intp>(m.cols)};
    Ref arr = owned(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    if (!m.values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())), m.values.data(), m.values.size() * sizeof(double));
    return arr;
}

Ref new_array(const orv::Block3& b) {
    // Same rule in three dimensions: values[(i * d1 + j) * d2 + k] becomes element [i, j, k].
    if (b.values.size() != b.d0 * b.d1 * b.d2) throw orv::InternalError("block storage does not match its shape");
    npy_intp dims[3] = {static_cast<npy_intp>(b.d0), static_cast<npy_intp>(b.d1), static_cast<npy_intp>(b.d2)};
    Ref arr = owned(PyArray_SimpleNew(3, dims, NPY_DOUBLE));
    if (!b.values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())), b.values.data(), b.values.size() * sizeof(double));
    return arr;
}

Ref new_float(double v) { return owned(PyFloat_FromDouble(v)); }

Ref new_optional_float(const std::optional<double>& v) {
    // None is returned as a counted reference, so the caller can release it like a new float.
    if (!v) return Ref::borrow(Py_None);
    return new_float(*v);
}

Ref new_float_list(const std::vector<double>& v) {
    Ref list = owned(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t k = 0; k < v.size(); ++k) {
        // PyList_SetItem takes over the reference even when it fails, hence release(). If a later
        // item throws, the list frees those already stored.
        check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), new_float(v[k]).release()));
    }
    return list;
}

Ref new_nested_float_list(const std::vector<std::vector<double>>& v) {
    Ref list = owned(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t k = 0; k < v.size(); ++k) {
        check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), new_float_list(v[k]).release()));
    }
    return list;
}

// One inner list per entry of v, each holding (first, second) tuples; an empty entry gives an
// empty list, so outer positions stay aligned with v.
Ref new_interval_list(const std::vector<std::vector<orv::grid_tensor::Bounds>>& v) {
    Ref outer = owned(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t j = 0; j < v.size(); ++j) {
        Ref inner = owned(PyList_New(static_cast<Py_ssize_t>(v[j].size())));
        for (std::size_t k = 0; k < v[j].size(); ++k) {
            std::vector<Ref> pair;
            pair.push_back(new_float(v[j][k].first));
            pair.push_back(new_float(v[j][k].second));
            check_status(PyList_SetItem(inner.get(), static_cast<Py_ssize_t>(k), new_tuple(std::move(pair)).release()));
        }
        check_status(PyList_SetItem(outer.get(), static_cast<Py_ssize_t>(j), inner.release()));
    }
    return outer;
}

Ref new_int_list(const std::vector<std::uint64_t>& v) {
    Ref list = owned(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t k = 0; k < v.size(); ++k) {
        // The unsigned conversion keeps values from 2**63 upwards positive, so they can be read
        // back by index_list() unchanged.
        Ref item = owned(PyLong_FromUnsignedLongLong(v[k]));
        check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), item.release()));
    }
    return list;
}

Ref new_float_pair_list(const std::vector<std::pair<double, double>>& v) {
    Ref list = owned(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t k = 0; k < v.size(); ++k) {
        std::vector<Ref> pair;
        pair.push_back(new_float(v[k].first));
        pair.push_back(new_float(v[k].second));
        check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), new_tuple(std::move(pair)).release()));
    }
    return list;
}

// Consumes the references in items. The tuple must not be shared before it is full, because
// PyTuple_SetItem fails on a tuple with more than one reference.
Ref new_tuple(std::vector<Ref> items) {
    Ref tuple = owned(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t k = 0; k < items.size(); ++k) {
        check_status(PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(k), items[k].release()));
    }
    return tuple;
}

}  // namespace orv_py
