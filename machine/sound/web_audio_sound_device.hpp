#pragma once
// The page's Web Audio output: a thread of ours renders 512-frame buffers into a ring in the
// program's memory, and an AudioWorklet on the page's audio thread reads the ring through the
// shared memory, 128 frames a quantum, and wakes the renderer (Atomics.notify) as it takes them.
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
// stream 12, underrun_frames 16, page_audio 20, rendering 24, taken_at_render 32, the frames
// from 64.
struct AudioRing {
    static constexpr std::uint32_t capacity_frames = 4096;  // a power of two
    std::atomic<std::uint32_t> written{0};                  // frames the renderer has put in
    std::atomic<std::uint32_t> taken{0};                    // frames the worklet has taken out
    // At each start the renderer moves `stream` on with `stream_start` the first frame of the new
    // stream; the worklet then skips what a stopped stream left unplayed.
    std::atomic<std::uint32_t> stream_start{0};
    std::atomic<std::uint32_t> stream{0};
    std::atomic<std::uint32_t> underrun_frames{0};  // silence the worklet played for want of frames
    std::atomic<std::uint32_t> page_audio{0};       // a PageAudio, written by the page
    std::atomic<std::uint32_t> rendering{
        0};  // 1 from start() to stop(): an empty ring is an underrun
    std::uint32_t reserved = 0;
    // For each of the last eight buffers (by its first frame / sound_buffer_frames % 8), where
    // `taken` stood when the renderer rendered it: how far ahead of the speaker it was rendered,
    // which a test hook tells (the worklet's tap) so a key's way to its first rendered sample can
    // be measured as in the terminal.
    std::atomic<std::uint32_t> taken_at_render[8]{};
    float frames[capacity_frames]{};
};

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

  private:
    void run();

    AudioRing ring_;
    RenderCallback render_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    bool page_answer_awaited_ = false;
};

// How far the renderer fills the ring ahead of the worklet: two buffers, 21 ms at 48 kHz, which
// every key's way to the speaker waits through. The worklet takes a quantum every 2.7 ms, so the
// renderer refills a buffer every fourth quantum and has 10.7 ms to be woken before the ring runs
// dry. Measured in headless Chromium: no underrun in 10 s of a playing generator with the page's
// main thread busy 80 ms of every 100 and 16 busy loops on 15 cores.
inline constexpr std::uint32_t web_audio_ahead_frames = 2 * sound_buffer_frames;

}  // namespace zt::machine
