/*
 * Runs core work with the interpreter lock handed back and forth, and serialises fits.
 * ReleasedLock saves the thread state on release() and restores it on acquire(). Its poll_signals,
 * given to interrupt::Call with the lock object as its argument, takes the interpreter lock back
 * for a moment to run signal handlers. Any exception a handler raises is kept until
 * raise_signal_exception() raises it once the work has unwound. FitLock takes one process-wide
 * reader/writer mutex in 20 ms slices, with an interrupt checkpoint between tries.
 */
#include "released.hpp"

#include <chrono>
#include <shared_mutex>

#include "common/errors.hpp"

namespace kav::python {
namespace {

// Whether the calling thread is the interpreter's main thread, the only one that runs signal
// handlers. Asked through threading.main_thread(), which also follows a fork.
bool on_main_thread() {
    PyRef threading = checked(PyImport_ImportModule("threading"));
    PyRef main_thread = checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    PyRef ident = checked(PyObject_GetAttrString(main_thread.get(), "ident"));
    const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
    // PyLong_AsUnsignedLong returns all ones both on failure and for a real value, so only the
    // error indicator tells the two apart.
    if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw PythonError{};
    return main_ident == PyThread_get_thread_ident();
}

std::shared_timed_mutex& fit_mutex() {
    // The mutex is heap-allocated and never freed, so static destruction at exit never destroys it
    // under a fit that still holds it.
    static std::shared_timed_mutex* mutex = new std::shared_timed_mutex();  // never destroyed
    return *mutex;
}

}  // namespace

ReleasedLock::ReleasedLock(Interruptible interruptible)
    : polls_(interruptible == Interruptible::Yes && on_main_thread()) {}

ReleasedLock::~ReleasedLock() { Py_XDECREF(signal_exception_); }

void ReleasedLock::release() noexcept { saved_ = PyEval_SaveThread(); }

void ReleasedLock::acquire() noexcept {
    PyEval_RestoreThread(saved_);
    saved_ = nullptr;
}

bool ReleasedLock::poll_signals(void* self) noexcept {
    auto& lock = *static_cast<ReleasedLock*>(self);
    // Once an exception is stored, later polls report cancellation at once, without taking the
    // lock again.
    if (lock.signal_exception_ != nullptr) return true;
    lock.acquire();
    if (PyErr_CheckSignals() < 0) {
        // Kept aside until the work has unwound; the thread state must not carry a pending
        // exception while other threads run.
        lock.signal_exception_ = fetch_exception().release();
    }
    lock.release();
    return lock.signal_exception_ != nullptr;
}

void ReleasedLock::raise_signal_exception() {
    if (signal_exception_ == nullptr) return;
    // std::exchange empties the slot first, so the destructor cannot drop the exception that the
    // thread state now owns.
    restore_exception(PyRef::steal(std::exchange(signal_exception_, nullptr)));
    throw PythonError{};
}

void issue_warnings(const std::vector<warnings::Warning>& collected) {
    for (const warnings::Warning& warning : collected) {
        PyObject* category =
            warning.category == warnings::Category::User ? PyExc_UserWarning : PyExc_RuntimeWarning;
        check_status(PyErr_WarnEx(category, warning.message.c_str(), 1));
    }
}

FitLock::FitLock(Mode mode) : mode_(mode) {
    constexpr std::chrono::milliseconds kWait{20};
    std::shared_timed_mutex& mutex = fit_mutex();
    if (mode_ == Mode::Exclusive) {
        while (!mutex.try_lock_for(kWait)) interrupt::checkpoint();
    } else {
        while (!mutex.try_lock_shared_for(kWait)) interrupt::checkpoint();
    }
}

FitLock::~FitLock() {
    if (mode_ == Mode::Exclusive) {
        fit_mutex().unlock();
    } else {
        fit_mutex().unlock_shared();
    }
}

}  // namespace kav::python
