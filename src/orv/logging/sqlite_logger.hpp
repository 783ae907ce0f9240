// The run logger that buffers events and writes them to the SQLite run database.
#pragma once

#include <string>

#include "orv/grid_tensor/grid_tensor.hpp"
#include "orv/logging/evo.hpp"

namespace orv::logging {

// The grid document of a tensor (seven keys, alphabetical), stored as grid_json.
std::string grid_json(const grid_tensor::GridTensor& tensor);

// Current UTC time as RFC 3339 ("2026-12-18T16:37:11.5Z"; fraction only when non-zero).
std::string rfc3339_now();

}  // namespace orv::logging
