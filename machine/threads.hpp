#pragma once
// The process's threads and what they wait with. Where the process has threads (Linux, and the
// page on shared memory) these are the standard library's condition variable and emscripten's
// futex. The page without shared memory has one thread, the worker it runs in: there the
// program, the watch, the renderer and our own clock are tasks that take turns on it, each on a
// stack of its own (Asyncify's fibers), and a wait lets the next task run. When no task can run,
// the program's task gives the thread back to the worker's event loop until the earliest
// deadline or a message (a key, the worklet's pull), which wakes it (wake_from_outside).
//
// A task runs until it waits: nothing else runs meanwhile, so what needs a lock between threads
// needs none between tasks, and a wake-up is seen at the waker's next wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
#define ZT_ONE_THREAD 1
#else
#define ZT_ONE_THREAD 0
#endif

namespace zt::machine {

#if ZT_ONE_THREAD

struct Task;

// A condition variable for tasks: a wait lets the other tasks run until a notify, or the
// deadline. Waits may wake without a notify, as std::condition_variable's may.
class Condition {
  public:
    using Lock = std::unique_lock<std::mutex>;
    using TimePoint = std::chrono::steady_clock::time_point;

    void notify_one() { notify_all(); }
    void notify_all();
    void wait(Lock& lock);
    std::cv_status wait_until(Lock& lock, TimePoint deadline);
    template <typename Ready>
    void wait(Lock& lock, Ready ready) {
        while (!ready())
            wait(lock);
    }
    template <typename Ready>
    bool wait_until(Lock& lock, TimePoint deadline, Ready ready) {
        while (!ready()) {
            if (wait_until(lock, deadline) == std::cv_status::timeout) return ready();
        }
        return true;
    }
    template <typename Rep, typename Period, typename Ready>
    bool wait_for(Lock& lock, std::chrono::duration<Rep, Period> time, Ready ready) {
        return wait_until(lock,
                          std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(time),
                          ready);
    }
};

// Runs `body` as a task of its own; the task ends when `body` returns.
Task* start_task(const char* name, std::function<void()> body);
// Waits until `task` has ended, and gives its stacks back.
void join_task(Task* task);

#else

using Condition = std::condition_variable;

#endif

// Lets another thread run: a busy wait's pause.
void yield_now();

#if defined(__EMSCRIPTEN__)
// Waits while `word` holds `expected`, until wake_word(word) or `timeout_ms` (infinite: no
// timeout). May return early, as a futex wait may.
void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                  double timeout_ms);
// Wakes what waits on `word`.
void wake_word(std::atomic<std::uint32_t>& word);
#endif

#if ZT_ONE_THREAD
// Sleeps until `deadline_ns` on CLOCK_MONOTONIC, the other tasks running meanwhile.
void sleep_task_until_ns(std::int64_t deadline_ns);
#endif

}  // namespace zt::machine
