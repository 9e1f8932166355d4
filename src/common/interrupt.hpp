#pragma once
// Cooperative cancellation of long calls (a fit, above all).
//
// The caller of a long operation (the Python binding) opens a Call on its thread for the
// duration of the operation, with a poll function that is asked, at most once per poll
// interval, whether the work should stop (the binding checks for pending signals there). The
// core reaches check points between units of work: between the actions of a grid tensor fit,
// between the trees of a stage and between the epochs of a boosted fit. A check point on the
// calling thread runs the poll when it is due; on a worker thread (one that joined the call)
// it only reads the call's cancelled flag. Once cancelled, every check point of the call
// throws Interrupted, so the work unwinds through the ordinary exception paths and releases
// everything it holds.
//
// Outside any Call a check point does nothing, so library code without a caller that polls
// behaves as before.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>

namespace kav::interrupt {

// Thrown at a check point of a cancelled call. Not a failure of the library: whoever opened
// the call knows why it was cancelled and reports that instead.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "the call was interrupted"; }
};

// Asked on the calling thread when a poll is due: true cancels the call. Must not throw.
using Poll = bool (*)(void* context) noexcept;

class Call {
  public:
    static constexpr std::chrono::milliseconds kDefaultInterval{50};

    // Makes this the current call of the calling thread until destruction. `poll` may be null
    // (then only cancel() stops the call). Calls nest: the previous one is restored after.
    explicit Call(Poll poll = nullptr, void* context = nullptr,
                  std::chrono::steady_clock::duration interval = kDefaultInterval);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Stops the call at its next check points, on every thread that works for it.
    void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

  private:
    friend void checkpoint();
    friend void parallel_for(std::size_t, const std::function<void(std::size_t)>&);
    void poll_if_due() noexcept;
    bool polls() const noexcept { return poll_ != nullptr; }

    Poll poll_;
    void* context_;
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point next_poll_;
    std::atomic<bool> cancelled_{false};
    Call* previous_;
    bool previous_owned_;
};

// The call the current thread works for, or null.
Call* current() noexcept;

// Lets a task on a worker thread work for `call` (read on the calling thread with current()
// before the parallel section) while this object lives, then restores the thread's previous
// call. On the calling thread itself (which also runs tasks) it changes nothing. Either way
// the constructor is a check point: a task of a cancelled call throws Interrupted before it
// starts.
class Join {
  public:
    explicit Join(Call* call);
    ~Join();
    Join(const Join&) = delete;
    Join& operator=(const Join&) = delete;

  private:
    Call* previous_;
    bool previous_owned_;
    bool changed_;
};

// Takes the thread out of its call while this object lives, then restores it. Code that a call
// hands control to with the interpreter lock held (the Python callbacks of a training run) must
// not poll that call: its poll takes the lock. A call that such code opens itself polls as
// usual.
class Suspend {
  public:
    Suspend();
    ~Suspend();
    Suspend(const Suspend&) = delete;
    Suspend& operator=(const Suspend&) = delete;

  private:
    Call* previous_;
    bool previous_owned_;
};

// Throws Interrupted when the current call was cancelled; on the calling thread, polls first
// when a poll is due. A thread-local read (and a clock read on the calling thread) otherwise.
void checkpoint();

// Runs body(i) for every i in [0, n) on the process-wide OpenMP pool, one index at a time
// (dynamic schedule), and returns when all are done; the first exception a body throws is
// rethrown then. The calling thread takes part; when it has no index left while other threads
// still work, it keeps polling for cancellation meanwhile, so that a long task on a worker
// thread does not hold up Ctrl-C. Bodies run on worker threads: they must Join the call
// themselves (read with current() before) to see its cancellation.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// The rows of per-row work go to the pool in blocks of this many.
inline constexpr std::size_t kRowsPerBlock = 16384;

// Runs body(begin, end) for the blocks of kRowsPerBlock rows that cover [0, rows), on the pool
// through parallel_for, the workers joined to the calling thread's call; for work whose every
// row is computed alone (its result the same bits whoever computes it, in whatever order).
// With one block, one thread, or inside a parallel region it is body(0, rows) on the calling
// thread. A failure is rethrown once all blocks are done: the lowest failing block's, which is
// the one that running the rows in order would meet first.
void parallel_row_blocks(std::size_t rows,
                         const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace kav::interrupt
