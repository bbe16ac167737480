#pragma once
// SDL's default audio output, 48 kHz mono 16-bit, pulling the render path on SDL's thread.
#include <array>
#include <cstdint>
#include <string>

#include "machine/sound/sound_backend.hpp"

namespace zt::machine {

class SdlSoundDevice final : public SoundBackend {
  public:
    // Opens SDL's default output; false, with the reason, when there is no real one (SDL's dummy
    // and disk drivers count as none: they pace in whole milliseconds per buffer, about 5% fast).
    bool open(std::string& reason) override;
    bool start(RenderCallback render) override;
    void stop() override;
    int rate_hz() override;
    bool lost(std::string& cause) override;
    const char* name() const override { return "SDL"; }

  private:
    static void callback(void* self, std::uint8_t* stream, int length_bytes);

    std::uint32_t device_ = 0;
    RenderCallback render_;
    std::array<float, sound_buffer_frames> buffer_{};
};

}  // namespace zt::machine
