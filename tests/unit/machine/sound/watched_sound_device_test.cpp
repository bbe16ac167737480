#include "machine/sound/watched_sound_device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine/pc/timer.hpp"
#include "tests/fakes/fake_clock.hpp"
#include "tests/fakes/fake_sound_backends.hpp"

namespace zt::machine {
namespace {

using std::chrono::milliseconds;

// A tune the timer hook plays by itself: the pitch changes every 40 periods, the speaker goes
// quiet for 10 periods in every 100, so joins, ramps and silences all cross the hand-overs.
std::uint64_t tune_periods = 0;
void tune_hook() {
    ++tune_periods;
    timer.speaker_gate = tune_periods % 100 >= 10;
    timer.channel2_divisor = (tune_periods / 40) % 2 != 0 ? 2711 : 1355;
}

void fresh_tune() {
    timer = Timer{};
    timer.hook = tune_hook;
    tune_periods = 0;
}

std::vector<float> uninterrupted(std::size_t frames) {
    fresh_tune();
    TimerEngine engine;
    std::vector<float> samples(frames);
    for (std::size_t at = 0; at < frames; at += 512)
        timer_render(
            engine, std::span<float>(samples).subspan(at, std::min<std::size_t>(512, frames - at)));
    timer = Timer{};
    return samples;
}

std::chrono::nanoseconds time_of(std::size_t frames) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(frames) * 1'000'000'000 /
                                    sample_rate_hz);
}

class WatchedSoundDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_tune();
        device.start([this](std::span<float> samples) {
            timer_render(engine, samples);
            rendered.insert(rendered.end(), samples.begin(), samples.end());
        });
    }
    void TearDown() override {
        device.stop();
        timer = Timer{};
    }

    // `frames` pulled from `pull` in buffers of `buffer_frames`, the clock moving with the frames
    // and the watch looking every 100 ms.
    template <typename Pull>
    void play(Pull pull, std::size_t frames, std::size_t buffer_frames) {
        for (std::size_t done = 0; done < frames; done += buffer_frames) {
            const std::size_t count = std::min(buffer_frames, frames - done);
            pull(count);
            clock.advance(time_of(count));
            if (clock.now() >= next_look) {
                device.look();
                next_look += watch_look_interval;
            }
        }
    }
    void play_heard(std::size_t frames, std::size_t buffer_frames) {
        play([this](std::size_t n) { heard.pull(n); }, frames, buffer_frames);
    }
    void play_silent(std::size_t frames, std::size_t buffer_frames) {
        play([this](std::size_t n) { silent.pull(n); }, frames, buffer_frames);
    }

    fakes::FakeClock clock;
    fakes::FakeSoundBackend heard;
    fakes::FakePacedDevice silent;
    WatchedSoundDevice device{heard, silent, clock, false};
    Instant started = clock.now();
    Instant next_look = clock.now() + watch_look_interval;
    TimerEngine engine;
    std::vector<float> rendered;
};

TEST_F(WatchedSoundDeviceTest, ALostDeviceHandsTheSamePathToOurClockAndTakesItBack) {
    heard.pulls_at_start_and_stop = true;
    play_heard(48000, 512);
    // Lost in the middle of a 512-frame buffer: the half it rendered stays.
    heard.pull(256);
    heard.lost_cause = "stream failed";
    testing::internal::CaptureStderr();
    while (heard.started())
        play_heard(512, 512);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(told, "zephyrtone: sound device lost (stream failed), playing silently\n");
    ASSERT_TRUE(silent.started());
    EXPECT_FALSE(device.heard_plays());

    // The server is still away for two tries, a second apart.
    heard.opens = false;
    const std::size_t before = rendered.size();
    play_silent(48000 * 5 / 2, 300);
    EXPECT_EQ(heard.open_calls, 2);
    EXPECT_EQ(rendered.size(), before + 48000 * 5 / 2);
    heard.opens = true;
    while (silent.started())
        play_silent(300, 300);
    EXPECT_EQ(heard.open_calls, 3);
    EXPECT_TRUE(device.heard_plays());
    play_heard(4800, 1);
    play_heard(48000, 512);

    EXPECT_EQ(rendered, uninterrupted(rendered.size()));
    EXPECT_EQ(device.frames(), static_cast<std::int64_t>(rendered.size()));
    // The pulls while it closed and while it opened again were not the holder's: silence, and
    // the path never saw them.
    ASSERT_EQ(heard.pulled_at_start_and_stop.size(), 2u);
    EXPECT_EQ(heard.pulled_at_start_and_stop[0], std::vector<float>(512, 0.0f));
    EXPECT_EQ(heard.pulled_at_start_and_stop[1], std::vector<float>(512, 0.0f));
}

