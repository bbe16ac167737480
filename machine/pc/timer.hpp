#pragma once
// The timer interrupt as the sound device's sample clock drives it: every 2048 timer clocks
// (2048/1193180 s, about 82.39 frames at 48 kHz) a period boundary, at which the installed hook
// runs with the timer masked, and after which the port values it wrote reach the square wave.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "machine/pc/square_wave.hpp"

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
    // Boundaries still to come, after the one just passed, before the buffer that follows the one
    // being rendered is done. The program can act only between buffers, so what must be queued
    // before some boundary must be queued before the buffer holding it: at most this far ahead.
    // 0 with one-frame buffers; 6 to 12 with 512 frames (a buffer is 6.2 periods).
    std::uint64_t lead_periods = 0;
    bool sounding = false;  // the rendered speaker output is not yet silent
    // Set by a hook that changed what the program may wait for; the boundary then wakes it.
    bool wake_program = false;
    // While the program blocks in wait_timer: how it wants waking, and how many wake-ups it had
    // seen when it last looked (a clock that runs only while the program waits needs to know).
    bool program_waiting = false;
    bool program_wakes_every_period = false;
    std::uint64_t wakes = 0;
    std::uint64_t program_checked_wakes = 0;
};

extern Timer timer;

using TimerMask = std::unique_lock<std::mutex>;

// Masks the timer interrupt for the guard's lifetime: no hook runs and the Timer record (and
// what the hook shares) may be read and changed. Never held across I/O, allocation or a wait.
[[nodiscard]] TimerMask mask_timer();

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline no_deadline = Deadline::max();

// Waking the program at every boundary costs a thread switch each 1.7 ms, most of the CPU a
// playing program would use; a hook that knows what matters asks for the wake-ups it needs.
enum class TimerWake { every_period, when_hook_asks };

// The program's wait: unmasks, sleeps until a boundary wakes it (or `deadline`), masks again.
void wait_timer(TimerMask& mask, TimerWake wake, Deadline deadline = no_deadline);

// Waits, the timer unmasked meanwhile, until `ready()` (checked with the timer masked) holds.
template <typename Ready>
void wait_for_timer(TimerMask& mask, Ready ready, TimerWake wake = TimerWake::every_period) {
    while (!ready())
        wait_timer(mask, wake);
}

// Wakes whoever sleeps in timer_sleep: a boundary waking the program, or the program beginning
// to wait.
void timer_notify();
// Unmasks, sleeps until timer_notify (or `deadline`), masks again.
void timer_sleep(TimerMask& mask, Deadline deadline = no_deadline);

// For an audio thread about to render a buffer earlier than its time (buffers that a lost
// device owes): waits, the timer unmasked meanwhile, until the program waits again having seen
// every wake-up, or until `deadline` for a program busy elsewhere. Rendered back to back, such
// buffers would run the tone queue dry before the program, woken by the first of them, could
// queue its next tone: a gap, and every later tone off its time.
void wait_for_program(Deadline deadline);

// The wake-ups the program has been given so far (the timer masked for the read).
std::uint64_t program_wakes();

// For an audio thread about to render its next buffer: when the program has been woken since
// `seen` wake-ups (read before the buffer before was rendered, whose wake-up lets the program
// queue for this one), waits as wait_for_program does; otherwise returns at once. A program that is
// late to queue (a loaded machine, a burst of buffers that a device asks for at once) then holds
// the audio thread up rather than leave a gap in the tone.
void wait_for_program(std::uint64_t seen, Deadline deadline);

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
