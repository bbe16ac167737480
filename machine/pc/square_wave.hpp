#pragma once
// Timer channel 2 in mode 3 behind the speaker gate, as the speaker plays it: a square wave of
// 1193180/divisor Hz rendered band-limited at 48 kHz, each edge a band-limited step at its exact
// timer clock. Pure: no threads, no device; the audio thread owns one.
#include <array>
#include <cstdint>
#include <span>

namespace zt::machine {

inline constexpr std::int64_t timer_clock_hz = 1193180;
inline constexpr int sample_rate_hz = 48000;
// Time is counted in units of 1/48000 timer clock, so that timer clocks (48000 units) and frames
// (1193180 units) both fall on whole units and no position is ever rounded.
inline constexpr std::int64_t units_per_clock = sample_rate_hz;
inline constexpr std::int64_t units_per_frame = timer_clock_hz;

// Half the length of the band-limited step, in frames; the output runs this much behind the wave.
inline constexpr int step_half_frames = 32;
// The speaker gate opens and closes over this many frames (1.5 ms), so neither clicks.
inline constexpr int gate_ramp_frames = 72;
// The output level of the full wave: moderate, well below full scale.
inline constexpr float speaker_level = 0.25f;

// Frames are emitted at most this many at a time; the steps still to be summed reach 2W + 1
// frames beyond them.
inline constexpr int wave_chunk_frames = 128;
inline constexpr int wave_pending_frames = wave_chunk_frames + 2 * step_half_frames + 1;

struct GateEvent {
    std::int64_t frame = 0;  // wave frame at which the ramp starts
    bool open = false;
};

struct SquareWave {
    // Channel 2: the count in use, the count written (loaded at the next half-cycle edge), the
    // output, and the clock of the next edge. Counts are 2..65536.
    std::uint32_t count = 65536;
    std::uint32_t written_count = 65536;
    bool output_high = true;
    bool counting = false;
    std::int64_t next_edge_clock = 0;
    // After the gate closes the wave keeps counting until its ramp has passed, then rests.
    std::int64_t rest_clock = 0;
    bool gate = false;

    // The one port change waiting for its clock (the hook runs ahead of the wave by < 1 frame).
    bool change_pending = false;
    std::int64_t change_clock = 0;
    std::uint16_t change_divisor = 0;
    bool change_gate = false;

    // What the band-limited render follows: -1, 0 (a wave too fast to hear) or +1.
    int level = 0;
    // Edges are processed up to this time (units); output frames emitted so far.
    std::int64_t processed_units = 0;
    std::int64_t emitted_frames = 0;
    // Per wave frame from the next one to emit (emitted_frames - W) on, the change of the output
    // in step units; summed into `sum` as it is emitted.
    std::array<std::int32_t, wave_pending_frames> pending{};
    std::int64_t sum = 0;

    // The gate's ramp, applied as the frames are emitted.
    std::array<GateEvent, 4> gate_events{};
    int gate_event_count = 0;
    float gain = 0.0f;
    float gain_target = 0.0f;

    // The speaker's coupling: a first-order high-pass.
    double dc_last_in = 0.0;
    double dc_last_out = 0.0;
};

// From timer clock `at_clock` on (not before what was rendered), channel 2 has `divisor` written
// (0 counts 65536; a new count loads at the next half-cycle edge, so the phase carries over) and
// the speaker gate is `gate`; opening the gate starts the count afresh, output high.
void square_wave_set(SquareWave& wave, std::int64_t at_clock, std::uint16_t divisor, bool gate);

// Renders the next output.size() frames (mono, at sample_rate_hz), step_half_frames behind the
// wave's own clock; a port change set for a clock within these frames applies at that clock.
void square_wave_render(SquareWave& wave, std::span<float> output);

// True when the rendered output is silent and stays so until the gate opens again.
bool square_wave_silent(const SquareWave& wave);

}  // namespace zt::machine
