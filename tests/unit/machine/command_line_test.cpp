/*
 * Checks how program arguments become options or a refusal message, and how the recording file is
 * chosen. Each test goes through read, which builds an argv, has read_command_line fill the global
 * command_line, and returns that result. Because the global outlives a test, each reading has to
 * replace everything the previous one left.
 */
#include "machine/command_line.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zt::machine {
namespace {

// Takes the words by value because argv needs writable characters. The program name goes in before
// any pointer is taken, since inserting later would move the strings that argv points into.
CommandLine read(std::vector<std::string> words) {
    words.insert(words.begin(), "zephyrtone");
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    // As in main, a null pointer ends argv and is not counted in the argument count.
    argv.push_back(nullptr);
    read_command_line(static_cast<int>(words.size()), argv.data());
    return command_line;
}

struct CommandLineCase {
    std::vector<std::string> words;
    bool help;
    bool version;
    std::string record_file;
    std::string refused;
    std::string start_line = "";
};

TEST(CommandLineTest, OptionsAndRefusals) {
    // Long options may be shortened, and a refusal quotes the name as typed: "--rec" without a
    // file is reported as '--rec'. Short options may be joined, so "-hx" is -h and then the
    // unknown -x, while "-rd.wav" is -r with the value d.wav. A repeated option keeps its last
    // value, and the first word refused is the one reported.
    const CommandLineCase cases[] = {
        {{}, false, false, "", ""},
        {{"--help"}, true, false, "", ""},
        {{"-h"}, true, false, "", ""},
        {{"--he"}, true, false, "", ""},
        {{"--version"}, false, true, "", ""},
        {{"--help", "--version"}, true, true, "", ""},
        {{"--record", "a.wav"}, false, false, "a.wav", ""},
        {{"--record=b.wav"}, false, false, "b.wav", ""},
        {{"-r", "c.wav"}, false, false, "c.wav", ""},
        {{"-rd.wav"}, false, false, "d.wav", ""},
        {{"-r", "e.wav", "-r", "f.wav"}, false, false, "f.wav", ""},
        {{"--", "-r"}, false, false, "", "unexpected argument '-r'"},
        {{"--"}, false, false, "", ""},
        {{"--foo"}, false, false, "", "unknown option '--foo'"},
        {{"--foo=1"}, false, false, "", "unknown option '--foo'"},
        {{"-x"}, false, false, "", "unknown option '-x'"},
        {{"-hx"}, true, false, "", "unknown option '-x'"},
        {{"-V"}, false, false, "", "unknown option '-V'"},
        {{"440"}, false, false, "", "unexpected argument '440'"},
        {{"-"}, false, false, "", "unexpected argument '-'"},
        {{"440", "--help"}, false, false, "", "unexpected argument '440'"},
        {{"--help=yes"}, false, false, "", "option '--help' takes no value"},
        {{"--version=2"}, false, false, "", "option '--version' takes no value"},
        {{"--record"}, false, false, "", "option '--record' needs a file name"},
        {{"--rec"}, false, false, "", "option '--rec' needs a file name"},
        {{"-r"}, false, false, "", "option '-r' needs a file name"},
        {{"--record="}, false, false, "", "option '--record' needs a file name"},
        {{"-r", ""}, false, false, "", "option '-r' needs a file name"},
        {{"--foo", "bar"}, false, false, "", "unknown option '--foo'"},
        {{"--start", "440"}, false, false, "", "", "440"},
        {{"--start=5"}, false, false, "", "", "5"},
        {{"--sta", "abc"}, false, false, "", "", "abc"},
        {{"--start", "1", "-r", "a.wav"}, false, false, "a.wav", "", "1"},
        {{"--start"}, false, false, "", "option '--start' needs a value"},
        {{"--start="}, false, false, "", "option '--start' needs a value"},
        {{"-s", "440"}, false, false, "", "unknown option '-s'"},
    };
    for (const auto& c : cases) {
        // The brackets keep an empty word visible in a failure message: {"-r", ""} is shown as "
        // [-r] []".
        std::string words;
        for (const auto& word : c.words)
            words += " [" + word + "]";
        SCOPED_TRACE(words);
        const CommandLine line = read(c.words);
        EXPECT_EQ(line.refused, c.refused);
        // After a refusal the other fields are not compared, so their columns in those rows check
        // nothing.
        if (!c.refused.empty()) continue;
        EXPECT_EQ(line.help, c.help);
        EXPECT_EQ(line.version, c.version);
        EXPECT_EQ(line.record_file, c.record_file);
        EXPECT_EQ(line.start_line, c.start_line);
    }
}

TEST(CommandLineTest, ReadingAgainStartsClean) {
    read({"--help", "-r", "x.wav"});
    EXPECT_EQ(read({}).record_file, "");
    // Looks at the global itself, which the empty reading just above has refilled.
    EXPECT_FALSE(command_line.help);
}

TEST(CommandLineTest, TheOptionsFileWinsOverTheVariable) {
    ::setenv("ZEPHYRTONE_WAV", "variable.wav", 1);
    // Clears any file name an earlier reading left in command_line, which would otherwise win over
    // the variable.
    read({});
    EXPECT_EQ(recording_file(), "variable.wav");
    read({"--record", "option.wav"});
    EXPECT_EQ(recording_file(), "option.wav");
    ::unsetenv("ZEPHYRTONE_WAV");
    // With neither option nor variable the name is empty; this reading also removes option.wav
    // from the global.
    read({});
    EXPECT_EQ(recording_file(), "");
}

}  // namespace
}  // namespace zt::machine
