#pragma once
// The page's Web Audio output where the program has no shared memory and one thread (the page
// that is not cross-origin isolated, or an engine without SharedArrayBuffer): a task of ours
// renders 512-frame buffers and hands each to the host (web/host.js), which transfers it to the
// AudioWorklet over a MessagePort of their own; the worklet plays them 128 frames a quantum and
// posts back how far it has played each time it finishes a buffer, which the host writes into
// `PortAudio` here and which wakes the renderer. The page's main thread lies between neither.
//
// The renderer keeps ahead of what the worklet has played by the lead that port_lead_frames
// gives: the largest pull it has seen lately plus two buffers, so an engine or a server that
// pulls in bursts (Firefox's 8 quanta, a PipeWire quantum of 2048 or 4096 frames) finds the
// frames it pulls already there.
//
// As on shared memory, the page's AudioContext may be suspended: then the output is lost and our
// own clock renders on at the exact pace until the context runs again.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "machine/sound/sound_backend.hpp"
#include "machine/sound/sound_thread.hpp"
#include "machine/sound/web_audio_sound_device.hpp"

namespace zt::machine {

// Written by the host at these byte offsets: taken 0, page_audio 4, underrun_frames 8.
struct PortAudio {
    std::atomic<std::uint32_t> taken{0};       // frames the worklet has played of our stream
    std::atomic<std::uint32_t> page_audio{0};  // a PageAudio, as the page tells it
    std::atomic<std::uint32_t> underrun_frames{0};
};

// Pulls within this time of the one before count as one burst.
inline constexpr std::chrono::milliseconds port_burst_gap{4};
// How long the largest burst sets the lead after it was seen, before smaller pulls lower it.
inline constexpr std::chrono::seconds port_burst_memory{2};
// The lead at the smallest: three buffers, 32 ms at 48 kHz. The worklet tells the renderer what
// it played once per buffer, when a buffer less than the lead is left to it, and the message,
// the render and the buffer's way back must come within that. At most 16 buffers (171 ms),
// above PipeWire's largest quantum of 4096 frames.
inline constexpr std::uint32_t port_least_lead_frames = 3 * sound_buffer_frames;
inline constexpr std::uint32_t port_most_lead_frames = 16 * sound_buffer_frames;

// The lead for a largest pull of `largest_pull_frames`: that pull rounded up to whole buffers,
// plus two buffers, within the bounds above.
std::uint32_t port_lead_frames(std::uint32_t largest_pull_frames);

// The pulls the worklet made, as the renderer sees what it was told: the largest burst within
// port_burst_memory.
struct PortPulls {
    std::uint32_t last_taken = 0;
    std::chrono::steady_clock::time_point burst_at{};
    std::uint32_t burst_frames = 0;
    std::chrono::steady_clock::time_point window_at{};
    std::uint32_t window_largest = 0;  // in the current memory window
    std::uint32_t before_largest = 0;  // in the one before it
};
void port_pulls_restart(PortPulls& pulls, std::uint32_t taken,
                        std::chrono::steady_clock::time_point now);
// Takes in `taken` as told at `now`; returns the largest pull to keep ahead of.
std::uint32_t port_pulls_look(PortPulls& pulls, std::uint32_t taken,
                              std::chrono::steady_clock::time_point now);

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

  private:
    void run();

    PortAudio state_;
    RenderCallback render_;
    SoundThread thread_;
    std::atomic<bool> stopping_{false};
    std::uint32_t stream_ = 0;
    bool page_answer_awaited_ = false;
};

}  // namespace zt::machine
