#pragma once
// Core work with the interpreter lock released.
//
// The methods convert their arguments into core values while they hold the lock, run the core
// through without_gil(), and build their Python results after it. In between no Python object
// is touched, so other Python threads run meanwhile, and several fits can train at once.
//
// An interruptible call (the fits) also opens an interrupt::Call whose poll, on the main
// thread, takes the lock back for a moment and runs the signal handlers (at most every 50 ms,
// at the core's check points). When a handler raises (KeyboardInterrupt on Ctrl-C), the work is
// cancelled and unwinds, and that exception is what the call raises. Warnings the core
// collected are issued as Python warnings once the work has succeeded.
#include <exception>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/interrupt.hpp"
#include "common/warnings.hpp"
#include "py_object.hpp"

namespace kav::python {

enum class Interruptible { No, Yes };

// The calling thread's side of a call without the lock: its saved thread state, and the
// exception a signal handler raised during the work.
class ReleasedLock {
  public:
    // With the lock held. Signals are polled only on the main thread: it is the only thread
    // on which Python runs signal handlers.
    explicit ReleasedLock(Interruptible interruptible);
    // With the lock held again; drops a stored exception that was never raised.
    ~ReleasedLock();
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

    interrupt::Poll poll() const { return polls_ ? &ReleasedLock::poll_signals : nullptr; }
    void release() noexcept;
    void acquire() noexcept;
    // Sets the stored signal handler exception as the pending Python exception and throws
    // PythonError; does nothing when there is none.
    void raise_signal_exception();

  private:
    static bool poll_signals(void* self) noexcept;

    PyThreadState* saved_ = nullptr;
    PyObject* signal_exception_ = nullptr;
    bool polls_ = false;
};

// Issues the collected warnings as Python warnings (lock held). Throws PythonError when a
// warning filter turns one into an exception.
void issue_warnings(const std::vector<warnings::Warning>& collected);

template <class Work>
std::invoke_result_t<Work&> without_gil(Interruptible interruptible, Work&& work) {
    using Result = std::invoke_result_t<Work&>;
    ReleasedLock lock(interruptible);
    const warnings::Collector collector;
    std::optional<Result> result;
    std::exception_ptr failure;
    {
        interrupt::Call call(lock.poll(), &lock);
        lock.release();
        try {
            result.emplace(work());
        } catch (...) {
            failure = std::current_exception();
        }
        lock.acquire();
    }
    // A signal handler's exception wins: it is what stopped the work, whatever the work ended
    // with while unwinding.
    lock.raise_signal_exception();
    if (failure) std::rethrow_exception(failure);
    issue_warnings(collector.warnings());
    return std::move(*result);
}

// Without the lock, work that is often short, such as a prediction: the lock is released
// only when the work is large enough (`amount` counts its inner-loop steps) to be worth the
// hand-over, which can cost a waiting period of the interpreter's switch interval when other
// threads are busy. Work that released it can be interrupted like a fit.
template <class Work>
std::invoke_result_t<Work&> without_gil_if_large(double amount, Work&& work) {
    constexpr double kWorthReleasing = 16384.0;
    if (amount < kWorthReleasing) return work();
    return without_gil(Interruptible::Yes, std::forward<Work>(work));
}

// Fits share the process-wide telemetry slot: a fit that records a run database must not run
// beside other fits, whose trees would report into its channel (and so into its database). Such a
// fit holds this lock exclusively, every other fit shares it. Taken without the interpreter
// lock, at check points while waiting, so a waiting fit can be interrupted.
class FitLock {
  public:
    enum class Mode { Shared, Exclusive };
    explicit FitLock(Mode mode);
    ~FitLock();
    FitLock(const FitLock&) = delete;
    FitLock& operator=(const FitLock&) = delete;

  private:
    Mode mode_;
};

}  // namespace kav::python
