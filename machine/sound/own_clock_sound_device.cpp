#include "machine/sound/own_clock_sound_device.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "machine/pc/square_wave.hpp"
#include "machine/pc/timer.hpp"

namespace zt::machine {

namespace {

constexpr int buffer_frames = sound_buffer_frames;
constexpr std::int64_t buffer_ns = std::int64_t{buffer_frames} * 1'000'000'000 / sample_rate_hz;

// With ZEPHYRTONE_AUDIO_STATS=path, how late our own clock's buffers began against their
// deadlines, written to that file at exit. Only the audio thread writes the counts.
struct CallbackLateness {
    std::atomic<std::int64_t> buffers{0};
    std::atomic<std::int64_t> total_ns{0};
    std::atomic<std::int64_t> most_ns{0};
    std::atomic<std::int64_t> over_period{0};
};
// Set before the first start and never freed: the audio thread outlives exit's handlers.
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

void keep_lateness_when_asked() {
    const char* stats = std::getenv("ZEPHYRTONE_AUDIO_STATS");
    if (stats != nullptr && *stats != '\0' && callback_lateness == nullptr) {
        callback_lateness = new CallbackLateness;
        callback_lateness_file = stats;
        std::atexit(write_callback_lateness);
    }
}

void note_lateness(std::int64_t late_ns) {
    constexpr auto relaxed = std::memory_order_relaxed;
    CallbackLateness& late = *callback_lateness;
    late.buffers.store(late.buffers.load(relaxed) + 1, relaxed);
    late.total_ns.store(late.total_ns.load(relaxed) + late_ns, relaxed);
    late.most_ns.store(std::max(late.most_ns.load(relaxed), late_ns), relaxed);
    if (late_ns * sample_rate_hz > std::int64_t{buffer_frames} * 1'000'000'000)
        late.over_period.store(late.over_period.load(relaxed) + 1, relaxed);
}

std::int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t ns_of_frames(std::int64_t frames) {
    return frames / sample_rate_hz * 1'000'000'000 +
           frames % sample_rate_hz * 1'000'000'000 / sample_rate_hz;
}

// Before each buffer, a program woken by the one before and not yet waiting again (late on a
// loaded machine) holds the clock up, 5 ms at most, rather than leave a gap in the tone; the
// deadlines after it stay where they were, so the buffers held up are made up at once, and the
// pace holds. Buffers owed by a lost device go out the same way, as fast as the program follows:
// rendered back to back they ran the tone queue dry (a stalled server's half second came out
// with a gap and every later tone 20-90 ms late). No device waits for these buffers.
constexpr auto most_wait_for_program = std::chrono::milliseconds(5);

}  // namespace

bool OwnClockSoundDevice::start(RenderCallback render) {
    start_at(std::move(render), std::chrono::steady_clock::now());
    return true;
}

// steady_clock is CLOCK_MONOTONIC on Linux, the clock the thread sleeps on.
void OwnClockSoundDevice::start_at(RenderCallback render, Instant first_due) {
    keep_lateness_when_asked();
    render_ = std::move(render);
    stopping_.store(false);
    const std::int64_t first_due_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(first_due.time_since_epoch()).count();
    thread_.start("zt-own-clock", [this, first_due_ns] { run(first_due_ns); });
}

void OwnClockSoundDevice::stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
}

int OwnClockSoundDevice::rate_hz() {
    return sample_rate_hz;
}

void OwnClockSoundDevice::run(std::int64_t first_due_ns) {
    std::array<float, buffer_frames> buffer{};
    const std::int64_t started = now_ns();
    std::int64_t start = first_due_ns;
    std::int64_t frames = 0;
    std::uint64_t wakes_seen = program_wakes();
    std::int64_t held_ns = 0;  // waited for the program since the clock was last on time
    while (!stopping_.load()) {
        const std::int64_t due = start + ns_of_frames(frames);
        sleep_until_monotonic_ns(due);
        if (stopping_.load()) break;
        const std::int64_t woke = now_ns();
        if (callback_lateness != nullptr) note_lateness(woke - due);
        // After a stall (the process stopped, say) go on from now instead of racing ahead; the
        // buffers that were due before the start are a lost device's to make up, and the time
        // spent waiting for the program is made up too: neither is a stall.
        if (woke - due < buffer_ns) held_ns = 0;
        if (due >= started && woke - due - held_ns > 250'000'000) {
            start = woke - ns_of_frames(frames);
            held_ns = 0;
        }
        wait_for_program(wakes_seen, std::chrono::steady_clock::now() + most_wait_for_program);
        held_ns += now_ns() - woke;
        wakes_seen = program_wakes();
        render_(buffer);
        frames += buffer_frames;
    }
}

}  // namespace zt::machine
