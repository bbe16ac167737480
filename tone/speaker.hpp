#pragma once
// The Speaker: square-wave tones queued by play_tone and played by the timer hook, one
// timer period (2048/1193180 s) at a time.
#include <array>
#include <cstdint>

#include "compat/cxx20.hpp"

namespace zt {

// Shared by the program and the timer hook; changed only with the timer masked.
struct Speaker {
    // The tone queue: a ring of 192 bytes inside its 256-byte block, of 5-byte tone entries
    // (kind 1, length in periods, divisor; 16-bit values low byte first).
    std::array<std::uint8_t, 256> queue_block{};
    std::uint16_t bytes_used = 0;
    std::uint16_t read_position = 0;
    std::uint16_t write_position = 0;
    std::uint16_t entry_count = 0;

    std::uint16_t pending_tones = 0;      // entries queued and not yet started
    std::uint16_t remaining_periods = 0;  // periods left of the tone now sounding
    std::uint8_t hook_installed = 0;
    // Periods at whose end the waiting rule held: a burst of hook calls may pass through that
    // state in no real time at all, so a waiter goes on when this moves rather than re-reading
    // the counters.
    std::uint64_t rule_periods = 0;
    bool rule_held = false;  // the rule held after the last period
};

extern Speaker speaker;

// Raises error 5 for a negative duration, a duration above 65535 ticks, or (after the wait)
// a frequency of 1..36 or below 0; waits until what sounds and waits ends within the timer's
// lead (the next buffer, or the last timer period), then queues one tone of 33 periods per tick
// (durations rounded to nearest, ties to even). Duration 0 silences.
void play_tone(std::int16_t frequency, float duration,
               SourceLocation site = SourceLocation::current());
// Reserves the queue, silences the speaker and starts the sound device (start-up).
void speaker_init();
// Cuts off whatever sounds at once, empties the queue, removes the hook, speaker off.
void speaker_silence();
// True while the timer hook is installed: a tone sounds or waits.
bool speaker_busy();
// Waits without spinning while speaker_busy() is true (the bell waits on this).
void speaker_wait_idle();

// The handler installed in the timer interrupt while tones play; runs with the timer masked.
void timer_hook();

}  // namespace zt
