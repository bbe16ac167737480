/*
 * Drives timer_render buffer by buffer and checks when the timer's hook runs, what lead it is
 * told, and how its port writes reach the wave. The engine holds the position in frames and
 * boundaries, while the hook and the ports live in the global `timer`, which the tests share. Each
 * test or its helper therefore resets `timer` before use, or a hook left by another would run on.
 * The last two tests take the program's side and wait on the timer under a mask.
 */
#include "machine/pc/timer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/fakes/virtual_sound_device.hpp"

namespace zt::machine {
namespace {

// Multiplies before it divides, so the one rounding down gives the frame that holds the boundary
// and no error adds up from boundary to boundary.
std::int64_t frame_of_boundary(std::int64_t boundary) {
    return boundary * timer_period_clocks * units_per_clock / units_per_frame;
}

// How many boundaries (from boundary 0 on) fall in the first `frames` frames.
std::size_t boundaries_before(std::int64_t frames) {
    const std::int64_t units = frames * units_per_frame;
    const std::int64_t period = timer_period_clocks * units_per_clock;
    // Rounds up, since boundary 0 counts and one exactly at the end does not: with a period of 10,
    // 25 units hold 0, 10 and 20, so 3, and 20 units hold 2.
    return static_cast<std::size_t>((units + period - 1) / period);
}

// The frames in which the hook ran, rendering `frames` frames in buffers of `buffer_frames`.
std::vector<std::int64_t> hook_frames(TimerEngine& engine, std::size_t frames,
                                      std::size_t buffer_frames) {
    // Static so that the hook can reach it without a capture. It outlives the call, hence the
    // clear.
    static std::vector<std::uint64_t> calls;
    calls.clear();
    // Resets the global timer but not the engine, so a caller may start the engine at a later
    // position.
    timer = Timer{};
    timer.hook = [] { calls.push_back(timer.periods); };
    std::vector<std::int64_t> at;
    std::vector<float> buffer(buffer_frames);
    for (std::size_t done = 0; done < frames; done += buffer_frames) {
        const std::size_t before = calls.size();
        // Read before timer_render, which moves engine.frames on.
        const std::int64_t first = engine.frames;
        timer_render(engine,
                     std::span<float>(buffer).first(std::min(buffer_frames, frames - done)));
        // Within a buffer the hook's frame shows in the order of the calls only; one-frame
        // buffers tell it exactly.
        for (std::size_t i = before; i < calls.size(); ++i)
            at.push_back(first);
    }
    timer = Timer{};
    return at;
}

TEST(TimerTest, TheHookRunsInTheFrameOfEachBoundary) {
    TimerEngine engine;
    const std::vector<std::int64_t> at = hook_frames(engine, 48000 * 3, 1);
    // The count comes first: the loop alone would pass if the hook had stopped early.
    ASSERT_EQ(at.size(), boundaries_before(48000 * 3));
    for (std::size_t k = 0; k < at.size(); ++k) {
        ASSERT_EQ(at[k], frame_of_boundary(static_cast<std::int64_t>(k))) << "boundary " << k;
    }
}

TEST(TimerTest, BoundariesDoNotDriftOverHours) {
    // Ten hours in: 1193180 * 36000 / 2048 boundaries, exact to the frame.
    TimerEngine engine;
    // 20973867, the fraction dropped.
    const std::int64_t boundary = 1193180LL * 36000 / 2048;
    // Both fields must agree: `boundaries` is the next boundary to run, and `frames` lies just
    // past the frame of the one before it.
    engine.boundaries = static_cast<std::uint64_t>(boundary);
    engine.frames = frame_of_boundary(boundary - 1) + 1;
    const std::vector<std::int64_t> at = hook_frames(engine, 48000, 1);
    ASSERT_FALSE(at.empty());
    for (std::size_t k = 0; k < at.size(); ++k) {
        ASSERT_EQ(at[k], frame_of_boundary(boundary + static_cast<std::int64_t>(k)));
    }
}

TEST(TimerTest, TheHookRunsOncePerBoundaryWhateverTheBufferSize) {
    // From buffers that hold one boundary at most to one that holds many.
    for (std::size_t buffer_frames : {1u, 83u, 256u, 512u, 4096u}) {
        TimerEngine engine;
        EXPECT_EQ(hook_frames(engine, 48000 * 4, buffer_frames).size(),
                  boundaries_before(48000 * 4))
            << buffer_frames;
    }
}

TEST(TimerTest, TheLeadReachesToTheEndOfTheBufferAfterThisOne) {
    // At each boundary: the boundaries after it whose frames lie before the end of the next
    // buffer, that buffer taken as long as this one.
    static std::vector<std::uint64_t> leads;
    for (std::size_t buffer_frames : {1u, 83u, 256u, 512u}) {
        leads.clear();
        timer = Timer{};
        timer.hook = [] { leads.push_back(timer.lead_periods); };
        TimerEngine engine;
        std::vector<float> buffer(buffer_frames);
        // Whole buffers only: 578 of 83 frames make 47974.
        for (int i = 0; i < 48000 / static_cast<int>(buffer_frames); ++i)
            timer_render(engine, buffer);
        ASSERT_FALSE(leads.empty());
        for (std::size_t k = 0; k < leads.size(); ++k) {
            const auto own = static_cast<std::int64_t>(k);
            // The quotient is the buffer the boundary falls in, and 2 more gives the end of the
            // next one. In 256-frame buffers, frame 300 is in buffer 1, so the end is 3 * 256 =
            // 768.
            const std::int64_t next_end =
                (frame_of_boundary(own) / static_cast<std::int64_t>(buffer_frames) + 2) *
                static_cast<std::int64_t>(buffer_frames);
            std::uint64_t expected = 0;
            while (frame_of_boundary(own + 1 + static_cast<std::int64_t>(expected)) < next_end)
                ++expected;
            ASSERT_EQ(leads[k], expected) << buffer_frames << "-frame buffers, boundary " << k;
        }
    }
    timer = Timer{};
}

// A hook that plays 880 Hz from boundary 3 to boundary 40.
void test_hook() {
    // Inside the hook `periods` is the boundary's own number, which is why the test sets its wave
    // at 3 and 40 periods.
    if (timer.periods == 3) {
        timer.channel2_divisor = 1355;
        timer.speaker_gate = true;
    }
    if (timer.periods == 40) timer.speaker_gate = false;
}

TEST(TimerTest, PortsTheHookWritesReachTheWaveAtTheBoundaryClock) {
    // The expected sound comes from a wave driven by hand, with the same two writes and no timer.
    SquareWave wave;
    std::vector<float> expected(8192, 0.0f);
    const auto boundary_frame = static_cast<std::size_t>(frame_of_boundary(3));
    square_wave_render(wave, std::span<float>(expected).first(boundary_frame + 1));
    // Set at the boundary's exact clock, not at the start of its frame, so the edge keeps its
    // place between two samples.
    square_wave_set(wave, 3 * timer_period_clocks, 1355, true);
    const auto end_frame = static_cast<std::size_t>(frame_of_boundary(40));
    // Starts at boundary_frame + 1 and runs through end_frame, so that frame too is rendered
    // before the gate closes.
    square_wave_render(
        wave, std::span<float>(expected).subspan(boundary_frame + 1, end_frame - boundary_frame));
    square_wave_set(wave, 40 * timer_period_clocks, 1355, false);
    square_wave_render(wave, std::span<float>(expected).subspan(end_frame + 1));

    for (std::size_t buffer_frames : {1u, 100u, 512u}) {
        timer = Timer{};
        timer.hook = &test_hook;
        TimerEngine engine;
        std::vector<float> heard(expected.size());
        for (std::size_t at = 0; at < heard.size(); at += buffer_frames) {
            const std::size_t count = std::min(buffer_frames, heard.size() - at);
            timer_render(engine, std::span<float>(heard).subspan(at, count));
        }
        // Sample for sample, so a write held back to the start or end of a buffer would show.
        EXPECT_EQ(heard, expected) << buffer_frames;
    }
    timer = Timer{};
}

TEST(TimerTest, ThreadsAWaitingProgramWakesAtTheBoundaryItWaitsFor) {
    timer = Timer{};
    TimerEngine engine;
    fakes::VirtualSoundDevice device;
    device.start([&engine](std::span<float> samples) { timer_render(engine, samples); });
    std::vector<std::uint64_t> woke;
    device.run(
        [&] {
            TimerMask mask = mask_timer();
            // A first wait, one for the very next boundary, and a long one.
            for (std::uint64_t until : {5u, 6u, 50u}) {
                wait_for_timer(mask, [until] { return timer.periods >= until; });
                // Read straight after the wait: a late wake would show as a higher count than the
                // one waited for.
                woke.push_back(timer.periods);
            }
        },
        4800, 1);
    EXPECT_EQ(woke, (std::vector<std::uint64_t>{5, 6, 50}));
    timer = Timer{};
}

TEST(TimerTest, ThreadsAWaitWithADeadlineEndsWithoutABoundary) {
    timer = Timer{};
    TimerMask mask = mask_timer();
    // Nothing renders here, so no boundary can end the wait and the deadline has to.
    wait_timer(mask, TimerWake::every_period,
               std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    EXPECT_EQ(timer.periods, 0u);
    EXPECT_FALSE(timer.program_waiting);
}

}  // namespace
}  // namespace zt::machine
