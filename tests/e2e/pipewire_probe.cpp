// Drives the PipeWire sound device alone, for the PipeWire test: one command a line on standard
// input, one answer a line on standard output.
//   open    -> "open ok" or "open failed: REASON"
//   start   -> "started" (renders silence, counting the frames)
//   frames  -> "frames N": frames rendered since start
//   lost    -> "lost: CAUSE" as soon as the device says so, "playing" after 3 s without
//   stop    -> "stopped"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "machine/sound/pipewire_sound_device.hpp"

int main() {
    zt::machine::PipeWireSoundDevice device;
    std::atomic<long long> frames{0};
    std::string command;
    while (std::getline(std::cin, command)) {
        std::string reason;
        if (command == "open") {
            if (device.open(reason)) {
                std::printf("open ok\n");
            } else {
                std::printf("open failed: %s\n", reason.c_str());
            }
        } else if (command == "start") {
            frames.store(0);
            device.start([&frames](std::span<float> samples) {
                for (float& sample : samples)
                    sample = 0.0f;
                frames.fetch_add(static_cast<long long>(samples.size()));
            });
            std::printf("started\n");
        } else if (command == "frames") {
            std::printf("frames %lld\n", frames.load());
        } else if (command == "lost") {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!device.lost(reason) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (device.lost(reason)) {
                std::printf("lost: %s\n", reason.c_str());
            } else {
                std::printf("playing\n");
            }
        } else if (command == "stop") {
            device.stop();
            std::printf("stopped\n");
        } else {
            std::printf("what is %s?\n", command.c_str());
        }
        std::fflush(stdout);
    }
    device.stop();
    return 0;
}
