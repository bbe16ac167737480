#pragma once
// The browser's console: xterm.js on the page, 80x25 cells, standard input and output both (the
// page is the console). The program runs on a worker thread of its own; the page's main thread
// owns xterm.js. Keys come through a ring in the program's memory, which the page fills from
// xterm.js's onData and the program waits on (a futex, woken by the page's Atomics.notify).
// Writes are handed to the host's thread (the worker that runs the program, web/host.js), which
// posts them to the page; the program waits for neither, so a busy page never holds it up.
// Where the program has one thread (the page without shared memory), the host is that thread:
// it writes the keys the page posts into the ring, and posts the writes on at once.
#include <atomic>
#include <cstdint>

#include "machine/ports.hpp"

namespace zt::machine {

// Read by the page at these offsets: written at 0, taken at 4, the bytes from 8.
struct KeyRing {
    static constexpr std::uint32_t size_bytes = 4096;  // a power of two
    std::atomic<std::uint32_t> written{0};             // bytes the page has put in since the start
    std::atomic<std::uint32_t> taken{0};               // bytes the program has taken out
    std::uint8_t bytes[size_bytes]{};
};

class BrowserTerminal final : public Terminal {
  public:
    // Waits on the key ring until `deadline`; the page never ends its input, so never -1.
    long read_until(std::span<std::uint8_t> buffer, Instant deadline) override;
    // Hands a copy of the bytes to the host's thread, which posts them to the page in order.
    void write_all(std::string_view bytes) override;
    TerminalSize size() override { return TerminalSize{80, 25}; }
    bool is_tty() override { return true; }

    KeyRing keys;
};

}  // namespace zt::machine
