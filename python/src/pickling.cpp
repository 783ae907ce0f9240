/*
 * Turns models into Python bytes and back for the classes' pickle support. Outbound, a model is
 * encoded, wrapped in a bytes object and paired with a restore function looked up on the type.
 * Inbound, model_from_buffer decodes straight from the caller's memory, and
 * single_stage_from_buffer adds a check that exactly one stage came out.
 */
#include "pickling.hpp"

#include <string>

#include "orv/common/errors.hpp"
#include "orv/forest/model_file.hpp"

namespace orv_py {

namespace {

// A held buffer view, released on scope exit.
struct Buffer {
    Py_buffer view{};
    // Set only once PyObject_GetBuffer has succeeded, so the destructor never releases a view that
    // was not obtained.
    bool held = false;
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
};

}  // namespace

Ref new_bytes(const std::vector<std::uint8_t>& data) {
    return owned(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                           static_cast<Py_ssize_t>(data.size())));
}

Ref reduce_to_model_bytes(PyObject* type, const char* restore, const orv::forest::ORV& model) {
    Ref restore_fn = owned(PyObject_GetAttrString(type, restore));
    Ref data = new_bytes(orv::forest::model_file::to_bytes(model));
    // The "O" format takes its own references, so both Refs may drop theirs on return.
    return owned(Py_BuildValue("(O(O))", restore_fn.get(), data.get()));
}

orv::forest::ORV model_from_buffer(PyObject* data, const char* where) {
    Buffer buffer;
    if (PyObject_GetBuffer(data, &buffer.view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        Ref name(PyType_GetQualName(Py_TYPE(data)));
        const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
        // A failed name lookup sets an error of its own; it is dropped and the message says
        // "object" instead.
        if (text == nullptr) PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a bytes-like object, not %s", where, text ? text : "object");
        throw PythonError{};
    }
    buffer.held = true;
    // Decoding finishes before `buffer` is destroyed, so the pointer stays valid throughout.
    return orv::forest::model_file::from_bytes(static_cast<const std::uint8_t*>(buffer.view.buf),
                                               static_cast<std::size_t>(buffer.view.len));
}

orv::stage_predictor::StagePredictor single_stage_from_buffer(PyObject* data, const char* cls) {
    orv::forest::ORV model = model_from_buffer(data, (std::string(cls) + "._from_bytes() argument").c_str());
    if (model.stages.size() != 1)
        throw orv::ValueError("Failed to deserialize " + std::string(cls) + ": expected one stage, found " +
                              std::to_string(model.stages.size()));
    return std::move(model.stages[0]);
}

}  // namespace orv_py
