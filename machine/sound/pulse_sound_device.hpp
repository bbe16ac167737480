#pragma once
// The sound device on a PulseAudio server, through libpulse's own asynchronous API: one playback
// stream of 48 kHz mono 16-bit samples at the program's latency, written from the render path on
// one thread of ours that runs the connection's main loop.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "machine/sound/sound_backend.hpp"
#include "machine/sound/sound_thread.hpp"

namespace zt::machine {

// How long open() waits for the server to take the stream. On a headless server a fresh stream
// is ready a few milliseconds after it is asked; a stopped server accepts the connection and
// never answers.
inline constexpr int pulse_open_timeout_ms = 1000;

// The stream's target latency unless PULSE_LATENCY_MSEC says otherwise: two of our buffers. The
// server then asks for more about every 5 ms at the most; a target of one buffer asked four
// times as often (bench/server_cpu.py measured it through SDL's output).
inline constexpr int pulse_latency_ms = 21;

// Contract:
// - open() finds the server as libpulse's clients do (PULSE_SERVER, else the user's socket),
//   never starting one, and returns true only once its playback stream is ready. It returns
//   false with the reason, leaving nothing open, when no server answers (at once, for a socket
//   that nobody listens on), or when the stream fails or is not ready within
//   pulse_open_timeout_ms. It runs the connection on the calling thread; nothing is written to
//   the stream until start().
// - start() runs the connection on a thread of ours (named zt-pulseaudio, with the sound's
//   stack), which renders whole buffers of sound_buffer_frames through `render`, one at a time,
//   one ahead of the stream, and writes what the stream holds room for: once at the start,
//   then at each request.
// - lost() turns true, and stays true until stop(), once the connection or the stream failed
//   (the server gone: "Connection terminated"); lost(cause) tells the first cause. From then on
//   `render` may never be called again. Both read an atomic flag: never blocking.
// - stop() returns only when `render` runs no more and everything is released; open() may then
//   be called again. Safe when nothing is open.
class PulseSoundDevice final : public SoundBackend {
  public:
    PulseSoundDevice();
    ~PulseSoundDevice() override;
    PulseSoundDevice(const PulseSoundDevice&) = delete;
    PulseSoundDevice& operator=(const PulseSoundDevice&) = delete;

    bool open(std::string& reason) override;
    bool start(RenderCallback render) override;
    void stop() override;
    int rate_hz() override;
    bool lost() const { return lost_.load(std::memory_order_acquire); }
    bool lost(std::string& cause) override;
    const char* name() const override { return "PulseAudio"; }

  private:
    // The main loop, context and stream with their callbacks.
    struct Connection;

    // Writes `bytes` from the buffer rendered ahead, rendering the next one as each is used up.
    void write(std::size_t bytes);
    // Renders the next buffer ahead.
    void stage();

    std::unique_ptr<Connection> connection_;
    SoundThread loop_thread_;
    RenderCallback render_;
    std::atomic<bool> lost_{false};
    // The loop thread's alone: the buffer rendered ahead, 16-bit as the stream takes it.
    std::array<float, sound_buffer_frames> buffer_{};
    std::array<std::int16_t, sound_buffer_frames> staged_{};
    std::size_t staged_at_ = sound_buffer_frames;  // the first frame not yet written
    std::int64_t staged_ns_ = 0;                   // when it was rendered, steady clock
};

}  // namespace zt::machine
