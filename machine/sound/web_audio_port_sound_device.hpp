#pragma once
// The page's Web Audio output where the program has no shared memory and one thread (the page
// that is not cross-origin isolated, or an engine without SharedArrayBuffer): a task of ours
// renders 512-frame buffers and hands each to the host (web/host.js), which transfers it to the
// AudioWorklet over a MessagePort of their own; the worklet plays them 128 frames a quantum and
// posts back how far it has played each time it finishes a buffer, which the host writes into
// `PortAudio` here and which wakes the renderer. The page's main thread lies between neither.
//
// The renderer keeps ahead of what the worklet has played by the lead that the shared ring
// follows too (machine/sound/sound_lead): the worklet notes how low its queue got after each pull
// (below zero: what a pull found missing) and tells it with what it played; the lead less that
// low is the drop, how far the worklet got before the renderer's answer came (the worklet's
// pulls, the message, the renderer's turn and the buffer's way back together). A stream's sound
// begins once the worklet holds the lead. So an engine or a server that pulls in bursts
// (Firefox's 8 quanta, WebKitGTK's 12 to 14 every 35 ms, a PipeWire quantum of 2048 or 4096
// frames) finds the frames it pulls already there, and the lead falls back once they are smaller.
//
// As on shared memory, the page's AudioContext may be suspended: then the output is lost and our
// own clock renders on at the exact pace until the context runs again.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "machine/sound/sound_backend.hpp"
#include "machine/sound/sound_lead.hpp"
#include "machine/sound/sound_thread.hpp"
#include "machine/sound/web_audio_sound_device.hpp"

namespace zt::machine {

// Written by the host at these byte offsets: taken 0, page_audio 4, underrun_frames 8, low 12.
struct PortAudio {
    // `low` when the worklet has told no pull since the renderer last looked.
    static constexpr std::int32_t no_low = 0x7fffffff;
    std::atomic<std::uint32_t> taken{0};       // frames the worklet has played of our stream
    std::atomic<std::uint32_t> page_audio{0};  // a PageAudio, as the page tells it
    std::atomic<std::uint32_t> underrun_frames{0};
    std::atomic<std::int32_t> low{no_low};  // the fewest frames the worklet held after a pull
};

// How long a lead counts as the watch's burst after it was last held: longer than the watch's
// window of two seconds.
inline constexpr std::chrono::milliseconds port_lead_held{2500};

// What a stream's start is taken to pull at once: four buffers, 43 ms. Eight held every start in
// WebKitGTK, but when the lead fell back from them 4 s later the renderer rendered nothing for
// 64 ms, and a key that came then waited 177 ms for its tone to be rendered.
inline constexpr std::int64_t port_start_drop_frames = 4 * sound_buffer_frames;

class WebAudioPortSoundDevice final : public SoundBackend {
  public:
    // Hands the address of its PortAudio to the host.
    WebAudioPortSoundDevice();
    // True while the page's AudioContext runs; else its state as the reason.
    bool open(std::string& reason) override;
    bool start(RenderCallback render) override;
    void stop() override;
    int rate_hz() override;
    bool lost(std::string& cause) override;
    bool waits_for_user() const override { return true; }
    const char* name() const override { return "Web Audio"; }
    // The worklet pulls what the lead holds at once at the most; and when the lead falls back,
    // the renderer renders nothing until the worklet has played down to it, which the watch's
    // window sees as a pull as long as the fall: the highest lead of the last port_lead_held.
    std::int64_t burst_frames() const override { return lead_high_.load(); }

  private:
    void run();

    PortAudio state_;
    // The renderer's, from one start to the next: a new stream keeps what the last one needed.
    SoundLead lead_;
    std::atomic<std::int64_t> lead_high_{lead_least_frames};
    Instant lead_high_at_{};
    RenderCallback render_;
    SoundThread thread_;
    std::atomic<bool> stopping_{false};
    std::uint32_t stream_ = 0;
    bool page_answer_awaited_ = false;
};

}  // namespace zt::machine
