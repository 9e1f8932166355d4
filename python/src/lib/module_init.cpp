/*
 * Builds the extension module once and ties it to the interpreter that first imports it; repeat
 * imports there return the cached module, and any other interpreter gets ImportError.
 */
#include "module_init.hpp"

#include <string>

namespace kav::python {

PyRef module_once(ModuleOnce& once, void (*fill)(PyObject* module)) {
    // The cached types and the module belong to the first interpreter that imported us.
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) throw PythonError{};
    if (once.interpreter >= 0 && once.interpreter != interpreter)
        raise(PyExc_ImportError,
              std::string(once.qualified_name) +
                  " does not support sub-interpreters: it can be imported only in the "
                  "interpreter that first loaded it");
    if (once.module != nullptr) return PyRef::borrow(once.module);

    PyRef module = checked(PyModule_Create(once.def));
    // If fill throws, neither interpreter nor module is recorded, so a later import starts over.
    fill(module.get());
    once.interpreter = interpreter;
    once.module = PyRef::borrow(module.get()).release();
    return module;
}

void add_object(PyObject* module, const char* name, PyObject* object) {
    // PyModule_AddObject steals the reference only on success, hence the extra reference here and
    // its release on failure.
    Py_INCREF(object);
    if (PyModule_AddObject(module, name, object) < 0) {
        Py_DECREF(object);
        throw PythonError{};
    }
}

}  // namespace kav::python
