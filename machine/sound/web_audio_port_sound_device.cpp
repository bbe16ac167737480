#include "machine/sound/web_audio_port_sound_device.hpp"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "machine/pc/square_wave.hpp"
#include "machine/pc/timer.hpp"
#include "machine/threads.hpp"

namespace zt::machine {

static_assert(offsetof(PortAudio, taken) == 0 && offsetof(PortAudio, page_audio) == 4 &&
              offsetof(PortAudio, underrun_frames) == 8);

std::uint32_t port_lead_frames(std::uint32_t largest_pull_frames) {
    constexpr std::uint32_t buffer = sound_buffer_frames;
    const std::uint32_t whole = (largest_pull_frames + buffer - 1) / buffer * buffer;
    return std::clamp(whole + 2 * buffer, port_least_lead_frames, port_most_lead_frames);
}

void port_pulls_restart(PortPulls& pulls, std::uint32_t taken,
                        std::chrono::steady_clock::time_point now) {
    pulls = PortPulls{};
    pulls.last_taken = taken;
    pulls.burst_at = pulls.window_at = now;
}

std::uint32_t port_pulls_look(PortPulls& pulls, std::uint32_t taken,
                              std::chrono::steady_clock::time_point now) {
    if (now - pulls.window_at >= port_burst_memory) {
        pulls.before_largest = pulls.window_largest;
        pulls.window_largest = 0;
        pulls.window_at = now;
    }
    const std::uint32_t pulled = taken - pulls.last_taken;
    if (pulled != 0) {
        if (now - pulls.burst_at > port_burst_gap) pulls.burst_frames = 0;
        pulls.burst_frames += pulled;
        pulls.burst_at = now;
        pulls.last_taken = taken;
        pulls.window_largest = std::max(pulls.window_largest, pulls.burst_frames);
    }
    return std::max(pulls.window_largest, pulls.before_largest);
}

namespace {

const char* state_text(PageAudio state) {
    switch (state) {
        case PageAudio::running:
            return "running";
        case PageAudio::suspended:
            return "suspended";
        case PageAudio::interrupted:
            return "interrupted";
        case PageAudio::closed:
            return "closed";
        case PageAudio::none:
            break;
    }
    return "not started";
}

PageAudio page_audio(const PortAudio& state) {
    return static_cast<PageAudio>(state.page_audio.load());
}

// As on shared memory: the first tone's edges compiled in the middle of a buffer cost a quantum
// of underrun; a scratch wave plays them here first.
void warm_up_the_wave() {
    SquareWave wave;
    std::array<float, sound_buffer_frames> scratch{};
    square_wave_set(wave, 0, 2711, true);
    for (int i = 0; i < 4; ++i)
        square_wave_render(wave, scratch);
    square_wave_set(wave, 4 * timer_period_clocks, 1355, false);
    for (int i = 0; i < 4; ++i)
        square_wave_render(wave, scratch);
}

}  // namespace

WebAudioPortSoundDevice::WebAudioPortSoundDevice() {
    EM_ASM({ Module["ztAttachAudio"](HEAPU8.buffer, $0); }, &state_);
}

bool WebAudioPortSoundDevice::open(std::string& reason) {
    // The page tells its audio's state once it has the host's word, a few milliseconds after the
    // start: the first open waits for that answer (a second at most).
    if (!page_answer_awaited_) {
        page_answer_awaited_ = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (page_audio(state_) == PageAudio::none) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            wait_on_word(state_.page_audio, 0,
                         std::chrono::duration<double, std::milli>(left).count());
        }
    }
    const PageAudio state = page_audio(state_);
    if (state == PageAudio::running) return true;
    reason = std::string("the page's audio is ") + state_text(state);
    return false;
}

bool WebAudioPortSoundDevice::start(RenderCallback render) {
    render_ = std::move(render);
    stopping_.store(false);
    // A new stream: the worklet drops what the last one left unplayed and counts from 0.
    ++stream_;
    state_.taken.store(0);
    EM_ASM({ Module["ztAudioStart"]($0); }, stream_);
    thread_.start("zt-web-audio", [this] { run(); });
    return true;
}

void WebAudioPortSoundDevice::stop() {
    stopping_.store(true);
    wake_word(state_.taken);
    if (thread_.joinable()) thread_.join();
    EM_ASM({ Module["ztAudioStop"]($0); }, stream_);
}

int WebAudioPortSoundDevice::rate_hz() {
    return sample_rate_hz;
}

bool WebAudioPortSoundDevice::lost(std::string& cause) {
    const PageAudio state = page_audio(state_);
    if (state == PageAudio::running) return false;
    cause = std::string("the page's audio is ") + state_text(state);
    return true;
}

void WebAudioPortSoundDevice::run() {
    warm_up_the_wave();
    std::array<float, sound_buffer_frames> buffer{};
    std::uint32_t written = 0;
    PortPulls pulls;
    port_pulls_restart(pulls, 0, std::chrono::steady_clock::now());
    while (!stopping_.load()) {
        const std::uint32_t taken = state_.taken.load();
        const std::uint32_t lead =
            port_lead_frames(port_pulls_look(pulls, taken, std::chrono::steady_clock::now()));
        if (written - taken + sound_buffer_frames > lead) {
            // Woken as the host writes what the worklet played; the timeout only looks at
            // stopping_.
            wait_on_word(state_.taken, taken, 50.0);
            continue;
        }
        render_(buffer);
        // The host copies the frames into a buffer of their own and transfers it to the worklet.
        EM_ASM({ Module["ztAudioFrames"]($0, $1, $2, $3); }, buffer.data(), sound_buffer_frames,
               stream_, written);
        written += sound_buffer_frames;
    }
}

}  // namespace zt::machine
