#pragma once
// Declarative parameter tables of the Python methods. One table per method feeds both the
// text signature that introspection reads ("fit($cls, x, y, seed=42)\n--\n\n" + doc) and the
// argument binder, so the two can never disagree. This header is plain C++ (no Python.h) so
// that the tables can be checked without an interpreter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "common/views.hpp"

struct _object;  // PyObject, without Python.h

namespace kav::python {

// A callable argument (borrowed for the call), or null for None.
struct OptCallable {
    _object* object = nullptr;
};

// An argument of a kind the method converts itself (borrowed for the call), or null for None.
struct OptObject {
    _object* object = nullptr;
};

// The conversion a parameter's Python value goes through.
enum class Kind {
    Vector,       // 1-D float64 array, read in place
    Matrix,       // 2-D float64 array, read in place
    U64,          // unsigned 64-bit integer
    I64,          // signed 64-bit integer
    U8,           // unsigned 8-bit integer
    F64,          // float
    Bool,         // exactly True/False or a NumPy boolean scalar
    Str,          // str
    OptStr,       // str or None
    OptF64,       // float or None
    U64Sequence,  // sequence (never a str) of unsigned 64-bit integers
    Bytes,        // bytes, copied
    OptCallable,  // a callable or None, taken as it is
    OptBins,      // a bin count: an int in [2, 255] or None; anything else is a ValueError
    OptVector,    // 1-D float64 array, read in place, or None
    OptMatrix,    // 2-D float64 array, read in place, or None
    OptU64,       // unsigned 64-bit integer or None
    OptObject,    // any object or None, taken as it is (the method converts it)
};

// A converted argument or a default. The alternative held always matches the parameter's kind
// (see value_matches_kind).
using Value =
    std::variant<std::monostate, VectorView, MatrixView, std::uint64_t, std::int64_t, std::uint8_t,
                 double, bool, std::string, std::optional<std::string>, std::optional<double>,
                 std::vector<std::uint64_t>, std::vector<std::uint8_t>, OptCallable,
                 std::optional<std::uint16_t>, std::optional<VectorView>, std::optional<MatrixView>,
                 std::optional<std::uint64_t>, OptObject>;

inline bool value_matches_kind(const Value& value, Kind kind) {
    switch (kind) {
        case Kind::Vector:
            return std::holds_alternative<VectorView>(value);
        case Kind::Matrix:
            return std::holds_alternative<MatrixView>(value);
        case Kind::U64:
            return std::holds_alternative<std::uint64_t>(value);
        case Kind::I64:
            return std::holds_alternative<std::int64_t>(value);
        case Kind::U8:
            return std::holds_alternative<std::uint8_t>(value);
        case Kind::F64:
            return std::holds_alternative<double>(value);
        case Kind::Bool:
            return std::holds_alternative<bool>(value);
        case Kind::Str:
            return std::holds_alternative<std::string>(value);
        case Kind::OptStr:
            return std::holds_alternative<std::optional<std::string>>(value);
        case Kind::OptF64:
            return std::holds_alternative<std::optional<double>>(value);
        case Kind::U64Sequence:
            return std::holds_alternative<std::vector<std::uint64_t>>(value);
        case Kind::Bytes:
            return std::holds_alternative<std::vector<std::uint8_t>>(value);
        case Kind::OptCallable:
            return std::holds_alternative<OptCallable>(value);
        case Kind::OptBins:
            return std::holds_alternative<std::optional<std::uint16_t>>(value);
        case Kind::OptVector:
            return std::holds_alternative<std::optional<VectorView>>(value);
        case Kind::OptMatrix:
            return std::holds_alternative<std::optional<MatrixView>>(value);
        case Kind::OptU64:
            return std::holds_alternative<std::optional<std::uint64_t>>(value);
        case Kind::OptObject:
            return std::holds_alternative<OptObject>(value);
    }
    return false;
}

struct Param {
    const char* name;
    Kind kind;
    // Text shown after "name=" in the signature; empty for a required parameter.
    std::string_view default_text;
    // Taken as is, without conversion, when the caller does not supply the argument.
    Value default_value;

