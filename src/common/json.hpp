#pragma once
// JSON texts: compact, keys in insertion order, non-finite doubles as null.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kav {

using Json = nlohmann::ordered_json;

// Compact text of a JSON value (nlohmann writes non-finite numbers as null and floats in
// their shortest round-trip form).
inline std::string dump_compact(const Json& value) { return value.dump(); }

template <class T>
Json optional_to_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace kav
