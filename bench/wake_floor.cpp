// The wake-up floor: a process that does nothing but wake as often as the program at rest does,
// for bench/whole_process.py to measure beside it in the same run.
//   wake_floor
// One thread sleeps to absolute deadlines every 512 frames at 48 kHz (a sound buffer, 93.75 a
// second), the main thread every 33 periods of 2048 clocks at 1193180 Hz (a tone, 17.655 a
// second), both on the monotonic clock, until killed. Each wake does nothing else.
#include <time.h>

#include <cstdint>
#include <thread>

namespace {

void wake_every(std::int64_t period_ns) {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        next.tv_nsec += period_ns;
        while (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

}  // namespace

int main() {
    constexpr std::int64_t buffer_ns = std::int64_t{512} * 1'000'000'000 / 48000;
    constexpr std::int64_t tone_ns = std::int64_t{33} * 2048 * 1'000'000'000 / 1193180;
    std::thread buffers([] { wake_every(buffer_ns); });
    wake_every(tone_ns);
}
