#include "machine/threads.hpp"

#include <thread>

#if defined(__EMSCRIPTEN__)
#include <emscripten/emscripten.h>
#endif
#if ZT_ONE_THREAD
#include <emscripten/fiber.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>
#elif defined(__EMSCRIPTEN__)
#include <emscripten/threading.h>

#include <limits>
#endif

namespace zt::machine {

#if !ZT_ONE_THREAD

void yield_now() {
    std::this_thread::yield();
}

#if defined(__EMSCRIPTEN__)
void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                  double timeout_ms) {
    emscripten_futex_wait(const_cast<std::atomic<std::uint32_t>*>(&word), expected, timeout_ms);
}

void wake_word(std::atomic<std::uint32_t>& word) {
    emscripten_futex_wake(&word, std::numeric_limits<int>::max());
}
#endif

#else

// What a task waits for; it runs again once that holds.
enum class Waiting { nothing, condition, word, time, ended };

struct Task {
    emscripten_fiber_t fiber{};
    std::function<void()> body;
    Waiting on = Waiting::nothing;
    const void* what = nullptr;  // the Condition or the word
    std::uint32_t expected = 0;
    std::int64_t deadline_ns = std::numeric_limits<std::int64_t>::max();
    bool woken = false;  // notified, or its word woken
    std::atomic<std::uint32_t> ended{0};
    std::unique_ptr<char[]> c_stack;
    std::unique_ptr<char[]> unwound;  // where Asyncify keeps the task's frames while it waits
};

