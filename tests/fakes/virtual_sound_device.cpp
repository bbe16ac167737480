/*
 * Renders sound in step with a program instead of with real time. run() puts the program on a
 * worker thread and renders on the calling thread, one buffer each time the program has settled
 * into waiting for the timer, so thread scheduling does not decide at which frame its calls land.
 * render_ must be set by start() before a buffer is rendered.
 */
#include "tests/fakes/virtual_sound_device.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <thread>

#include "machine/pc/timer.hpp"

namespace zt::fakes {

bool VirtualSoundDevice::start(machine::RenderCallback render) {
    render_ = std::move(render);
    return true;
}

void VirtualSoundDevice::stop() {
    render_ = nullptr;
}

std::vector<float> VirtualSoundDevice::render(std::size_t frames, std::size_t buffer_frames) {
    std::vector<float> samples(frames, 0.0f);
    for (std::size_t at = 0; at < frames; at += buffer_frames) {
        // The last buffer may be short: 600 frames in buffers of 256 go out as 256, 256 and 88.
        const std::size_t count = std::min(buffer_frames, frames - at);
        render_(std::span<float>(samples.data() + at, count));
    }
    return samples;
}

std::vector<float> VirtualSoundDevice::run(const std::function<void()>& program, std::size_t frames,
                                           std::size_t buffer_frames) {
    // A program that never ends would otherwise be rendered for ever.
    constexpr std::size_t most_frames = 600 * machine::sample_rate_hz;
    bool finished = false;
    std::exception_ptr raised;
    std::thread worker([&] {
        try {
            program();
        } catch (...) {
            // An exception that left the thread's function would terminate the process, so it is
            // kept here and thrown again after the join.
            raised = std::current_exception();
        }
        // finished is set under the same mask the render loop reads it under, and the notify wakes
        // that loop if it sleeps in timer_sleep.
        machine::TimerMask mask = machine::mask_timer();
        finished = true;
        machine::timer_notify();
    });
    std::vector<float> samples;
    std::vector<float> buffer(buffer_frames);
    for (;;) {
        {
            machine::TimerMask mask = machine::mask_timer();
            const auto settled = [&] {
                // Waiting alone is not enough: after a wake-up the program may still be marked as
                // waiting before it has run. With wakes at 5 and program_checked_wakes at 4,
                // rendering holds off until the program has looked again.
                return finished || (machine::timer.program_waiting &&
                                    machine::timer.program_checked_wakes == machine::timer.wakes);
            };
            while (!settled())
                machine::timer_sleep(mask);
            // Only whole buffers are added, so the result can be longer than asked: 600 frames in
            // buffers of 256 give 768.
            if (finished && samples.size() >= frames) break;
            if (samples.size() >= most_frames) {
                std::fputs("virtual sound device: the program never finished\n", stderr);
                std::abort();
            }
        }
        render_(buffer);
        samples.insert(samples.end(), buffer.begin(), buffer.end());
    }
    worker.join();
    if (raised) std::rethrow_exception(raised);
    return samples;
}

}  // namespace zt::fakes
