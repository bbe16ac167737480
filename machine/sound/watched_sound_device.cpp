#include "machine/sound/watched_sound_device.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>

#include "machine/notices.hpp"
#include "machine/pc/square_wave.hpp"
#include "machine/pc/timer.hpp"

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

std::chrono::nanoseconds time_of(std::int64_t frames) {
    return std::chrono::nanoseconds(frames * 1'000'000'000 / sample_rate_hz);
}

std::int64_t frames_in(std::chrono::nanoseconds time) {
    return time.count() * sample_rate_hz / 1'000'000'000;
}

Instant due_of(const PaceSample& anchor, std::int64_t frames) {
    return anchor.at + time_of(frames - anchor.frames);
}

std::string race_cause(std::int64_t pulled, std::chrono::nanoseconds time) {
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "it took %.1f s of sound in %.1f s",
                  static_cast<double>(pulled) / sample_rate_hz,
                  std::chrono::duration<double>(time).count());
    return text.data();
}

std::string joined(const std::vector<std::string>& reasons) {
    std::string text;
    for (const std::string& reason : reasons)
        text += (text.empty() ? "" : "; ") + reason;
    return text;
}

}  // namespace

WatchedSoundDevice::WatchedSoundDevice(std::vector<SoundBackend*> heard, PacedSoundDevice& silent,
                                       Clock& watch_clock, bool own_thread)
    : candidates_(std::move(heard)),
      silent_(silent),
      clock_(watch_clock),
      own_thread_(own_thread) {}

WatchedSoundDevice::WatchedSoundDevice(SoundBackend& heard, PacedSoundDevice& silent,
                                       Clock& watch_clock, bool own_thread)
    : WatchedSoundDevice(std::vector<SoundBackend*>{&heard}, silent, watch_clock, own_thread) {
    heard_ = &heard;
    heard_may_wait_.store(heard.may_wait_for_program());
    heard_given_open_ = true;
}

bool WatchedSoundDevice::open_named(SoundBackend& backend, std::string& reason) {
    std::string name = std::string("zt-") + backend.name();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    name.resize(std::min<std::size_t>(name.size(), 15));
    const ThreadNamed named(name.c_str());
    return backend.open(reason);
}

void WatchedSoundDevice::first_round() {
    for (std::size_t at = 0; at < candidates_.size(); ++at) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            round_trying_ = at;
        }
        std::string reason;
        bool opened = false;
        // On the watch's thread nothing catches: a want of memory is this output's cause.
        try {
            opened = open_named(*candidates_[at], reason);
        } catch (const std::exception& failure) {
            reason = std::string(candidates_[at]->name()) + ": " + failure.what();
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (opened || candidates_[at]->waits_for_user()) {
            heard_ = candidates_[at];
            heard_may_wait_.store(heard_->may_wait_for_program());
            heard_open_ = opened;
            first_open_pending_ = !opened;
            break;
        }
        round_reasons_.push_back(reason);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    round_ = Round::done;
    wake_.notify_all();
}

Opening WatchedSoundDevice::open(std::string& reason, std::chrono::milliseconds wait) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        heard_ = nullptr;
        heard_open_ = heard_given_open_ = first_open_pending_ = heard_keeps_no_time_ = false;
        round_reasons_.clear();
        round_trying_ = 0;
        round_ = Round::running;
        started_ = stopping_ = watch_ended_ = false;
    }
    bool watching = false;
    if (own_thread_) {
        // Without memory for a thread, the opens are made here as they would be there; start()
        // then tries again, and tells the want of memory if it fails too.
        try {
            thread_.start("zt-sound-watch", [this] { watch(); });
            watching = true;
        } catch (const std::system_error&) {
        }
    }
    if (!watching) first_round();
    std::unique_lock<std::mutex> lock(mutex_);
    const bool done = wake_.wait_for(lock, wait, [this] { return round_ == Round::done; });
    std::vector<std::string> reasons = round_reasons_;
    if (!done) {
        reasons.push_back(std::string(candidates_[round_trying_]->name()) + ": no answer within " +
                          std::to_string(wait.count()) + " ms");
    }
    reason = heard_open_ || first_open_pending_ ? std::string() : joined(reasons);
    if (!done) return Opening::pending;
    if (heard_open_) return Opening::opened;
    if (first_open_pending_) return Opening::waiting_for_user;
    lock.unlock();
    stop();
    return Opening::none;
}

