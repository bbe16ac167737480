#include "machine/sound_device.hpp"

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "machine/notices.hpp"
#include "machine/timer.hpp"
#include "machine/wav_capture.hpp"

namespace zt::machine {

struct SoundPath {
    TimerEngine engine;
    WavCapture capture;
};

Sound sound;

namespace {

// About 10.7 ms, a fifth of a one-tick tone. Each buffer wakes the audio thread, and through a
// sound server that costs two to three thread switches: 256 frames cost 3.5% of a core on a
// virtual machine where 512 cost 2.3% (SDL's pulseaudio output rendering silence, measured with
// getrusage over 5 s).
constexpr int buffer_frames = sound_buffer_frames;

std::atomic<bool> emergency_silence{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// With ZEPHYRTONE_AUDIO_STATS=path, how late our own clock's buffers began against their
// deadlines, written to that file at exit. Only the audio thread writes the counts.
struct CallbackLateness {
    std::atomic<std::int64_t> buffers{0};
    std::atomic<std::int64_t> total_ns{0};
    std::atomic<std::int64_t> most_ns{0};
    std::atomic<std::int64_t> over_period{0};
};
// Set before the first device starts and never freed: the audio thread outlives exit's handlers.
CallbackLateness* callback_lateness = nullptr;
const char* callback_lateness_file = nullptr;

void write_callback_lateness() {
    const CallbackLateness& late = *callback_lateness;
    const long long buffers = late.buffers.load();
    std::array<char, 256> text{};
    const int length = std::snprintf(
        text.data(), text.size(),
        "buffers %lld\nperiod_ns %lld\nlate_mean_ns %lld\nlate_max_ns %lld\n"
        "late_over_period %lld\n",
        buffers, static_cast<long long>(buffer_frames) * 1'000'000'000 / sample_rate_hz,
        static_cast<long long>(late.total_ns.load()) / std::max(buffers, 1LL),
        static_cast<long long>(late.most_ns.load()),
        static_cast<long long>(late.over_period.load()));
    const int fd = open(callback_lateness_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // Statistics only: a failed write loses nothing the program needs.
    [[maybe_unused]] ssize_t ignored = write(fd, text.data(), static_cast<std::size_t>(length));
    close(fd);
}

void render_path(SoundPath& path, std::span<float> samples) {
    timer_render(path.engine, samples);
    if (emergency_silence.load(std::memory_order_relaxed)) {
        std::fill(samples.begin(), samples.end(), 0.0f);
    }
    wav_write(path.capture, samples);
}

// Holds standard error on a scratch file while SDL opens or closes a device: audio libraries
// write there (ALSA does on every machine without a card), and it must not reach the screen.
class QuietStderr {
  public:
    QuietStderr() {
        saved_ = dup(2);
        sink_ = memfd_create("zephyrtone-sdl", MFD_CLOEXEC);
        if (sink_ < 0) sink_ = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (saved_ >= 0 && sink_ >= 0) dup2(sink_, 2);
    }
    ~QuietStderr() {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
        if (sink_ >= 0) close(sink_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

    // The first line the libraries wrote.
    std::string first_line() const {
        std::array<char, 256> text{};
        const ssize_t got = sink_ >= 0 ? pread(sink_, text.data(), text.size() - 1, 0) : -1;
        if (got <= 0) return {};
        std::string line(text.data(), static_cast<std::size_t>(got));
        line = line.substr(0, line.find('\n'));
        return line;
    }

  private:
    int saved_ = -1;
    int sink_ = -1;
};

class SdlSoundDevice final : public SoundDevice {
  public:
    // Opens SDL's default output; false, with the reason, when there is no real one.
    bool open(std::string& reason) {
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "zephyrtone");
        SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "tone");
        QuietStderr quiet;
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            reason = failure(quiet);
            return false;
        }
        const std::string driver = SDL_GetCurrentAudioDriver();
        // Both pace in whole milliseconds per buffer, about 5% fast at these sizes: no clock.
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
        wanted.samples = buffer_frames;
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

    bool start(RenderCallback render) override {
        render_ = std::move(render);
        SDL_PauseAudioDevice(device_, 0);
        return true;
    }

    void stop() override {
        QuietStderr quiet;
        SDL_CloseAudioDevice(device_);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        device_ = 0;
    }

    int rate_hz() override { return sample_rate_hz; }

  private:
    static std::string failure(const QuietStderr& quiet) {
        std::string reason = SDL_GetError();
        if (reason.empty()) reason = quiet.first_line();
        if (reason.empty()) reason = "none found";
        return reason;
    }

    static void callback(void* self, Uint8* stream, int length_bytes) {
        auto& device = *static_cast<SdlSoundDevice*>(self);
        auto* out = reinterpret_cast<std::int16_t*>(stream);
        auto frames = static_cast<std::size_t>(length_bytes) / sizeof(std::int16_t);
        while (frames > 0) {
            const std::size_t count = std::min(frames, device.buffer_.size());
            std::span<float> samples(device.buffer_.data(), count);
            device.render_(samples);
            for (float sample : samples)
                *out++ = pcm16_of(sample);
            frames -= count;
        }
    }

    SDL_AudioDeviceID device_ = 0;
    RenderCallback render_;
    std::array<float, 1024> buffer_{};
};

// No device: the same rendering, one buffer at each absolute deadline of the monotonic clock, so
// every timing stays what it would be with sound.
class OwnClockSoundDevice final : public SoundDevice {
  public:
    bool start(RenderCallback render) override {
        render_ = std::move(render);
        stopping_.store(false);
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void stop() override {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    int rate_hz() override { return sample_rate_hz; }

  private:
    static std::int64_t now_ns() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }

    static void sleep_until_ns(std::int64_t deadline) {
        timespec at{static_cast<time_t>(deadline / 1'000'000'000), deadline % 1'000'000'000};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }

    void run() {
        std::array<float, buffer_frames> buffer{};
        std::int64_t start = now_ns();
        std::int64_t frames = 0;
        while (!stopping_.load()) {
            const std::int64_t due = start + frames / sample_rate_hz * 1'000'000'000 +
                                     frames % sample_rate_hz * 1'000'000'000 / sample_rate_hz;
            sleep_until_ns(due);
            if (stopping_.load()) break;
            if (callback_lateness != nullptr) note_lateness(now_ns() - due);
            render_(buffer);
            frames += buffer_frames;
            // After a stall (the process stopped, say) go on from now instead of racing ahead.
            if (now_ns() - due > 250'000'000) {
                start = now_ns() - (frames / sample_rate_hz * 1'000'000'000 +
                                    frames % sample_rate_hz * 1'000'000'000 / sample_rate_hz);
            }
        }
    }

    static void note_lateness(std::int64_t late_ns) {
        constexpr auto relaxed = std::memory_order_relaxed;
        CallbackLateness& late = *callback_lateness;
        late.buffers.store(late.buffers.load(relaxed) + 1, relaxed);
        late.total_ns.store(late.total_ns.load(relaxed) + late_ns, relaxed);
        late.most_ns.store(std::max(late.most_ns.load(relaxed), late_ns), relaxed);
        if (late_ns * sample_rate_hz > std::int64_t{buffer_frames} * 1'000'000'000)
            late.over_period.store(late.over_period.load(relaxed) + 1, relaxed);
    }

    RenderCallback render_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

// Opened once and never destroyed: the audio thread may still run while the process exits.
SdlSoundDevice* sdl_device = nullptr;
OwnClockSoundDevice* own_clock_device = nullptr;

SoundDevice* open_own_device(bool& heard) {
    std::string reason;
    if (sdl_device == nullptr) sdl_device = new SdlSoundDevice;
    if (sdl_device->open(reason)) {
        heard = true;
        return sdl_device;
    }
    notice("no sound device (" + reason + "), playing silently");
    const char* stats = std::getenv("ZEPHYRTONE_AUDIO_STATS");
    if (stats != nullptr && *stats != '\0' && callback_lateness == nullptr) {
        callback_lateness = new CallbackLateness;
        callback_lateness_file = stats;
        std::atexit(write_callback_lateness);
    }
    heard = false;
    if (own_clock_device == nullptr) own_clock_device = new OwnClockSoundDevice;
    return own_clock_device;
}

void open_recording(SoundPath& path) {
    const char* file = std::getenv("ZEPHYRTONE_WAV");
    if (file == nullptr || *file == '\0') return;
    // A recording that cannot be made says so itself; the sound plays on.
    wav_open(path.capture, file, sample_rate_hz, 1);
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

}  // namespace zt::machine
