/*
 * Maps C++ failures to Python exceptions where control returns to the interpreter.
 * restore_current_exception rethrows the exception in flight and sets a matching Python error.
 * Library errors map to ValueError, the OSError subclass for the errno, FloatingPointError or
 * RuntimeError, and broken invariants map to an InternalError class deriving from BaseException.
 * That class is created on first use, or adopted from kav._kavcore so that all modules raise one
 * class. If the mapping itself throws, or no error ends up set, the process aborts.
 */
#include "errors.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "common/errors.hpp"

namespace kav::python {
namespace {

// Holds a reference to the InternalError class; it stays null until the class is created or
// adopted.
PyObject* g_internal_error_type = nullptr;

[[noreturn]] void abort_at_boundary() {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::fflush(stderr);
    std::abort();
}

void set_error(PyObject* type, const char* message) {
    try {
        raise(type, message);
    } catch (const PythonError&) {
        // raise() always ends here; the indicator now holds the exception (or the error of
        // decoding the message, which is just as good a report).
    }
}

}  // namespace

PyObject* internal_error_type() {
    // The class is created only on first use. A creation failure thrown inside
    // restore_current_exception reaches its outer handler and aborts.
    if (g_internal_error_type == nullptr) {
        g_internal_error_type = PyErr_NewExceptionWithDoc(
            "_kavcore.InternalError",
            "A violated internal invariant of the kav library. Derives from BaseException so "
            "that handlers for Exception do not swallow it.",
            PyExc_BaseException, nullptr);
        if (g_internal_error_type == nullptr) throw PythonError{};
    }
    return g_internal_error_type;
}

void adopt_internal_error_type(PyObject* type) {
    // The new reference is taken before the old one is dropped, so adopting the class already held
    // cannot free it in between.
    Py_INCREF(type);
    Py_XDECREF(g_internal_error_type);
    g_internal_error_type = type;
}

void adopt_core_internal_error_type() {
    // This fails with the import's own error if kav._kavcore cannot be imported.
    PyRef core = checked(PyImport_ImportModule("kav._kavcore"));
    PyRef internal_error = checked(PyObject_GetAttrString(core.get(), "InternalError"));
    adopt_internal_error_type(internal_error.get());
}

namespace {

// The subclass of OSError that Python's open() raises for an errno, OSError for the rest.
PyObject* os_error_type(int os_error) {
    // Example: ENOENT gives FileNotFoundError, while an errno not listed, such as ENOSPC, gives
    // plain OSError.
    switch (os_error) {
        case EACCES:
        case EPERM:
            return PyExc_PermissionError;
        case ENOENT:
            return PyExc_FileNotFoundError;
        case EISDIR:
            return PyExc_IsADirectoryError;
        case ENOTDIR:
            return PyExc_NotADirectoryError;
        default:
            return PyExc_OSError;
    }
}

}  // namespace

void restore_current_exception() noexcept {
    try {
        try {
            // This must be called from inside a catch handler; with no exception in flight, throw;
            // calls std::terminate.
            throw;
        } catch (const PythonError&) {
            // A PythonError without a pending error is itself reported as a broken invariant.
            if (!PyErr_Occurred())
                set_error(internal_error_type(), "a Python API call failed without an exception");
        } catch (const kav::ValueError& e) {
            set_error(PyExc_ValueError, e.what());
        } catch (const kav::IoError& e) {
            set_error(os_error_type(e.os_error), e.what());
        } catch (const kav::NumericalError& e) {
            set_error(PyExc_FloatingPointError, e.what());
        } catch (const kav::StateError& e) {
            set_error(PyExc_RuntimeError, e.what());
        } catch (const kav::InternalError& e) {
            set_error(internal_error_type(), e.what());
        } catch (const std::bad_alloc&) {
            // PyErr_NoMemory sets MemoryError without allocating a message.
            PyErr_NoMemory();
        } catch (const std::exception& e) {
            // Any other failure of library code is a broken invariant as well.
            set_error(internal_error_type(), e.what());
        } catch (...) {
            set_error(internal_error_type(), "unknown C++ exception");
        }
    } catch (...) {
        abort_at_boundary();
    }
    // The caller is about to return null, which Python accepts only with an error set. So a
    // mapping that set none aborts.
    if (!PyErr_Occurred()) abort_at_boundary();
}

}  // namespace kav::python
