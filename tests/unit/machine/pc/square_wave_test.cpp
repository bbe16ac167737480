/*
 * Plays scripted divisor and gate writes through the square wave generator and measures the
 * samples that come out. A list of changes goes through render, which drives a fresh wave forward
 * in time and sets each change once the frame its clock falls in is rendered. The tests then read
 * the samples as zero crossings, a spectrum, an envelope or a mean, and hold them against figures
 * worked out from the timer clock. Positions known in clocks pass through frame_of_clock, which
 * adds the output's delay, before they are compared with positions in samples.
 */
#include "machine/pc/square_wave.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace zt::machine {
namespace {

// A double, so that rate / n in non_harmonic_db keeps the fraction of a bin's width.
constexpr double rate = sample_rate_hz;

// Clock `clock` as a fractional output frame: the output runs step_half_frames behind.
double frame_of_clock(std::int64_t clock) {
    return static_cast<double>(clock) * units_per_clock / units_per_frame + step_half_frames;
}

// One write at an absolute clock. A list must be in ascending clock order: render only goes
// forward, so an earlier clock would be set after frames later than it are already rendered.
struct Change {
    std::int64_t clock;
    std::uint16_t divisor;
    bool gate;
};

// Returns exactly `frames` samples whatever the chunk size. Each change must fall in a frame
// before `frames`, because render_to trusts the end it is given and would otherwise cut a span
// past the buffer.
std::vector<float> render(const std::vector<Change>& changes, std::size_t frames,
                          std::size_t chunk_frames = 4096) {
    SquareWave wave;
    std::vector<float> samples(frames, 0.0f);
    std::size_t at = 0;
    auto render_to = [&](std::size_t end) {
        while (at < end) {
            const std::size_t count = std::min(chunk_frames, end - at);
            square_wave_render(wave, std::span<float>(samples).subspan(at, count));
            at += count;
        }
    };
    for (const Change& change : changes) {
        // The division rounds down to the frame that holds the clock, and the 1 has that frame
        // rendered before the change is set. A change at clock 0 thus follows one rendered frame.
        render_to(static_cast<std::size_t>(change.clock * units_per_clock / units_per_frame) + 1);
        square_wave_set(wave, change.clock, change.divisor, change.gate);
    }
    render_to(frames);
    return samples;
}

// Rising and falling zero crossings, as fractional frames.
std::vector<double> crossings(const std::vector<float>& samples, std::size_t from) {
    std::vector<double> found;
    for (std::size_t i = from + 1; i < samples.size(); ++i) {
        const double a = samples[i - 1];
        const double b = samples[i];
        // Zero counts as positive, so a wave that lands on 0 on its way through is one crossing,
        // and a - b below cannot be 0.
        if ((a < 0 && b >= 0) || (a >= 0 && b < 0)) {
            // A straight line between the two samples: 0.3 at frame 10 and -0.1 at frame 11 cross
            // at 10 + 0.3 / 0.4 = 10.75.
            found.push_back(static_cast<double>(i - 1) + a / (a - b));
        }
    }
    return found;
}

// In-place radix-2 transform; the size must be a power of two. The result is not scaled by n,
// which cancels out in the ratio its caller takes.
void fft(std::vector<std::complex<double>>& data) {
    const std::size_t n = data.size();
    // Puts the data in bit-reversed order, j counting up from its top bit: for n = 8 it runs 0, 4,
    // 2, 6, 1, 5, 3, 7. The test i < j keeps a pair from being swapped back.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    // Each pass joins two neighbouring transforms of length / 2 into one of `length`, until one
    // spans the array.
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(length);
        const std::complex<double> unit(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += length) {
            std::complex<double> w(1.0);
            for (std::size_t k = 0; k < length / 2; ++k) {
                const std::complex<double> u = data[i + k];
                const std::complex<double> v = data[i + k + length / 2] * w;
                data[i + k] = u + v;
                data[i + k + length / 2] = u - v;
                w *= unit;
            }
        }
    }
}

