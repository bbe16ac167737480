#include "tone/speaker.hpp"

#include <gtest/gtest.h>
#include <future>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "machine/pc/square_wave.hpp"
#include "machine/pc/timer.hpp"
#include "machine/sound/sound_device.hpp"
#include "runtime/errors.hpp"
#include "tests/fakes/virtual_sound_device.hpp"

namespace zt {
namespace {

constexpr std::int64_t period_clocks = machine::timer_period_clocks;

// What the hook should have written to the ports, and when.
struct PortChange {
    std::int64_t clock;
    std::uint16_t divisor;
    bool gate;
};

// The wave alone, driven by the expected port timeline.
std::vector<float> expected_sound(const std::vector<PortChange>& changes, std::size_t frames) {
    machine::SquareWave wave;
    std::vector<float> samples(frames, 0.0f);
    std::size_t at = 0;
    for (const PortChange& change : changes) {
        const auto frame = static_cast<std::size_t>(change.clock * machine::units_per_clock /
                                                    machine::units_per_frame);
        machine::square_wave_render(wave, std::span<float>(samples).subspan(at, frame + 1 - at));
        at = frame + 1;
        machine::square_wave_set(wave, change.clock, change.divisor, change.gate);
    }
    machine::square_wave_render(wave, std::span<float>(samples).subspan(at));
    return samples;
}

// Tones of one tick each, back to back from boundary 0, then the gate closing.
std::vector<PortChange> back_to_back(const std::vector<std::uint16_t>& divisors) {
    std::vector<PortChange> changes;
    std::int64_t clock = 0;
    for (std::uint16_t divisor : divisors) {
        if (changes.empty() || changes.back().divisor != divisor) {
            changes.push_back({clock, divisor, true});
        }
        clock += 33 * period_clocks;
    }
    changes.push_back({clock, divisors.back(), false});
    return changes;
}

std::size_t frames_of_periods(std::int64_t periods) {
    return static_cast<std::size_t>(periods * period_clocks * machine::units_per_clock /
                                    machine::units_per_frame);
}

// The first frame at which two renderings differ.
std::optional<std::size_t> first_difference(const std::vector<float>& heard,
                                            const std::vector<float>& expected) {
    const std::size_t frames = std::min(heard.size(), expected.size());
    for (std::size_t i = 0; i < frames; ++i) {
        if (heard[i] != expected[i]) return i;
    }
    if (heard.size() != expected.size()) return frames;
    return std::nullopt;
}

std::optional<std::uint16_t> error_of(std::int16_t frequency, float duration) {
    try {
        play_tone(frequency, duration);
    } catch (const RaisedError& error) {
        return error.number;
    }
    return std::nullopt;
}

class SpeakerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        speaker = Speaker{};
        machine::timer = machine::Timer{};
        machine::sound_device = &device;
        speaker_init();
    }
    void TearDown() override {
        machine::sound_stop();
        machine::sound_device = nullptr;
    }

    // Renders one frame at a time until the next period boundary has been handled.
    void next_period() {
        const std::uint64_t periods = machine::timer.periods;
        while (machine::timer.periods == periods)
            device.render(1, 1);
    }

    // The entry `index` places after the read position, as the hook will take it.
    std::vector<std::uint8_t> queued_entry(int index) const {
        std::vector<std::uint8_t> entry;
        for (int i = 0; i < 5; ++i) {
            entry.push_back(speaker.queue_block[(speaker.read_position + 5 * index + i) % 192]);
        }
        return entry;
    }

    fakes::VirtualSoundDevice device;
};

TEST_F(SpeakerTest, StartsIdleAndSilent) {
    EXPECT_TRUE(device.started());
    EXPECT_FALSE(speaker_busy());
    for (float sample : device.render(4800))
        ASSERT_EQ(sample, 0.0f);
    EXPECT_EQ(machine::timer.hook, nullptr);
}

TEST_F(SpeakerTest, FrequencyGivesTheDivisorOfItsEntry) {
    const struct {
        std::int16_t frequency;
        std::uint16_t divisor;
    } cases[] = {{37, 32248}, {440, 2711}, {1000, 1193}, {32767, 36}, {0, 18}};
    for (const auto& c : cases) {
        speaker_silence();
        play_tone(c.frequency, 1.0f);
        EXPECT_EQ(queued_entry(0),
                  (std::vector<std::uint8_t>{1, 33, 0, static_cast<std::uint8_t>(c.divisor),
                                             static_cast<std::uint8_t>(c.divisor >> 8)}))
            << c.frequency;
    }
}