    bool required() const { return default_text.empty(); }
};

// A constructor's table describes calling the class itself (class_name and name are the same).
enum class Receiver { Instance, Class, Constructor };

struct MethodSpec {
    const char* class_name;
    const char* name;
    Receiver receiver;
    std::vector<Param> params;
    std::string_view doc;  // docstring body after the signature block
};

// Table entry helpers: one per kind, the defaulted forms take the value and its signature text.
namespace param {

inline Param vector(const char* name) { return {name, Kind::Vector, {}, {}}; }
inline Param matrix(const char* name) { return {name, Kind::Matrix, {}, {}}; }
inline Param u64(const char* name) { return {name, Kind::U64, {}, {}}; }
inline Param u64(const char* name, std::uint64_t value, std::string_view text) {
    return {name, Kind::U64, text, value};
}
inline Param i64(const char* name) { return {name, Kind::I64, {}, {}}; }
inline Param u8(const char* name) { return {name, Kind::U8, {}, {}}; }
inline Param u8(const char* name, std::uint8_t value, std::string_view text) {
    return {name, Kind::U8, text, value};
}
inline Param f64(const char* name) { return {name, Kind::F64, {}, {}}; }
inline Param f64(const char* name, double value, std::string_view text) {
    return {name, Kind::F64, text, value};
}
inline Param boolean(const char* name) { return {name, Kind::Bool, {}, {}}; }
inline Param boolean(const char* name, bool value, std::string_view text) {
    return {name, Kind::Bool, text, value};
}
inline Param str(const char* name) { return {name, Kind::Str, {}, {}}; }
inline Param str(const char* name, std::string value, std::string_view text) {
    return {name, Kind::Str, text, std::move(value)};
}
inline Param opt_str(const char* name, std::optional<std::string> value, std::string_view text) {
    return {name, Kind::OptStr, text, std::move(value)};
}
inline Param opt_f64(const char* name, std::optional<double> value, std::string_view text) {
    return {name, Kind::OptF64, text, value};
}
inline Param opt_bins(const char* name, std::optional<std::uint16_t> value, std::string_view text) {
    return {name, Kind::OptBins, text, value};
}
inline Param u64_sequence(const char* name) { return {name, Kind::U64Sequence, {}, {}}; }
inline Param u64_sequence(const char* name, std::string_view text) {  // defaults to empty
    return {name, Kind::U64Sequence, text, std::vector<std::uint64_t>{}};
}
inline Param bytes(const char* name) { return {name, Kind::Bytes, {}, {}}; }
inline Param opt_callable(const char* name) {  // defaults to None
    return {name, Kind::OptCallable, "None", OptCallable{}};
}
inline Param opt_vector(const char* name) {  // defaults to None
    return {name, Kind::OptVector, "None", std::optional<VectorView>{}};
}
inline Param opt_matrix(const char* name) {  // defaults to None
    return {name, Kind::OptMatrix, "None", std::optional<MatrixView>{}};
}
inline Param opt_u64(const char* name) {  // defaults to None
    return {name, Kind::OptU64, "None", std::optional<std::uint64_t>{}};
}
inline Param opt_object(const char* name) {  // defaults to None
    return {name, Kind::OptObject, "None", OptObject{}};
}

}  // namespace param

// "Class.method()", the prefix of every binding error of the method.
inline std::string qualified_call_name(const MethodSpec& spec) {
    if (spec.receiver == Receiver::Constructor) return std::string(spec.name) + "()";
    return std::string(spec.class_name) + "." + spec.name + "()";
}

// "fit($cls, x, y, seed=42)": what inspect.signature reads. A constructor's has no receiver:
// "TrainingRun(x, y, epochs)".
inline std::string text_signature(const MethodSpec& spec) {
    std::string text = std::string(spec.name) + "(";
    bool first = spec.receiver == Receiver::Constructor;
    if (!first) text += spec.receiver == Receiver::Class ? "$cls" : "$self";
    for (const Param& p : spec.params) {
        if (!first) text += ", ";
        first = false;
        text += p.name;
        if (!p.required()) {
            text += "=";
            text += p.default_text;
        }
    }
    return text + ")";
}

// The method's complete docstring: signature, the separator CPython looks for, then the body.
inline std::string docstring(const MethodSpec& spec) {
    return text_signature(spec) + "\n--\n\n" + std::string(spec.doc);
}

// A table is malformed when names repeat, a required parameter follows a defaulted one (the
// signature would not parse), or a default does not have its parameter's kind. Throws
// InternalError naming the method.
inline void validate(const MethodSpec& spec) {
    const std::string where = qualified_call_name(spec);
    std::unordered_set<std::string_view> names;
    bool seen_default = false;
    for (const Param& p : spec.params) {
        if (!names.insert(p.name).second) internal_error(where + ": duplicate parameter " + p.name);
        if (p.required()) {
            if (seen_default)
                internal_error(where + ": required parameter " + p.name + " after a default");
            if (!std::holds_alternative<std::monostate>(p.default_value))
                internal_error(where + ": required parameter " + p.name + " has a default value");
        } else {
            seen_default = true;
            if (!value_matches_kind(p.default_value, p.kind))
                internal_error(where + ": default of " + p.name + " does not match its kind");
        }
    }
}

}  // namespace kav::python
