#pragma once
// A virtual clock: time moves only when the code under test sleeps or the test says so.
#include "machine/ports.hpp"

namespace zt::fakes {

class FakeClock final : public machine::Clock {
  public:
    machine::Instant now() override { return now_; }
    // Jumps to `deadline` at once (never back); sleeping forever is a fault of the test.
    void sleep_until(machine::Instant deadline) override;
    void advance(std::chrono::nanoseconds time) { now_ += time; }
    void advance_to(machine::Instant time) {
        if (time > now_) now_ = time;
    }

  private:
    machine::Instant now_ = machine::Instant{} + std::chrono::hours(1);
};

}  // namespace zt::fakes
