// Pickle support: every class reduces to a private restore function of its own
// type and plain arguments (model bytes in the model file's layout, or the
// FitResult's values), so pickle, copy and joblib need nothing else.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "orv/forest/orv.hpp"
#include "pyref.hpp"

namespace orv_py {

// (getattr(type, restore), (bytes(model),)) for __reduce__.
Ref reduce_to_model_bytes(PyObject* type, const char* restore, const orv::forest::ORV& model);

// The bytes of `data` (any object with the buffer protocol) decoded as a
// model; TypeError naming `where` for anything else.
orv::forest::ORV model_from_buffer(PyObject* data, const char* where);

// The one stage of a model pickled by a stage or a tensor of class `cls`
// (its name, e.g. "GridTensor"); ValueError for any other stage count.
orv::stage_predictor::StagePredictor single_stage_from_buffer(PyObject* data, const char* cls);

Ref new_bytes(const std::vector<std::uint8_t>& data);

}  // namespace orv_py
