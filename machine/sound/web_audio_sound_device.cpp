#include "machine/sound/web_audio_sound_device.hpp"

#include <emscripten/emscripten.h>
#include <emscripten/threading.h>

#include <array>
#include <chrono>
#include <cstddef>

#include "machine/pc/square_wave.hpp"
#include "machine/pc/timer.hpp"
#include "machine/sound/sound_lead.hpp"

namespace zt::machine {

static_assert(offsetof(AudioRing, written) == 0 && offsetof(AudioRing, taken) == 4 &&
              offsetof(AudioRing, stream_start) == 8 && offsetof(AudioRing, stream) == 12 &&
              offsetof(AudioRing, underrun_frames) == 16 && offsetof(AudioRing, page_audio) == 20 &&
              offsetof(AudioRing, rendering) == 24 && offsetof(AudioRing, lead) == 28 &&
              offsetof(AudioRing, low) == 32 && offsetof(AudioRing, taken_at_render) == 128 &&
              offsetof(AudioRing, frames) == 256);
static_assert(AudioRing::capacity_frames >= 2 * lead_most_frames);

namespace {

PageAudio page_audio(const AudioRing& ring) {
    return static_cast<PageAudio>(ring.page_audio.load());
}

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

// The browser compiles the program's WebAssembly function by function as each is first called,
// and the first tone's edges call code nothing ran before: compiled in the middle of a buffer,
// it cost one quantum of underrun at the first tone (headless Chromium). A scratch wave plays a
// tone's edges, gate and ramps here first, before the renderer has a deadline to keep.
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

WebAudioSoundDevice::WebAudioSoundDevice() {
    lead_reset(lead_, std::chrono::steady_clock::now());
    MAIN_THREAD_ASYNC_EM_ASM({ Module["ztAttachAudio"](HEAPU8.buffer, $0); }, &ring_);
}

bool WebAudioSoundDevice::open(std::string& reason) {
    // The page tells its audio's state once it has the ring, a few milliseconds after the start:
    // the first open waits for that answer (a second at most), so that a context already
    // running plays from the program's first frame.
    if (!page_answer_awaited_) {
        page_answer_awaited_ = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (page_audio(ring_) == PageAudio::none) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            emscripten_futex_wait(&ring_.page_audio, 0,
                                  std::chrono::duration<double, std::milli>(left).count());
        }
    }
    const PageAudio state = page_audio(ring_);
    if (state == PageAudio::running) return true;
    reason = std::string("the page's audio is ") + state_text(state);
    return false;
}

bool WebAudioSoundDevice::start(RenderCallback render) {
    render_ = std::move(render);
    stopping_.store(false);
    // A new stream starts as if a pull of web_audio_first_pull_frames had been seen, and then
    // follows what it sees; the worklet starts its sound once the ring holds that lead.
    lead_note_drop(lead_, std::chrono::steady_clock::now(), web_audio_first_pull_frames);
    ring_.lead.store(
        static_cast<std::int32_t>(lead_frames(lead_, std::chrono::steady_clock::now())));
    ring_.low.store(AudioRing::no_low);
    // What a stopped stream left in the ring is stale: the worklet skips to here.
    ring_.stream_start.store(ring_.written.load());
    ring_.stream.fetch_add(1);
    ring_.rendering.store(1);
    thread_ = std::thread([this] { run(); });
    return true;
}

void WebAudioSoundDevice::stop() {
    stopping_.store(true);
    emscripten_futex_wake(&ring_.taken, 1);
    if (thread_.joinable()) thread_.join();
    ring_.rendering.store(0);
}

int WebAudioSoundDevice::rate_hz() {
    return sample_rate_hz;
}

bool WebAudioSoundDevice::lost(std::string& cause) {
    const PageAudio state = page_audio(ring_);
    if (state == PageAudio::running) return false;
    cause = std::string("the page's audio is ") + state_text(state);
    return true;
}

void WebAudioSoundDevice::run() {
    warm_up_the_wave();
    std::array<float, sound_buffer_frames> buffer{};
    constexpr std::uint32_t mask = AudioRing::capacity_frames - 1;
    while (!stopping_.load()) {
        const std::uint32_t taken = ring_.taken.load();
        const std::uint32_t written = ring_.written.load();
        // Before the worklet has skipped a stopped stream's frames they still count as queued.
        const std::uint32_t start = ring_.stream_start.load();
        const std::uint32_t from = static_cast<std::int32_t>(start - taken) > 0 ? start : taken;
        const Instant now = std::chrono::steady_clock::now();
        const std::int32_t low = ring_.low.exchange(AudioRing::no_low);
        if (low != AudioRing::no_low) lead_note_drop(lead_, now, ring_.lead.load() - low);
        const auto target = static_cast<std::uint32_t>(lead_frames(lead_, now));
        ring_.lead.store(static_cast<std::int32_t>(target));
        if (written - from + sound_buffer_frames > target) {
            // Woken once the worklet leaves room for a buffer; the timeout only looks at
            // stopping_, which stop() wakes it for anyway.
            emscripten_futex_wait(&ring_.taken, taken, 1000.0);
            continue;
        }
        ring_.taken_at_render[(written / sound_buffer_frames) % AudioRing::render_slots].store(
            from);
        render_(buffer);
        for (std::uint32_t i = 0; i < sound_buffer_frames; ++i)
            ring_.frames[(written + i) & mask] = buffer[i];
        ring_.written.store(written + sound_buffer_frames);
    }
}

}  // namespace zt::machine
