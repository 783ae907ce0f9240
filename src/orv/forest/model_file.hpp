// Little-endian binary encoding of a model's stage list: headerless (version
// 0), or after a magic and a version word when the model has missing cells
// (version 1) or was fitted with another loss than the squared error (version
// 2, which also records the loss, its quantile and the base score).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orv/forest/orv.hpp"

namespace orv::forest::model_file {

// Exact encoded size (first pass of encode).
std::size_t encoded_size(const ORV& model);

// The whole file content, allocated once at its exact size.
std::vector<std::uint8_t> encode(const ORV& model);

// Reads one model from the start of the bytes; trailing bytes are ignored.
// Throws orv::ValueError with the decoder's message ("io error: unexpected end
// of file", "tag for enum is not valid, found 2", ...), without any prefix.
// A model whose lists contradict each other (lengths against the splits, a
// feature count that differs between tensors, NaN or unordered splits) is
// rejected too, so every operation can rely on a decoded model.
ORV decode(const std::uint8_t* data, std::size_t size);

// ORV.save: encodes first (ValueError "Failed to serialize ORV model: {}" on an
// encoder error, nothing written), then writes a temporary file in the target's
// directory, syncs it and renames it over the target: the path holds the old
// file or the new one, never a mix, and no temporary file survives a failure.
// IoError "Failed to write to file {path}: {os error}" carries errno and path;
// a target that exists and is not a regular file is refused.
void save_to_file(const ORV& model, const std::string& path);

// ORV.load: IoError "Failed to read from file {path}: {os error}" (with errno and
// path; anything but a regular file is refused without reading), or ValueError
// "Failed to deserialize ORV model: {decoder message}".
ORV load_from_file(const std::string& path);

// ORV.to_bytes and ORV.from_bytes: the file's content in memory, with the
// ValueErrors of save ("Failed to serialize ORV model: {}") and load
// ("Failed to deserialize ORV model: {}").
std::vector<std::uint8_t> to_bytes(const ORV& model);
ORV from_bytes(const std::uint8_t* data, std::size_t size);

}  // namespace orv::forest::model_file
