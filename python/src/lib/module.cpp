// Module initialisation of kav._kavcore.
#include "errors.hpp"
#include "grid_tensor_py.hpp"
#include "kav_py.hpp"
#include "module_init.hpp"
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

ModuleOnce g_module{&g_module_def, "kav._kavcore"};

void add_class(PyObject* module, const char* name, PyTypeObject* type) {
    add_object(module, name, reinterpret_cast<PyObject*>(type));
}

void fill_module(PyObject* module) {
    add_class(module, "GridTensor", class_object<GridTensorPy>());
    add_class(module, "FitResult", class_object<FitResultPy>());
    add_class(module, "StagePredictor", class_object<StagePredictorPy>());
    add_class(module, "KAV", class_object<KAVPy>());
    add_object(module, "InternalError", internal_error_type());
}

}  // namespace
}  // namespace kav::python

PyMODINIT_FUNC PyInit__kavcore() {
    return kav::python::guard(
        [] { return kav::python::module_once(kav::python::g_module, kav::python::fill_module); });
}
