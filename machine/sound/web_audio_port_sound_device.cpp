#include "machine/sound/web_audio_port_sound_device.hpp"

#include <emscripten/emscripten.h>

#include <array>
#include <cstddef>
#include <string>

#include "machine/pc/square_wave.hpp"
#include "machine/pc/timer.hpp"
#include "machine/sound/sound_lead.hpp"
#include "machine/threads.hpp"

namespace zt::machine {

static_assert(offsetof(PortAudio, taken) == 0 && offsetof(PortAudio, page_audio) == 4 &&
              offsetof(PortAudio, underrun_frames) == 8 && offsetof(PortAudio, low) == 12);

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
    lead_reset(lead_, std::chrono::steady_clock::now());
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
    state_.low.store(PortAudio::no_low);
    // A stream's first pulls fill the engine's and the server's buffers at once, faster than the
    // worklet's reports bring the next buffers over the port: in real Chromium and WebKitGTK
    // windows on PulseAudio they found the least lead empty in the tone's first 0.3 s. So a
    // stream starts as if such a pull had been seen; the lead falls back once the pulls have
    // been smaller for the lead's memory.
    lead_note_drop(lead_, std::chrono::steady_clock::now(), port_start_drop_frames);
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
    auto lead = lead_frames(lead_, std::chrono::steady_clock::now());
    while (!stopping_.load()) {
        const std::uint32_t taken = state_.taken.load();
        const auto now = std::chrono::steady_clock::now();
        const std::int32_t low = state_.low.exchange(PortAudio::no_low);
        if (low != PortAudio::no_low) lead_note_drop(lead_, now, lead - low);
        lead = lead_frames(lead_, now);
        if (lead >= lead_high_.load() || now - lead_high_at_ > port_lead_held) {
            lead_high_.store(lead);
            lead_high_at_ = now;
        }
        if (static_cast<std::int64_t>(written - taken) + sound_buffer_frames > lead) {
            // Woken as the host writes what the worklet played; the timeout only looks at
            // stopping_, which stop() wakes it for anyway.
            wait_on_word(state_.taken, taken, 1000.0);
            continue;
        }
        render_(buffer);
        // The host copies the frames into a buffer of their own and transfers it to the worklet.
        EM_ASM({ Module["ztAudioFrames"]($0, $1, $2, $3, $4); }, buffer.data(), sound_buffer_frames,
               stream_, written, static_cast<std::int32_t>(lead));
        written += sound_buffer_frames;
    }
}

}  // namespace zt::machine