// An output that waits for the user (the page's audio before the first key): our own clock
// plays from the start with nothing told, the output is tried at every look rather than once a
// second, and once it opens it takes the same path over. A later loss is told as any is.
TEST_F(WatchedSoundDeviceTest, AnOutputWaitingForTheUserIsTriedAtEveryLookWithNothingTold) {
    TearDown();
    heard = fakes::FakeSoundBackend{};
    heard.opens = false;
    silent = fakes::FakePacedDevice{};
    engine = TimerEngine{};
    rendered.clear();
    next_look = clock.now() + watch_look_interval;
    testing::internal::CaptureStderr();
    device.wait_for_first_open();
    SetUp();
    ASSERT_TRUE(silent.started());
    EXPECT_FALSE(heard.started());
    play_silent(48000, 480);
    EXPECT_EQ(heard.open_calls, 10);
    heard.opens = true;
    while (silent.started())
        play_silent(480, 480);
    EXPECT_TRUE(device.heard_plays());
    play_heard(48000, 512);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rendered, uninterrupted(rendered.size()));

    heard.lost_cause = "the page's audio is suspended";
    testing::internal::CaptureStderr();
    while (heard.started())
        play_heard(512, 512);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zephyrtone: sound device lost (the page's audio is suspended), playing silently\n");
    heard.opens = false;
    // Once a second now: one try in the next second and a half.
    const int calls = heard.open_calls;
    play_silent(72000, 480);
    EXPECT_EQ(heard.open_calls, calls + 1);
}

// Where our own clock takes over on the timeline of a device that was exact until it failed:
// what it never asked for is made up at once, what it ran ahead is waited out.
TEST_F(WatchedSoundDeviceTest, OurClockGoesOnWhereTheExactDeviceWouldBe) {
    struct Failure {
        std::string name;
        bool says_lost;
        double frames_per_s;  // the callbacks' pace after the failure; 0 for none
    };
    const std::vector<Failure> failures = {
        {"says it is lost", true, 48000},
        {"says it is lost, its timer running fast", true, 50300},
        {"its calls stop", false, 0},
        {"its timer runs fast", false, 50300},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        TearDown();
        heard = fakes::FakeSoundBackend{};
        silent = fakes::FakePacedDevice{};
        clock = fakes::FakeClock{};
        next_look = clock.now() + watch_look_interval;
        started = clock.now();
        engine = TimerEngine{};
        rendered.clear();
        SetUp();
        play_heard(48000 * 3, 512);
        if (failure.says_lost) heard.lost_cause = "device removed";
        testing::internal::CaptureStderr();
        for (int buffers = 0; !silent.started() && buffers < 48000 * 10 / 512; ++buffers) {
            if (failure.frames_per_s == 0) {
                clock.advance(time_of(512));
                if (clock.now() >= next_look) {
                    device.look();
                    next_look += watch_look_interval;
                }
                continue;
            }
            heard.pull(512);
            clock.advance(std::chrono::nanoseconds(
                static_cast<std::int64_t>(512 * 1e9 / failure.frames_per_s)));
            if (clock.now() >= next_look) {
                device.look();
                next_look += watch_look_interval;
            }
        }
        const std::string told = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(silent.started());
        EXPECT_EQ(told.rfind("zephyrtone: sound device lost (", 0), 0u) << told;
        const Instant exact = started + time_of(rendered.size());
        EXPECT_LE(std::chrono::abs(silent.first_due - exact), milliseconds(11))
            << std::chrono::duration<double, std::milli>(silent.first_due - exact).count()
            << " ms off";
    }
}

