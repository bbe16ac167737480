#pragma once
// A sound device that can be lost, with our own clock standing by: the one device the program
// sees while the two hand the rendering to and fro.
//
// The watch's thread opens the first of the heard backends that opens (a server that hangs may
// hold that open for good: the program waits for it a little over a second, then plays on our
// own clock until it answers). Then it looks at the heard backend about every 100 ms. When it is
// lost (it says so, its callbacks stop, they come at a pace more than 2% off the sample rate, or
// it takes samples faster than real time, keeping no time at all) our own clock takes the rendering
// over at once, from the same sample position and paced from the last moment the device was on
// time; the program says "sound device lost (cause), playing silently" (once from start() to
// stop(), however often the device comes and goes), and the watch tries to open the device again
// about once a second. Once it opens, it takes the rendering back. The watch's thread does every
// call into the backends, never under the timer mask, so the program's keys and the audio thread
// never wait for a library.
//
// Exactly one backend renders at any moment, and the render path is never entered twice: each
// backend gets a gate that renders silence, untouched by the path, unless it holds the rendering.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "machine/sound/pace_watch.hpp"
#include "machine/sound/sound_backend.hpp"
#include "machine/sound/sound_thread.hpp"
#include "machine/threads.hpp"

namespace zt::machine {

inline constexpr std::chrono::milliseconds watch_look_interval{100};
inline constexpr std::chrono::seconds watch_retry_interval{1};
// How long stop() waits for the watch to close the backends.
inline constexpr std::chrono::seconds watch_stop_timeout{1};
// How long the program waits for the first open: PipeWire's own stream gives up on a server that
// does not answer after a second, and the title comes within about a second and a half whatever
// the server does.
inline constexpr std::chrono::milliseconds watch_open_wait{1200};
// Our own clock takes over where an exact device would be, on the grid of the first start, up
// to this far from where the lost device left the frames (further is no device's buffer or
// start-up, but a clock of its own that drifted).
inline constexpr std::chrono::milliseconds watch_most_lead{250};

enum class Opening { opened, none, pending, waiting_for_user };

class WatchedSoundDevice final : public SoundDevice {
  public:
    // `heard`: the backends to try, first first, none of them open yet. With `own_thread` the
    // watch runs on a thread of its own from open() to stop(), looking every
    // watch_look_interval on `watch_clock`; without it, the caller opens and looks through
    // look() (tests, on a virtual clock).
    WatchedSoundDevice(std::vector<SoundBackend*> heard, PacedSoundDevice& silent,
                       Clock& watch_clock, bool own_thread = true);
    // `heard` is open already.
    WatchedSoundDevice(SoundBackend& heard, PacedSoundDevice& silent, Clock& watch_clock,
                       bool own_thread = true);
    WatchedSoundDevice(const WatchedSoundDevice&) = delete;
    WatchedSoundDevice& operator=(const WatchedSoundDevice&) = delete;

    // Opens the first heard backend that opens, waiting at most `wait` for the watch's thread
    // to do it: `opened`; `none`, with every backend's reason in order ("; " between them);
    // `waiting_for_user`, nothing to tell, when the first that did not open waits for the user
    // (it is then tried at every look); or `pending`, with the reasons so far, while a backend
    // has not answered: start() then
    // plays on our own clock, and the watch hands the rendering to the backend once it opens
    // (or, when none does, tries them all again once a second). Without its own thread the
    // opens are made here, and never pending.
    Opening open(std::string& reason, std::chrono::milliseconds wait = watch_open_wait);
    // For the backend given open already: it waits for the user instead (waits_for_user()), so
    // start() plays on our own clock, and the backend is tried at every look until it opens.
    void wait_for_first_open();
    // Plays on the backend that open() opened, else on our own clock.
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
    enum class Round { done, running };

    RenderCallback gate(Holder who);
    // In the gate, before the holder renders: waits for the program after a burst.
    void keep_pace_with_program();
    // False, handing nothing over, once the gates are closed.
    bool hand_over(Holder to);
    void close_gates();
    void stop_backends();
    // When `frames` are due on the grid, at most watch_most_lead from where the device left
    // them at `anchor`; fixes the grid at the first loss.
    Instant on_grid(const PaceSample& anchor, std::int64_t frames);
    void lose(const PaceSample& anchor, const std::string& cause);
    // Opens `backend` with the calling thread named for it; true when it opened.
    static bool open_named(SoundBackend& backend, std::string& reason);
    // The first open: every heard backend in turn until one opens.
    void first_round();
    // Opens again: the backend that played, else each in turn; true when one is open.
    bool reopen();
    void take_back();
    // The heard backend is started: its pulls are counted against the time from here.
    void start_heard();
    // Whether the heard backend, started, takes samples faster than real time; sets its budget.
    bool heard_races(Instant now, std::string& cause);
    void watch();

    const std::vector<SoundBackend*> candidates_;
    SoundBackend* heard_ = nullptr;  // the backend that plays, or played last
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
    // The holders' alone, one after the other: when the last render began (steady clock, ns),
    // and the program's wake-ups before it.
    std::atomic<std::int64_t> last_render_ns_{0};
    std::atomic<std::uint64_t> wakes_before_last_{0};
    std::atomic<bool> heard_may_wait_{true};  // the heard backend's may_wait_for_program()
    // Every frame the heard backend pulled since it was started, silence included, and how many
    // it may pull before the next look: beyond that its gate renders silence, not the path.
    std::atomic<std::int64_t> heard_pulled_{0};
    std::atomic<std::int64_t> heard_budget_{0};
    std::atomic<Instant> heard_started_at_{};

    // The watch's own: touched by start(), then by its thread (or by look() and stop() without
    // one).
    bool heard_plays_ = false;
    bool heard_open_ = false;        // open, not yet started
    bool heard_given_open_ = false;  // constructed with a backend open already, for every start
    bool heard_settling_ = false;    // started again, pulling silence until the next look
    bool heard_started_ = false;
    bool silent_started_ = false;
    bool loss_told_ = false;
    bool first_open_pending_ = false;  // the heard backend waits for the user: tried every look
    PaceWatch pace_;
    RaceWatch race_;
    PaceSample heard_took_;  // when the heard backend took the rendering, and the frames then
    bool heard_keeps_no_time_ = false;  // it raced: not tried again until the next open()
    // The grid our own clock goes on from: frames f are due at grid_at_ + (f - grid_offset_)
    // frames. Learnt from the first device's pulls once it has settled (the mean of the looks'
    // frames against the time since start()), fixed at its first loss, and set afresh when the
    // process was held up.
    Instant grid_at_{};
    std::int64_t grid_offset_ = 0;
    std::int64_t grid_sum_ = 0;
    std::int64_t grid_looks_ = 0;
    bool grid_fixed_ = false;
    Instant last_look_{};
    Instant next_attempt_{};

    SoundThread thread_;
    // Guards what follows, and hands the fields above from start() to the watch's thread.
    std::mutex mutex_;
    Condition wake_;
    Round round_ = Round::done;
    std::vector<std::string> round_reasons_;
    std::size_t round_trying_ = 0;
    bool started_ = false;
    bool stopping_ = false;
    bool watch_ended_ = false;
};

}  // namespace zt::machine
