#pragma once
// The page's Web Audio output: a thread of ours renders 512-frame buffers into a ring in the
// program's memory, as far ahead as the worklet's pulls need (machine/sound/sound_lead), and an
// AudioWorklet on the page's audio thread reads the ring through the shared memory, 128 frames a
// quantum, and wakes the renderer (Atomics.notify) once there is room for a buffer.
// Nothing on the page's main thread lies between the two, so a busy page does not break the
// sound.
//
// The page's AudioContext may be suspended (before the first key, a tab in the background, the
// system's audio taken away): then the output is lost, and our own clock renders on at the exact
// pace until the context runs again.
#include <atomic>
#include <cstdint>
#include <thread>

#include "machine/sound/sound_backend.hpp"
#include "machine/sound/sound_lead.hpp"

namespace zt::machine {

// What the page's AudioContext is doing, as the page writes it.
enum class PageAudio : std::uint32_t {
    none = 0,
    running = 1,
    suspended = 2,
    interrupted = 3,
    closed = 4
};

// Read by the worklet (web/worklet.js) at these byte offsets: written 0, taken 4, stream_start 8,
// stream 12, underrun_frames 16, page_audio 20, rendering 24, lead 28, low 32,
// taken_at_render 128, the frames from 256.
struct AudioRing {
    // A power of two, twice lead_most_frames: the ring never holds more than the lead and one
    // buffer.
    static constexpr std::uint32_t capacity_frames = 16384;
    // `low` when the worklet has pulled nothing since the renderer last looked.
    static constexpr std::int32_t no_low = 0x7fffffff;
    static constexpr std::uint32_t render_slots = 32;
    std::atomic<std::uint32_t> written{0};  // frames the renderer has put in
    std::atomic<std::uint32_t> taken{0};    // frames the worklet has taken out
    // At each start the renderer moves `stream` on with `stream_start` the first frame of the new
    // stream; the worklet then skips what a stopped stream left unplayed.
    std::atomic<std::uint32_t> stream_start{0};
    std::atomic<std::uint32_t> stream{0};
    std::atomic<std::uint32_t> underrun_frames{0};  // silence the worklet played for want of frames
    std::atomic<std::uint32_t> page_audio{0};       // a PageAudio, written by the page
    // 1 from start() to stop(): the worklet plays the ring only then, so a context that runs
    // again never plays what was left in it before.
    std::atomic<std::uint32_t> rendering{0};
    // The renderer's lead (machine/sound/sound_lead): the worklet starts a stream's sound once
    // the ring holds it, and wakes the renderer once there is room for a buffer below it.
    std::atomic<std::int32_t> lead{0};
    // The fewest frames the ring held after a pull since the renderer last looked (below 0: the
    // frames a pull found missing), written by the worklet, taken by the renderer.
    std::atomic<std::int32_t> low{no_low};
    std::uint32_t reserved[23] = {};
    // For each of the last 32 buffers (by its first frame / sound_buffer_frames % 32), where
    // `taken` stood when the renderer rendered it: how far ahead of the speaker it was rendered,
    // which a test hook tells (the worklet's tap) so a key's way to its first rendered sample can
    // be measured as in the terminal.
    std::atomic<std::uint32_t> taken_at_render[render_slots]{};
    float frames[capacity_frames]{};
};

// Where the context starts as the tone does (keys typed before the first one has started the
// page's audio), the stream's first pull is its first sound, before any pull has been seen:
// Chromium on a PipeWire graph forced to 2048 frames left a 1024-frame hole there at the lead of
// two buffers (bench/web/real_windows.py), Firefox on PulseAudio at 44.1 kHz one quantum. So a
// stream's lead starts as for a pull this deep (2560 frames, 53 ms), falling back 4 s later to
// what the pulls need.
inline constexpr std::int64_t web_audio_first_pull_frames = 2048;

class WebAudioSoundDevice final : public SoundBackend {
  public:
    // Hands the ring's address to the page.
    WebAudioSoundDevice();
    // True while the page's AudioContext runs; else "the page's audio has not started" or is
    // suspended.
    bool open(std::string& reason) override;
    bool start(RenderCallback render) override;
    void stop() override;
    int rate_hz() override;
    // True once the page's AudioContext no longer runs, with its state as the cause.
    bool lost(std::string& cause) override;
    // The page's audio starts on the user's first key.
    bool waits_for_user() const override { return true; }
    const char* name() const override { return "Web Audio"; }
    // The ring's lead stands for the engine's bursts: it covers the deepest of them.
    std::int64_t burst_frames() const override { return ring_.lead.load(); }

  private:
    void run();

    AudioRing ring_;
    // How far the renderer fills the ring ahead of the worklet: two buffers (21 ms) for a worklet
    // called a quantum at a time, more for an engine that calls it in bursts or at a larger
    // quantum; every key's way to the speaker waits through it. The renderer's, from one start
    // to the next.
    SoundLead lead_;
    RenderCallback render_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    bool page_answer_awaited_ = false;
};

}  // namespace zt::machine
