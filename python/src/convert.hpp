// Argument conversion: binding of positional-or-keyword arguments against a
// parameter table, one converter per declared kind, and native results turned
// into Python objects.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/grid_tensor/grid_tensor.hpp"
#include "pyref.hpp"

namespace orv_py {

// A method's parameters in order; the first `required` have no default and
// those from `positional` on are keyword-only.
struct Signature {
    const char* method;  // shown in messages, e.g. "ORV.fit"
    const char* const* names;
    std::size_t count;
    std::size_t required;
    std::size_t positional = static_cast<std::size_t>(-1);
};

// Keeps an array read in place from being freed or reallocated while its view
// is in use: a strong reference, and a weak reference, which makes NumPy
// refuse to resize the array (even with refcheck=False). Without that, a later
// argument's __index__ or __float__, or another thread while the interpreter
// lock is released, could resize the array under the view.
struct ArrayHold {
    Ref array;
    Ref weak;
};

// A float64 matrix argument. `view` reads the caller's array in place, or an
// aligned copy in `storage` when the array's strides or address do not allow
// reading whole doubles. Not copyable: `view` may point into `storage`.
struct MatrixArg {
    orv::MatrixView view;
    std::vector<double> storage;
    ArrayHold hold;

    MatrixArg() = default;
    MatrixArg(const MatrixArg&) = delete;
    MatrixArg& operator=(const MatrixArg&) = delete;
    MatrixArg(MatrixArg&&) = default;
    MatrixArg& operator=(MatrixArg&&) = default;

    // Copies into row-major order unless the rows are already contiguous.
    void make_row_contiguous();
};

struct VectorArg {
    orv::VectorView view;
    std::vector<double> storage;
    ArrayHold hold;

    VectorArg() = default;
    VectorArg(const VectorArg&) = delete;
    VectorArg& operator=(const VectorArg&) = delete;
    VectorArg(VectorArg&&) = default;
    VectorArg& operator=(VectorArg&&) = default;

    void make_contiguous();
    // The values as a vector of their own: the converted copy when there is
    // one (moved out), else a copy of the caller's array.
    std::vector<double> take_values();
};

// The arguments of one call, bound to the parameter table. Structural errors
// (too many positional arguments, unknown or repeated keywords, a missing
// required argument) raise TypeError naming the method. The converters raise
// TypeError (or OverflowError for integers out of range) naming the parameter.
// Callers convert in parameter order so the first failure is the one reported.
class BoundArgs {
public:
    BoundArgs(const Signature& sig, PyObject* args, PyObject* kwargs);

    // The position of parameter `name` in the signature: index() when the
    // method has it for sure (an internal error otherwise), index_of() to ask.
    std::size_t index(std::string_view name) const;
    std::optional<std::size_t> index_of(std::string_view name) const;
    const char* name_at(std::size_t i) const { return sig_.names[i]; }
    const char* method() const { return sig_.method; }

    bool given(std::size_t i) const { return slots_[i] != nullptr; }
    bool given_not_none(std::size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }
    PyObject* object(std::size_t i) const { return slots_[i]; }  // borrowed; null when omitted

    MatrixArg matrix(std::size_t i) const;
    VectorArg vector(std::size_t i) const;
    std::uint64_t count(std::size_t i) const;  // also indices and seeds: 0 .. 2^64-1
    std::uint8_t verbosity(std::size_t i) const;  // 0 .. 255
    double real(std::size_t i) const;
    bool flag(std::size_t i) const;
    std::string name(std::size_t i) const;  // a str, as UTF-8
    std::string path(std::size_t i) const;  // a str, in the file-system encoding
    std::optional<std::string> optional_path(std::size_t i) const;  // str or None
    std::optional<double> optional_real(std::size_t i) const;       // real or None
    std::vector<std::uint64_t> index_list(std::size_t i) const;     // sequence of counts, not a str

    // Defaults for omitted trailing parameters.
    std::uint64_t count_or(std::size_t i, std::uint64_t d) const { return given(i) ? count(i) : d; }
    std::uint8_t verbosity_or(std::size_t i, std::uint8_t d) const { return given(i) ? verbosity(i) : d; }
    double real_or(std::size_t i, double d) const { return given(i) ? real(i) : d; }
    bool flag_or(std::size_t i, bool d) const { return given(i) ? flag(i) : d; }
    std::string name_or(std::size_t i, const char* d) const { return given(i) ? name(i) : std::string(d); }

private:
    std::string where(std::size_t i) const;  // "ORV.fit() argument 'x'"

    const Signature& sig_;
    std::vector<PyObject*> slots_;  // borrowed from the call's tuple and dict
};

// Calls each(k, item) for the items of obj in order, item a new reference,
// when obj is a sequence other than a str; returns false, calling nothing,
// when it is not. A failure to get an item throws PythonError.
template <class Each>
bool for_each_item(PyObject* obj, const Each& each) {
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return false;
    const Py_ssize_t n = PySequence_Size(obj);
    check_status(n < 0 ? -1 : 0);
    for (Py_ssize_t k = 0; k < n; ++k) each(k, owned(PySequence_GetItem(obj, k)));
    return true;
}

// Results. Every array is new and owns a copy of the values.
Ref new_array(const std::vector<double>& v);
Ref new_array(const orv::Matrix& m);
Ref new_array(const orv::Block3& b);
Ref new_float(double v);
Ref new_optional_float(const std::optional<double>& v);
Ref new_float_list(const std::vector<double>& v);
Ref new_nested_float_list(const std::vector<std::vector<double>>& v);
Ref new_interval_list(const std::vector<std::vector<orv::grid_tensor::Bounds>>& v);
Ref new_int_list(const std::vector<std::uint64_t>& v);
Ref new_float_pair_list(const std::vector<std::pair<double, double>>& v);
Ref new_tuple(std::vector<Ref> items);

}  // namespace orv_py
