// The NumPy headers address the API through a table pointer; this file owns that pointer and
// fills it on first use instead of at import time (NO_IMPORT_ARRAY keeps the header's own
// importer out, which would always look under numpy._core first).
#define PY_ARRAY_UNIQUE_SYMBOL kav_numpy_array_api
#define NO_IMPORT_ARRAY
#include "numpy_api.hpp"

#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/errors.hpp"

void** PyArray_API = nullptr;
int PyArray_RUNTIME_VERSION = 0;

namespace kav::python {
namespace {

std::string hex(unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", value);
    return buffer;
}

int numpy_major_version(PyObject* numpy) {
    PyRef version = checked(PyObject_GetAttrString(numpy, "__version__"));
    const std::string text = str_of(version.get());
    int major = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        major = major * 10 + (c - '0');
    }
    return major;
}

void load_api() {
    PyRef numpy = checked(PyImport_ImportModule("numpy"));
    // NumPy 2 moved its core package; importing the old path there only warns and forwards.
    const char* module = numpy_major_version(numpy.get()) >= 2 ? "numpy._core._multiarray_umath"
                                                               : "numpy.core._multiarray_umath";
    PyRef multiarray = checked(PyImport_ImportModule(module));
    PyRef capsule = checked(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!PyCapsule_CheckExact(capsule.get()))
        raise(PyExc_ImportError, "_ARRAY_API is not a capsule");
    auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (table == nullptr) throw PythonError{};

    PyArray_API = table;
    const unsigned abi = PyArray_GetNDArrayCVersion();
    const unsigned feature = PyArray_GetNDArrayCFeatureVersion();
    if (abi > NPY_VERSION || feature < NPY_FEATURE_VERSION) {
        PyArray_API = nullptr;
        raise(PyExc_ImportError,
              "kav was built against an incompatible NumPy C API (running "
              "NumPy has ABI version " +
                  hex(abi) + " and C-API version " + hex(feature) + ")");
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(feature);
}

void ensure_api() {
    if (PyArray_API == nullptr) load_api();
}

// The ndarray if `object` is one with `ndim` dimensions and a float64-equivalent dtype in native
// byte order (the views read raw memory, so a byte-swapped dtype must not pass).
PyArrayObject* float64_array(PyObject* object, int ndim) {
    ensure_api();
    if (!PyArray_Check(object)) return nullptr;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != ndim) return nullptr;
    PyArray_Descr* float64 = PyArray_DescrFromType(NPY_FLOAT64);
    if (float64 == nullptr) throw PythonError{};
    const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), float64);
    Py_DECREF(float64);
    return equivalent ? array : nullptr;
}

}  // namespace

std::optional<VectorView> vector_view(PyObject* object) {
    PyArrayObject* array = float64_array(object, 1);
    if (array == nullptr) return std::nullopt;
    return VectorView(PyArray_DATA(array), static_cast<std::size_t>(PyArray_DIM(array, 0)),
                      PyArray_STRIDE(array, 0));
}

std::optional<MatrixView> matrix_view(PyObject* object) {
    PyArrayObject* array = float64_array(object, 2);
    if (array == nullptr) return std::nullopt;
    return MatrixView(PyArray_DATA(array), static_cast<std::size_t>(PyArray_DIM(array, 0)),
                      static_cast<std::size_t>(PyArray_DIM(array, 1)), PyArray_STRIDE(array, 0),
                      PyArray_STRIDE(array, 1));
}

std::string describe_array_candidate(PyObject* object) {
    ensure_api();
    if (!PyArray_Check(object))
        return std::string("'").append(type_name(object)).append("' object");
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    return std::to_string(PyArray_NDIM(array)) + "-dimensional " +
           str_of(reinterpret_cast<PyObject*>(PyArray_DESCR(array))) + " array";
}

bool is_numpy_bool(PyObject* object) {
    if (PyArray_API == nullptr) {
        PyRef name = checked(PyUnicode_FromString("numpy"));
        PyObject* numpy = PyImport_GetModule(name.get());
        if (numpy == nullptr) {
            if (PyErr_Occurred()) throw PythonError{};
            return false;
        }
        Py_DECREF(numpy);
        load_api();
    }
    return PyArray_IsScalar(object, Bool);
}

PyRef new_array(std::initializer_list<std::size_t> shape, const double* data) {
    ensure_api();
    std::vector<npy_intp> dims;
    std::size_t count = 1;
    for (std::size_t extent : shape) {
        dims.push_back(static_cast<npy_intp>(extent));
        count *= extent;
    }
    PyRef array =
        checked(PyArray_SimpleNew(static_cast<int>(dims.size()), dims.data(), NPY_FLOAT64));
    void* target = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()));
    // No other thread can see the new array yet: a large copy (the pages of a fresh array are
    // touched for the first time here) runs without the interpreter lock.
    constexpr std::size_t kCopyWithoutLock = std::size_t{1} << 20;
    if (count >= kCopyWithoutLock) {
        PyThreadState* const state = PyEval_SaveThread();
        std::memcpy(target, data, count * sizeof(double));
        PyEval_RestoreThread(state);
    } else if (count > 0) {
        std::memcpy(target, data, count * sizeof(double));
    }
    return array;
}

}  // namespace kav::python