TEST_F(SpeakerTest, DurationGivesTheLengthOfItsEntry) {
    const struct {
        float duration;
        std::uint16_t periods;  // 0: nothing queued
    } cases[] = {
        {1.0f, 33},       {2.0f, 66},       {0.5f, 16},        // u = 11
        {0.25f, 9},       {0.75f, 24},      {1.25f, 42},       // u = 5.5, 16.5, 27.5 to even
        {1.0f / 22, 1},   {0.03f, 1},       {0.02f, 0},        // u = 0.44: nothing at all
        {1500.0f, 49500}, {1985.0f, 65505}, {1986.0f, 65535},  // n capped from u = 43691 on
        {2000.0f, 65535}, {3000.0f, 65535}, {65535.4f, 65535},
    };
    for (const auto& c : cases) {
        speaker_silence();
        play_tone(440, c.duration);
        if (c.periods == 0) {
            EXPECT_EQ(speaker.bytes_used, 0) << c.duration;
            EXPECT_FALSE(speaker_busy()) << c.duration;
            continue;
        }
        const std::vector<std::uint8_t> entry = queued_entry(0);
        EXPECT_EQ(entry[1] | entry[2] << 8, c.periods) << c.duration;
    }
}

TEST_F(SpeakerTest, RefusedCallsRaiseError5AndChangeNothing) {
    const struct {
        std::int16_t frequency;
        float duration;
    } cases[] = {
        {440, -1.0f},
        {440, -0.0f},
        {440, -1e-30f},
        {440, 65536.0f},
        {440, 65535.5f},  // to even: 65536
        {440, std::numeric_limits<float>::infinity()},
        {440, std::numeric_limits<float>::quiet_NaN()},
        {36, 1.0f},
        {1, 1.0f},
        {-1, 1.0f},
        {-32768, 1.0f},
    };
    play_tone(1000, 1.0f);
    const Speaker before = speaker;
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.frequency, c.duration), std::optional<std::uint16_t>(5))
            << c.frequency << " " << c.duration;
        EXPECT_EQ(speaker.bytes_used, before.bytes_used);
        EXPECT_EQ(speaker.pending_tones, before.pending_tones);
        EXPECT_EQ(speaker.entry_count, before.entry_count);
        EXPECT_EQ(speaker.write_position, before.write_position);
        EXPECT_EQ(speaker.queue_block, before.queue_block);
    }
}

TEST_F(SpeakerTest, TheErrorNamesTheCallSite) {
    const zt::SourceLocation site = zt::SourceLocation::current();
    try {
        play_tone(20, 1.0f, site);
        FAIL() << "no error";
    } catch (const RaisedError& error) {
        const ErrorLocation expected = location_of(site);
        EXPECT_EQ(error.location.segment, expected.segment);
        EXPECT_EQ(error.location.offset, expected.offset);
    }
}

TEST_F(SpeakerTest, TinyOrZeroDurationsIgnoreTheFrequency) {
    EXPECT_EQ(error_of(5, 0.01f), std::nullopt);
    EXPECT_FALSE(speaker_busy());
    EXPECT_EQ(error_of(5, 1e-40f), std::nullopt);  // below the upper 16 bits: a stop
    EXPECT_EQ(error_of(-7, 0.0f), std::nullopt);
    EXPECT_FALSE(speaker_busy());
}

TEST_F(SpeakerTest, HookStartsTheToneAtTheNextBoundaryAndRemovesItselfAfterIt) {
    play_tone(440, 1.0f);
    EXPECT_TRUE(speaker_busy());
    EXPECT_EQ(machine::timer.hook, &timer_hook);
    EXPECT_TRUE(machine::timer.speaker_gate);
    EXPECT_EQ(speaker.pending_tones, 1);
    next_period();
    EXPECT_EQ(speaker.pending_tones, 0);
    EXPECT_EQ(speaker.entry_count, 0);
    EXPECT_EQ(speaker.bytes_used, 0);
    EXPECT_EQ(speaker.remaining_periods, 33);
    EXPECT_EQ(machine::timer.channel2_divisor, 2711);
    for (int period = 1; period < 33; ++period) {
        next_period();
        EXPECT_EQ(speaker.remaining_periods, 33 - period);
        ASSERT_TRUE(speaker_busy());
    }
    next_period();
    EXPECT_FALSE(speaker_busy());
    EXPECT_EQ(machine::timer.hook, nullptr);
    EXPECT_FALSE(machine::timer.speaker_gate);
}

