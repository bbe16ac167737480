#include "machine/sound/sound_device.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machine/command_line.hpp"
#include "machine/notices.hpp"
#include "machine/pc/timer.hpp"
#include "machine/sound/own_clock_sound_device.hpp"
#include "machine/sound/watched_sound_device.hpp"
#include "machine/sound/wav_capture.hpp"
#include "machine/threads.hpp"
#if ZT_ONE_THREAD
#include "machine/sound/web_audio_port_sound_device.hpp"
#elif defined(__EMSCRIPTEN__)
#include "machine/sound/web_audio_sound_device.hpp"
#else
#include "machine/sound/pipewire_sound_device.hpp"
#include "machine/sound/pulse_sound_device.hpp"
#include "machine/sound/sdl_sound_device.hpp"
#endif

namespace zt::machine {

struct SoundPath {
    TimerEngine engine;
    WavCapture capture;
};

Sound sound;

namespace {

std::atomic<bool> emergency_silence{false};
std::atomic<bool> paused_silence{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void render_path(SoundPath& path, std::span<float> samples) {
    timer_render(path.engine, samples);
    if (emergency_silence.load(std::memory_order_relaxed) ||
        paused_silence.load(std::memory_order_relaxed)) {
        std::fill(samples.begin(), samples.end(), 0.0f);
    }
    wav_write(path.capture, samples);
}

// Opened once and never destroyed: the audio thread may still run while the process exits.
OwnClockSoundDevice* own_clock_device = nullptr;

OwnClockSoundDevice& own_clock() {
    if (own_clock_device == nullptr) own_clock_device = new OwnClockSoundDevice;
    return *own_clock_device;
}

// Never destroyed either: a watch left waiting on a hung server outlives exit's handlers.
SteadyClock& watch_clock = *new SteadyClock;

#if ZT_ONE_THREAD
WebAudioPortSoundDevice* web_audio_device = nullptr;

// The page without shared memory has one output too: the same Web Audio, over a MessagePort.
std::vector<SoundBackend*> heard_backends() {
    if (web_audio_device == nullptr) web_audio_device = new WebAudioPortSoundDevice;
    return {web_audio_device};
}
#elif defined(__EMSCRIPTEN__)
WebAudioSoundDevice* web_audio_device = nullptr;

// The browser has one output, the page's Web Audio.
std::vector<SoundBackend*> heard_backends() {
    if (web_audio_device == nullptr) web_audio_device = new WebAudioSoundDevice;
    return {web_audio_device};
}
#else
SdlSoundDevice* sdl_device = nullptr;
PipeWireSoundDevice* pipewire_device = nullptr;
PulseSoundDevice* pulse_device = nullptr;

SdlSoundDevice& sdl() {
    if (sdl_device == nullptr) sdl_device = new SdlSoundDevice;
    return *sdl_device;
}

PipeWireSoundDevice& pipewire() {
    if (pipewire_device == nullptr) pipewire_device = new PipeWireSoundDevice;
    return *pipewire_device;
}

PulseSoundDevice& pulse() {
    if (pulse_device == nullptr) pulse_device = new PulseSoundDevice;
    return *pulse_device;
}

// The outputs to try, first first. SDL_AUDIODRIVER, when set, leaves the choice to SDL alone
// (PulseAudio, ALSA, JACK, SDL's own PipeWire driver); when it is not, PipeWire's own stream goes
// first, and plays where a PipeWire server answers; then libpulse's stream, where a PulseAudio
// server answers instead; then SDL's choice (ALSA).
std::vector<SoundBackend*> heard_backends() {
    const char* sdl_driver = std::getenv("SDL_AUDIODRIVER");
    const bool sdl_chooses = sdl_driver != nullptr && *sdl_driver != '\0';
    std::vector<SoundBackend*> backends;
    if (!sdl_chooses) {
        backends.push_back(&pipewire());
        backends.push_back(&pulse());
    }
    backends.push_back(&sdl());
    return backends;
}
#endif

// The first output that opens, watched, our own clock standing by; our own clock alone, with
// one notice, when none does. The opens are made on the watch's thread and waited for a little
// over a second: a server that hangs gets the same notice, and is played on once it answers. An
// output that waits for the user (the page's audio before the first key) is watched from the
// start: our own clock plays until it opens, and nothing needs telling meanwhile.
SoundDevice* open_own_device(bool& heard) {
    // Never destroyed: a watch left waiting on a hung server outlives exit's handlers.
    auto* watch = new WatchedSoundDevice(heard_backends(), own_clock(), watch_clock);
    std::string reason;
    const Opening opening = watch->open(reason);
    heard = opening != Opening::none;
    if (opening == Opening::opened || opening == Opening::waiting_for_user) return watch;
    // SDL opens its dummy driver only when SDL_AUDIODRIVER names it: silence the user asked for.
    if (reason != "driver dummy") notice("no sound device (" + reason + "), playing silently");
    if (opening == Opening::pending) return watch;
    return &own_clock();
}

void open_recording(SoundPath& path) {
    const std::string file = recording_file();
    if (file.empty()) return;
    // A recording that cannot be made says so itself; the sound plays on.
    wav_open(path.capture, file.c_str(), sample_rate_hz, 1);
}

// Every normal end of the program goes through exit; stopping there lets the speaker's last
// ramp reach the device and closes the device cleanly, however the program ended.
void stop_at_exit() {
    if (sound.device_is_ours) sound_stop();
}

}  // namespace

void sound_setup() {
    if (sound.device != nullptr) return;
    Sound started;
    if (sound_device != nullptr) {
        started.device = sound_device;
        started.heard = true;
    } else {
        started.device = open_own_device(started.heard);
        started.device_is_ours = true;
        sound_device = started.device;
        static const bool stops_at_exit = std::atexit(stop_at_exit) == 0;
        (void)stops_at_exit;
    }
    started.path = new SoundPath;
    open_recording(*started.path);
    emergency_silence.store(false);
    SoundPath* path = started.path;
    sound = started;
    sound.device->start([path](std::span<float> samples) { render_path(*path, samples); });
}

void sound_stop() {
    if (sound.device == nullptr) return;
    if (sound.device_is_ours && sound.heard) {
        // A quiet speaker's last ramp is still in the device's buffers: about two of them.
        constexpr std::uint64_t latency_periods = 12;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        TimerMask mask = mask_timer();
        if (timer.sounding) {
            while (timer.sounding && std::chrono::steady_clock::now() < deadline) {
                wait_timer(mask, TimerWake::every_period, deadline);
            }
            const std::uint64_t quiet_at = timer.periods;
            while (timer.periods < quiet_at + latency_periods &&
                   std::chrono::steady_clock::now() < deadline) {
                wait_timer(mask, TimerWake::every_period, deadline);
            }
        }
    }
    sound.device->stop();
    wav_close(sound.path->capture);
    delete sound.path;
    if (sound.device_is_ours) sound_device = nullptr;
    sound = Sound{};
}

void sound_emergency_stop() {
    emergency_silence.store(true, std::memory_order_relaxed);
}

void sound_pause(bool paused) {
    paused_silence.store(paused, std::memory_order_relaxed);
}

}  // namespace zt::machine
