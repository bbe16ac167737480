#include "machine/pc/timer.hpp"

#include "machine/threads.hpp"

namespace zt::machine {

Timer timer;

namespace {
// The interrupt controller's mask and the program's wake-up, one pair for the whole process.
// Never destroyed: the audio thread may still run while the process exits.
std::mutex& timer_lock = *new std::mutex;
Condition& timer_changed = *new Condition;
}  // namespace

TimerMask mask_timer() {
    return TimerMask(timer_lock);
}

void timer_notify() {
    timer_changed.notify_all();
}

void timer_sleep(TimerMask& mask, Deadline deadline) {
    if (deadline == no_deadline) {
        timer_changed.wait(mask);
    } else {
        timer_changed.wait_until(mask, deadline);
    }
}

void wait_timer(TimerMask& mask, TimerWake wake, Deadline deadline) {
    timer.program_waiting = true;
    timer.program_wakes_every_period = wake == TimerWake::every_period;
    timer.program_checked_wakes = timer.wakes;
    // Lets a clock that advances only while the program waits see that it now does.
    timer_notify();
    timer_sleep(mask, deadline);
    timer.program_waiting = false;
}

namespace {

void wait_masked_for_program(TimerMask& mask, Deadline deadline) {
    while (!(timer.program_waiting && timer.program_checked_wakes == timer.wakes) &&
           std::chrono::steady_clock::now() < deadline) {
        timer_sleep(mask, deadline);
    }
}

}  // namespace

void wait_for_program(Deadline deadline) {
    TimerMask mask = mask_timer();
    wait_masked_for_program(mask, deadline);
}

std::uint64_t program_wakes() {
    TimerMask mask = mask_timer();
    return timer.wakes;
}

void wait_for_program(std::uint64_t seen, Deadline deadline) {
    TimerMask mask = mask_timer();
    if (timer.wakes != seen) wait_masked_for_program(mask, deadline);
}

namespace {

// How many boundaries (from boundary 0 on) lie in the frames before `frame`: boundary k lies in
// frame floor(2048k * units_per_clock / units_per_frame).
std::uint64_t boundaries_before(std::int64_t frame) {
    constexpr std::int64_t period_units = timer_period_clocks * units_per_clock;
    return static_cast<std::uint64_t>((frame * units_per_frame + period_units - 1) / period_units);
}

// `horizon`: the boundaries that will have passed once a buffer as long as this one has followed.
void period_boundary(TimerEngine& engine, std::int64_t clock, std::uint64_t horizon) {
    std::uint16_t divisor = 0;
    bool gate = false;
    bool wake = false;
    const bool sounding = !square_wave_silent(engine.wave);
    {
        TimerMask mask = mask_timer();
        timer.lead_periods = horizon - engine.boundaries - 1;
        if (timer.hook != nullptr) timer.hook();
        ++timer.periods;
        divisor = timer.channel2_divisor;
        gate = timer.speaker_gate;
        timer.sounding = sounding || gate;
        wake = timer.program_waiting && (timer.wake_program || timer.program_wakes_every_period);
        timer.wake_program = false;
        if (wake) ++timer.wakes;
    }
    if (wake) timer_notify();
    if (divisor != engine.divisor || gate != engine.gate) {
        square_wave_set(engine.wave, clock, divisor, gate);
        engine.divisor = divisor;
        engine.gate = gate;
    }
}

}  // namespace

void timer_render(TimerEngine& engine, std::span<float> output) {
    // The next buffer is taken to be as long as this one: devices keep their buffer size.
    const std::uint64_t horizon =
        boundaries_before(engine.frames + 2 * static_cast<std::int64_t>(output.size()));
    while (!output.empty()) {
        // The boundary's frame follows from its number exactly, so no rounding accumulates:
        // boundary k lies at clock 2048k, in the frame holding 2048k * 48000/1193180.
        const auto clock = static_cast<std::int64_t>(engine.boundaries) * timer_period_clocks;
        const std::int64_t boundary_frame = clock * units_per_clock / units_per_frame;
        const std::int64_t end = engine.frames + static_cast<std::int64_t>(output.size());
        if (boundary_frame >= end) {
            square_wave_render(engine.wave, output);
            engine.frames = end;
            return;
        }
        const auto before = static_cast<std::size_t>(boundary_frame - engine.frames + 1);
        square_wave_render(engine.wave, output.first(before));
        engine.frames += static_cast<std::int64_t>(before);
        output = output.subspan(before);
        period_boundary(engine, clock, horizon);
        ++engine.boundaries;
    }
}

}  // namespace zt::machine
