#pragma once
// The module's only contact with NumPy. Its C API table is fetched on the first array argument
// or result, so importing the module does not import NumPy.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/views.hpp"
#include "py_object.hpp"

namespace kav::python {

// A view of a 1-D float64 ndarray in place with its own stride, or nothing for any other object.
std::optional<VectorView> vector_view(PyObject* object);

// A view of a 2-D float64 ndarray in place with its own strides, or nothing for any other object.
std::optional<MatrixView> matrix_view(PyObject* object);

// What the object is, for conversion errors: "'list' object", "1-dimensional float32 array".
std::string describe_array_candidate(PyObject* object);

// True for a NumPy boolean scalar (numpy.bool_). Does not import NumPy: if NumPy is not loaded,
// no such scalar can exist.
bool is_numpy_bool(PyObject* object);

// A new C-contiguous float64 array of the given shape holding a copy of `data`, which must hold
// the product of the shape's extents.
PyRef new_array(std::initializer_list<std::size_t> shape, const double* data);

inline PyRef new_array(const std::vector<double>& values) {
    return new_array({values.size()}, values.data());
}

}  // namespace kav::python
