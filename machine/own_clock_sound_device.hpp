#pragma once
// No device: the same rendering on a thread of our own, one buffer at each absolute deadline of
// the monotonic clock, so every timing stays what it would be with sound.
#include <atomic>
#include <thread>

#include "machine/ports.hpp"

namespace zt::machine {

class OwnClockSoundDevice final : public SoundDevice {
  public:
    // Starts with the first buffer due now.
    bool start(RenderCallback render) override;
    void stop() override;
    int rate_hz() override;

  private:
    void run();

    RenderCallback render_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

}  // namespace zt::machine