void WatchedSoundDevice::wait_for_first_open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    first_open_pending_ = true;
}

bool WatchedSoundDevice::start(RenderCallback render) {
    std::unique_lock<std::mutex> lock(mutex_);
    render_ = std::move(render);
    frames_.store(0);
    loss_told_ = false;
    grid_at_ = last_look_ = clock_.now();
    grid_offset_ = grid_sum_ = grid_looks_ = 0;
    grid_fixed_ = false;
    heard_settling_ = false;
    if (heard_open_ || (heard_given_open_ && !first_open_pending_)) {
        holder_.store(heard_holds);
        heard_took_ = {clock_.now(), 0};
        start_heard();
        heard_open_ = false;
        heard_plays_ = true;
        pace_restart(pace_, clock_.now(), 0);
    } else {
        // The first open has not answered yet: our own clock plays until it does, and sets the
        // grid.
        grid_fixed_ = true;
        holder_.store(silent_holds);
        silent_.start(gate(silent_holds));
        silent_started_ = true;
        heard_plays_ = false;
        next_attempt_ =
            clock_.now() + (first_open_pending_ ? std::chrono::seconds(0) : watch_retry_interval);
    }
    started_ = true;
    wake_.notify_all();
    const bool watching = thread_.joinable();
    if (own_thread_ && !watching) {
        stopping_ = watch_ended_ = false;
        lock.unlock();
        thread_.start("zt-sound-watch", [this] { watch(); });
    }
    return true;
}

void WatchedSoundDevice::stop() {
    close_gates();
    if (!thread_.joinable()) {
        stop_backends();
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    const bool ended = wake_.wait_for(lock, watch_stop_timeout, [this] { return watch_ended_; });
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
    if (heard_started_ || heard_open_) heard_->stop();
    if (silent_started_) silent_.stop();
    heard_started_ = heard_open_ = heard_settling_ = silent_started_ = heard_plays_ = false;
}

int WatchedSoundDevice::rate_hz() {
    return sample_rate_hz;
}

RenderCallback WatchedSoundDevice::gate(Holder who) {
    return [this, who](std::span<float> samples) {
        busy_[who].store(true);
        // A device that keeps no time gets silence once past its budget: the generator, the
        // recording and the program's keys stay at real time until the next look takes it off.
        // A look that is late (a loaded machine, a page's worker held back) leaves the budget
        // short: past it, the clock itself is asked before a device is given silence.
        bool within_budget = true;
        if (who == heard_holds) {
            const auto count = static_cast<std::int64_t>(samples.size());
            const std::int64_t pulled = heard_pulled_.fetch_add(count) + count;
            within_budget = pulled <= heard_budget_.load() ||
                            pulled <= race_budget(heard_started_at_.load(), clock_.now());
        }
        if (holder_.load() == who && within_budget) {
            if (who == silent_holds || heard_may_wait_.load()) keep_pace_with_program();
            render_(samples);
            frames_.fetch_add(static_cast<std::int64_t>(samples.size()));
        } else {
            std::fill(samples.begin(), samples.end(), 0.0f);
        }
        busy_[who].store(false);
    };
}

// The waiting rule lets the program queue its next tone one buffer ahead: a buffer rendered
// right after the one that woke it, before it has queued, runs the one-tone-deep queue dry (129
// to 456 frames of silence in a tone, and every later tone off its time). Devices do that: a new
// stream asks for its whole buffer at once, a server with a longer latency (PULSE_LATENCY_MSEC)
// asks for several buffers at each request, and a device that takes the rendering over may pull
// just after our own clock's last buffer. So a buffer that follows the one before within half a
// buffer's time waits, 10 ms at most, for the program to act on the wake-up that one gave it.
// A buffer at its pace waits 8 ms at most, for a program late on a loaded machine: the device
// holds two buffers, and a short wait costs it nothing. (Only where the rendering thread may
// wait: not a realtime thread that a server's graph waits for. PipeWire's copies from a ring
// that a thread of ours renders.)
void WatchedSoundDevice::keep_pace_with_program() {
    constexpr std::int64_t half_buffer_ns =
        std::int64_t{sound_buffer_frames} * 500'000'000 / sample_rate_hz;
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const bool burst = now_ns - last_render_ns_.load(std::memory_order_relaxed) < half_buffer_ns;
    wait_for_program(wakes_before_last_.load(std::memory_order_relaxed),
                     now + (burst ? std::chrono::milliseconds(10) : std::chrono::milliseconds(8)));
    last_render_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count(),
                          std::memory_order_relaxed);
    wakes_before_last_.store(program_wakes(), std::memory_order_relaxed);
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
            yield_now();
    }
    int expected = nobody_holds;
    return holder_.compare_exchange_strong(expected, to);
}

