#include "machine/ports.hpp"

#include <time.h>

#include <cerrno>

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
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const timespec when{static_cast<time_t>(seconds.count()),
                        static_cast<long>((since_epoch - seconds).count())};
    // steady_clock is CLOCK_MONOTONIC; an absolute deadline does not drift on EINTR.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
}

}  // namespace zt::machine
