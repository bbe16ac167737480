#pragma once
// The only doors from the program to the outside world. Start-up installs the real ones;
// test fixtures install fakes from tests/fakes/.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace zt::machine {

using Instant = std::chrono::steady_clock::time_point;
inline constexpr Instant forever = Instant::max();

struct TerminalSize {
    int columns = 80;
    int rows = 25;
    bool operator==(const TerminalSize&) const = default;
};

// A byte stream: the console terminal, or a redirected standard handle.
class Terminal {
  public:
    virtual ~Terminal() = default;
    // Waits until `deadline` for the first byte, then returns what is available at once
    // (at most buffer.size() bytes): the count, 0 when the deadline passed (or a signal cut the
    // wait short), -1 at end of input or when the read failed (then failure() is set).
    virtual long read_until(std::span<std::uint8_t> buffer, Instant deadline) = 0;
    // Writes every byte; after a failing write the rest is dropped and failure() tells why.
    virtual void write_all(std::string_view bytes) = 0;
    virtual TerminalSize size() = 0;
    virtual bool is_tty() = 0;
    // The errno of the first read or write that failed (the end of input is no failure); 0 while
    // none has.
    virtual int failure() { return 0; }
};

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() = 0;
    virtual void sleep_until(Instant deadline) = 0;
};

// The process's monotonic clock; sleeps to absolute deadlines.
class SteadyClock final : public Clock {
  public:
    Instant now() override;
    void sleep_until(Instant deadline) override;
};

// Sleeps until `deadline_ns` on CLOCK_MONOTONIC (steady_clock's), an absolute deadline that
// signals and late wake-ups never make drift.
void sleep_until_monotonic_ns(std::int64_t deadline_ns);

// Fills `samples` (mono, at the device's rate) on the device's own thread.
using RenderCallback = std::function<void(std::span<float> samples)>;

class SoundDevice {
  public:
    virtual ~SoundDevice() = default;
    // Starts pulling samples through `render`; false when no device could be opened.
    virtual bool start(RenderCallback render) = 0;
    // Stops the pulls; when it returns, `render` runs no more.
    virtual void stop() = 0;
    virtual int rate_hz() = 0;
};

// The console device (/dev/tty); null when the process has no terminal at all.
extern Terminal* console;
// Handles 0 and 1 as the process got them (the console itself when they are the terminal).
extern Terminal* standard_input;
extern Terminal* standard_output;
extern Clock* clock;
extern SoundDevice* sound_device;

}  // namespace zt::machine
