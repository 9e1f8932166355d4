#pragma once
// A model's model file encoding, both ways, for every binding that hands one out or receives
// one (KAV.save/load, the run's model_bytes, the Shapley values and the stage-weight scaling).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "boosting/kav.hpp"
#include "common/errors.hpp"
#include "model_file/codec.hpp"

namespace kav::python {

// The model read from `source` (a span of bytes or a model_file::ByteSource) as KAV.load reads
// a file: a version 1 model as stored, a version 2 model checked (model_file/codec.hpp). What
// does not decode, or a version 2 model that is malformed, is a ValueError "Failed to
// deserialize KAV model: <what is wrong>".
template <class Source>
boosting::KAV decoded_model(Source&& source) {
    try {
        return model_file::decode(std::forward<Source>(source));
    } catch (const model_file::DecodeError& error) {
        throw kav::ValueError(std::string("Failed to deserialize KAV model: ") + error.what());
    }
}

// The model's encoding; a model too large for the format is a ValueError.
inline std::vector<std::uint8_t> encoded_model(const boosting::KAV& model) {
    try {
        return model_file::encode(model);
    } catch (const model_file::EncodeError& error) {
        throw kav::ValueError(std::string("Failed to serialize KAV model: ") + error.what());
    }
}

}  // namespace kav::python
