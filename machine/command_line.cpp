#include "machine/command_line.hpp"

#include <getopt.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace zt::machine {

CommandLine command_line;

namespace {

constexpr option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"record", required_argument, nullptr, 'r'},
    {"start", required_argument, nullptr, 's'},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it: a long one without a value glued to it ("--record=x" is
// "--record", "--rec" stays "--rec"), a short one alone, out of its cluster ("-hx" names "-x").
std::string written_option(const char* argument, int short_option) {
    const std::string text = argument;
    if (text.starts_with("--")) return text.substr(0, text.find('='));
    return std::string("-") + static_cast<char>(short_option);
}

// What the option's value is, for the refusal of an option given none.
const char* value_name(int short_option) {
    return short_option == 's' ? "a value" : "a file name";
}

}  // namespace

void read_command_line(int argc, char** argv) {
    command_line = CommandLine{};
    // getopt_long wants a vector it may change; a copy keeps the process's own argv as it came.
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(nullptr);
    // The messages are the program's own, in its own form; a new scan starts at optind 0.
    opterr = 0;
    optind = 0;
    // "+": options end at the first other argument, which is then refused by name; ":" tells a
    // missing value from an unknown option.
    for (;;) {
        const int previous = optind == 0 ? 1 : optind;
        const int option = getopt_long(argc, arguments.data(), "+:hr:", long_options, nullptr);
        if (option == -1) break;
        // The argument getopt was reading when it stopped.
        const char* at = arguments[previous < argc ? previous : argc - 1];
        switch (option) {
            case 'h':
                command_line.help = true;
                break;
            case 'V':
                command_line.version = true;
                break;
            case 'r':
            case 's':
                if (*optarg == '\0') {
                    command_line.refused =
                        "option '" + written_option(at, option) + "' needs " + value_name(option);
                    return;
                }
                (option == 'r' ? command_line.record_file : command_line.start_line) = optarg;
                break;
            case ':':
                command_line.refused =
                    "option '" + written_option(at, optopt) + "' needs " + value_name(optopt);
                return;
            default: {
                // A known long option given a value it takes none of: getopt tells it by its
                // value in optopt, an unknown long one by 0.
                const bool takes_none = std::string_view(at).starts_with("--") && optopt != 0;
                command_line.refused =
                    takes_none ? "option '" + written_option(at, optopt) + "' takes no value"
                               : "unknown option '" + written_option(at, optopt) + "'";
                return;
            }
        }
    }
    if (optind < argc) {
        command_line.refused = "unexpected argument '" + std::string(arguments[optind]) + "'";
    }
}

std::string recording_file() {
    if (!command_line.record_file.empty()) return command_line.record_file;
    const char* file = std::getenv("ZEPHYRTONE_WAV");
    return file != nullptr ? std::string(file) : std::string();
}

}  // namespace zt::machine
