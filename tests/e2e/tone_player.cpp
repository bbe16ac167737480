// Plays tones through the Speaker as the program does, for the sound tests:
//   tone_player STEP...
// where a STEP is FREQUENCY:DURATION[xCOUNT] (play_tone COUNT times in a row), "idle"
// (speaker_wait_idle), "sleep:MS", "cut" (speaker_silence) or "cpu" (print the CPU time used so
// far). It prints "buffer FRAMES" first, then "returned SECONDS" on the monotonic clock at each
// return of play_tone; the end waits until the Speaker is idle, then stops the sound.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "machine/sound/sound_device.hpp"
#include "runtime/errors.hpp"
#include "tone/speaker.hpp"

namespace {

double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

bool play(const std::string& step) {
    if (step == "idle") {
        zt::speaker_wait_idle();
    } else if (step == "cut") {
        zt::speaker_silence();
    } else if (step == "cpu") {
        std::printf("cpu %.6f\n", cpu_seconds());
    } else if (step.rfind("sleep:", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(step.substr(6))));
    } else {
        const std::size_t colon = step.find(':');
        if (colon == std::string::npos) return false;
        const std::size_t times = step.find('x', colon);
        const int frequency = std::stoi(step.substr(0, colon));
        const float duration = std::stof(step.substr(colon + 1, times - colon - 1));
        const int count = times == std::string::npos ? 1 : std::stoi(step.substr(times + 1));
        for (int i = 0; i < count; ++i) {
            zt::play_tone(static_cast<std::int16_t>(frequency), duration);
            std::printf("returned %.9f\n", monotonic_seconds());
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        zt::speaker_init();
        std::printf("buffer %d\n", zt::machine::sound_buffer_frames);
        for (int i = 1; i < argc; ++i) {
            if (!play(argv[i])) {
                std::fprintf(stderr, "tone_player: what is %s?\n", argv[i]);
                return 2;
            }
        }
        zt::speaker_wait_idle();
    } catch (const zt::RaisedError& error) {
        std::printf("error %u\n", static_cast<unsigned>(error.number));
        zt::machine::sound_stop();
        return 1;
    }
    zt::machine::sound_stop();
    return 0;
}
