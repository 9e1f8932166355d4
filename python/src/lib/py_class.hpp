#pragma once
// The module's classes: heap types built from ClassSpec records, created on first use and cached
// for the life of the process. All of them share the same shape: base object, no __dict__ or
// weak-reference slot, not subclassable, and, unless the ClassSpec gives one, no
// constructor and an empty docstring (calling the class raises "cannot create '_kavcore.X'
// instances"); objects then come only from the library's methods.
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "py_object.hpp"

namespace kav::python {

struct ClassSpec {
    const char* name;  // module-qualified: "_kavcore.GridTensor"
    std::size_t basicsize;
    destructor dealloc;
    std::vector<PyGetSetDef> getsets;  // in registration order
    std::vector<PyMethodDef> methods;  // in registration order
    reprfunc repr = nullptr;
    // With a constructor the class can be called (and the constructor's docstring is the
    // class's); without one, objects come only from the library's methods.
    newfunc construct = nullptr;
    const char* doc = "";
};

// Builds the type. Throws PythonError when the interpreter refuses it.
PyTypeObject* create_class(ClassSpec spec);

// The cached type object of wrapper T (T::class_spec() describes it); borrowed.
template <class T>
PyTypeObject* class_object() {
    static PyTypeObject* type = nullptr;  // the interpreter lock serialises first use
    if (type == nullptr) type = create_class(T::class_spec());
    return type;
}

// A new, uninitialised instance of T's class; the caller initialises T's own members.
template <class T>
PyRef allocate_instance() {
    PyTypeObject* type = class_object<T>();
    return checked(type->tp_alloc(type, 0));
}

// Wrappers that own one core value in a member named `value`.
template <class T>
PyRef wrap(typename T::Core value) {
    PyRef object = allocate_instance<T>();
    ::new (static_cast<void*>(&reinterpret_cast<T*>(object.get())->value))
        typename T::Core(std::move(value));
    return object;
}

template <class T>
void dealloc_wrapper(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    std::destroy_at(&reinterpret_cast<T*>(self)->value);
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types hold a reference to their type
}

}  // namespace kav::python
