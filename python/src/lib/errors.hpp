#pragma once
// How failures cross into Python. Library code throws C++ exceptions (kav::ValueError,
// kav::IoError, kav::InternalError, or PythonError when a Python error is already set); every
// entry point runs under guard(), which turns the exception into the matching Python exception
// and returns null. No C++ exception ever unwinds into the interpreter.
#include "py_object.hpp"

namespace kav::python {

// The module's internal-error exception class: derived directly from BaseException so that
// `except Exception` does not swallow a violated invariant. Created once per process; borrowed.
PyObject* internal_error_type();

// Makes `type` the internal-error class of this module (before any use of it): a further
// extension module raises the very class of _kavcore, so that one `except` catches both.
void adopt_internal_error_type(PyObject* type);

// For a further extension module: imports kav._kavcore and adopts its InternalError, so that
// failures raise the classes of kav._kavcore.
void adopt_core_internal_error_type();

// Converts the exception being handled (call only inside a catch block) into the Python error
// indicator. A failure while doing so aborts the process: there is no sound way left to report.
void restore_current_exception() noexcept;

// Runs `body` (returning PyRef) and hands its result to the interpreter, or null with the
// Python exception set when it threw.
template <class Body>
PyObject* guard(Body&& body) noexcept {
    try {
        PyRef result = body();
        if (!result && !PyErr_Occurred()) throw PythonError{};
        return result.release();
    } catch (...) {
        restore_current_exception();
        return nullptr;
    }
}

}  // namespace kav::python