void WatchedSoundDevice::close_gates() {
    holder_.store(closed);
    // Mid hand-over nobody holds, and the old holder may still be busy: wait for both.
    for (const std::atomic<bool>& gate_busy : busy_) {
        while (gate_busy.load())
            yield_now();
    }
}

Instant WatchedSoundDevice::on_grid(const PaceSample& anchor, std::int64_t frames) {
    if (!grid_fixed_) {
        // Looks see the frames after a pull, half a buffer past the pulls' own curve on the
        // average; without looks enough, the anchor stands in.
        grid_offset_ = grid_looks_ > 0 ? grid_sum_ / grid_looks_ - sound_buffer_frames / 2
                                       : anchor.frames - frames_in(anchor.at - grid_at_);
        grid_fixed_ = true;
    }
    const Instant exact = grid_at_ + time_of(frames - grid_offset_);
    const Instant left = due_of(anchor, frames);
    return std::clamp(exact, left - watch_most_lead, left + watch_most_lead);
}

void WatchedSoundDevice::lose(const PaceSample& anchor, const std::string& cause) {
    if (!hand_over(silent_holds)) return;
    // Our own clock goes on from the grid, not from where the device left the frames: what it
    // held in its buffers went with it unplayed, and a new stream takes a while to start, so
    // after each loss the sound would stand further from the calls that queued it (3 to 19 ms
    // a loss, either way, through PulseAudio).
    silent_.start_at(gate(silent_holds), on_grid(anchor, frames_.load()));
    silent_started_ = true;
    heard_plays_ = false;
    // Once: a device that comes back and goes again (a flapping connection) would otherwise
    // tell it every second.
    if (!loss_told_) notice("sound device lost (" + cause + "), playing silently");
    loss_told_ = true;
    heard_->stop();
    heard_started_ = false;
    next_attempt_ = clock_.now() + watch_retry_interval;
}

bool WatchedSoundDevice::reopen() {
    std::string reason;
    if (heard_ != nullptr) {
        heard_open_ = open_named(*heard_, reason);
        // A backend may render on a thread of another kind from one open to the next.
        if (heard_open_) heard_may_wait_.store(heard_->may_wait_for_program());
        return heard_open_;
    }
    for (SoundBackend* backend : candidates_) {
        if (open_named(*backend, reason)) {
            heard_ = backend;
            heard_may_wait_.store(heard_->may_wait_for_program());
            heard_open_ = true;
            return true;
        }
    }
    return false;
}

void WatchedSoundDevice::start_heard() {
    const Instant now = clock_.now();
    race_restart(race_, now);
    heard_started_at_.store(now);
    heard_pulled_.store(0);
    heard_budget_.store(race_budget(race_, now, 2 * watch_look_interval));
    heard_->start(gate(heard_holds));
    heard_started_ = true;
}

