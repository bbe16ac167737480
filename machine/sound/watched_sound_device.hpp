#pragma once
// A sound device that can be lost, with our own clock standing by: the one device the program
// sees while the two hand the rendering to and fro.
//
// A watch looks at the heard backend about every 100 ms. When it is lost (it says so, its
// callbacks stop, or they come at a pace more than 2% off the sample rate) our own clock takes the
// rendering over at once, from the same sample position and paced from the last moment the
// device was on time; the program says "sound device lost (cause), playing silently" (once from
// start() to stop(), however often the device comes and goes), and the watch tries to open the
// device again about once a second. Once it opens, it takes the rendering back. The watch's thread
// does every call into the backends, never under the timer mask, so the program's keys and the
// audio thread never wait for a library.
//
// Exactly one backend renders at any moment, and the render path is never entered twice: each
// backend gets a gate that renders silence, untouched by the path, unless it holds the rendering.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "machine/sound/pace_watch.hpp"
#include "machine/sound/sound_backend.hpp"

namespace zt::machine {

inline constexpr std::chrono::milliseconds watch_look_interval{100};
inline constexpr std::chrono::seconds watch_retry_interval{1};
// How long stop() waits for the watch to close the backends.
inline constexpr std::chrono::seconds watch_stop_timeout{1};

class WatchedSoundDevice final : public SoundDevice {
  public:
    // `heard` is open already. With `own_thread` the watch runs on a thread of its own from
    // start() to stop(), looking every watch_look_interval on `watch_clock`; without it, the caller
    // looks through look() (tests, on a virtual clock).
    WatchedSoundDevice(SoundBackend& heard, PacedSoundDevice& silent, Clock& watch_clock,
                       bool own_thread = true);
    WatchedSoundDevice(const WatchedSoundDevice&) = delete;
    WatchedSoundDevice& operator=(const WatchedSoundDevice&) = delete;

    // The heard backend is not open yet, and waits for the user (a page's audio before the first
    // key): the next start() renders on our own clock with nothing told, and the watch tries to
    // open the backend at every look until it first opens.
    void wait_for_first_open() { first_open_pending_ = true; }

    bool start(RenderCallback render) override;
    // When it returns, the render path runs no more. The backends are closed from the watch's
    // thread, waiting at most watch_stop_timeout for it: a hung server may keep them open until
    // the process ends (and then this device may not be started again).
    void stop() override;
    int rate_hz() override;

    // One look at clock.now(): hands the rendering to our own clock when the heard backend is
    // lost, or tries the backend again when that is due and hands the rendering back.
    void look();
    // Whether the heard backend holds the rendering; only from the watch's own thread.
    bool heard_plays() const { return heard_plays_; }
    // Frames rendered through the path so far, by whichever backend held the rendering.
    std::int64_t frames() const { return frames_.load(); }

  private:
    // `closed`: nobody holds the rendering, and nobody may take it until the next start().
    enum Holder : int { heard_holds = 0, silent_holds = 1, nobody_holds = 2, closed = 3 };

    RenderCallback gate(Holder who);
    // False, handing nothing over, once the gates are closed.
    bool hand_over(Holder to);
    void close_gates();
    void stop_backends();
    void lose(const PaceSample& anchor, const std::string& cause);
    void watch();

    SoundBackend& heard_;
    PacedSoundDevice& silent_;
    Clock& clock_;
    const bool own_thread_;

    RenderCallback render_;
    // The gates' handshake: a gate marks itself busy, then renders only if it holds the
    // rendering; a hand-over takes the rendering from the old holder, waits until the old
    // holder is not busy, then gives it to the new one. Both sides are sequentially consistent,
    // so either the gate sees that it no longer holds or the hand-over sees it busy; and the
    // new holder's first render follows the old one's last. No lock: the render path takes the
    // timer mask itself.
    std::atomic<int> holder_{nobody_holds};
    std::array<std::atomic<bool>, 2> busy_{};
    std::atomic<std::int64_t> frames_{0};

    // The watch's own: touched by start(), then by its thread (or by look() and stop() without
    // one).
    bool heard_plays_ = false;
    bool heard_started_ = false;
    bool silent_started_ = false;
    bool loss_told_ = false;
    bool first_open_pending_ = false;
    PaceWatch pace_;
    Instant next_attempt_{};

    std::thread thread_;
    std::mutex stop_mutex_;
    std::condition_variable stop_wake_;
    bool stopping_ = false;
    bool watch_ended_ = false;
};

}  // namespace zt::machine