// A device that takes four buffers at once as it starts (a new stream filling its buffer) and
// then keeps its pace: lost, it never plays those four, and our own clock waits them out.
TEST_F(WatchedSoundDeviceTest, OurClockGoesOnFromTheGridNotFromWhatTheLostDeviceHeld) {
    for (int i = 0; i < 4; ++i)
        heard.pull(512);
    play_heard(48000 * 3, 512);
    heard.lost_cause = "device removed";
    testing::internal::CaptureStderr();
    while (!silent.started())
        play_heard(512, 512);
    testing::internal::GetCapturedStderr();
    const Instant exact = started + time_of(rendered.size() - 4 * 512);
    EXPECT_LE(std::chrono::abs(silent.first_due - exact), time_of(512))
        << std::chrono::duration<double, std::milli>(silent.first_due - exact).count() << " ms off";
}

// A look a second late (a loaded machine, a page's worker held back) leaves a device that keeps
// time all of its sound: past the budget of the last look, its gate asks the clock.
TEST_F(WatchedSoundDeviceTest, ALateLookLeavesADeviceThatKeepsTimeItsSound) {
    play_heard(48000, 512);
    for (int buffer = 0; buffer < 48000 * 3 / 2 / 512; ++buffer) {
        heard.pull(512);
        clock.advance(time_of(512));
    }
    next_look = clock.now();
    play_heard(48000, 512);
    EXPECT_TRUE(device.heard_plays());
    EXPECT_EQ(device.frames(), static_cast<std::int64_t>(rendered.size()));
    EXPECT_EQ(rendered.size(), 48000u * 2 + 48000 * 3 / 2 / 512 * 512);
    EXPECT_EQ(rendered, uninterrupted(rendered.size()));
}

// A device that keeps no time (ALSA's null plugin takes a buffer every few microseconds): the
// path goes no further than its budget, the next look takes it off with one notice, our own
// clock waits out what it took ahead, and it is not tried again.
TEST_F(WatchedSoundDeviceTest, ADeviceThatKeepsNoTimeIsTakenOffAndOurClockPlaysAtRealTime) {
    testing::internal::CaptureStderr();
    // Ten seconds of buffers before the first look.
    for (int buffer = 0; buffer < 48000 * 10 / 512; ++buffer)
        heard.pull(512);
    EXPECT_LE(rendered.size(), 48000u * (250 + 200) / 1000);
    clock.advance(watch_look_interval);
    device.look();
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        told,
        "zephyrtone: sound device lost (it took 10.0 s of sound in 0.1 s), playing silently\n");
    ASSERT_TRUE(silent.started());
    EXPECT_FALSE(heard.started());
    EXPECT_EQ(silent.first_due, started + time_of(rendered.size()));
    const int opens = heard.open_calls;
    next_look = clock.now() + watch_look_interval;
    play_silent(48000 * 5, 480);
    EXPECT_EQ(heard.open_calls, opens);
    EXPECT_TRUE(silent.started());
    EXPECT_EQ(rendered, uninterrupted(rendered.size()));
}

TEST(WatchedSoundDeviceOpenTest, TheFirstBackendThatOpensPlaysAndEveryCauseIsTold) {
    struct Case {
        bool first_opens, second_opens;
        Opening opening;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {true, true, Opening::opened, ""},
        {false, true, Opening::opened, ""},
        {false, false, Opening::none, "refused; refused"},
    };
    for (const Case& c : cases) {
        fakes::FakeClock clock;
        fakes::FakeSoundBackend first;
        fakes::FakeSoundBackend second;
        fakes::FakePacedDevice silent;
        first.opens = c.first_opens;
        second.opens = c.second_opens;
        WatchedSoundDevice device({&first, &second}, silent, clock, false);
        std::string reason;
        EXPECT_EQ(device.open(reason), c.opening);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(second.open_calls, c.first_opens ? 0 : 1);
    }
}

// A server that takes the connection and never answers: the open is given up waiting for, our
// own clock plays, and the backend takes over once the open returns.
class HangingBackend final : public SoundBackend {
  public:
    std::mutex mutex;
    std::condition_variable answered_wake;
    bool answered = false;
    std::atomic<bool> started{false};

    bool open(std::string&) override {
        std::unique_lock<std::mutex> lock(mutex);
        answered_wake.wait(lock, [this] { return answered; });
        return true;
    }
    bool start(RenderCallback) override {
        started.store(true);
        return true;
    }
    void stop() override { started.store(false); }
    int rate_hz() override { return sample_rate_hz; }
    bool lost(std::string&) override { return false; }
    const char* name() const override { return "hanging"; }
    void answer() {
        const std::lock_guard<std::mutex> lock(mutex);
        answered = true;
        answered_wake.notify_all();
    }
};