bool WatchedSoundDevice::heard_races(Instant now, std::string& cause) {
    const std::int64_t pulled = heard_pulled_.load();
    const bool races = race_look(race_, now, pulled);
    heard_budget_.store(race_budget(race_, now, 2 * watch_look_interval));
    if (races) cause = race_cause(pulled, now - race_.started);
    return races;
}

void WatchedSoundDevice::take_back() {
    if (!hand_over(heard_holds)) return;
    heard_took_ = {clock_.now(), frames_.load()};
    silent_.stop();
    silent_started_ = false;
    heard_settling_ = false;
    heard_plays_ = true;
    pace_restart(pace_, clock_.now(), frames_.load());
}

void WatchedSoundDevice::look() {
    const Instant now = clock_.now();
    const std::int64_t frames = frames_.load();
    // The process was held up (stopped, say): the rendering went on from where it stood, and so
    // does the grid.
    if (now - last_look_ > pace_look_gap) {
        grid_at_ = now;
        grid_offset_ = frames;
        grid_fixed_ = true;
    }
    last_look_ = now;
    if (heard_plays_) {
        const std::int64_t frames_before = pace_.window.empty() ? -1 : pace_.window.back().frames;
        pace_.burst_frames = heard_->burst_frames();
        // A backend may choose the thread it renders on once it sees its server's cycles.
        heard_may_wait_.store(heard_->may_wait_for_program());
        const PaceVerdict verdict = pace_look(pace_, now, frames);
        // Only looks at a device that keeps its pace teach the grid; one that stalls or races
        // is about to be lost.
        if (!grid_fixed_ && now - grid_at_ >= pace_settle && verdict == PaceVerdict::fine &&
            frames != frames_before) {
            grid_sum_ += frames - frames_in(now - grid_at_);
            ++grid_looks_;
        }
        std::string cause;
        if (heard_->lost(cause)) {
            lose(pace_anchor(pace_, PaceVerdict::fine), cause);
        } else if (heard_races(now, cause)) {
            // Our own clock goes on at real time from when the device took the rendering: what
            // it took ahead is waited out. A device that keeps no time will not start to.
            heard_keeps_no_time_ = true;
            lose(heard_took_, cause);
        } else if (verdict != PaceVerdict::fine) {
            lose(pace_anchor(pace_, verdict), cause_of(verdict, pace_));
        }
        return;
    }
    if (heard_settling_) {
        // Started at the last look, it has filled its buffers with silence and is pulling at
        // its pace: from here on it renders on the grid, as our own clock did.
        std::string cause;
        const bool lost = heard_->lost(cause);
        if (lost || heard_races(now, cause)) {
            heard_->stop();
            heard_started_ = heard_settling_ = false;
            heard_keeps_no_time_ = !lost;
            next_attempt_ = now + watch_retry_interval;
            return;
        }
        take_back();
        return;
    }
    if (heard_keeps_no_time_) return;
    if (!heard_open_) {
        if (now < next_attempt_ && !first_open_pending_) return;
        const bool opened = reopen();
        next_attempt_ = clock_.now() + watch_retry_interval;
        if (!opened) return;
    }
    // A new stream asks for its whole buffer at once and then takes a while to start playing:
    // pulled through the path, that left the sound 10 to 25 ms further from its calls, either
    // way, after each return. So it pulls silence until the next look.
    start_heard();
    heard_open_ = false;
    // The page's audio, started by the user's first key, plays what it pulls from the first:
    // it takes the rendering at once.
    if (first_open_pending_) {
        first_open_pending_ = false;
        take_back();
        return;
    }
    heard_settling_ = true;
}

void WatchedSoundDevice::watch() {
    bool first_open = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        first_open = round_ == Round::running;
    }
    if (first_open) first_round();
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return started_ || stopping_; });
    while (!stopping_) {
        lock.unlock();
        look();
        lock.lock();
        wake_.wait_for(lock, watch_look_interval, [this] { return stopping_; });
    }
    lock.unlock();
    // Here too, not on the program's thread: closing a stream may wait for its server.
    stop_backends();
    lock.lock();
    watch_ended_ = true;
    wake_.notify_all();
}

}  // namespace zt::machine
