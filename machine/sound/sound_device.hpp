#pragma once
// The sound device: SDL's audio output pulling the timer and the speaker through its callback,
// or, where there is no device, the same rendering paced by a clock of our own.
#include "machine/sound/sound_backend.hpp"

namespace zt::machine {

// What the audio thread owns: the timer engine, the wave and the recording.
struct SoundPath;

// The sound as started.
struct Sound {
    SoundDevice* device = nullptr;  // the started device; null before sound_setup, after sound_stop
    bool device_is_ours = false;    // opened here rather than installed (by a test)
    bool heard = false;             // a device was opened; our clock stands in while it is lost
    SoundPath* path = nullptr;
};

extern Sound sound;

// Starts the timer and the speaker on the installed sound_device, or else opens one: the first
// backend that opens (PipeWire's own stream while SDL_AUDIODRIVER is unset, then SDL's default
// output, both at 48 kHz mono in small buffers), watched so that
// our own clock takes over while it is lost; our own clock alone when none opens or SDL has only
// its dummy or disk driver (then one notice on standard error; the libraries' own chatter never
// reaches the terminal). Records to the file that --record or ZEPHYRTONE_WAV names. Does nothing
// when started already.
void sound_setup();

// Lets a sounding speaker's ramp down reach the device (at most a quarter second), stops the
// device and closes the recording.
void sound_stop();

// For signal handlers (async-signal-safe): silence from the next buffer on; the recording stays
// a valid file.
void sound_emergency_stop();
// For the stop signals (async-signal-safe): silence from the next buffer on while `paused`; the
// tone goes on sounding once it is false again.
void sound_pause(bool paused);

}  // namespace zt::machine
