#pragma once
// What the program tells the user on standard error: a sound device it could not open, a
// recording it could not keep, a terminal too small. One list for the whole run.
//
// Standard error is usually the very terminal that the program draws on, and a line written
// there before the first screen is wiped by its clear a fraction of a millisecond later. So on a
// terminal every notice is held, and shown once after the terminal has been given back, below
// the last screen, where the shell prompt follows it. Anywhere else (a file, a pipe) each line
// is written at once.
#include <array>
#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>

namespace zt::machine {

struct Notices {
    // The held lines, formatted and ready for one write(2), so the end by a signal can show
    // them too. Lines that do not fit are dropped whole.
    std::array<char, 4096> held{};
    volatile std::sig_atomic_t held_bytes = 0;
    // 0: not decided yet; 1: standard error is a terminal, hold; 2: write at once.
    int mode = 0;
    // The held lines have been shown: the terminal is back with the user, so what comes now
    // is written at once.
    volatile std::sig_atomic_t shown = 0;
};

extern Notices notices;

// Tells `text` (one line, without "zephyrtone: " and without a line end) on standard error as
// "zephyrtone: text": held while standard error is a terminal, else written at once. Safe from
// any thread; never from a signal handler.
void notice(std::string_view text);

// True when a notice waits to be shown at the end.
bool notices_held();

// Writes the held notices to standard error, once. Only write(2): safe in a signal handler.
void show_held_notices();

}  // namespace zt::machine
