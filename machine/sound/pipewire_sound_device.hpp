#pragma once
// The sound device on a PipeWire server, through PipeWire's own stream API: one playback stream
// of 48 kHz mono 16-bit samples, whose realtime thread renders each cycle of the graph itself.
//
// The graph's cycle is as long as its quantum: 512 frames as we ask, but 1024 to 4096 where the
// user, a power profile or another client sets it (clock.force-quantum). Rendered in the cycle
// itself, a 4096-frame cycle ran through a whole tone and the next one while the program, one
// tone ahead by the waiting rule, could not queue in between: a hole in every other tone. So on
// a graph whose quantum is above pipewire_direct_most_frames, a thread of ours renders 512-frame
// buffers into a ring, as far ahead as the graph's pulls need (machine/sound/sound_lead), one
// buffer at a time and waiting for the program between them, and the realtime thread copies each
// cycle's frames out of it and wakes the renderer; the realtime thread never waits for anybody.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "machine/sound/sound_backend.hpp"
#include "machine/sound/sound_lead.hpp"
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
// - start() hands `render` to the realtime thread, which renders each cycle (512 frames as
//   node.latency 512/48000 asks, or the graph's quantum up to pipewire_direct_most_frames); on
//   a larger quantum to the renderer (the thread zt-pw-ring) instead, which keeps the ring
//   lead_frames() ahead of the realtime thread's pulls, and the realtime thread plays silence
//   until the ring first holds that lead, so the first sound is whole, and then takes each
//   cycle's frames from the ring. A thread of ours runs the connection's own events (state,
//   errors) from then on.
// - lost() turns true, and stays true until stop(), once the stream has gone to error or been
//   unconnected or the server reported a fatal error (it went away: EPIPE); lost(cause) also
//   tells the first of these. From then on `render` may never be called again; stop() still
//   releases everything. Both read an atomic flag: safe on any thread, never blocking.
// - stop() returns only when `render` runs no more and everything is released; open() may then
//   be called again. Safe when nothing is open.
// PipeWire's own log is off (unless PIPEWIRE_DEBUG asks for it): it would write on standard
// error, that is on the screen, at any time, a lost server included.
// Up to this quantum the realtime thread renders each cycle itself, as the program's own 512
// frames ask: the program, one tone ahead by the waiting rule, keeps up with cycles of up to a
// fifth of a tone, and the ring's renderer, woken across threads every cycle, cost the stream
// 1.8 times SoX's CPU where rendering in the cycle costs half of it (`make bench-servers`). The
// quantum is that of the stream's first cycle; a change while it plays is taken at the next
// stream.
inline constexpr std::int64_t pipewire_direct_most_frames = 1024;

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
    // The renderer may wait for the program where it is ours, not where the realtime thread
    // renders the cycle.
    bool may_wait_for_program() const override { return ring_mode_.load(); }
    // The graph's quantum, when it is longer than a buffer.
    std::int64_t burst_frames() const override { return largest_pull_.load(); }
    // Frames the realtime thread found missing in the ring since open().
    std::int64_t underrun_frames() const { return underrun_frames_.load(); }

  private:
    // The loop, context, core and stream with their listeners.
    struct Connection;

    // On the realtime thread.
    void fill(std::int16_t* out, std::size_t frames);
    void render_ahead();

    static constexpr std::int64_t ring_frames = 16384;  // a power of two above lead_most_frames

    std::unique_ptr<Connection> connection_;
    SoundThread events_thread_;
    SoundThread renderer_;
    RenderCallback render_;
    std::atomic<bool> rendering_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> lost_{false};
    // The ring: the renderer alone writes `written_`, the realtime thread alone `taken_`.
    std::array<float, ring_frames> ring_{};
    std::atomic<std::int64_t> written_{0};
    std::atomic<std::int64_t> taken_{0};
    std::atomic<std::int64_t> lead_{0};          // the renderer's lead, read by the realtime thread
    std::atomic<std::int64_t> low_{0};           // the fewest frames left after a pull since the
                                                 // renderer's last look (below 0: missing)
    std::atomic<std::int64_t> largest_pull_{0};  // the longest cycle seen, before start() too
    std::atomic<std::uint32_t> wake_{0};         // moved and notified to wake the renderer
    std::atomic<std::int64_t> underrun_frames_{0};
    SoundLead lead_state_;  // the renderer's, set up by start()
    // Chosen by the realtime thread at its first cycle after start(): true where the ring's
    // renderer renders, false where the realtime thread renders each cycle itself.
    std::atomic<bool> ring_mode_{false};
    bool mode_chosen_ = false;                 // the realtime thread's
    std::array<float, 1024> direct_buffer_{};  // the realtime thread's alone
    bool primed_ = false;  // the realtime thread's: the ring has held its lead since start()
};

}  // namespace zt::machine