// Energy away from DC and the harmonics of `fundamental_hz`, in dB relative to the fundamental.
double non_harmonic_db(const std::vector<float>& samples, double fundamental_hz) {
    // A power of two, as fft needs, and no more than the samples given: the caller passes 48000 -
    // 12000 = 36000.
    constexpr std::size_t n = 1 << 15;
    std::vector<std::complex<double>> data(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Blackman-Harris: sidelobes 92 dB down, far below what is measured.
        const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / n;
        const double window =
            0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
        data[i] = samples[i] * window;
    }
    fft(data);
    const double bin_hz = rate / n;
    // The window spreads a pure tone over about 4 bins to each side; 6 keeps that spread out of
    // `other`.
    constexpr double lobe_bins = 6;
    double fundamental = 0.0;
    double other = 0.0;
    // The input is real, so the bins above n / 2 only mirror these.
    for (std::size_t bin = 0; bin <= n / 2; ++bin) {
        const double hz = static_cast<double>(bin) * bin_hz;
        const double energy = std::norm(data[bin]);
        // Near DC this rounds to 0, so a constant level is set aside in the same way as a
        // harmonic.
        const double harmonic = std::round(hz / fundamental_hz);
        const bool near_harmonic = std::abs(hz - harmonic * fundamental_hz) <= lobe_bins * bin_hz;
        if (near_harmonic && harmonic == 1) {
            fundamental += energy;
        } else if (!near_harmonic) {
            other += energy;
        }
    }
    // These are energies, hence 10 and not 20 times the logarithm: -60 dB is a millionth of the
    // fundamental's energy.
    return 10.0 * std::log10(other / fundamental);
}

// The divisors give about 4992 to 20223 Hz. Harmonics above half the sample rate can fold back to
// frequencies that are no multiple of the tone, and there non_harmonic_db counts them.
TEST(SquareWaveTest, EdgesLeaveNoAliasesFrom5To20Kilohertz) {
    for (std::uint16_t divisor :
         std::initializer_list<std::uint16_t>{239, 200, 149, 133, 99, 80, 70, 60, 59}) {
        const double hz = static_cast<double>(timer_clock_hz) / divisor;
        const std::vector<float> samples = render({{0, divisor, true}}, 48000);
        // Leaves out the opening, where the gate's ramp and the settling coupling add energy of
        // their own.
        const std::vector<float> steady(samples.begin() + 12000, samples.end());
        EXPECT_LT(non_harmonic_db(steady, hz), -60.0) << hz << " Hz";
    }
}

TEST(SquareWaveTest, TonesTooFastToHearAreSilent) {
    // 33144 Hz, and 66.3 kHz for the silent tone; also after a join from an audible tone.
    for (std::uint16_t divisor : std::initializer_list<std::uint16_t>{36, 18}) {
        for (const float sample : render({{0, divisor, true}}, 24000)) {
            ASSERT_LT(std::abs(sample), 3e-5f) << divisor;
        }
        // After a join the coupling lets the last level go slowly; nothing of the wave is left.
        const std::vector<float> joined = render({{0, 2711, true}, {20000, divisor, true}}, 48000);
        for (std::size_t i = 6000; i < joined.size(); ++i) {
            ASSERT_LT(std::abs(joined[i] - joined[i - 1]), 3e-6f) << divisor << " at " << i;
        }
    }
}

TEST(SquareWaveTest, PitchIsTheClockOverTheDivisor) {
    for (std::uint16_t divisor : std::initializer_list<std::uint16_t>{32248, 2711, 1355, 150}) {
        const std::vector<double> found = crossings(render({{0, divisor, true}}, 96000), 2400);
        // Two crossings make a cycle, and the gaps count, not the crossings: 5 crossings span 4
        // half-cycles, or 2 cycles.
        const double cycles = static_cast<double>(found.size() - 1) / 2.0;
        const double hz = cycles * rate / (found.back() - found.front());
        EXPECT_NEAR(hz, static_cast<double>(timer_clock_hz) / divisor, 1e-3) << divisor;
    }
}

