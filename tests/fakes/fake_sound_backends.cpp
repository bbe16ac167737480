/*
 * Keeps the render callback given at the start and calls it from pull(), on the caller's thread.
 * stop() drops the callback, so a pull() is valid only between the two and asserts otherwise.
 */
#include "tests/fakes/fake_sound_backends.hpp"

#include <cassert>

#include "machine/pc/square_wave.hpp"

namespace zt::fakes {

bool FakeSoundBackend::open(std::string& reason) {
    ++open_calls;
    if (!opens) reason = "refused";
    return opens;
}

bool FakeSoundBackend::start(machine::RenderCallback render) {
    render_ = std::move(render);
    // Comes after render_ is set, because pull() renders through it.
    if (pulls_at_start_and_stop) pulled_at_start_and_stop.push_back(pull(512));
    return true;
}

void FakeSoundBackend::stop() {
    ++stop_calls;
    // Pulls while the callback is still there; the check of render_ lets stop() be called before
    // any start, or twice.
    if (pulls_at_start_and_stop && render_) pulled_at_start_and_stop.push_back(pull(512));
    render_ = nullptr;
    lost_cause.clear();
}

int FakeSoundBackend::rate_hz() {
    return machine::sample_rate_hz;
}

bool FakeSoundBackend::lost(std::string& cause) {
    if (lost_cause.empty()) return false;
    cause = lost_cause;
    return true;
}

std::vector<float> FakeSoundBackend::pull(std::size_t frames) {
    assert(render_);
    // Filled with 1.0, not silence, so a frame the callback leaves unwritten shows up.
    std::vector<float> samples(frames, 1.0f);
    render_(samples);
    return samples;
}

bool FakePacedDevice::start(machine::RenderCallback render) {
    // Goes through start_at() so that both ways of starting count in starts; this one leaves
    // first_due at Instant{}.
    start_at(std::move(render), machine::Instant{});
    return true;
}

void FakePacedDevice::start_at(machine::RenderCallback render, machine::Instant due) {
    render_ = std::move(render);
    first_due = due;
    ++starts;
}

void FakePacedDevice::stop() {
    render_ = nullptr;
}

int FakePacedDevice::rate_hz() {
    return machine::sample_rate_hz;
}

std::vector<float> FakePacedDevice::pull(std::size_t frames) {
    assert(render_);
    std::vector<float> samples(frames, 1.0f);
    render_(samples);
    return samples;
}

}  // namespace zt::fakes
