#pragma once
// Conversion of supplied Python arguments to the kinds of the parameter tables.
#include <cstdint>
#include <vector>

#include "py_object.hpp"
#include "signature.hpp"

namespace kav::python {

// Converts `object` to `param`'s kind. On failure throws PythonError with the error set: a
// TypeError is re-raised as "argument 'name': <message>" with the first error as its cause;
// other errors (OverflowError from out-of-range integers, say) pass through unchanged.
Value convert_argument(const Param& param, PyObject* object);

// The single-kind conversions, raising the unprefixed error.
std::uint64_t to_u64(PyObject* object);
std::int64_t to_i64(PyObject* object);
std::uint8_t to_u8(PyObject* object);
double to_f64(PyObject* object);
bool to_bool(PyObject* object);
std::string to_str(PyObject* object);
std::vector<std::uint64_t> to_u64_sequence(PyObject* object);

// A file path argument as given. A NUL would cut the path short in the operating system's
// calls, so it is a ValueError naming the argument, as Python's own open() raises.
const std::string& checked_path(const std::string& path, const char* name);

}  // namespace kav::python
