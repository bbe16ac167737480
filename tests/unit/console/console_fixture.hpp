#pragma once
// The console's surroundings: a fake terminal as the console and as handles 0 and 1, on a
// virtual clock, with every service record fresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "console/keyboard.hpp"
#include "console/line_editor.hpp"
#include "console/screen.hpp"
#include "machine/bios.hpp"
#include "machine/dos.hpp"
#include "machine/ports.hpp"
#include "runtime/lifecycle.hpp"
#include "tests/fakes/fake_clock.hpp"
#include "tests/fakes/fake_terminal.hpp"

namespace zt {

// A row of the display as text, trailing blanks dropped.
inline std::string row_text(int row) {
    std::string text;
    for (int col = 1; col <= machine::text_columns; ++col)
        text += static_cast<char>(machine::display.at(row, col).character);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        machine::display = machine::Display{};
        machine::bios = machine::Bios{};
        machine::dos = machine::Dos{};
        screen = Screen{};
        keyboard = Keyboard{};
        line_editor = LineEditor{};
        lifecycle = Lifecycle{};
        machine::clock = &clock;
        machine::console = &terminal;
        machine::standard_input = &terminal;
        machine::standard_output = &terminal;
    }

    void TearDown() override {
        machine::console = machine::standard_input = machine::standard_output = nullptr;
        machine::clock = nullptr;
    }

    // Handle 0 as a file holding `bytes`, ended after them.
    void redirect_input(const std::string& bytes) {
        machine::standard_input = &input;
        input.tty = false;
        machine::dos.stdin_console.reset();
        input.add_input(bytes);
        input.end_input();
    }

    // Handle 1 as a file.
    void redirect_output() {
        machine::standard_output = &output;
        output.tty = false;
        machine::dos.stdout_console.reset();
    }

    // The screen state as start-up leaves it, after the program's first clear_screen.
    void start_screen() {
        screen_setup();
        clear_screen();
    }

    // Bells that reached the terminal: the one control byte sent to it raw.
    int bells() const { return static_cast<int>(std::ranges::count(terminal.output(), '\x07')); }

    fakes::FakeClock clock;
    fakes::FakeTerminal terminal{&clock};
    fakes::FakeTerminal input{&clock};
    fakes::FakeTerminal output{&clock};
};

}  // namespace zt
