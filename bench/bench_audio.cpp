// The cost of one second of audio: the timer engine walking 48000 frames in 512-frame buffers,
// the hook at every boundary, the band-limited wave, tones queued as the generator queues them.
#include <benchmark/benchmark.h>

#include <vector>

#include "machine/pc/timer.hpp"
#include "tone/speaker.hpp"

namespace {

using namespace zt;

constexpr std::size_t buffer_frames = 512;
constexpr std::size_t second_frames = 48000;

// Renders one second, queueing a tone of `frequency` whenever the waiting rule lets one in, as
// play_tone would after its wait; frequency -1 plays nothing.
void render_second(machine::TimerEngine& engine, std::vector<float>& buffer, int frequency) {
    for (std::size_t done = 0; done < second_frames; done += buffer_frames) {
        if (frequency >= 0) {
            bool room = false;
            {
                machine::TimerMask mask = machine::mask_timer();
                room = (speaker.pending_tones | speaker.remaining_periods) < 2;
            }
            if (room) play_tone(static_cast<std::int16_t>(frequency), 1.0f);
        }
        machine::timer_render(engine, buffer);
    }
}

void BM_OneSecondOfAudio(benchmark::State& state) {
    const auto frequency = static_cast<int>(state.range(0));
    speaker = Speaker{};
    machine::timer = machine::Timer{};
    machine::TimerEngine engine;
    std::vector<float> buffer(buffer_frames);
    render_second(engine, buffer, frequency);
    for (auto _ : state) {
        render_second(engine, buffer, frequency);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetLabel(frequency < 0 ? "idle" : std::to_string(frequency) + " Hz");
    speaker_silence();
}
BENCHMARK(BM_OneSecondOfAudio)
    ->Arg(-1)
    ->Arg(440)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(32767)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
