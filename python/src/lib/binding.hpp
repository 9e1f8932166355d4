#pragma once
// Binding toolkit: from a method's parameter table to a registered Python method.
//
// A wrapper is a function  PyRef body(PyObject* receiver, const Arguments& args)  where the
// receiver is the object for instance methods and the class for class methods. It reads its
// converted arguments by name (args.get<double>("decay")) and returns the new result; it may
// throw kav::ValueError / kav::IoError / kav::InternalError or PythonError. Registering it:
//
//     method_def<kKavPredict, &kav_predict>()      // -> PyMethodDef for the class's table
//
// The generated entry point binds the call like a Python function with that signature, converts
// every supplied argument in signature order (defaults are taken as they are), runs the body and
// turns any failure into the Python exception, all under the entry-point guard.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/errors.hpp"
#include "errors.hpp"
#include "py_object.hpp"
#include "signature.hpp"

namespace kav::python {

// The converted arguments of one call, in signature order.
class Arguments {
  public:
    Arguments(const MethodSpec& spec, std::vector<Value> values,
              std::vector<PyObject*> objects = {})
        : spec_(&spec), values_(std::move(values)), objects_(std::move(objects)) {}

    // The argument of parameter `name`; T must be the parameter's kind (see Value). Asking for
    // an unknown name or another type is a programming error and throws InternalError.
    template <class T>
    const T& get(std::string_view name) const {
        const Value& value = values_[index_of(name)];
        if (const T* typed = std::get_if<T>(&value)) return *typed;
        internal_error(qualified_call_name(*spec_) + ": argument " + std::string(name) +
                       " read as the wrong type");
    }

    // The object the caller passed for parameter `name` (borrowed for the call), or null when
    // the parameter took its default: for a method that keeps an argument it reads in place.
    PyObject* object(std::string_view name) const {
        const std::size_t index = index_of(name);
        return index < objects_.size() ? objects_[index] : nullptr;
    }

  private:
    std::size_t index_of(std::string_view name) const;

    const MethodSpec* spec_;
    std::vector<Value> values_;
    std::vector<PyObject*> objects_;
};

// Binds a vectorcall (positional args, then the values of the keyword names in kwnames) to the
// table with Python's rules and messages, then converts. Throws PythonError on failure.
Arguments bind(const MethodSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The same for a call in tuple-and-dict form (a class called as a constructor).
Arguments bind(const MethodSpec& spec, PyObject* args, PyObject* kwargs);

using MethodBody = PyRef (*)(PyObject* receiver, const Arguments& args);

template <const MethodSpec& Spec, MethodBody Body>
PyObject* method_entry(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    return guard([&] { return Body(receiver, bind(Spec, args, nargs, kwnames)); });
}

// The docstring of a table, rendered once and kept for the life of the process (the type
// objects that point at it are never freed).
const char* stored_docstring(const MethodSpec& spec);

template <const MethodSpec& Spec, MethodBody Body>
PyMethodDef method_def() {
    validate(Spec);
    PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept =
        &method_entry<Spec, Body>;
    const int flags =
        METH_FASTCALL | METH_KEYWORDS | (Spec.receiver == Receiver::Class ? METH_CLASS : 0);
    return {Spec.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)), flags,
            stored_docstring(Spec)};
}

// A class's constructor (its tp_new): the body receives the class and returns the new object.
template <const MethodSpec& Spec, MethodBody Body>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guard([&] { return Body(reinterpret_cast<PyObject*>(type), bind(Spec, args, kwargs)); });
}

// Read-only attributes: PyRef get(const Self&) where Self is the object's struct.
template <class Self, PyRef (*Get)(const Self&)>
PyObject* getter_entry(PyObject* self, void*) noexcept {
    return guard([&] { return Get(*reinterpret_cast<const Self*>(self)); });
}

template <class Self, PyRef (*Get)(const Self&)>
PyGetSetDef getter_def(const char* name) {
    return {name, &getter_entry<Self, Get>, nullptr, nullptr, nullptr};
}

}  // namespace kav::python
