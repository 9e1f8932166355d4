#pragma once
// The binary model file: the KAV model's fields in declared order as little-endian
// primitives, with no field names and no checksum. Every float64 keeps its bit pattern (NaN
// payloads, -0.0, infinities).
//
// Version 1 has no header: the file starts with the number of stages. Version 2 holds a model
// fitted on data with missing values: the magic bytes "KAVMODEL", the version as uint32, then
// the version 1 layout in which every grid tensor ends with its missing-value intervals (a
// sequence of uint64, one per feature). Version 3 holds a model with categorical features: the
// version 2 layout (header with version 3) in which every stage ends with its category orders
// (a sequence per feature of uint64 category codes, empty for a numeric feature), which every
// grid of the stage shares. A model is written in the lowest version that holds it, so a model
// without missing-value intervals and category orders is version 1, byte for byte as before
// version 2 existed. A reader of version 1 only takes the magic for an impossible number of
// stages and refuses the file; a reader of version 2 refuses version 3 by its number.
//
// A version 1 file is read as its format has always been read: bytes after the last stage are
// ignored, and the values are taken as stored (non-finite numbers, splits in any order, lists
// whose lengths disagree); what cannot be evaluated fails where it is evaluated (see
// grid_tensor/interval_factors.hpp). Versions 2 and 3 are this library's own: a file must end
// with its model, and the model must be one the fit could have written (model_check.hpp).
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "boosting/kav.hpp"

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

// The file bytes of a model. The size is computed first and the buffer allocated once.
std::vector<std::uint8_t> encode(const boosting::KAV& model);

// The number of bytes encode() produces for a model.
std::size_t encoded_size(const boosting::KAV& model);

// Reads the model at the start of `bytes` under its version's rules (above); throws
// DecodeError.
boosting::KAV decode(std::span<const std::uint8_t> bytes);

class ByteSource;

// The same from a source (a file), read only as far as the lengths met so far justify: a
// file whose first fields already fail is refused, and the bytes after a version 1 model are
// left unread.
boosting::KAV decode(ByteSource& source);

// The first bytes of a file of version 2 or later.
inline constexpr char kFileMagic[8] = {'K', 'A', 'V', 'M', 'O', 'D', 'E', 'L'};

// The versions of the model file, each a layout.
enum class FileVersion : std::uint32_t {
    Plain = 1,          // no header
    MissingValues = 2,  // every grid ends with its missing-value intervals
    Categories = 3,     // as 2, and every stage ends with its category orders
};
inline constexpr FileVersion kLatestVersion = FileVersion::Categories;

// The lowest version whose layout holds everything of `model`: the one encode() writes.
FileVersion required_version(const boosting::KAV& model);

// One grid tensor (a tree of a stage) alone, in the layout version 2 gives each grid followed
// by its category orders: the message of a tree fitted in another process, which is read by
// the same build.
std::vector<std::uint8_t> encode_tree(const grid_tensor::GridTensor& tree);

// Reads a tree that fills `bytes` exactly; throws DecodeError like decode(), and for bytes
// left over after the tree.
grid_tensor::GridTensor decode_tree(std::span<const std::uint8_t> bytes);

}  // namespace kav::model_file
