// Module initialisation of kav._training.
#include "errors.hpp"
#include "module_init.hpp"
#include "py_class.hpp"
#include "training_py.hpp"

namespace kav::python {
namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_training",
    "A boosted fit driven epoch by epoch, and the tree fits of its workers.",
    0,  // see kav._kavcore: another interpreter's import is refused
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

ModuleOnce g_module{&g_module_def, "kav._training"};

void fill_module(PyObject* module) {
    adopt_core_internal_error_type();
    add_object(module, "TrainingRun", reinterpret_cast<PyObject*>(class_object<TrainingRunPy>()));
    add_object(module, "StageTasks", reinterpret_cast<PyObject*>(class_object<StageTasksPy>()));
    add_object(module, "TreeData", reinterpret_cast<PyObject*>(class_object<TreeDataPy>()));
}

}  // namespace
}  // namespace kav::python

PyMODINIT_FUNC PyInit__training() {
    return kav::python::guard(
        [] { return kav::python::module_once(kav::python::g_module, kav::python::fill_module); });
}
