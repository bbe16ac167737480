#pragma once
// The sound device on a PipeWire server, through PipeWire's own stream API: one playback stream
// of 48 kHz mono 16-bit samples whose realtime thread renders straight into the stream's buffer.
#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "machine/sound/sound_backend.hpp"
#include "machine/sound/sound_thread.hpp"

namespace zt::machine {

// How long open() waits for the server to link and start the stream. On a headless server a
// fresh stream streams 11-21 ms after open() is asked (tests/e2e/test_sound_pipewire.py prints
// it); a server without a session manager never links it, and a stopped one never answers.
inline constexpr int pipewire_open_timeout_ms = 1000;

// Contract:
// - open() finds the server as PipeWire's clients do (PIPEWIRE_REMOTE, else the socket
//   pipewire-0 in XDG_RUNTIME_DIR) and returns true only once its stream is streaming. It
//   returns false with the reason, leaving nothing open, when no server answers (at once), or
//   when the stream fails or has not started within pipewire_open_timeout_ms. It runs the
//   connection on the calling thread and plays silence until start().
// - start() hands `render` to the stream's realtime thread, which calls it in every cycle of
//   the server's graph (512 frames: node.latency 512/48000) to fill the cycle's buffer; a thread
//   of ours runs the connection's own events (state, errors) from then on.
// - lost() turns true, and stays true until stop(), once the stream has gone to error or been
//   unconnected or the server reported a fatal error (it went away: EPIPE); lost(cause) also
//   tells the first of these. From then on `render` may never be called again; stop() still
//   releases everything. Both read an atomic flag: safe on any thread, never blocking.
// - stop() returns only when `render` runs no more and everything is released; open() may then
//   be called again. Safe when nothing is open.
// PipeWire's own log is off (unless PIPEWIRE_DEBUG asks for it): it would write on standard
// error, that is on the screen, at any time, a lost server included.
class PipeWireSoundDevice final : public SoundBackend {
  public:
    PipeWireSoundDevice();
    ~PipeWireSoundDevice() override;
    PipeWireSoundDevice(const PipeWireSoundDevice&) = delete;
    PipeWireSoundDevice& operator=(const PipeWireSoundDevice&) = delete;

    bool open(std::string& reason) override;
    bool start(RenderCallback render) override;
    void stop() override;
    int rate_hz() override;
    bool lost() const { return lost_.load(std::memory_order_acquire); }
    bool lost(std::string& cause) override;
    const char* name() const override { return "PipeWire"; }
    bool may_wait_for_program() const override { return false; }

  private:
    // The loop, context, core and stream with their listeners.
    struct Connection;

    void fill(std::int16_t* out, std::size_t frames);

    std::unique_ptr<Connection> connection_;
    SoundThread events_thread_;
    RenderCallback render_;
    std::atomic<bool> rendering_{false};
    std::atomic<bool> lost_{false};
    std::array<float, 1024> buffer_{};  // the realtime thread's alone
};

}  // namespace zt::machine
