/*
 * Keeps each thread's current call in two thread-locals: the Call it works for and whether it owns
 * that call. Only the owning thread polls. Call, Join and Suspend each save both values when built
 * and restore them when destroyed, so on one thread they must end in reverse order of creation.
 * parallel_for runs bodies on the OpenMP pool while thread 0 polls until every index is counted
 * done. parallel_row_blocks splits rows into blocks on top of it.
 */
#include "common/interrupt.hpp"

#include <omp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kav::interrupt {
namespace {

// The call this thread works for, and whether this thread opened it (only that thread polls).
thread_local Call* t_call = nullptr;
thread_local bool t_owned = false;

}  // namespace

// The first poll falls due one interval after the call opens, not at once.
Call::Call(Poll poll, void* context, std::chrono::steady_clock::duration interval)
    : poll_(poll),
      context_(context),
      interval_(interval),
      next_poll_(std::chrono::steady_clock::now() + interval),
      previous_(t_call),
      previous_owned_(t_owned) {
    t_call = this;
    t_owned = true;
}

Call::~Call() {
    t_call = previous_;
    t_owned = previous_owned_;
}

void Call::poll_if_due() noexcept {
    if (poll_ == nullptr || cancelled()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_poll_) return;
    if (poll_(context_)) cancel();
    // Measured after the poll: time spent waiting for the poll's own locks is not work.
    next_poll_ = std::chrono::steady_clock::now() + interval_;
}

Call* current() noexcept { return t_call; }

// On the calling thread t_call already equals call, so changed_ is false and the thread keeps
// ownership. A worker takes the call without ownership and so only reads its cancelled flag.
Join::Join(Call* call) : previous_(t_call), previous_owned_(t_owned), changed_(call != t_call) {
    if (changed_) {
        t_call = call;
        t_owned = false;
    }
    // A throwing constructor runs no destructor, so the thread-locals are restored here before the
    // exception goes on.
    try {
        checkpoint();
    } catch (...) {
        if (changed_) {
            t_call = previous_;
            t_owned = previous_owned_;
        }
        throw;
    }
}

Join::~Join() {
    if (changed_) {
        t_call = previous_;
        t_owned = previous_owned_;
    }
}

Suspend::Suspend() : previous_(t_call), previous_owned_(t_owned) {
    t_call = nullptr;
    t_owned = false;
}

Suspend::~Suspend() {
    t_call = previous_;
    t_owned = previous_owned_;
}

void checkpoint() {
    Call* call = t_call;
    if (call == nullptr) return;
    if (t_owned) call->poll_if_due();
    if (call->cancelled()) throw Interrupted{};
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    // Only a thread that owns its call polls while it waits for the other threads.
    Call* const call = t_owned ? t_call : nullptr;
    const bool polls = call != nullptr && call->polls();
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;
    std::exception_ptr failure;
    const auto count = static_cast<std::int64_t>(n);

#pragma omp parallel
    {
#pragma omp for schedule(dynamic, 1) nowait
        for (std::int64_t i = 0; i < count; ++i) {
            std::exception_ptr error;
            try {
                body(static_cast<std::size_t>(i));
            } catch (...) {
                error = std::current_exception();
            }
            {
                const std::lock_guard<std::mutex> lock(mutex);
                // Keeps the first exception recorded. Every index still counts toward done so that
                // the polling wait can end.
                if (error && !failure) failure = error;
                ++done;
            }
            finished.notify_all();
        }
        // Thread 0 is the calling thread.
        if (polls && omp_get_thread_num() == 0) {
            std::unique_lock<std::mutex> lock(mutex);
            // Waits at most one interval at a time and releases the lock around the poll, so
            // workers that finish meanwhile can still count themselves done.
            while (done < n) {
                finished.wait_for(lock, call->interval_);
                lock.unlock();
                call->poll_if_due();
                lock.lock();
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void parallel_row_blocks(std::size_t rows,
                         const std::function<void(std::size_t, std::size_t)>& body) {
    const std::size_t blocks = (rows + kRowsPerBlock - 1) / kRowsPerBlock;
    // Runs inline when splitting gains nothing or when the code is already inside a parallel
    // region.
    if (blocks <= 1 || omp_get_max_threads() == 1 || omp_in_parallel()) {
        body(0, rows);
        return;
    }
    Call* const call = current();
    std::vector<std::exception_ptr> failures(blocks);
    // Each block stores its own failure in its slot, so the lowest failing block can be rethrown
    // below. For rows = 40000 there are three blocks: [0, 16384), [16384, 32768) and [32768,
    // 40000).
    parallel_for(blocks, [&](std::size_t block) {
        try {
            const Join join(call);
            const std::size_t begin = block * kRowsPerBlock;
            body(begin, std::min(rows, begin + kRowsPerBlock));
        } catch (...) {
            failures[block] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace kav::interrupt
