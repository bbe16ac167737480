#include "machine/pc/square_wave.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace zt::machine {

namespace {

// The band-limited step, tabulated at step_phases points per frame over its 2W frames: the
// integral of a Kaiser-windowed sinc cutting off at 21.8 kHz. Its response is flat to 20 kHz
// and at least 86 dB down from 24 kHz on (checked numerically when the values were chosen), so
// the edges of a 20 kHz tone leave no audible aliases.
constexpr int step_phases = 256;
constexpr int step_taps = 2 * step_half_frames;
constexpr double step_cutoff_hz = 21800.0;
constexpr double kaiser_beta = 8.5;
// A unit step is worth this many step units. Steps are integers, so the running sum of the
// output never drifts, and neighbouring phases differ by little enough that interpolating
// between them stays within 32 bits.
constexpr std::int32_t step_scale = 1 << 20;
// A wave faster than this is above what the step lets through: it is rendered as its mean.
constexpr std::uint32_t slowest_silent_count = 49;  // 1193180/49 = 24350 Hz

constexpr double dc_block_hz = 3.0;
// With the gate closed the coupling lets its last charge go faster, so silence comes within
// about 20 ms; the output only bends, it never jumps.
constexpr double resting_dc_block_hz = 100.0;

double bessel_i0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; term > 1e-17 * sum; ++k) {
        double half = x / (2.0 * k);
        term *= half * half;
        sum += term;
    }
    return sum;
}

