#include "machine/ports.hpp"

#include <time.h>

#include <cerrno>

#include "machine/threads.hpp"

namespace zt::machine {

Terminal* console = nullptr;
Terminal* standard_input = nullptr;
Terminal* standard_output = nullptr;
Clock* clock = nullptr;
SoundDevice* sound_device = nullptr;

Instant SteadyClock::now() {
    return std::chrono::steady_clock::now();
}

void SteadyClock::sleep_until(Instant deadline) {
    sleep_until_monotonic_ns(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
}

void sleep_until_monotonic_ns(std::int64_t deadline_ns) {
#if ZT_ONE_THREAD
    // One thread: the other tasks run meanwhile.
    sleep_task_until_ns(deadline_ns);
    return;
#endif
    // tv_nsec is a long, 32 bits wide on 32-bit systems and in WebAssembly.
    timespec when{};
    when.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000);
    when.tv_nsec = static_cast<decltype(when.tv_nsec)>(deadline_ns % 1'000'000'000);
#if defined(__EMSCRIPTEN__)
    // Emscripten's clock_nanosleep takes every time as relative, TIMER_ABSTIME or not (3.1.6):
    // sleep what is left, until the deadline is past.
    while (true) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::int64_t left_ns =
            (static_cast<std::int64_t>(when.tv_sec) - now.tv_sec) * 1'000'000'000 +
            (when.tv_nsec - now.tv_nsec);
        if (left_ns <= 0) return;
        timespec left{};
        left.tv_sec = static_cast<time_t>(left_ns / 1'000'000'000);
        left.tv_nsec = static_cast<decltype(left.tv_nsec)>(left_ns % 1'000'000'000);
        clock_nanosleep(CLOCK_MONOTONIC, 0, &left, nullptr);
    }
#else
    // An absolute deadline does not drift on EINTR.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
#endif
}

}  // namespace zt::machine
