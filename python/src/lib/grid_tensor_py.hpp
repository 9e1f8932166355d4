#pragma once
// Python classes GridTensor (one fitted grid tensor) and FitResult (how a fit went on its
// training rows).
#include "grid_tensor/fit.hpp"
#include "grid_tensor/grid_tensor.hpp"
#include "py_class.hpp"

namespace kav::python {

struct GridTensorPy {
    PyObject_HEAD kav::grid_tensor::GridTensor value;

    using Core = kav::grid_tensor::GridTensor;
    static ClassSpec class_spec();
};

struct FitResultPy {
    PyObject_HEAD
        // Made once with the object; every read of the attribute returns these same arrays.
        PyObject* residuals;
    PyObject* y_hat;
    double error;

    static ClassSpec class_spec();
    // A new FitResult object with its two arrays copied from `result` now.
    static PyRef create(const kav::grid_tensor::FitResult& result);
};

}  // namespace kav::python
