#include "py_class.hpp"

#include <forward_list>

namespace kav::python {

PyTypeObject* create_class(ClassSpec spec) {
    // The type keeps pointers into the method and attribute tables, so they live as long as
    // the process, like the cached type itself.
    static std::forward_list<ClassSpec> kept;
    ClassSpec& stored = kept.emplace_front(std::move(spec));
    stored.getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    std::vector<PyType_Slot> slots = {
        {Py_tp_doc, const_cast<char*>(stored.doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(stored.dealloc)},
        {Py_tp_getset, stored.getsets.data()},
    };
    if (stored.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(stored.repr)});
    if (stored.construct != nullptr)
        slots.push_back({Py_tp_new, reinterpret_cast<void*>(stored.construct)});
    slots.push_back({0, nullptr});

    unsigned int flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
    if (stored.construct == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
    PyType_Spec type_spec = {stored.name, static_cast<int>(stored.basicsize), 0, flags,
                             slots.data()};
    auto* type = reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&type_spec)).release());
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
    // Before Python 3.10 this is how a class refuses to be called.
    if (stored.construct == nullptr) type->tp_new = nullptr;
#endif
    // Methods go in after the type is built, so that the class lists its attributes first and
    // its methods after them, in table order (the type slot would put the methods first).
    PyRef owner = PyRef::steal(reinterpret_cast<PyObject*>(type));
    for (PyMethodDef& method : stored.methods) {
        PyRef descriptor =
            checked((method.ml_flags & METH_CLASS) != 0 ? PyDescr_NewClassMethod(type, &method)
                                                        : PyDescr_NewMethod(type, &method));
        check_status(PyObject_SetAttrString(owner.get(), method.ml_name, descriptor.get()));
    }
    return reinterpret_cast<PyTypeObject*>(owner.release());
}

}  // namespace kav::python
