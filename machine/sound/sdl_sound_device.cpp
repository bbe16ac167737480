#include "machine/sound/sdl_sound_device.hpp"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>

#include "machine/pc/square_wave.hpp"
#include "machine/sound/quiet_stderr.hpp"
#include "machine/sound/sound_thread.hpp"
#include "machine/sound/wav_capture.hpp"

namespace zt::machine {

namespace {

std::string failure(const QuietStderr& quiet) {
    std::string reason = SDL_GetError();
    if (reason.empty()) reason = quiet.first_line();
    if (reason.empty()) reason = "none found";
    return reason;
}

}  // namespace

bool SdlSoundDevice::open(std::string& reason) {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "zephyrtone");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "tone");
    // SDL asks a PulseAudio server for a target of one buffer, and the server then asks for
    // more every quarter of it: 364 wake-ups a second and 0.58-0.73% of a core for 512
    // frames, 2.2-2.6 times SoX's play beside it. A target of two buffers (10.7 ms more)
    // halves the wake-ups: 0.35-0.62%, 1.35-1.54 times SoX's (bench/server_cpu.py).
    // libpulse reads the variable itself; a user's own setting stands. The first open is
    // at start-up, before any other thread; later ones find it set and change nothing.
    setenv("PULSE_LATENCY_MSEC", "21", 0);
    // SDL's threads (its audio thread renders the path) get a stack of our size rather than
    // whatever the stack limit says.
    SDL_SetHint(SDL_HINT_THREAD_STACK_SIZE, std::to_string(sound_thread_stack_bytes()).c_str());
    QuietStderr quiet;
    if (!quiet.holds()) {
        reason = "SDL not tried (" + quiet.failure() + ")";
        return false;
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        reason = failure(quiet);
        return false;
    }
    const std::string driver = SDL_GetCurrentAudioDriver();
    if (driver == "dummy" || driver == "disk") {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        reason = "driver " + driver;
        return false;
    }
    SDL_AudioSpec wanted{};
    wanted.freq = sample_rate_hz;
    // 16-bit samples, so the device gets exactly what the recording keeps.
    wanted.format = AUDIO_S16SYS;
    wanted.channels = 1;
    wanted.samples = sound_buffer_frames;
    wanted.callback = &SdlSoundDevice::callback;
    wanted.userdata = this;
    SDL_AudioSpec obtained{};
    device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (device_ == 0) {
        reason = failure(quiet);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    return true;
}

bool SdlSoundDevice::start(RenderCallback render) {
    render_ = std::move(render);
    SDL_PauseAudioDevice(device_, 0);
    return true;
}

void SdlSoundDevice::stop() {
    if (device_ == 0) return;
    QuietStderr quiet;
    SDL_CloseAudioDevice(device_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    device_ = 0;
}

int SdlSoundDevice::rate_hz() {
    return sample_rate_hz;
}

// A removed device (the server gone, the card unplugged) is SDL_AUDIO_STOPPED; SDL then goes on
// calling the callback from a timer of its own, so the callback alone cannot tell.
bool SdlSoundDevice::lost(std::string& cause) {
    if (device_ == 0 || SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_STOPPED) return false;
    cause = "device removed";
    return true;
}

// A buffer at a time: the watch's gate lets the program queue between buffers that come back to
// back, which a call for several buffers at once would not.
void SdlSoundDevice::callback(void* self, std::uint8_t* stream, int length_bytes) {
    auto& device = *static_cast<SdlSoundDevice*>(self);
    auto* out = reinterpret_cast<std::int16_t*>(stream);
    auto frames = static_cast<std::size_t>(length_bytes) / sizeof(std::int16_t);
    while (frames > 0) {
        const std::size_t count = std::min<std::size_t>(frames, sound_buffer_frames);
        std::span<float> samples(device.buffer_.data(), count);
        device.render_(samples);
        for (float sample : samples)
            *out++ = pcm16_of(sample);
        frames -= count;
    }
}

}  // namespace zt::machine
