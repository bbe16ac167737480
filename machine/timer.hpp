#pragma once
// The timer interrupt as the sound device's sample clock drives it: every 2048 timer clocks
// (2048/1193180 s, about 82.39 frames at 48 kHz) a period boundary, at which the installed hook
// runs with the timer masked, and after which the port values it wrote reach the square wave.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "machine/square_wave.hpp"

namespace zt::machine {

inline constexpr std::int64_t timer_period_clocks = 2048;

// A handler installed in the timer interrupt; runs with the timer masked.
using TimerHook = void (*)();

// What the program and the timer interrupt share; only behind mask_timer().
struct Timer {
    TimerHook hook = nullptr;            // the installed handler; none at the normal rate
    std::uint16_t channel2_divisor = 0;  // port 42h
    bool speaker_gate = false;           // port 61h bits 0 (timer 2 gate) and 1 (speaker data)
    std::uint64_t periods = 0;           // period boundaries passed since the sound started
    bool sounding = false;               // the rendered speaker output is not yet silent
    // While the program blocks in wait_timer_period: the boundary count it last looked at.
    bool program_waiting = false;
    std::uint64_t program_checked_periods = 0;
};

extern Timer timer;

using TimerMask = std::unique_lock<std::mutex>;

// Masks the timer interrupt for the guard's lifetime: no hook runs and the Timer record (and
// what the hook shares) may be read and changed. Never held across I/O, allocation or a wait.
[[nodiscard]] TimerMask mask_timer();

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline no_deadline = Deadline::max();

// The program's wait: unmasks, sleeps until a period boundary has been handled (or `deadline`),
// masks again. While it sleeps, Timer records that it waits and what it last saw.
void wait_timer_period(TimerMask& mask, Deadline deadline = no_deadline);

// Wakes whoever sleeps in timer_sleep: after each boundary, and when the program begins to wait.
void timer_notify();
// Unmasks, sleeps until timer_notify (or `deadline`), masks again.
void timer_sleep(TimerMask& mask, Deadline deadline = no_deadline);

// Waits, the timer unmasked meanwhile, until `ready()` (checked with the timer masked) holds.
template <typename Ready>
void wait_for_timer(TimerMask& mask, Ready ready) {
    while (!ready())
        wait_timer_period(mask);
}

// The audio thread's own side of the timer: where the next boundary falls, and the wave.
struct TimerEngine {
    std::int64_t frames = 0;  // frames rendered so far
    std::uint64_t boundaries = 0;
    SquareWave wave;
    // The port values as the wave last took them.
    std::uint16_t divisor = 0;
    bool gate = false;
};

// Renders the next output.size() frames: walks them in timer periods, and at each boundary runs
// the hook (timer masked), hands the port values to the wave and wakes the waiting program.
void timer_render(TimerEngine& engine, std::span<float> output);

}  // namespace zt::machine
