/*
 * Builds the two texts that answer_command_line prints in place of running the program: help and
 * version. It writes one of them and exits with 0, before the terminal or the sound is touched;
 * when both options are given, the help wins. Neither function keeps state or depends on a call
 * order.
 */
#include "runtime/usage.hpp"

#include "runtime/version.hpp"

namespace zt {

// Nothing here is derived from the code it describes, so a change elsewhere must be repeated by
// hand: the statuses come from exit_status (0 or 1), handle_failure_status, usage_status and
// low_level_failure_status, and the range of --start is enforced by line_accepted.
std::string usage_text() {
    // The compiler joins the adjacent literals into one string, so a line breaks only where "\n"
    // is written.
    return "Usage: zephyrtone [OPTION]...\n"
           "An interactive square-wave tone generator for an 80x25 terminal: type a start\n"
           "frequency in hertz, then move it by 1, 10, 100 or 1000 Hz with single keys\n"
           "(q/a, w/s, e/d, r/f; Esc leaves) while it sounds without a break.\n"
           "\n"
           "Options:\n"
           "  -r, --record FILE  record everything played to FILE, a 16-bit mono WAV file\n"
           "                     at 48000 Hz; wins over ZEPHYRTONE_WAV\n"
           "      --start VALUE  go straight into the generator at VALUE, as if 1 Enter,\n"
           "                     VALUE and Enter had been typed at the menu (37 to 32767;\n"
           "                     a value its prompt would refuse is refused here)\n"
           "  -h, --help         show this help and exit\n"
           "      --version      show the version and exit\n"
           "\n"
           "Environment:\n"
           "  ZEPHYRTONE_WAV=FILE          record to FILE, as --record does\n"
           "  NO87=TEXT                    write TEXT on a line of its own at start-up\n"
           "  SDL_AUDIODRIVER, AUDIODEV    choose SDL's sound device, as for every SDL\n"
           "                               program; unset, a PipeWire server that answers is\n"
           "                               played on directly (dummy: no sound, timing kept)\n"
           "  ZEPHYRTONE_AUDIO_STATS=FILE  write how late the program's own audio clock\n"
           "                               started its buffers to FILE at the end\n"
           "\n"
           "Exit status:\n"
           "  0    a normal end, or a break (Ctrl-C at a prompt)\n"
           "  1    a run-time error report or a start-up failure; a read of standard\n"
           "       input or a write of standard output that failed; a recording that failed,\n"
           "       was refused (another program records to the file) or was spoiled (the\n"
           "       file deleted, cut short or written over meanwhile)\n"
           "  2    a command line it does not accept\n"
           "  255  a low-level failure report\n"
           "Every signal that ends a process by default ends it, the terminal put back.\n"
           "\n"
           "The manual: man zephyrtone (after make install); from a clone of the source,\n"
           "man -l docs/zephyrtone.1\n";
}

std::string version_text() {
    // The conversion to std::string is needed because a string literal and a std::string_view have
    // no common + before C++26.
    return "zephyrtone " + std::string(program_version) + "\n";
}

}  // namespace zt