TEST_F(SpeakerTest, TheNextEntryIsTakenInThePeriodTheToneEnds) {
    play_tone(440, 1.0f);
    play_tone(880, 2.0f);  // pending 1, nothing sounding yet: the rule holds
    EXPECT_EQ(speaker.pending_tones, 2);
    for (int period = 0; period < 33; ++period)
        next_period();
    EXPECT_EQ(speaker.remaining_periods, 1);
    EXPECT_EQ(machine::timer.channel2_divisor, 2711);
    next_period();
    EXPECT_EQ(speaker.remaining_periods, 66);
    EXPECT_EQ(speaker.pending_tones, 0);
    EXPECT_EQ(machine::timer.channel2_divisor, 1355);
    EXPECT_TRUE(machine::timer.speaker_gate);
}

TEST_F(SpeakerTest, RuleCountMovesInEveryPeriodAfterWhichTheRuleHolds) {
    play_tone(440, 1.0f);
    play_tone(440, 1.0f);  // nothing sounds yet: the rule holds
    EXPECT_EQ(speaker.rule_periods, 0u);
    // One frame at a time the lead is one period. Periods 0..32 leave the first tone sounding
    // with the second queued behind it, 66 periods and fewer still to sound; periods 33..64 leave
    // the second alone with 33..2 periods left.
    for (int period = 0; period < 65; ++period)
        next_period();
    EXPECT_EQ(speaker.rule_periods, 0u);
    next_period();
    EXPECT_EQ(speaker.rule_periods, 1u);
    // The period after it, in which the hook silences the speaker, holds too.
    next_period();
    EXPECT_EQ(speaker.rule_periods, 2u);
    EXPECT_FALSE(speaker_busy());
}

TEST_F(SpeakerTest, TheLeadIsWhatTheNextBufferWillRender) {
    // With a buffer of 512 frames the program next acts before the buffer after this one, so the
    // rule holds from the first period of the buffer before the one in which the tone ends.
    play_tone(440, 1.0f);
    const auto end_buffer = static_cast<std::int64_t>(frames_of_periods(33)) / 512;
    for (std::int64_t buffer = 0; buffer < end_buffer - 1; ++buffer) {
        device.render(512, 512);
        ASSERT_EQ(speaker.rule_periods, 0u) << "buffer " << buffer;
        ASSERT_GT(machine::timer.lead_periods, 5u);
        ASSERT_LE(machine::timer.lead_periods, 12u);
    }
    device.render(512, 512);
    EXPECT_GT(speaker.rule_periods, 0u);
    EXPECT_TRUE(speaker_busy());
}

TEST_F(SpeakerTest, EntriesCrossTheEndOfTheRingIntact) {
    // The generator's pattern on one thread: queue whenever the waiting rule holds. Positions
    // advance 5 bytes a tone, so 45 tones wrap the 192-byte ring twice, some entries straddling.
    std::vector<std::uint16_t> loaded;
    play_tone(100, 1.0f);
    for (int tone = 1; tone <= 45; ++tone) {
        // One frame at a time: the rule holds in the last period of a tone sounding alone.
        while (speaker.pending_tones != 0 || speaker.remaining_periods > 1) {
            const std::uint16_t before = machine::timer.channel2_divisor;
            next_period();
            if (machine::timer.channel2_divisor != before || loaded.empty()) {
                loaded.push_back(machine::timer.channel2_divisor);
            }
        }
        play_tone(static_cast<std::int16_t>(100 + tone), 1.0f);
    }
    ASSERT_GE(loaded.size(), 40u);
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        EXPECT_EQ(loaded[i], 1193180 / (100 + i)) << "tone " << i;
    }
}

TEST_F(SpeakerTest, ToneSoundsForItsLengthInPeriods) {
    play_tone(440, 1.0f);
    const std::size_t frames = frames_of_periods(40);
    EXPECT_EQ(
        first_difference(device.render(frames, 256), expected_sound(back_to_back({2711}), frames)),
        std::nullopt);
}

