/*
 * Implements the helpers that turn C++ values into new Python objects and that move exceptions
 * between the interpreter's error indicator and C++ code; a failing C API call ends in a thrown
 * PythonError with the Python exception left set. The builders return owned PyRef references, and
 * the container builders hand each element's reference over to the container.
 */
#include "py_object.hpp"

namespace kav::python {

void raise(PyObject* type, std::string_view message) {
    // Decoding with "replace" keeps invalid UTF-8 in the message from failing; if creating the
    // string fails anyway, that error stays set and is what propagates.
    PyObject* text =
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text != nullptr) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw PythonError{};
}

PyRef fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 the indicator holds a single exception object; earlier versions keep type, value
    // and traceback apart.
    return PyRef::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalising makes the value an exception instance, and attaching the traceback to it means
    // dropping the separate traceback loses nothing.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return PyRef::steal(value);
#endif
}

void restore_exception(PyRef exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* value = exception.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    // PyErr_Restore steals all three references: the type was given its own reference above, and
    // PyException_GetTraceback returns a new one.
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

std::string type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

std::string str_of(PyObject* object) {
    PyRef text = checked(PyObject_Str(object));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) throw PythonError{};
    return std::string(utf8, static_cast<std::size_t>(size));
}

PyRef py_float(double value) { return checked(PyFloat_FromDouble(value)); }

PyRef py_int(std::uint64_t value) {
    return checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}

PyRef py_str(std::string_view text) {
    return checked(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyRef py_tuple(std::vector<PyRef> items) {
    PyRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
    return tuple;
}

PyRef py_list(std::vector<PyRef> items) {
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
    return list;
}

PyRef py_bytes(const std::vector<std::uint8_t>& bytes) {
    return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<Py_ssize_t>(bytes.size())));
}

PyRef py_float_list(const std::vector<double>& values) {
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_float(values[i]).release());
    return list;
}

PyRef py_float_lists(const std::vector<std::vector<double>>& values) {
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_float_list(values[i]).release());
    return list;
}

PyRef py_uint_list(const std::vector<std::uint64_t>& values) {
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_int(values[i]).release());
    return list;
}

}  // namespace kav::python
