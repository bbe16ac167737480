#pragma once
// A sound device on a virtual clock: frames pass only when a test renders them, or, with run(),
// whenever the program waits for the timer. No sleeping, no device, and the program's calls land
// at the same frames however the frames are cut into buffers.
#include <cstddef>
#include <functional>
#include <vector>

#include "machine/pc/square_wave.hpp"
#include "machine/ports.hpp"

namespace zt::fakes {

class VirtualSoundDevice final : public machine::SoundDevice {
  public:
    bool start(machine::RenderCallback render) override;
    void stop() override;
    int rate_hz() override { return machine::sample_rate_hz; }

    bool started() const { return static_cast<bool>(render_); }

    // Renders `frames` frames now, on this thread, in buffers of `buffer_frames`.
    std::vector<float> render(std::size_t frames, std::size_t buffer_frames = 256);

    // Runs `program` on a thread of its own and renders one buffer at a time, each only once the
    // program waits for the timer having seen every wake-up so far, until it has returned and
    // at least `frames` frames are rendered. What the program threw is thrown again here.
    std::vector<float> run(const std::function<void()>& program, std::size_t frames,
                           std::size_t buffer_frames = 256);

  private:
    machine::RenderCallback render_;
};

}  // namespace zt::fakes
