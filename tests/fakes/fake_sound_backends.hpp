#pragma once
// Sound backends the test drives by hand: frames pass only when the test pulls them, on the
// test's thread, through the render callback the backend was started with.
#include <cstddef>
#include <string>
#include <vector>

#include "machine/sound/sound_backend.hpp"

namespace zt::fakes {

// A device that can be lost: open() succeeds while `opens` is true, lost() tells `lost_cause`
// once it is set, and stop() ends the loss (as closing a stream does).
class FakeSoundBackend final : public machine::SoundBackend {
  public:
    bool opens = true;
    std::string lost_cause;  // empty: not lost
    int open_calls = 0;
    int stop_calls = 0;
    // A device that asks for a buffer as soon as it starts, and once more while it closes (SDL's
    // thread does both): what those pulls got.
    bool pulls_at_start_and_stop = false;
    std::vector<std::vector<float>> pulled_at_start_and_stop;

    bool open(std::string& reason) override;
    bool start(machine::RenderCallback render) override;
    void stop() override;
    int rate_hz() override;
    bool lost(std::string& cause) override;
    const char* name() const override { return "fake"; }

    bool started() const { return static_cast<bool>(render_); }
    // Asks the render callback for `frames` frames at once, as the device's callback would.
    std::vector<float> pull(std::size_t frames);

  private:
    machine::RenderCallback render_;
};

// Our own clock, without the clock: start_at() keeps the first deadline for the test to see.
class FakePacedDevice final : public machine::PacedSoundDevice {
  public:
    machine::Instant first_due{};
    int starts = 0;

    bool start(machine::RenderCallback render) override;
    void start_at(machine::RenderCallback render, machine::Instant due) override;
    void stop() override;
    int rate_hz() override;

    bool started() const { return static_cast<bool>(render_); }
    std::vector<float> pull(std::size_t frames);

  private:
    machine::RenderCallback render_;
};

}  // namespace zt::fakes
