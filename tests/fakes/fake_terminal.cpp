/*
 * Plays back input chunks in the order they were added and keeps what is written. A read takes
 * bytes from the front chunk only, moving the clock, if there is one, to the chunk's time or to
 * the deadline; the end of input is reported only once the queue is empty.
 */
#include "tests/fakes/fake_terminal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zt::fakes {

void FakeTerminal::add_input(std::string_view bytes) {
    const machine::Instant when = clock_ != nullptr ? clock_->now() : machine::Instant{};
    input_.push_back(Chunk{when, std::string(bytes)});
}

void FakeTerminal::add_input_at(machine::Instant when, std::string_view bytes) {
    if (clock_ == nullptr) {
        std::fputs("FakeTerminal: timed input needs a FakeClock\n", stderr);
        std::abort();
    }
    input_.push_back(Chunk{when, std::string(bytes)});
}

std::string FakeTerminal::take_output() {
    std::string taken;
    taken.swap(output_);
    return taken;
}

void FakeTerminal::write_all(std::string_view bytes) {
    if (output_error_ != 0) {
        // The first failure stays, whether of input or output; later ones do not replace it.
        if (failure_ == 0) failure_ = output_error_;
        return;
    }
    output_ += bytes;
}

long FakeTerminal::read_until(std::span<std::uint8_t> buffer, machine::Instant deadline) {
    ++reads;
    const machine::Instant now = clock_ != nullptr ? clock_->now() : machine::Instant{};
    if (!input_.empty()) {
        Chunk& next = input_.front();
        // With the clock at 0 ms and a chunk due at 50 ms, a deadline of 20 ms moves the clock to
        // 20 and returns 0, while one of 80 ms moves it to 50 and delivers. Without a clock both
        // times are Instant{}, so this branch is not entered and clock_ is not null inside it.
        if (next.when > now) {
            if (next.when > deadline) {
                if (clock_ != nullptr) clock_->advance_to(deadline);
                return 0;
            }
            clock_->advance_to(next.when);
        }
        // What does not fit stays in front for the next read: 10 bytes read through a 4-byte
        // buffer come as 4, 4 and 2.
        const std::size_t count = std::min(buffer.size(), next.bytes.size());
        std::memcpy(buffer.data(), next.bytes.data(), count);
        next.bytes.erase(0, count);
        if (next.bytes.empty()) input_.pop_front();
        return static_cast<long>(count);
    }
    if (ended_) {
        if (input_error_ != 0 && failure_ == 0) failure_ = input_error_;
        return -1;
    }
    if (deadline == machine::forever) {
        std::fputs(
            "FakeTerminal: a read would wait forever: the test gave no more input and no "
            "end of input\n",
            stderr);
        std::abort();
    }
    if (clock_ != nullptr) clock_->advance_to(deadline);
    return 0;
}

}  // namespace zt::fakes
