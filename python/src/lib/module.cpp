// Module initialisation of kav._kavcore.
#include "errors.hpp"
#include "grid_tensor_py.hpp"
#include "kav_py.hpp"
#include "py_class.hpp"

namespace kav::python {
namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_kavcore",
    "",
    // Not -1: with a non-negative size CPython calls the init function again for another
    // interpreter instead of copying this one's module, which lets that import be refused.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;
std::int64_t g_interpreter_id = -1;

void add_class(PyObject* module, const char* name, PyTypeObject* type) {
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        throw PythonError{};
    }
}

PyRef init_module() {
    // The cached types and the module belong to the first interpreter that imported us.
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) throw PythonError{};
    if (g_interpreter_id >= 0 && g_interpreter_id != interpreter)
        raise(PyExc_ImportError,
              "kav._kavcore does not support sub-interpreters: it can be imported only in the "
              "interpreter that first loaded it");
    if (g_module != nullptr) return PyRef::borrow(g_module);

    PyRef module = checked(PyModule_Create(&g_module_def));
    add_class(module.get(), "GridTensor", class_object<GridTensorPy>());
    add_class(module.get(), "FitResult", class_object<FitResultPy>());
    add_class(module.get(), "StagePredictor", class_object<StagePredictorPy>());
    add_class(module.get(), "KAV", class_object<KAVPy>());
    PyObject* internal_error = internal_error_type();
    Py_INCREF(internal_error);
    if (PyModule_AddObject(module.get(), "InternalError", internal_error) < 0) {
        Py_DECREF(internal_error);
        throw PythonError{};
    }

    g_interpreter_id = interpreter;
    g_module = PyRef::borrow(module.get()).release();
    return module;
}

}  // namespace
}  // namespace kav::python

PyMODINIT_FUNC PyInit__kavcore() {
    return kav::python::guard([] { return kav::python::init_module(); });
}
