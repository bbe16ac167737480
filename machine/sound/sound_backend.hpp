#pragma once
// A sound output that can fail while it plays (SDL's output, PipeWire's stream), as the device
// watch in machine/watched_sound_device drives it.
//
// The watch opens the first backend of its list that opens, starts it with the one render path,
// and polls lost() about every 100 ms. When the backend is lost (or its callbacks stop, or come at
// a pace more than 2% off the sample rate), our own clock takes the rendering over at once from the
// same sample position, the watch stops the backend, and from then on calls open() about once a
// second until it succeeds; then the backend is started again and takes the rendering back. Exactly
// one backend renders at any moment: the render callback a backend is handed renders silence
// (without touching the path) while another one holds the rendering, so a backend never needs to
// know. Every call (open, start, lost, stop) comes from the watch's thread, one at a time, except a
// start right after an open that answered in time, which comes from the program's; open() and
// stop() may block while a hung server holds the library: the program waits for neither.
#include <cstdint>
#include <string>

#include "machine/pc/square_wave.hpp"
#include "machine/ports.hpp"

namespace zt::machine {

// Every output plays mono at the square wave's sample_rate_hz, in buffers of this size.
//
// Frames per buffer, for every backend alike: about 10.7 ms, a fifth of a one-tick tone. Each
// buffer wakes the audio thread, and through a sound server that costs two to three thread
// switches: 256 frames cost 3.5% of a core on a virtual machine where 512 cost 2.3% (SDL's
// pulseaudio output rendering silence, measured with getrusage over 5 s).
inline constexpr int sound_buffer_frames = 512;

class SoundBackend : public SoundDevice {
  public:
    // Opens the output, not yet pulling; false, with a short reason, when there is none. Called
    // on the watch's thread, each time after stop() (or before the first start). It may block
    // for as long as the library takes to connect.
    virtual bool open(std::string& reason) = 0;
    // True, with a short cause ("server gone", "stream error: ..."), once the output no longer
    // plays what render gives it: the device removed, the stream failed, the server gone. Polled
    // from the watch's thread, never the audio thread and never under the timer mask, so it may
    // ask the library; it must not block. Once true it stays true until stop(). A callback that
    // keeps coming at the wrong pace need not be told here: the watch measures the pace itself.
    virtual bool lost(std::string& cause) = 0;
    // The output's name in a notice ("PipeWire"); in lower case, the name of the threads its
    // library starts ("zt-pipewire").
    virtual const char* name() const = 0;
    // True for an output that cannot open until the user lets it play (a page's audio, which
    // starts on the first key): it is watched while it is not open yet, and tried at every look.
    virtual bool waits_for_user() const { return false; }
    // Whether the thread that renders may wait a few milliseconds for a program late to queue.
    // Not a realtime thread that the server's graph waits for: every other client of the graph
    // would wait too (PipeWire's realtime thread copies from a ring that a thread of ours renders
    // instead).
    virtual bool may_wait_for_program() const { return true; }
    // The most frames the output has pulled at once lately, where it pulls more than a buffer at
    // a time (a server's larger quantum, an engine's bursts): the pace watch allows that much
    // off the pace. Polled from the watch's thread; it must not block.
    virtual std::int64_t burst_frames() const { return 0; }
};

// What takes the rendering over from a lost SoundBackend: our own clock.
class PacedSoundDevice : public SoundDevice {
  public:
    // Starts pulling as start() does, the first buffer due at `first_due`: buffers already due
    // are rendered at once, so the frames a stalled device never asked for are made up, and a
    // device that ran ahead is waited out.
    virtual void start_at(RenderCallback render, Instant first_due) = 0;
};

}  // namespace zt::machine
