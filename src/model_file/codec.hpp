#pragma once
// The binary model file: the KAV model's fields in declared order as little-endian
// primitives, with no header, no field names and no checksum. Every float64 keeps its bit
// pattern (NaN payloads, -0.0, infinities).
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "forest/kav.hpp"

namespace kav::model_file {

// The text of a failed decode, e.g. "io error: unexpected end of file". Callers present it
// after "Failed to deserialize KAV model: ".
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text of a failed encode. Callers present it after "Failed to serialize KAV model: ".
struct EncodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The file bytes of a model. One description of the layout first counts the bytes, so that the
// buffer is allocated once, and then writes them.
std::vector<std::uint8_t> encode(const forest::KAV& model);

// The number of bytes encode() produces for a model.
std::size_t encoded_size(const forest::KAV& model);

// Reads a model from the start of `bytes`; trailing bytes are ignored. Values are not
// validated beyond the encoding: a decoded model may be inconsistent, and its later use
// raises InternalError rather than misbehaving. Throws DecodeError.
forest::KAV decode(std::span<const std::uint8_t> bytes);

}  // namespace kav::model_file