// Row p holds the step's value at each of the 2W frames that an edge p/step_phases of a frame
// after a frame start reaches: row p, tap m is the step at m + 1 - W - p/step_phases frames.
std::vector<std::int32_t> make_step_table() {
    constexpr int oversample = 4;
    constexpr int fine = step_phases * oversample;
    constexpr int points = step_taps * fine + 1;
    const double band = 2.0 * step_cutoff_hz / sample_rate_hz;
    const double window_norm = bessel_i0(kaiser_beta);
    std::vector<double> impulse(points);
    for (int j = 0; j < points; ++j) {
        const double t = -step_half_frames + static_cast<double>(j) / fine;
        const double x = band * t;
        const double sinc =
            x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double r = t / step_half_frames;
        const double window =
            bessel_i0(kaiser_beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / window_norm;
        impulse[j] = band * sinc * window;
    }
    std::vector<double> integral(points, 0.0);
    for (int j = 1; j < points; ++j) {
        integral[j] = integral[j - 1] + (impulse[j - 1] + impulse[j]) * 0.5 / fine;
    }
    const double total = integral.back();
    std::vector<std::int32_t> rows((step_phases + 1) * step_taps);
    for (int p = 0; p <= step_phases; ++p) {
        for (int m = 0; m < step_taps; ++m) {
            const int j = ((m + 1) * step_phases - p) * oversample;
            rows[p * step_taps + m] =
                static_cast<std::int32_t>(std::lrint(integral[j] / total * step_scale));
        }
    }
    return rows;
}

// Never destroyed: the audio thread may still render while the process exits.
const std::vector<std::int32_t>& step_table() {
    static const auto* table = new std::vector<std::int32_t>(make_step_table());
    return *table;
}

std::uint32_t count_of(std::uint16_t divisor) {
    // A count of 1 is no square wave at all; the chip is never given one here.
    return divisor == 0 ? 65536u : std::max<std::uint32_t>(divisor, 2u);
}

// Mode 3 with an odd count stays high one clock longer than low.
std::int64_t half_cycle_clocks(std::uint32_t count, bool high) {
    return high ? (count + 1) / 2 : count / 2;
}

int level_of(std::uint32_t count, bool high) {
    if (count <= slowest_silent_count) return 0;
    return high ? 1 : -1;
}

// Adds a band-limited step of `delta` levels at timer clock `clock` to the pending frames.
void add_step(SquareWave& wave, std::int64_t clock, int delta) {
    const std::int32_t* table = step_table().data();
    const std::int64_t units = clock * units_per_clock;
    const std::int64_t base = units / units_per_frame;
    // The edge's place within its frame, in 1/65536 of a phase of the table.
    const std::int64_t place = (units % units_per_frame) * step_phases * 65536 / units_per_frame;
    const std::int32_t* lower = table + (place >> 16) * step_taps;
    const std::int32_t* upper = lower + step_taps;
    const auto between = static_cast<std::int32_t>(place & 0xFFFF);
    std::array<std::int32_t, step_taps + 1> value{};
    for (int m = 0; m < step_taps; ++m) {
        value[m + 1] = lower[m] + (((upper[m] - lower[m]) * between) >> 16);
    }
    std::int32_t* out = wave.pending.data() + (base + 1 - wave.emitted_frames);
    for (int m = 0; m < step_taps; ++m)
        out[m] += delta * (value[m + 1] - value[m]);
    out[step_taps] += delta * (step_scale - value[step_taps]);
}

void move_level(SquareWave& wave, std::int64_t clock, int level) {
    if (level == wave.level) return;
    add_step(wave, clock, level - wave.level);
    wave.level = level;
}

void queue_gate_event(SquareWave& wave, std::int64_t clock, bool open) {
    assert(wave.gate_event_count < static_cast<int>(wave.gate_events.size()));
    const std::int64_t units = clock * units_per_clock;
    const std::int64_t frame = (units + units_per_frame - 1) / units_per_frame;
    wave.gate_events[wave.gate_event_count++] = GateEvent{frame, open};
}

void apply_change(SquareWave& wave) {
    const std::int64_t clock = wave.change_clock;
    const std::uint32_t count = count_of(wave.change_divisor);
    wave.change_pending = false;
    wave.written_count = count;
    if (wave.change_gate && !wave.gate) {
        wave.counting = true;
        wave.count = count;
        wave.output_high = true;
        wave.next_edge_clock = clock + half_cycle_clocks(count, true);
        move_level(wave, clock, level_of(count, true));
        queue_gate_event(wave, clock, true);
    } else if (!wave.change_gate && wave.gate) {
        const std::int64_t ramp_frames = gate_ramp_frames + 2 * step_half_frames + 2;
        wave.rest_clock = clock + (ramp_frames * units_per_frame) / units_per_clock + 1;
        queue_gate_event(wave, clock, false);
    }
    wave.gate = wave.change_gate;
}

void edge(SquareWave& wave) {
    const std::int64_t clock = wave.next_edge_clock;
    wave.output_high = !wave.output_high;
    wave.count = wave.written_count;
    wave.next_edge_clock = clock + half_cycle_clocks(wave.count, wave.output_high);
    move_level(wave, clock, level_of(wave.count, wave.output_high));
}

// Processes every edge and port change before `limit_units`.
void process_until(SquareWave& wave, std::int64_t limit_units) {
    constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
    for (;;) {
        if (wave.counting && !wave.gate && wave.next_edge_clock >= wave.rest_clock) {
            wave.counting = false;
        }
        const std::int64_t edge_clock = wave.counting ? wave.next_edge_clock : never;
        if (wave.change_pending && wave.change_clock <= edge_clock) {
            if (wave.change_clock * units_per_clock >= limit_units) break;
            apply_change(wave);
            continue;
        }
        if (edge_clock == never || edge_clock * units_per_clock >= limit_units) break;
        // A wave too fast to hear is held at its mean: skip its whole cycles at once.
        if (wave.level == 0 && wave.count == wave.written_count &&
            wave.count <= slowest_silent_count) {
            std::int64_t until = limit_units / units_per_clock;
            if (wave.change_pending) until = std::min(until, wave.change_clock);
            if (!wave.gate) until = std::min(until, wave.rest_clock);
            const std::int64_t cycles = (until - edge_clock) / wave.count;
            if (cycles > 1) {
                wave.next_edge_clock += (cycles - 1) * wave.count;
                continue;
            }
        }
        edge(wave);
    }
    wave.processed_units = limit_units;
}

float next_gain(SquareWave& wave, std::int64_t frame) {
    while (wave.gate_event_count > 0 && wave.gate_events[0].frame <= frame) {
        wave.gain_target = wave.gate_events[0].open ? 1.0f : 0.0f;
        std::copy(wave.gate_events.begin() + 1, wave.gate_events.end(), wave.gate_events.begin());
        --wave.gate_event_count;
    }
    constexpr float ramp_step = 1.0f / gate_ramp_frames;
    if (wave.gain < wave.gain_target) {
        wave.gain = std::min(wave.gain_target, wave.gain + ramp_step);
    } else if (wave.gain > wave.gain_target) {
        wave.gain = std::max(wave.gain_target, wave.gain - ramp_step);
    }
    return wave.gain;
}

void emit(SquareWave& wave, std::span<float> output) {
    static const double dc_pole = std::exp(-2.0 * std::numbers::pi * dc_block_hz / sample_rate_hz);
    static const double resting_dc_pole =
        std::exp(-2.0 * std::numbers::pi * resting_dc_block_hz / sample_rate_hz);
    const std::size_t frames = output.size();
    if (square_wave_silent(wave) && !wave.counting) {
        // A resting speaker: only the steps of its last edges are left to take into the sum.
        for (std::size_t i = 0; i < frames; ++i)
            wave.sum += wave.pending[i];
        std::fill(output.begin(), output.end(), 0.0f);
    } else {
        const std::int64_t first = wave.emitted_frames - step_half_frames;
        const std::int64_t last = first + static_cast<std::int64_t>(frames) - 1;
        const bool steady = wave.gain == wave.gain_target &&
                            (wave.gate_event_count == 0 || wave.gate_events[0].frame > last);
        std::int64_t sum = wave.sum;
        double last_in = wave.dc_last_in;
        double last_out = wave.dc_last_out;
        if (steady && wave.gain != 0.0f) {
            // A steady tone, the whole chunk at one gain: the same sums as below without their
            // per-frame choices, a third of the audio thread's work at rest (callgrind).
            const float gain = wave.gain;
            for (std::size_t i = 0; i < frames; ++i) {
                sum += wave.pending[i];
                const double in =
                    static_cast<double>(sum) * (1.0 / step_scale) * gain * speaker_level;
                const double out = in - last_in + dc_pole * last_out;
                last_in = in;
                last_out = out;
                output[i] = static_cast<float>(out);
            }
        } else {
            for (std::size_t i = 0; i < frames; ++i) {
                sum += wave.pending[i];
                const float gain =
                    steady ? wave.gain : next_gain(wave, first + static_cast<std::int64_t>(i));
                const double in =
                    static_cast<double>(sum) * (1.0 / step_scale) * gain * speaker_level;
                const double pole = gain == 0.0f ? resting_dc_pole : dc_pole;
                double out = in - last_in + pole * last_out;
                // Flushed once inaudible, so a resting speaker gives exact digital silence.
                if (gain == 0.0f && std::abs(out) < 1e-7) out = 0.0;
                last_in = in;
                last_out = out;
                output[i] = static_cast<float>(out);
            }
        }
        wave.sum = sum;
        wave.dc_last_in = last_in;
        wave.dc_last_out = last_out;
    }
    std::copy(wave.pending.begin() + static_cast<std::ptrdiff_t>(frames), wave.pending.end(),
              wave.pending.begin());
    std::fill(wave.pending.end() - static_cast<std::ptrdiff_t>(frames), wave.pending.end(), 0);
    wave.emitted_frames += static_cast<std::int64_t>(frames);
}

}  // namespace

void square_wave_set(SquareWave& wave, std::int64_t at_clock, std::uint16_t divisor, bool gate) {
    // The hook runs at most one boundary ahead of the wave, whose last change has applied by then.
    assert(!wave.change_pending);
    assert(at_clock * units_per_clock >= wave.processed_units);
    wave.change_pending = true;
    wave.change_clock = at_clock;
    wave.change_divisor = divisor;
    wave.change_gate = gate;
}

void square_wave_render(SquareWave& wave, std::span<float> output) {
    while (!output.empty()) {
        const std::size_t frames = std::min<std::size_t>(output.size(), wave_chunk_frames);
        const std::int64_t last = wave.emitted_frames + static_cast<std::int64_t>(frames) - 1;
        process_until(wave, last * units_per_frame);
        emit(wave, output.first(frames));
        output = output.subspan(frames);
    }
}

bool square_wave_silent(const SquareWave& wave) {
    return !wave.gate && !wave.change_pending && wave.gain == 0.0f && wave.gate_event_count == 0 &&
           wave.dc_last_out == 0.0;
}

}  // namespace zt::machine