TEST(WatchedSoundDeviceThreadsTest, AnOpenThatHangsPlaysOnOurClockUntilTheServerAnswers) {
    SteadyClock clock;
    HangingBackend heard;
    fakes::FakePacedDevice silent;
    WatchedSoundDevice device({&heard}, silent, clock, true);
    std::string reason;
    EXPECT_EQ(device.open(reason, milliseconds(50)), Opening::pending);
    EXPECT_EQ(reason, "hanging: no answer within 50 ms");
    device.start([](std::span<float>) {});
    EXPECT_TRUE(silent.started());
    heard.answer();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!heard.started.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(heard.started.load());
    device.stop();
}

// A backend whose own thread calls the gate it was given as fast as it can, until stopped: the
// hand-overs race with it as they would with SDL's thread. A heard one takes no more buffers
// than the test allows: one that takes more than the test's clock lets it keeps no time, and
// is taken off.
template <typename Face>
class RacingBackend : public Face {
  public:
    std::atomic<bool> gone{false};
    std::atomic<std::int64_t> buffers_allowed{std::numeric_limits<std::int64_t>::max()};
    std::atomic<std::int64_t> buffers_taken{0};

    bool start(RenderCallback render) override {
        stopping_.store(false);
        thread_ = std::thread([this, render = std::move(render)] {
            std::vector<float> buffer(300);
            while (!stopping_.load()) {
                if (buffers_taken.load() < buffers_allowed.load()) {
                    render(buffer);
                    buffers_taken.fetch_add(1);
                } else {
                    std::this_thread::yield();
                }
            }
        });
        return true;
    }
    void stop() override {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
        gone.store(false);
    }
    int rate_hz() override { return sample_rate_hz; }

  protected:
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class RacingHeard final : public RacingBackend<SoundBackend> {
  public:
    bool open(std::string&) override { return true; }
    bool lost(std::string& cause) override {
        cause = "gone";
        return gone.load();
    }
    const char* name() const override { return "racing"; }
};

class RacingSilent final : public RacingBackend<PacedSoundDevice> {
  public:
    void start_at(RenderCallback render, Instant) override { start(std::move(render)); }
};

TEST(WatchedSoundDeviceThreadsTest, HandOversRacingTheAudioThreadsLeaveOnePathUnbroken) {
    fresh_tune();
    fakes::FakeClock clock;
    RacingHeard heard;
    heard.buffers_allowed.store(0);
    RacingSilent silent;
    WatchedSoundDevice device(heard, silent, clock, false);
    TimerEngine engine;
    std::vector<float> rendered;
    device.start([&](std::span<float> samples) {
        timer_render(engine, samples);
        rendered.insert(rendered.end(), samples.begin(), samples.end());
    });
    const auto rendered_past = [&](std::int64_t frames) {
        while (device.frames() < frames)
            std::this_thread::yield();
    };
    // The heard one may take 80 buffers and is lost while it may still be taking the last five;
    // the clock has moved on as far by then.
    const auto heard_plays_on = [&] {
        const std::int64_t allowed = heard.buffers_allowed.fetch_add(80) + 80;
        while (heard.buffers_taken.load() < allowed - 5)
            std::this_thread::yield();
        clock.advance(time_of(std::size_t{80 * 300}));
    };
    testing::internal::CaptureStderr();
    for (int round = 1; round <= 5; ++round) {
        heard_plays_on();
        heard.gone.store(true);
        device.look();
        EXPECT_FALSE(device.heard_plays());
        rendered_past(device.frames() + 20000);
        clock.advance(watch_retry_interval);
        device.look();
        // Started, it pulls silence until the next look.
        EXPECT_FALSE(device.heard_plays());
        clock.advance(watch_look_interval);
        device.look();
        EXPECT_TRUE(device.heard_plays());
    }
    device.stop();
    const std::string told = testing::internal::GetCapturedStderr();
    // Five losses, told once.
    EXPECT_EQ(told, "zephyrtone: sound device lost (gone), playing silently\n");
    EXPECT_EQ(device.frames(), static_cast<std::int64_t>(rendered.size()));
    EXPECT_EQ(rendered, uninterrupted(rendered.size()));
}

}  // namespace
}  // namespace zt::machine
