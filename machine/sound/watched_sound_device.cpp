#include "machine/sound/watched_sound_device.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "machine/notices.hpp"
#include "machine/pc/square_wave.hpp"

namespace zt::machine {

namespace {

std::string cause_of(PaceVerdict verdict, const PaceWatch& pace) {
    if (verdict == PaceVerdict::stalled) return "no call for half a second";
    const double off = (pace_frames_per_s(pace) / sample_rate_hz - 1.0) * 100.0;
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "its clock ran %.1f%% %s", std::abs(off),
                  off > 0 ? "fast" : "slow");
    return text.data();
}

Instant due_of(const PaceSample& anchor, std::int64_t frames) {
    return anchor.at +
           std::chrono::nanoseconds((frames - anchor.frames) * 1'000'000'000 / sample_rate_hz);
}

}  // namespace

WatchedSoundDevice::WatchedSoundDevice(SoundBackend& heard, PacedSoundDevice& silent,
                                       Clock& watch_clock, bool own_thread)
    : heard_(heard), silent_(silent), clock_(watch_clock), own_thread_(own_thread) {}

bool WatchedSoundDevice::start(RenderCallback render) {
    render_ = std::move(render);
    frames_.store(0);
    loss_told_ = false;
    if (first_open_pending_) {
        holder_.store(silent_holds);
        silent_.start_at(gate(silent_holds), clock_.now());
        silent_started_ = true;
        heard_plays_ = false;
        next_attempt_ = clock_.now();
    } else {
        holder_.store(heard_holds);
        heard_.start(gate(heard_holds));
        heard_started_ = true;
        heard_plays_ = true;
        pace_restart(pace_, clock_.now(), 0);
    }
    if (own_thread_) {
        stopping_ = watch_ended_ = false;
        thread_ = std::thread([this] { watch(); });
    }
    return true;
}

void WatchedSoundDevice::stop() {
    close_gates();
    if (!thread_.joinable()) {
        stop_backends();
        return;
    }
    std::unique_lock<std::mutex> lock(stop_mutex_);
    stopping_ = true;
    stop_wake_.notify_one();
    const bool ended =
        stop_wake_.wait_for(lock, watch_stop_timeout, [this] { return watch_ended_; });
    lock.unlock();
    // A server that hangs without going away (stopped, say) holds the watch inside the library
    // for as long as it hangs; the gates are closed, so the path is safe, and what the watch
    // holds is left to the end of the process.
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

void WatchedSoundDevice::stop_backends() {
    if (heard_started_) heard_.stop();
    if (silent_started_) silent_.stop();
    heard_started_ = silent_started_ = heard_plays_ = false;
}

int WatchedSoundDevice::rate_hz() {
    return sample_rate_hz;
}

RenderCallback WatchedSoundDevice::gate(Holder who) {
    return [this, who](std::span<float> samples) {
        busy_[who].store(true);
        if (holder_.load() == who) {
            render_(samples);
            frames_.fetch_add(static_cast<std::int64_t>(samples.size()));
        } else {
            std::fill(samples.begin(), samples.end(), 0.0f);
        }
        busy_[who].store(false);
    };
}

bool WatchedSoundDevice::hand_over(Holder to) {
    // Nobody holds the rendering while the old holder finishes its buffer (at most tens of
    // microseconds, and only at a hand-over); only then may the new one start, so that its
    // render follows the old one's rather than racing it.
    int from = holder_.load();
    do {
        if (from == closed) return false;
    } while (!holder_.compare_exchange_weak(from, nobody_holds));
    if (from != nobody_holds) {
        while (busy_[from].load())
            std::this_thread::yield();
    }
    int expected = nobody_holds;
    return holder_.compare_exchange_strong(expected, to);
}

void WatchedSoundDevice::close_gates() {
    holder_.store(closed);
    // Mid hand-over nobody holds, and the old holder may still be busy: wait for both.
    for (const std::atomic<bool>& gate_busy : busy_) {
        while (gate_busy.load())
            std::this_thread::yield();
    }
}

void WatchedSoundDevice::lose(const PaceSample& anchor, const std::string& cause) {
    if (!hand_over(silent_holds)) return;
    silent_.start_at(gate(silent_holds), due_of(anchor, frames_.load()));
    silent_started_ = true;
    heard_plays_ = false;
    // Once: a device that comes back and goes again (a flapping connection) would otherwise
    // tell it every second.
    if (!loss_told_) notice("sound device lost (" + cause + "), playing silently");
    loss_told_ = true;
    heard_.stop();
    heard_started_ = false;
    next_attempt_ = clock_.now() + watch_retry_interval;
}

void WatchedSoundDevice::look() {
    const Instant now = clock_.now();
    if (heard_plays_) {
        const PaceVerdict verdict = pace_look(pace_, now, frames_.load());
        std::string cause;
        if (heard_.lost(cause)) {
            lose(pace_anchor(pace_, PaceVerdict::fine), cause);
        } else if (verdict != PaceVerdict::fine) {
            lose(pace_anchor(pace_, verdict), cause_of(verdict, pace_));
        }
        return;
    }
    if (now < next_attempt_ && !first_open_pending_) return;
    std::string reason;
    const bool opened = heard_.open(reason);
    next_attempt_ = clock_.now() + watch_retry_interval;
    if (!opened) return;
    first_open_pending_ = false;
    // The backend pulls silence until it holds the rendering, so its first buffers cost the
    // path nothing.
    heard_.start(gate(heard_holds));
    heard_started_ = true;
    if (!hand_over(heard_holds)) return;
    silent_.stop();
    silent_started_ = false;
    heard_plays_ = true;
    pace_restart(pace_, clock_.now(), frames_.load());
}

void WatchedSoundDevice::watch() {
    // Named, so that a per-thread measure (top -H, /proc/PID/task) tells its cost apart.
    // Emscripten's threads have no names to give.
#if !defined(__EMSCRIPTEN__)
    pthread_setname_np(pthread_self(), "zt-sound-watch");
#endif
    std::unique_lock<std::mutex> lock(stop_mutex_);
    while (!stopping_) {
        stop_wake_.wait_for(lock, watch_look_interval);
        if (stopping_) break;
        lock.unlock();
        look();
        lock.lock();
    }
    lock.unlock();
    // Here too, not on the program's thread: closing a stream may wait for its server.
    stop_backends();
    lock.lock();
    watch_ended_ = true;
    stop_wake_.notify_all();
}

}  // namespace zt::machine
