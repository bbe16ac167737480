#include "machine/ports.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zt::machine {
namespace {

// The deadline is a point on the monotonic clock, not a length of time: a sleep that took it for
// one (as emscripten's clock_nanosleep takes TIMER_ABSTIME deadlines) would sleep for the whole
// count since the clock's start instead of 10 ms. Under node that count starts with the
// process, so it is first made longer than 2 s (a relative sleep); the upper bound, a second,
// is far beyond what a busy machine adds to a 10 ms sleep.
TEST(SleepUntilMonotonicTest, WakesAtTheDeadlineNotAfterTheClocksWholeCount) {
    const auto count = std::chrono::steady_clock::now().time_since_epoch();
    if (count < std::chrono::seconds(2))
        std::this_thread::sleep_for(std::chrono::seconds(2) - count);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(10);
    sleep_until_monotonic_ns(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
    const auto woke = std::chrono::steady_clock::now();
    EXPECT_GE(woke, deadline);
    EXPECT_LT(woke - start, std::chrono::seconds(1));
}

TEST(SleepUntilMonotonicTest, SteadyClockSleepsToItsOwnInstants) {
    SteadyClock clock;
    const Instant deadline = clock.now() + std::chrono::milliseconds(10);
    clock.sleep_until(deadline);
    EXPECT_GE(clock.now(), deadline);
    EXPECT_LT(clock.now() - deadline, std::chrono::seconds(1));
}

}  // namespace
}  // namespace zt::machine
