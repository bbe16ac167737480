#include "tone/speaker.hpp"

#include <algorithm>
#include <cmath>

#include "machine/bios.hpp"
#include "machine/pc/timer.hpp"
#include "machine/sound/sound_device.hpp"
#include "runtime/errors.hpp"

namespace zt {

Speaker speaker;

namespace {

constexpr std::uint16_t ring_bytes = 192;
// A new entry goes in only while the ring holds at most this much, so at most 38 entries are
// ever queued and a 5-byte entry always fits.
constexpr std::uint16_t ring_limit_bytes = 187;
constexpr std::uint8_t tone_kind = 1;
constexpr std::int32_t timer_clock_hz = 1193180;
// Frequency 0 plays the divisor of 65535 Hz: 18, a wave of 66.3 kHz, far above hearing, so the
// tone keeps its length in silence.
constexpr std::uint16_t silent_divisor = timer_clock_hz / 65535;
constexpr std::int16_t lowest_frequency = 37;
constexpr std::uint16_t illegal_function_call = 5;

void put_byte(std::uint8_t byte) {
    speaker.queue_block[speaker.write_position] = byte;
    speaker.write_position = static_cast<std::uint16_t>((speaker.write_position + 1) % ring_bytes);
    ++speaker.bytes_used;
}

std::uint8_t take_byte() {
    const std::uint8_t byte = speaker.queue_block[speaker.read_position];
    speaker.read_position = static_cast<std::uint16_t>((speaker.read_position + 1) % ring_bytes);
    --speaker.bytes_used;
    return byte;
}

std::uint16_t take_word() {
    const std::uint8_t low = take_byte();
    const std::uint8_t high = take_byte();
    return static_cast<std::uint16_t>(low | high << 8);
}

// With the timer masked.
void silence_masked() {
    speaker.pending_tones = 0;
    speaker.remaining_periods = 0;
    speaker.hook_installed = 0;
    speaker.bytes_used = 0;
    speaker.read_position = 0;
    speaker.write_position = 0;
    speaker.entry_count = 0;
    speaker.rule_held = false;
    machine::timer.speaker_gate = false;
    machine::timer.hook = nullptr;
}

// The lengths of the tones queued and not yet started, read from the ring.
std::uint32_t queued_periods() {
    std::uint32_t periods = 0;
    for (std::uint16_t tone = 0; tone < speaker.pending_tones; ++tone) {
        const auto at = static_cast<std::uint16_t>(speaker.read_position + 5 * tone);
        periods += speaker.queue_block[(at + 1) % ring_bytes] |
                   speaker.queue_block[(at + 2) % ring_bytes] << 8;
    }
    return periods;
}

// The waiting rule on a sample clock: never while two tones wait to start, and with a tone
// sounding, no earlier than the stretch in which it and everything queued behind it end within
// the timer's lead (the buffer after the one being rendered), or within one period where buffers
// are shorter than that. A call released there queues before the buffer in which the sound
// would run dry is rendered, and no earlier, so no whole tone waits in the queue. Counting what is
// queued, not just the tone sounding, keeps a call that follows at once from queuing a second.
bool waiting_rule_holds() {
    if (speaker.pending_tones > 1) return false;
    if (speaker.remaining_periods == 0) return true;
    const std::uint64_t lead = std::max<std::uint64_t>(1, machine::timer.lead_periods);
    return speaker.remaining_periods + queued_periods() <= lead;
}

}  // namespace

void timer_hook() {
    const std::uint16_t bytes_before = speaker.bytes_used;
    if (speaker.remaining_periods > 0) --speaker.remaining_periods;
    if (speaker.remaining_periods == 0) {
        if (speaker.bytes_used == 0) {
            silence_masked();
            machine::timer.wake_program = true;
        } else {
            // The gate stays as it is, so the next tone follows without a gap.
            if (take_byte() == tone_kind) {
                --speaker.pending_tones;
                --speaker.entry_count;
            }
            speaker.remaining_periods = take_word();
            machine::timer.channel2_divisor = take_word();
            if (bytes_before > ring_limit_bytes && speaker.bytes_used <= ring_limit_bytes) {
                machine::timer.wake_program = true;
            }
        }
    }
    // No interrupt is passed on to a time-of-day handler: the system keeps its own clock.
    if (waiting_rule_holds()) {
        // A waiter sleeps only while the rule does not hold, so the period in which it begins to
        // hold is the one to wake it; the rest of the stretch passes without a wake-up.
        if (!speaker.rule_held) machine::timer.wake_program = true;
        speaker.rule_held = true;
        ++speaker.rule_periods;
    } else {
        speaker.rule_held = false;
    }
}

void play_tone(std::int16_t frequency, float duration, SourceLocation site) {
    if (std::signbit(duration)) raise_error(illegal_function_call, location_of(site));
    if ((bit_cast<std::uint32_t>(duration) >> 16) == 0) {
        speaker_silence();
        return;
    }
    // Written as a negated test so that a non-number is refused too.
    if (!(std::nearbyint(duration) <= 65535.0f)) {
        raise_error(illegal_function_call, location_of(site));
    }
    // The product of a single and 22 is exact in a double, as it was in the FPU's registers.
    const double scaled = std::nearbyint(static_cast<double>(duration) * 22.0);
    const auto u = static_cast<std::uint32_t>(std::min(scaled, 65535.0));
    if (u == 0) return;
    // Decided now, raised after the wait: no error leaves with the timer masked.
    const bool audible = frequency >= lowest_frequency;
    const bool valid = audible || frequency == 0;
    const auto divisor =
        static_cast<std::uint16_t>(audible ? timer_clock_hz / frequency : silent_divisor);
    const auto length = static_cast<std::uint16_t>(std::min<std::uint32_t>(u + u / 2, 65535));
    // The screen is shown before the wait, so a pass's value line is seen as it is written,
    // not a tone later at the next key poll.
    machine::present();
    {
        machine::TimerMask mask = machine::mask_timer();
        // The rule is checked once as it stands; after that the call goes on when the hook has
        // counted a period in which it held: on the sample clock such a period may pass inside
        // one buffer's burst, before a woken waiter could look at the counters again.
        if (!waiting_rule_holds()) {
            // What the hook last saw may be undone by a tone queued since: the next period in
            // which the rule holds must wake this waiter.
            speaker.rule_held = false;
            const std::uint64_t seen = speaker.rule_periods;
            machine::wait_for_timer(
                mask, [seen] { return speaker.rule_periods != seen; },
                machine::TimerWake::when_hook_asks);
        }
        if (valid) {
            machine::wait_for_timer(
                mask, [] { return speaker.bytes_used <= ring_limit_bytes; },
                machine::TimerWake::when_hook_asks);
            put_byte(tone_kind);
            put_byte(static_cast<std::uint8_t>(length & 0xFF));
            put_byte(static_cast<std::uint8_t>(length >> 8));
            put_byte(static_cast<std::uint8_t>(divisor & 0xFF));
            put_byte(static_cast<std::uint8_t>(divisor >> 8));
            ++speaker.pending_tones;
            ++speaker.entry_count;
            if (speaker.hook_installed == 0) {
                // The hook runs from the next period boundary on and loads the first divisor
                // there; opening the gate restarts channel 2 as its control word did.
                speaker.hook_installed = 1;
                machine::timer.hook = &timer_hook;
                machine::timer.speaker_gate = true;
            }
        }
    }
    if (!valid) raise_error(illegal_function_call, location_of(site));
}

void speaker_init() {
    speaker_silence();
    machine::sound_setup();
}

void speaker_silence() {
    machine::TimerMask mask = machine::mask_timer();
    silence_masked();
}

bool speaker_busy() {
    machine::TimerMask mask = machine::mask_timer();
    return speaker.hook_installed != 0;
}

void speaker_wait_idle() {
    machine::present();
    machine::TimerMask mask = machine::mask_timer();
    machine::wait_for_timer(
        mask, [] { return speaker.hook_installed == 0; }, machine::TimerWake::when_hook_asks);
}

}  // namespace zt
