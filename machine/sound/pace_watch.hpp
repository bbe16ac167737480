#pragma once
// Whether a sound device's callbacks still come at the sample rate, judged from the frames
// rendered so far, looked at about every 100 ms.
//
// A server that goes away does not always stop the callbacks: SDL then calls them from a timer of
// its own that sleeps whole milliseconds, 50,300 frames a second instead of 48,000 (4.9% fast,
// counted from a recording's frames over wall time with the server killed), and every tone would
// play that much short.
#include <chrono>
#include <cstdint>
#include <deque>

#include "machine/ports.hpp"

namespace zt::machine {

// Frames rendered when the watch looked.
struct PaceSample {
    Instant at{};
    std::int64_t frames = 0;
};

struct PaceWatch {
    std::deque<PaceSample> window;  // the looks of the last pace_window, oldest first
    Instant judged_from{};          // nothing before this counts: a device fills its buffers first
    PaceSample progress;            // the first look at the current frame count
    PaceSample before_progress;     // the look before it, when the frames still moved
    std::int64_t burst_frames = 0;  // the most the device pulls at once beyond a buffer
};

// A device fills its buffers when it starts: half a second of its pace is not judged.
inline constexpr std::chrono::milliseconds pace_settle{500};
// Two seconds hold 187 buffers of 512 frames, so one buffer early or late moves the measured
// pace by 0.53%, well inside the tolerance.
inline constexpr std::chrono::milliseconds pace_window{2000};
inline constexpr double pace_tolerance = 0.02;
// A device that pulls in bursts (a PipeWire graph at a quantum of 4096 frames, 85 ms a cycle;
// Firefox's 1000-frame bursts) is up to a burst ahead or behind its pace at any look: at 4096
// frames that is 4.3% of two seconds, and an exact device was judged 2.3% fast. So the window's
// frames may stand off the pace by the tolerance plus a burst: the largest seen in it (how far
// one look's frames stood from those due since the look before), but no more than the device
// says it pulls at once (`burst_frames`). A device that takes a buffer at a time allows none, and
// one that takes frames as fast as they come, or catches up after a stall, is no burst.
// Ten buffers without a call.
inline constexpr std::chrono::milliseconds pace_stall{500};
// A gap this long between two looks means the watch itself was held up (the process stopped,
// say): the pace is judged afresh from there.
inline constexpr std::chrono::milliseconds pace_look_gap{500};

enum class PaceVerdict { fine, stalled, off_pace };

// Starts judging afresh: `frames` had been rendered at `now`.
void pace_restart(PaceWatch& watch, Instant now, std::int64_t frames);

// Takes a look, `frames` rendered at `now`, and tells how the device keeps pace.
PaceVerdict pace_look(PaceWatch& watch, Instant now, std::int64_t frames);

// How far the frames of one look stood, at most, from those due since the look before, over the
// window, up to the device's `burst_frames`.
std::int64_t pace_burst_frames(const PaceWatch& watch);

// The frames per second over the window (the sample rate while the window is too short).
double pace_frames_per_s(const PaceWatch& watch);

// The last point at which the device was still on time, for a device judged `verdict` (or
// reported lost: `fine`) at the last look: our own clock goes on from there, so frames rendered
// ahead are waited out and frames never asked for are made up.
PaceSample pace_anchor(const PaceWatch& watch, PaceVerdict verdict);

}  // namespace zt::machine

namespace zt::machine {

// A device that keeps no time at all: ALSA's null plugin takes samples as fast as they come
// (the generator ran at half a core, 15 queued tones went out in 6 ms, a recording grew by
// 50 MB a second), far too fast for the window above to wait for. What the device has pulled
// is held against the time since it started: a device with a buffer runs ahead by that buffer
// and then keeps pace, one that keeps no time runs further ahead at every look. How far ahead
// it may run is `race_lead` beyond its floor, the least it ran ahead so far; the floor follows
// a device up to pace_tolerance fast (a fast clock within that is a clock, and one beyond it
// is the window's to judge).
inline constexpr std::chrono::milliseconds race_lead{250};

struct RaceWatch {
    Instant started{};
    std::int64_t floor = 0;  // frames ahead of the time since started, at the least
    Instant last_look{};
};

// The device starts pulling at `now`.
void race_restart(RaceWatch& watch, Instant now);

// A look at `now`, the device having pulled `pulled` frames since it started: true once it ran
// more than race_lead beyond its floor.
bool race_look(RaceWatch& watch, Instant now, std::int64_t pulled);

// The frames the device may have pulled by the next look (`ahead` of `now`): a device that
// keeps time never comes near it. Beyond it the frames it asks for are silence, not the path's.
std::int64_t race_budget(const RaceWatch& watch, Instant now, std::chrono::milliseconds ahead);

// What a device started at `started` may have pulled by `now` with no look at all: the time since,
// and race_lead.
std::int64_t race_budget(Instant started, Instant now);

}  // namespace zt::machine
