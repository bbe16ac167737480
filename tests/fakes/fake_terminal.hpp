#pragma once
// A scripted terminal: input bytes the test hands in (now, or at a time on a FakeClock), an
// optional end of input, everything written kept, a settable size and tty flag.
//
// A read that would wait forever (no input left, no end given) is a fault of the test: it
// prints why and aborts, rather than hanging the test run.
#include <deque>
#include <string>
#include <string_view>

#include "machine/ports.hpp"
#include "tests/fakes/fake_clock.hpp"

namespace zt::fakes {

class FakeTerminal final : public machine::Terminal {
  public:
    // With a clock, reads that time out move it to their deadline, and timed input is possible.
    explicit FakeTerminal(FakeClock* clock = nullptr) : clock_(clock) {}

    // Bytes that are there from now on; each call arrives as one read.
    void add_input(std::string_view bytes);
    // Bytes that arrive at `when` on the clock.
    void add_input_at(machine::Instant when, std::string_view bytes);
    // After the input given so far, reads report the end (-1).
    void end_input() { ended_ = true; }
    // After the input given so far, reads fail with `error` (-1, and failure() tells it).
    void fail_input(int error) {
        ended_ = true;
        input_error_ = error;
    }
    // From now on writes fail with `error`: nothing more is kept.
    void fail_output(int error) { output_error_ = error; }

    // Everything written so far, and taking it (so that a test sees one step's bytes).
    const std::string& output() const { return output_; }
    std::string take_output();

    machine::TerminalSize terminal_size;
    bool tty = true;
    int reads = 0;  // calls of read_until

    long read_until(std::span<std::uint8_t> buffer, machine::Instant deadline) override;
    void write_all(std::string_view bytes) override;
    machine::TerminalSize size() override { return terminal_size; }
    bool is_tty() override { return tty; }
    int failure() override { return failure_; }

  private:
    struct Chunk {
        machine::Instant when;
        std::string bytes;
    };
    FakeClock* clock_;
    std::deque<Chunk> input_;
    bool ended_ = false;
    int input_error_ = 0;
    int output_error_ = 0;
    int failure_ = 0;
    std::string output_;
};

}  // namespace zt::fakes
