#pragma once
// The Speaker: square-wave tones queued by play_tone and played by the timer hook, one
// timer period (2048/1193180 s) at a time.
#include <cstdint>
#include <source_location>

namespace zt {

// Raises error 5 for a negative duration, a duration above 65535 ticks, or (after the wait)
// a frequency of 1..36 or below 0; waits until the tone before is in its last timer period,
// then queues one tone of floor-rounded 33-periods-per-tick length. Duration 0 silences.
void play_tone(std::int16_t frequency, float duration,
               std::source_location site = std::source_location::current());
// Reserves the queue and silences the speaker (start-up).
void speaker_init();
// Cuts off whatever sounds at once, empties the queue, removes the hook, speaker off.
void speaker_silence();
// True while the timer hook is installed: a tone sounds or waits.
bool speaker_busy();
// Waits without spinning while speaker_busy() is true (the bell waits on this).
void speaker_wait_idle();

}  // namespace zt
