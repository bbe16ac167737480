/*
 * Judges from running frame counts whether a sound device keeps time, by two separate checks.
 * pace_look keeps a sliding window of looks and compares the frames gained across it with the time
 * elapsed; its verdict then tells pace_anchor which stored look to go on from. race_look instead
 * holds the total pulled since the start against a slowly rising floor, and race_budget turns that
 * same limit into a frame count. Each check keeps its state in the watch passed in, which its
 * restart function sets up.
 */
#include "machine/sound/pace_watch.hpp"

#include <algorithm>
#include <cmath>

#include "machine/pc/square_wave.hpp"

namespace zt::machine {

// `burst_frames` is left as it is: it describes the device, not the run being judged.
void pace_restart(PaceWatch& watch, Instant now, std::int64_t frames) {
    watch.window.clear();
    watch.window.push_back({now, frames});
    watch.judged_from = now + pace_settle;
    watch.progress = {now, frames};
    watch.before_progress = watch.progress;
}

PaceVerdict pace_look(PaceWatch& watch, Instant now, std::int64_t frames) {
    if (watch.window.empty() || now - watch.window.back().at > pace_look_gap) {
        pace_restart(watch, now, frames);
        // Cancels the settling time pace_restart just set, so stalls count from here; a pace
        // verdict still waits for a full window.
        watch.judged_from = now;
        return PaceVerdict::fine;
    }
    const PaceSample previous = watch.window.back();
    watch.window.push_back({now, frames});
    if (frames != watch.progress.frames) {
        watch.before_progress = previous;
        watch.progress = {now, frames};
    }
    if (now < watch.judged_from) {
        // The settling looks stay out of the window.
        watch.window.erase(watch.window.begin(), watch.window.end() - 1);
        return PaceVerdict::fine;
    }
    // The front goes only once its successor is old enough too, so a window that has reached
    // pace_window never shrinks below it.
    while (watch.window.size() > 2 && now - watch.window[1].at >= pace_window)
        watch.window.pop_front();
    if (now - watch.progress.at >= pace_stall) return PaceVerdict::stalled;
    // Calls that stopped are judged a stall, not a slow pace, once long enough.
    if (watch.progress.at != now) return PaceVerdict::fine;
    if (now - watch.window.front().at < pace_window) return PaceVerdict::fine;
    const PaceSample& first = watch.window.front();
    const double seconds = std::chrono::duration<double>(now - first.at).count();
    const double off_frames =
        std::abs(static_cast<double>(frames - first.frames) - seconds * sample_rate_hz);
    // Over 2 s at 48,000 Hz the tolerance alone is 1,920 frames; a device at 50,300 a second is
    // 4,600 ahead and fails.
    const double allowed =
        pace_tolerance * seconds * sample_rate_hz + static_cast<double>(pace_burst_frames(watch));
    return off_frames > allowed ? PaceVerdict::off_pace : PaceVerdict::fine;
}

std::int64_t pace_burst_frames(const PaceWatch& watch) {
    double most = 0;
    for (std::size_t i = 1; i < watch.window.size(); ++i) {
        const PaceSample& before = watch.window[i - 1];
        const PaceSample& after = watch.window[i];
        const double due =
            std::chrono::duration<double>(after.at - before.at).count() * sample_rate_hz;
        most = std::max(most, std::abs(static_cast<double>(after.frames - before.frames) - due));
    }
    return std::min(static_cast<std::int64_t>(most), watch.burst_frames);
}

double pace_frames_per_s(const PaceWatch& watch) {
    if (watch.window.size() < 2) return sample_rate_hz;
    const PaceSample& first = watch.window.front();
    const PaceSample& last = watch.window.back();
    const double seconds = std::chrono::duration<double>(last.at - first.at).count();
    if (seconds <= 0) return sample_rate_hz;
    return static_cast<double>(last.frames - first.frames) / seconds;
}

PaceSample pace_anchor(const PaceWatch& watch, PaceVerdict verdict) {
    switch (verdict) {
        // The last call came between these two looks; at the pace it kept until then, the
        // earlier one is on time.
        case PaceVerdict::stalled:
            return watch.before_progress;
        case PaceVerdict::off_pace:
            return watch.window.front();
        case PaceVerdict::fine:
            break;
    }
    // The look before the newest is taken, as the device may have been lost since. The window must
    // not be empty here.
    if (watch.window.size() >= 2) return watch.window[watch.window.size() - 2];
    return watch.window.back();
}

}  // namespace zt::machine

namespace zt::machine {

namespace {

std::int64_t frames_in(std::chrono::nanoseconds time) {
    return time.count() * sample_rate_hz / 1'000'000'000;
}

}  // namespace

void race_restart(RaceWatch& watch, Instant now) {
    watch = RaceWatch{now, 0, now};
}

bool race_look(RaceWatch& watch, Instant now, std::int64_t pulled) {
    const std::int64_t ahead = pulled - frames_in(now - watch.started);
    // The floor drops to `ahead` at once but climbs by at most 2% of the time passed: 96 frames
    // per 100 ms. With 20,000 frames pulled in the first 100 ms, `ahead` is 15,200 and the floor
    // 96; the difference exceeds the 12,000 of race_lead.
    const auto followed = static_cast<std::int64_t>(
        static_cast<double>(frames_in(now - watch.last_look)) * pace_tolerance);
    watch.floor = std::min(ahead, watch.floor + followed);
    watch.last_look = now;
    return ahead - watch.floor > frames_in(race_lead);
}

std::int64_t race_budget(Instant started, Instant now) {
    return frames_in(now - started) + frames_in(race_lead);
}

std::int64_t race_budget(const RaceWatch& watch, Instant now, std::chrono::milliseconds ahead) {
    return frames_in(now - watch.started) + watch.floor + frames_in(race_lead + ahead);
}

}  // namespace zt::machine