// Where mode 3 puts the edges: a count written mid-way loads at the next half-cycle edge.
std::vector<double> expected_edges(std::uint32_t first, std::int64_t written_at,
                                   std::uint32_t second, std::int64_t until) {
    std::vector<double> edges;
    std::uint32_t count = first;
    bool high = true;
    std::int64_t clock = 0;
    for (;;) {
        // The high half takes the odd clock: 2711 is 1356 clocks high and 1355 low.
        clock += high ? (count + 1) / 2 : count / 2;
        if (clock >= until) return edges;
        edges.push_back(frame_of_clock(clock));
        high = !high;
        // For 8000 then 150 written at 10000, the edges come at 4000, 8000 and 12000; the last is
        // the first past the write, so the next follows 75 clocks later, at 12075.
        if (clock >= written_at) count = second;
    }
}

TEST(SquareWaveTest, ANewDivisorTakesEffectAtTheNextHalfCycleEdge) {
    const struct {
        std::uint16_t first;
        std::uint16_t second;
        std::int64_t written_at;  // clocks into the wave
    } cases[] = {
        {2711, 1355, 33 * 2048},  // 440 to 880 Hz at a join
        {1355, 2711, 33 * 2048},  // and back
        {2711, 2711, 33 * 2048},  // the same tone continues
        {8000, 150, 10000},       // deep into a long half-cycle
        {150, 8000, 10001},
    };
    for (const auto& c : cases) {
        const std::vector<float> samples =
            render({{0, c.first, true}, {c.written_at, c.second, true}}, 24000);
        // Edges under the opening ramp lean with it, and the coupling's droop moves a crossing
        // by up to a few hundredths of a frame; a half-cycle lost or restarted moves it by many.
        constexpr std::size_t settled = step_half_frames + gate_ramp_frames + 8;
        std::vector<double> found = crossings(samples, settled);
        std::erase_if(found, [](double frame) { return frame >= 23000; });
        // The reverse of frame_of_clock: takes off the delay, then turns frames into clocks, so
        // the expected edges stop where the found ones are cut.
        const std::int64_t until = (23000 - step_half_frames) * units_per_frame / units_per_clock;
        std::vector<double> expected = expected_edges(c.first, c.written_at, c.second, until);
        std::erase_if(expected, [](double frame) { return frame < settled; });
        // Compared first, because the loop indexes both lists with one i and a single lost edge
        // would shift the pairs after it.
        ASSERT_EQ(found.size(), expected.size()) << c.first << " to " << c.second;
        for (std::size_t i = 0; i < found.size(); ++i) {
            ASSERT_NEAR(found[i], expected[i], 0.1)
                << c.first << " to " << c.second << " edge " << i;
        }
    }
}

// The loudest sample in each window of 8 frames.
std::vector<float> envelope(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    // A rest shorter than 8 frames is left out. A range under 8 frames gives no peaks, so callers
    // that take front() must pass at least that much.
    std::vector<float> peaks;
    for (std::size_t at = from; at + 8 <= to; at += 8) {
        float peak = 0.0f;
        for (std::size_t i = at; i < at + 8; ++i)
            peak = std::max(peak, std::abs(samples[i]));
        peaks.push_back(peak);
    }
    return peaks;
}

