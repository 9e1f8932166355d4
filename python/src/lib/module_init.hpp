#pragma once
// Initialisation of an extension module that lives in one interpreter: the module is created
// once, in the interpreter that first imports it, and its class objects are cached for the
// life of the process; an import from another interpreter is refused.
#include <cstdint>

#include "py_object.hpp"

namespace kav::python {

struct ModuleOnce {
    PyModuleDef* def;
    const char* qualified_name;  // "kav._kavcore", for the refusal's message
    PyObject* module = nullptr;  // kept for the life of the process
    std::int64_t interpreter = -1;
};

// The module, made by `fill` on first import (fill adds its members, or throws).
PyRef module_once(ModuleOnce& once, void (*fill)(PyObject* module));

// Adds `object` to the module under `name` (the module takes its own reference).
void add_object(PyObject* module, const char* name, PyObject* object);

}  // namespace kav::python
