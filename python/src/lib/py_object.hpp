#pragma once
// Owned Python references and the C++ signal for "a Python error is already set".
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kav::python {

// Thrown after a C API call failed: the interpreter's error indicator holds the exception, and
// the entry-point guard returns it to Python unchanged.
struct PythonError {};

// An owned (strong) reference, released on destruction.
class PyRef {
  public:
    PyRef() = default;
    static PyRef steal(PyObject* object) { return PyRef(object); }
    static PyRef borrow(PyObject* object) {
        Py_XINCREF(object);
        return PyRef(object);
    }
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    explicit PyRef(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// Takes ownership of a C API result; throws PythonError when the call failed (null result).
inline PyRef checked(PyObject* result) {
    if (result == nullptr) throw PythonError{};
    return PyRef::steal(result);
}

// For C API calls that report failure with -1.
inline void check_status(int status) {
    if (status < 0) throw PythonError{};
}

// Sets `type` with `message` (decoded leniently: messages may embed caller text) and throws.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// Takes the pending exception out of the error indicator (normalised, traceback attached).
PyRef fetch_exception();

// Sets `exception` (an exception instance) as the pending exception.
void restore_exception(PyRef exception);

// Name of an object's type as Python's own messages show it ("float", "numpy.ndarray").
std::string type_name(PyObject* object);

// str(object) as UTF-8.
std::string str_of(PyObject* object);

// ---- Python values built from core values -------------------------------------------------

PyRef py_float(double value);
PyRef py_int(std::uint64_t value);
PyRef py_str(std::string_view text);
PyRef py_float_list(const std::vector<double>& values);
PyRef py_float_lists(const std::vector<std::vector<double>>& values);
PyRef py_uint_list(const std::vector<std::uint64_t>& values);
PyRef py_bytes(const std::vector<std::uint8_t>& bytes);

// A tuple that takes over the given references.
PyRef py_tuple(std::vector<PyRef> items);

// A list of exactly items.size() entries that takes over the given references.
PyRef py_list(std::vector<PyRef> items);

}  // namespace kav::python
