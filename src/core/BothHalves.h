#pragma once

// Two halves of one job at once: the caller runs the first while a pool thread
// runs the second. Saving ten thousand records is several milliseconds of text
// work that splits cleanly, and the machine has a second core.

#include <QThreadPool>

#include <atomic>
#include <exception>
#include <memory>
#include <type_traits>

namespace both_halves {

// Below this many bytes of work a half is not worth a thread.
inline constexpr long long kMinimumBytes = 64 * 1024;

// Runs `first` here and `second` on a pool thread, and returns once both have run.
// When no pool thread has taken `second` by the time `first` is done, the caller
// runs it: a busy pool costs no waiting, and a caller that is itself a pool thread
// cannot deadlock. `second` must not throw; what `first` throws is rethrown once
// `second` is done with whatever it shares with the caller.
template <typename First, typename Second>
void run(First&& first, Second&& second)
{
    struct State {
        std::atomic<int> stage {0}; // 0 waiting, 1 taken, 2 done
        void (*call)(void*) = nullptr;
        void* job = nullptr;
        bool take()
        {
            int waiting = 0;
            return stage.compare_exchange_strong(waiting, 1);
        }
        void runTaken()
        {
            call(job);
            stage.store(2, std::memory_order_release);
            stage.notify_all();
        }
    };
    auto state = std::make_shared<State>();
    state->call = [](void* job) { (*static_cast<std::remove_reference_t<Second>*>(job))(); };
    state->job = &second;
    // The pool thread touches `second` only once it has taken it, and then the
    // caller waits for it. Without a pool (the program's last moments) the caller
    // runs both.
    if (QThreadPool* pool = QThreadPool::globalInstance()) {
        pool->start([state] {
            if (state->take())
                state->runTaken();
        });
    }
    std::exception_ptr error;
    try {
        first();
    } catch (...) {
        error = std::current_exception();
    }
    if (state->take()) {
        state->runTaken();
    } else {
        for (int now = state->stage.load(std::memory_order_acquire); now != 2;
             now = state->stage.load(std::memory_order_acquire))
            state->stage.wait(now);
    }
    if (error)
        std::rethrow_exception(error);
}

} // namespace both_halves
