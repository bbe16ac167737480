#pragma once
// A virtual clock: time moves only when the code under test sleeps or the test says so.
#include <atomic>

#include "machine/ports.hpp"

namespace zt::fakes {

class FakeClock final : public machine::Clock {
  public:
    FakeClock() = default;
    FakeClock(const FakeClock& other) : machine::Clock(), now_(other.now_.load()) {}
    FakeClock& operator=(const FakeClock& other) {
        now_.store(other.now_.load());
        return *this;
    }
    machine::Instant now() override { return now_.load(); }
    // Jumps to `deadline` at once (never back); sleeping forever is a fault of the test.
    void sleep_until(machine::Instant deadline) override;
    void advance(std::chrono::nanoseconds time) { now_.store(now_.load() + time); }
    void advance_to(machine::Instant time) {
        if (time > now_.load()) now_.store(time);
    }

  private:
    // Atomic: an audio thread of a test may read it while the test moves it.
    std::atomic<machine::Instant> now_{machine::Instant{} + std::chrono::hours(1)};
};

}  // namespace zt::fakes