namespace {

// A task's own stack. The sound's tasks call no library; their deepest path (the watch opening
// the page's audio, the renderer through the render path and the timer) stays within a few KiB.
constexpr std::size_t task_stack_bytes = std::size_t{256} << 10;
// The frames of a waiting task's calls, as Asyncify saves them: the program's deepest wait (a
// key read inside the line editor inside the error trap) saves about 2 KiB.
constexpr std::size_t unwound_bytes = std::size_t{64} << 10;
constexpr std::int64_t no_deadline_ns = std::numeric_limits<std::int64_t>::max();

struct Tasks {
    std::vector<Task*> all;  // all[0] is the program's own, the one that started the process
    Task* current = nullptr;
};

Tasks& tasks() {
    // Never destroyed: a task may still wait while the process exits.
    static Tasks& record = *[] {
        auto* made = new Tasks;
        auto* program = new Task;
        program->unwound.reset(new char[unwound_bytes]);
        emscripten_fiber_init_from_current_context(&program->fiber, program->unwound.get(),
                                                   unwound_bytes);
        made->all.push_back(program);
        made->current = program;
        return made;
    }();
    return record;
}

std::int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t ns_of(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

bool ready(const Task& task, std::int64_t now) {
    switch (task.on) {
        case Waiting::nothing:
            return true;
        case Waiting::ended:
            return false;
        case Waiting::condition:
        case Waiting::time:
            break;
        case Waiting::word:
            if (static_cast<const std::atomic<std::uint32_t>*>(task.what)->load() != task.expected)
                return true;
            break;
    }
    return task.woken || now >= task.deadline_ns;
}

void switch_to(Task* next) {
    Tasks& record = tasks();
    Task* self = record.current;
    record.current = next;
    emscripten_fiber_swap(&self->fiber, &next->fiber);
    record.current = self;
}

// The worker's event loop until `timeout_ms` has passed (negative: no timeout) or the host calls
// Module.ztIdleWake (a message came that a task may wait for).
// clang-format off
EM_JS(void, zt_idle, (double timeout_ms), {
    Asyncify.handleSleep(function(wakeUp) {
        var timer = null;
        function done() {
            if (Module["ztIdleWake"] !== done) return;
            Module["ztIdleWake"] = null;
            if (timer !== null) clearTimeout(timer);
            wakeUp();
        }
        Module["ztIdleWake"] = done;
        if (timeout_ms >= 0) timer = setTimeout(done, timeout_ms);
    });
});
// clang-format on

// Runs the other tasks until the current one may go on.
void block() {
    Tasks& record = tasks();
    Task* self = record.current;
    while (true) {
        const std::int64_t now = now_ns();
        if (ready(*self, now)) break;
        // The others in turn after this one, so that none starves.
        const auto at = std::find(record.all.begin(), record.all.end(), self);
        Task* next = nullptr;
        for (std::size_t step = 1; step < record.all.size() && next == nullptr; ++step) {
            Task* candidate =
                record.all[(static_cast<std::size_t>(at - record.all.begin()) + step) %
                           record.all.size()];
            if (ready(*candidate, now)) next = candidate;
        }
        if (next != nullptr) {
            switch_to(next);
            continue;
        }
        if (self != record.all.front()) {
            // Only the program's task leaves for the event loop: Asyncify rewinds a sleep
            // through the export that began it, which for the others is no export at all.
            switch_to(record.all.front());
            continue;
        }
        std::int64_t earliest = no_deadline_ns;
        for (const Task* task : record.all) {
            if (task->on != Waiting::ended && task->on != Waiting::nothing)
                earliest = std::min(earliest, task->deadline_ns);
        }
        zt_idle(earliest == no_deadline_ns
                    ? -1.0
                    : std::max(0.0, static_cast<double>(earliest - now) / 1e6));
    }
    self->on = Waiting::nothing;
    self->what = nullptr;
    self->woken = false;
    self->deadline_ns = no_deadline_ns;
}

void take_turns(Waiting on, const void* what, std::int64_t deadline_ns) {
    Task& self = *tasks().current;
    self.on = on;
    self.what = what;
    self.deadline_ns = deadline_ns;
    self.woken = false;
    block();
}

void task_entry(void* argument) {
    // Emscripten keeps the runtime alive once for each stack Asyncify has unwound and lets go as
    // it rewinds it; a task's first turn begins at its entry, not by a rewind, and would keep the
    // runtime alive for good: exit would then neither run the atexit handlers nor end the module.
    EM_ASM({ runtimeKeepalivePop(); });
    auto* task = static_cast<Task*>(argument);
    task->body();
    task->body = nullptr;
    task->ended.store(1);
    task->on = Waiting::ended;
    // Never runs again: its joiner gives its stacks back.
    block();
}

}  // namespace

void Condition::notify_all() {
    for (Task* task : tasks().all) {
        if (task->on == Waiting::condition && task->what == this) task->woken = true;
    }
}

void Condition::wait(Lock& lock) {
    lock.unlock();
    take_turns(Waiting::condition, this, no_deadline_ns);
    lock.lock();
}

std::cv_status Condition::wait_until(Lock& lock, TimePoint deadline) {
    const std::int64_t deadline_ns =
        deadline == TimePoint::max() ? no_deadline_ns : ns_of(deadline);
    lock.unlock();
    take_turns(Waiting::condition, this, deadline_ns);
    lock.lock();
    return now_ns() >= deadline_ns ? std::cv_status::timeout : std::cv_status::no_timeout;
}

Task* start_task(const char* /*name*/, std::function<void()> body) {
    Tasks& record = tasks();
    auto* task = new Task;
    task->body = std::move(body);
    task->c_stack.reset(new char[task_stack_bytes]);
    task->unwound.reset(new char[unwound_bytes]);
    emscripten_fiber_init(&task->fiber, &task_entry, task, task->c_stack.get(), task_stack_bytes,
                          task->unwound.get(), unwound_bytes);
    record.all.push_back(task);
    return task;
}

void join_task(Task* task) {
    while (task->ended.load() == 0)
        wait_on_word(task->ended, 0, INFINITY);
    Tasks& record = tasks();
    record.all.erase(std::remove(record.all.begin(), record.all.end(), task), record.all.end());
    delete task;
}

void yield_now() {
    // What a busy wait waits for is another task's doing: let it run, and the event loop a
    // millisecond if none can.
    take_turns(Waiting::time, nullptr, now_ns() + 1'000'000);
}

void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                  double timeout_ms) {
    const std::int64_t deadline_ns = std::isinf(timeout_ms)
                                         ? no_deadline_ns
                                         : now_ns() + static_cast<std::int64_t>(timeout_ms * 1e6);
    Task& self = *tasks().current;
    self.expected = expected;
    take_turns(Waiting::word, &word, deadline_ns);
}

void wake_word(std::atomic<std::uint32_t>& word) {
    for (Task* task : tasks().all) {
        if (task->on == Waiting::word && task->what == &word) task->woken = true;
    }
}

void sleep_task_until_ns(std::int64_t deadline_ns) {
    take_turns(Waiting::time, nullptr, deadline_ns);
}

#endif

}  // namespace zt::machine