TEST_F(SpeakerTest, DurationZeroCutsOffAtTheNextBoundary) {
    play_tone(440, 10.0f);
    std::vector<float> heard = device.render(frames_of_periods(5) + 10, 1);
    play_tone(5, 0.0f);
    EXPECT_FALSE(speaker_busy());
    EXPECT_EQ(speaker.bytes_used, 0);
    const std::vector<float> rest = device.render(frames_of_periods(20), 1);
    heard.insert(heard.end(), rest.begin(), rest.end());
    const std::vector<float> expected =
        expected_sound({{0, 2711, true}, {6 * period_clocks, 2711, false}}, heard.size());
    EXPECT_EQ(first_difference(heard, expected), std::nullopt);
    EXPECT_EQ(heard.back(), 0.0f);
}

// The generator's pattern: each call right after the one before returns.
std::vector<float> play_in_buffers(fakes::VirtualSoundDevice& device,
                                   const std::vector<std::int16_t>& frequencies, std::size_t frames,
                                   std::size_t buffer_frames) {
    speaker = Speaker{};
    machine::sound_stop();
    machine::timer = machine::Timer{};
    machine::sound_setup();
    return device.run(
        [&] {
            for (std::int16_t frequency : frequencies)
                play_tone(frequency, 1.0f);
        },
        frames, buffer_frames);
}

TEST_F(SpeakerTest, ThreadsRepeatedTonesJoinWithoutGapsWhateverTheBufferSize) {
    std::vector<std::int16_t> frequencies;
    std::vector<std::uint16_t> divisors;
    for (int tone = 0; tone < 45; ++tone) {
        const auto frequency = static_cast<std::int16_t>(tone < 20 ? 440 : 300 + 97 * tone);
        frequencies.push_back(frequency);
        divisors.push_back(static_cast<std::uint16_t>(1193180 / frequency));
    }
    const std::size_t frames = frames_of_periods(45 * 33 + 40) / 512 * 512;
    const std::vector<float> expected = expected_sound(back_to_back(divisors), frames);
    for (std::size_t buffer_frames : {1u, 256u, 512u}) {
        std::vector<float> heard = play_in_buffers(device, frequencies, frames, buffer_frames);
        heard.resize(frames);
        EXPECT_EQ(first_difference(heard, expected), std::nullopt)
            << buffer_frames << "-frame buffers";
    }
}

// The buffer of `buffer_frames` frames that holds boundary `boundary`.
std::int64_t buffer_of_boundary(std::int64_t boundary, std::size_t buffer_frames) {
    return static_cast<std::int64_t>(frames_of_periods(boundary) / buffer_frames);
}

// Where a call waiting for a tone that ends at boundary `end` is let go, as the buffer holding the
// last boundary passed: in the tone's last period when buffers are a frame long; otherwise in the
// buffer before the one in which the tone ends, so that the call queues before that buffer is
// rendered.
std::int64_t release_buffer(std::int64_t end, std::size_t buffer_frames) {
    if (buffer_frames == 1) return buffer_of_boundary(end - 1, 1);
    return buffer_of_boundary(end, buffer_frames) - 1;
}

// Runs `program` on the virtual device in buffers of `buffer_frames`; returns what it rendered.
std::vector<float> run_in_buffers(fakes::VirtualSoundDevice& device,
                                  const std::function<void()>& program, std::size_t frames,
                                  std::size_t buffer_frames) {
    speaker = Speaker{};
    machine::sound_stop();
    machine::timer = machine::Timer{};
    machine::sound_setup();
    std::vector<float> heard = device.run(program, frames, buffer_frames);
    heard.resize(frames);
    return heard;
}

// The buffer holding the last boundary passed, read by the program as a call returns.
std::int64_t buffer_now(std::size_t buffer_frames) {
    machine::TimerMask mask = machine::mask_timer();
    return buffer_of_boundary(static_cast<std::int64_t>(machine::timer.periods) - 1, buffer_frames);
}

