#include "machine/ports.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace zt::machine {
namespace {

using std::chrono::steady_clock;

struct Wake {
    std::mutex lock;
    std::condition_variable woken;
    bool done = false;
    steady_clock::time_point at{};
};

// The deadline is a point on the monotonic clock, not a length of time: a sleep that took it for
// one (as emscripten's clock_nanosleep takes TIMER_ABSTIME deadlines) would sleep for the whole
// count since the clock's start instead of 10 ms. The sleep runs on a thread of its own, so that
// such a sleep fails here after a second instead of holding the test up; a second is far beyond
// what a busy machine adds to a 10 ms sleep.
TEST(SleepUntilMonotonicTest, WakesAtTheDeadlineNotAfterTheClocksWholeCount) {
    const auto start = steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(10);
    const auto deadline_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    auto wake = std::make_shared<Wake>();
    std::thread sleeper([wake, deadline_ns] {
        sleep_until_monotonic_ns(deadline_ns);
        const std::lock_guard guard(wake->lock);
        wake->at = steady_clock::now();
        wake->done = true;
        wake->woken.notify_one();
    });
    std::unique_lock lock(wake->lock);
    const bool woke =
        wake->woken.wait_for(lock, std::chrono::seconds(1), [&] { return wake->done; });
    lock.unlock();
    if (!woke) {
        // Left to sleep out its mistake; it holds only what it shares with this test.
        sleeper.detach();
        FAIL() << "a 10 ms sleep to a deadline still sleeps after a second";
    }
    sleeper.join();
    EXPECT_GE(wake->at, deadline);
}

}  // namespace
}  // namespace zt::machine
