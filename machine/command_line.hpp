#pragma once
// The command line as the process got it, read once with getopt_long, and the recording's file,
// which an option or the environment names.
#include <string>

namespace zt::machine {

// What the arguments asked for; a test starts clean with `command_line = CommandLine{};`.
struct CommandLine {
    bool help = false;        // --help, -h
    bool version = false;     // --version
    std::string record_file;  // --record FILE, -r FILE; empty: not given
    std::string start_line;   // --start VALUE: the generator's first line; empty: not given
    // Why the arguments were refused, one line naming the argument at fault; empty: accepted.
    std::string refused;
};

extern CommandLine command_line;

// Reads `argv` into command_line: the options above, or the first argument that is not one of
// them (then the rest is not read). Writes nothing.
void read_command_line(int argc, char** argv);

// Where to record what is played: --record's file, else ZEPHYRTONE_WAV's; empty for nowhere.
std::string recording_file();

}  // namespace zt::machine