TEST(SquareWaveTest, TheGateRampsTheWaveInAndOut) {
    // 200 Hz: a half-cycle outlasts each ramp, so the envelope shows the ramp itself.
    const std::int64_t close_at = 10 * 5966 + 1000;
    // The gate closes 1000 clocks into a high half of 2983, which leaves 1983 clocks before the
    // next edge.
    const std::vector<float> samples = render({{0, 5966, true}, {close_at, 5966, false}}, 24000);
    for (std::size_t i = 0; i < step_half_frames; ++i)
        ASSERT_EQ(samples[i], 0.0f);

    const std::vector<float> rising =
        envelope(samples, step_half_frames, step_half_frames + gate_ramp_frames);
    EXPECT_LT(rising.front(), 0.15f * speaker_level);
    EXPECT_TRUE(std::is_sorted(rising.begin(), rising.end()));
    EXPECT_GT(envelope(samples, step_half_frames + gate_ramp_frames, 200).front(),
              0.95f * speaker_level);

    // The first whole frame at or after the closing as it is heard, delay included.
    const auto closed = static_cast<std::size_t>(std::ceil(frame_of_clock(close_at)));
    const std::vector<float> falling = envelope(samples, closed, closed + gate_ramp_frames);
    EXPECT_GT(falling.front(), 0.85f * speaker_level);
    // Sorted when read backwards, so the envelope never rises on its way down.
    EXPECT_TRUE(std::is_sorted(falling.rbegin(), falling.rend()));
    EXPECT_LT(envelope(samples, closed + 96, closed + 104).front(), 0.01f * speaker_level);
    // Then digital silence, within a few tens of milliseconds.
    const std::size_t quiet = closed + static_cast<std::size_t>(0.03 * rate);
    // Exact equality: a tail that merely goes on shrinking would fail here.
    for (std::size_t i = quiet; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], 0.0f) << i;
}

TEST(SquareWaveTest, AClosedGateHearsNoDivisorChanges) {
    for (float sample : render({{0, 2711, false}, {5000, 150, false}}, 12000)) {
        ASSERT_EQ(sample, 0.0f);
    }
}

TEST(SquareWaveTest, NoDirectCurrentReachesTheOutput) {
    // Odd counts stay high one clock longer: without the coupling, 1/divisor of the level.
    for (std::uint16_t divisor : std::initializer_list<std::uint16_t>{2711, 59, 32247}) {
        const std::vector<float> samples = render({{0, divisor, true}}, 144000);
        const double cycle = static_cast<double>(divisor) / timer_clock_hz * rate;
        // The mean is taken over whole cycles, to within a frame. Part of a cycle would leave more
        // of one half than the other and look like direct current.
        const auto cycles = static_cast<std::size_t>(48000 / cycle);
        const auto span = static_cast<std::size_t>(static_cast<double>(cycles) * cycle);
        double sum = 0.0;
        for (std::size_t i = samples.size() - span; i < samples.size(); ++i)
            sum += samples[i];
        EXPECT_LT(std::abs(sum / static_cast<double>(span)), 2e-5) << divisor;
    }
}

TEST(SquareWaveTest, TheLevelIsModerate) {
    const std::vector<float> samples = render({{0, 2711, true}}, 48000);
    // The first 4800 frames are skipped so that the opening does not set the peak.
    const float peak = *std::max_element(samples.begin() + 4800, samples.end());
    EXPECT_GT(peak, 0.9f * speaker_level);
    EXPECT_LT(peak, 0.5f);
}

TEST(SquareWaveTest, TheSameChangesGiveTheSameSamplesInAnyChunks) {
    // Takes in a join, a tone too fast to hear, a closing gate and a reopening, so state carried
    // from chunk to chunk is tried in each of these.
    const std::vector<Change> changes = {{0, 2711, true},     {40000, 1355, true},
                                         {80000, 36, true},   {90000, 59, true},
                                         {120000, 59, false}, {130000, 4000, true}};
    const std::vector<float> whole = render(changes, 9000, 4096);
    for (std::size_t chunk : {1u, 7u, 256u, 512u}) {
        EXPECT_EQ(render(changes, 9000, chunk), whole) << chunk;
    }
}

}  // namespace
}  // namespace zt::machine