TEST_F(SpeakerTest, ThreadsEachCallIsReleasedInTheLastStretchOfTheToneBefore) {
    // Calls back to back, as fast as the program can make them. The first finds the speaker
    // idle, the second finds the first tone not yet started: both go on at once. From then on
    // the queue holds one tone behind the sounding one at most, and call n goes on once tone
    // n - 1, sounding alone, ends within the lead.
    constexpr int calls = 8;
    const std::size_t frames = frames_of_periods(33 * calls + 40) / 512 * 512;
    const std::vector<float> expected =
        expected_sound(back_to_back(std::vector<std::uint16_t>(calls, 2711)), frames);
    for (std::size_t buffer_frames : {1u, 256u, 512u}) {
        std::vector<std::int64_t> returned;
        const std::vector<float> heard = run_in_buffers(
            device,
            [&] {
                for (int call = 0; call < calls; ++call) {
                    play_tone(440, 1.0f);
                    returned.push_back(call < 2 ? -1 : buffer_now(buffer_frames));
                }
            },
            frames, buffer_frames);
        std::vector<std::int64_t> due{-1, -1};
        for (int call = 3; call <= calls; ++call)
            due.push_back(release_buffer(33 * (call - 1), buffer_frames));
        EXPECT_EQ(returned, due) << buffer_frames << "-frame buffers";
        EXPECT_EQ(first_difference(heard, expected), std::nullopt)
            << buffer_frames << "-frame buffers";
    }
}

TEST_F(SpeakerTest, ThreadsACallThatFindsAToneSoundingAloneWaitsForItsLastStretchAndJoins) {
    // A first pass that took a while: the first tone sounds, nothing behind it. The call waits
    // for that tone's last stretch rather than queuing a whole tone ahead, and still joins.
    const std::size_t frames = frames_of_periods(2 * 33 + 40) / 512 * 512;
    const std::vector<float> expected = expected_sound(back_to_back({2711, 1355}), frames);
    for (std::size_t buffer_frames : {1u, 256u, 512u}) {
        std::int64_t returned = 0;
        const std::vector<float> heard = run_in_buffers(
            device,
            [&] {
                play_tone(440, 1.0f);
                {
                    machine::TimerMask mask = machine::mask_timer();
                    machine::wait_for_timer(mask, [] { return machine::timer.periods >= 5; });
                }
                play_tone(880, 1.0f);
                returned = buffer_now(buffer_frames);
            },
            frames, buffer_frames);
        EXPECT_EQ(returned, release_buffer(33, buffer_frames)) << buffer_frames;
        EXPECT_EQ(first_difference(heard, expected), std::nullopt) << buffer_frames;
    }
}

TEST_F(SpeakerTest, ThreadsAnIllegalFrequencyIsRefusedAfterTheWait) {
    std::uint64_t refused_at = 0;
    std::optional<std::uint16_t> error;
    device.run(
        [&] {
            play_tone(440, 1.0f);
            play_tone(440, 1.0f);
            error = error_of(36, 1.0f);
            machine::TimerMask mask = machine::mask_timer();
            refused_at = machine::timer.periods;
        },
        frames_of_periods(80), 1);
    EXPECT_EQ(error, std::optional<std::uint16_t>(5));
    // The second tone went in before the first had started, so the third call waited for the
    // last period of the second, which begins at boundary 65.
    EXPECT_EQ(refused_at, 66u);
    // Nothing was queued: the second tone was the last.
    EXPECT_FALSE(speaker_busy());
}

TEST_F(SpeakerTest, ThreadsWaitIdleReturnsWhenTheLastToneHasEnded) {
    std::uint64_t idle_at = 0;
    device.run(
        [&] {
            play_tone(440, 2.0f);
            play_tone(440, 1.0f);
            speaker_wait_idle();
            machine::TimerMask mask = machine::mask_timer();
            idle_at = machine::timer.periods;
        },
        frames_of_periods(120), 1);
    // Boundaries 0..99: the hook silences at boundary 99.
    EXPECT_EQ(idle_at, 100u);
}

TEST_F(SpeakerTest, ThreadsPlaysAgainstAFreeRunningAudioThread) {
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        while (!stop.load())
            device.render(64, 64);
    });
    for (int tone = 0; tone < 30; ++tone)
        play_tone(static_cast<std::int16_t>(200 + tone), 0.1f);
    speaker_wait_idle();
    EXPECT_FALSE(speaker_busy());
    play_tone(440, 100.0f);
    speaker_silence();
    EXPECT_FALSE(speaker_busy());
    stop.store(true);
    audio.join();
}

}  // namespace
}  // namespace zt
