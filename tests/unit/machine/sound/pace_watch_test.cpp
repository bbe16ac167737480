#include "machine/sound/pace_watch.hpp"

#include "machine/pc/square_wave.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>

namespace zt::machine {
namespace {

using std::chrono::milliseconds;

const Instant begin = Instant{} + std::chrono::hours(1);

// Frames a device rendered by `ms` after it started, in whole 512-frame buffers.
using Device = std::function<std::int64_t(std::int64_t ms)>;

std::int64_t buffers_at(std::int64_t frames_per_s, std::int64_t ms) {
    return frames_per_s * ms / 1000 / 512 * 512;
}

// Frames of a device that takes `burst` frames at once, `burst` frames' time apart, from
// `phase_ms`.
std::int64_t bursts_at(std::int64_t burst, std::int64_t ms, std::int64_t phase_ms = 0) {
    return (48000 * (ms + phase_ms) / 1000 / burst + 1) * burst;
}

struct PaceCase {
    std::string name;
    Device device;
    std::optional<PaceVerdict> verdict;  // none: fine throughout
    std::int64_t earliest_ms = 0;        // the verdict falls in [earliest_ms, latest_ms]
    std::int64_t latest_ms = 0;
    std::int64_t burst_frames = 0;  // what the device says it pulls at once
};

// Looks every 100 ms for ten seconds; returns the first verdict other than fine, and when.
std::pair<PaceVerdict, std::int64_t> watch_for_ten_seconds(const Device& device,
                                                           std::int64_t burst_frames = 0) {
    PaceWatch watch;
    watch.burst_frames = burst_frames;
    pace_restart(watch, begin, device(0));
    for (std::int64_t ms = 100; ms <= 10'000; ms += 100) {
        const PaceVerdict verdict = pace_look(watch, begin + milliseconds(ms), device(ms));
        if (verdict != PaceVerdict::fine) return {verdict, ms};
    }
    return {PaceVerdict::fine, 0};
}

TEST(PaceWatchTest, JudgesTheCallbacksPace) {
    // SDL's timer for a removed device: 50,300 frames a second.
    const std::vector<PaceCase> cases = {
        {"exact", [](std::int64_t ms) { return buffers_at(48000, ms); }, {}, 0, 0},
        {"one percent fast", [](std::int64_t ms) { return buffers_at(48480, ms); }, {}, 0, 0},
        {"one percent slow", [](std::int64_t ms) { return buffers_at(47520, ms); }, {}, 0, 0},
        {"four buffers at once at the start",
         [](std::int64_t ms) { return 2048 + buffers_at(48000, ms); },
         {},
         0,
         0},
        // A PipeWire graph forced to a larger quantum, Firefox's bursts of eight quanta on
        // PulseAudio: on the average exact, however the looks fall among the bursts.
        {"cycles of 2048 frames",
         [](std::int64_t ms) { return bursts_at(2048, ms); },
         {},
         0,
         0,
         2048},
        {"cycles of 4096 frames",
         [](std::int64_t ms) { return bursts_at(4096, ms); },
         {},
         0,
         0,
         4096},
        {"cycles of 4096 frames, 40 ms later",
         [](std::int64_t ms) { return bursts_at(4096, ms, 40); },
         {},
         0,
         0,
         4096},
        {"bursts of 1024 frames",
         [](std::int64_t ms) { return bursts_at(1024, ms); },
         {},
         0,
         0,
         1024},
        {"cycles of 4096 frames, 5% fast",
         [](std::int64_t ms) { return bursts_at(4096, ms * 105 / 100); }, PaceVerdict::off_pace,
         2000, 4000, 4096},
        // A device that says nothing of bursts is judged as before.
        {"cycles of 4096 frames from a device that does not say so",
         [](std::int64_t ms) { return bursts_at(4096, ms); }, PaceVerdict::off_pace, 2000, 3000},
        {"taking frames as fast as they come from 3 s",
         [](std::int64_t ms) {
             return ms < 3000 ? buffers_at(48000, ms) : buffers_at(48000, 3000) + ms * 100'000;
         },
         PaceVerdict::off_pace, 3000, 3200, 4096},
        // A stall and its catching up is no burst: the removed device's timer, found as fast
        // as without bursts.
        {"the removed device's timer after a 300 ms stall from 3 s",
         [](std::int64_t ms) {
             if (ms < 3000) return buffers_at(48000, ms);
             if (ms < 3300) return buffers_at(48000, 3000);
             return buffers_at(48000, 3000) + buffers_at(50300, ms - 3000);
         },
         PaceVerdict::off_pace, 3900, 5100, 1024},
        {"the removed device's timer from 3 s",
         [](std::int64_t ms) {
             return ms < 3000 ? buffers_at(48000, ms)
                              : buffers_at(48000, 3000) + buffers_at(50300, ms - 3000);
         },
         PaceVerdict::off_pace, 3900, 5100},
        {"three percent slow from the start", [](std::int64_t ms) { return buffers_at(46560, ms); },
         PaceVerdict::off_pace, 2400, 2500},
        {"no call after 4 s",
         [](std::int64_t ms) { return buffers_at(48000, std::min<std::int64_t>(ms, 4000)); },
         PaceVerdict::stalled, 4500, 4600},
        {"no call at all", [](std::int64_t) { return std::int64_t{0}; }, PaceVerdict::stalled, 500,
         600},
    };
    for (const PaceCase& c : cases) {
        const auto [verdict, at_ms] = watch_for_ten_seconds(c.device, c.burst_frames);
        if (!c.verdict) {
            EXPECT_EQ(verdict, PaceVerdict::fine) << c.name << " at " << at_ms << " ms";
            continue;
        }
        EXPECT_EQ(verdict, *c.verdict) << c.name;
        EXPECT_GE(at_ms, c.earliest_ms) << c.name;
        EXPECT_LE(at_ms, c.latest_ms) << c.name;
    }
}

TEST(PaceWatchTest, AWatchHeldUpJudgesAfreshInsteadOfCallingTheDeviceStalled) {
    // The whole process stopped for 3 s (a shell's job control): no frames, and no looks.
    PaceWatch watch;
    pace_restart(watch, begin, 0);
    for (std::int64_t ms = 100; ms <= 2000; ms += 100)
        ASSERT_EQ(pace_look(watch, begin + milliseconds(ms), buffers_at(48000, ms)),
                  PaceVerdict::fine);
    const std::int64_t held = buffers_at(48000, 2000);
    for (std::int64_t ms = 5000; ms <= 10'000; ms += 100) {
        ASSERT_EQ(pace_look(watch, begin + milliseconds(ms), held + buffers_at(48000, ms - 5000)),
                  PaceVerdict::fine)
            << ms;
    }
}

// Where our own clock goes on: the frames rendered at the anchor, due at the anchor's time on
// the timeline of an exact device.
TEST(PaceWatchTest, TheAnchorIsTheLastMomentTheDeviceWasOnTime) {
    struct AnchorCase {
        std::string name;
        Device device;
        PaceVerdict verdict;
    };
    const std::vector<AnchorCase> cases = {
        {"running fast from 3 s",
         [](std::int64_t ms) {
             return ms < 3000 ? buffers_at(48000, ms)
                              : buffers_at(48000, 3000) + buffers_at(50300, ms - 3000);
         },
         PaceVerdict::off_pace},
        {"stopped at 4 s",
         [](std::int64_t ms) { return buffers_at(48000, std::min<std::int64_t>(ms, 4000)); },
         PaceVerdict::stalled},
    };
    for (const AnchorCase& c : cases) {
        PaceWatch watch;
        pace_restart(watch, begin, 0);
        PaceVerdict verdict = PaceVerdict::fine;
        for (std::int64_t ms = 100; ms <= 10'000 && verdict == PaceVerdict::fine; ms += 100)
            verdict = pace_look(watch, begin + milliseconds(ms), c.device(ms));
        ASSERT_EQ(verdict, c.verdict) << c.name;
        const PaceSample anchor = pace_anchor(watch, verdict);
        const double on_time_ms = static_cast<double>(anchor.frames) * 1000.0 / sample_rate_hz;
        const double anchor_ms =
            std::chrono::duration<double, std::milli>(anchor.at - begin).count();
        // Within the 100 ms between looks, at the exact pace: one buffer of 10.7 ms.
        EXPECT_NEAR(anchor_ms, on_time_ms, 100.0 * 0.049 + 10.7) << c.name;
    }
}

// A device that keeps no time is told from one with a buffer, from one whose clock is a little
// fast, and from a process held up, at the first look where it has run race_lead past them.
TEST(RaceWatchTest, ADeviceThatKeepsNoTimeIsToldAtOnce) {
    struct RaceCase {
        std::string name;
        Device device;
        std::int64_t raced_at_ms;  // 0: never within ten minutes
    };
    const std::vector<RaceCase> cases = {
        {"exact", [](std::int64_t ms) { return buffers_at(48000, ms); }, 0},
        {"a 200 ms buffer filled at the start",
         [](std::int64_t ms) { return 9600 + buffers_at(48000, ms); }, 0},
        {"one percent fast for ten minutes", [](std::int64_t ms) { return buffers_at(48480, ms); },
         0},
        {"stalled for 3 s, then its buffer filled again",
         [](std::int64_t ms) {
             return ms < 2000 ? 2048 + buffers_at(48000, ms)
                              : 2048 + buffers_at(48000, std::max<std::int64_t>(2000, ms - 3000));
         },
         0},
        // ALSA's null plugin: a buffer every few microseconds.
        {"a million frames a second", [](std::int64_t ms) { return buffers_at(1'000'000, ms); },
         100},
        {"keeping time, then none from 5 s",
         [](std::int64_t ms) {
             return buffers_at(48000, ms) + (ms < 5000 ? 0 : buffers_at(1'000'000, ms - 5000));
         },
         5100},
        {"half again as fast", [](std::int64_t ms) { return buffers_at(72000, ms); }, 600},
    };
    for (const RaceCase& c : cases) {
        RaceWatch watch;
        race_restart(watch, begin);
        std::int64_t raced_at_ms = 0;
        for (std::int64_t ms = 100; ms <= 600'000 && raced_at_ms == 0; ms += 100) {
            const Instant now = begin + milliseconds(ms);
            if (race_look(watch, now, c.device(ms))) raced_at_ms = ms;
            // A device that keeps time never reaches its budget before the next look.
            if (c.raced_at_ms == 0) {
                EXPECT_GT(race_budget(watch, now, milliseconds(200)), c.device(ms + 200))
                    << c.name << " at " << ms << " ms";
            }
        }
        EXPECT_EQ(raced_at_ms, c.raced_at_ms) << c.name;
    }
}

}  // namespace
}  // namespace zt::machine
