#pragma once
// No device: the same rendering on a thread of our own, one buffer at each absolute deadline of
// the monotonic clock, so every timing stays what it would be with sound.
#include <atomic>
#include <cstdint>

#include "machine/sound/sound_backend.hpp"
#include "machine/sound/sound_thread.hpp"

namespace zt::machine {

class OwnClockSoundDevice final : public PacedSoundDevice {
  public:
    // Starts with the first buffer due now.
    bool start(RenderCallback render) override;
    void start_at(RenderCallback render, Instant first_due) override;
    void stop() override;
    int rate_hz() override;

  private:
    void run(std::int64_t first_due_ns);

    RenderCallback render_;
    SoundThread thread_;
    std::atomic<bool> stopping_{false};
};

}  // namespace zt::machine
