#pragma once
// A program's surroundings for unit tests: a fake terminal as the console and as handles 0 and 1,
// spare fake handles for redirection, a virtual clock, and every service record fresh.
#include <gtest/gtest.h>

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

namespace zt::fakes {

// A row of the display as text, trailing blanks dropped.
inline std::string row_text(int row) {
    std::string text;
    for (int col = 1; col <= machine::text_columns; ++col)
        text += static_cast<char>(machine::display.at(row, col).character);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

class MachineTest : public ::testing::Test {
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

    FakeClock clock;
    FakeTerminal terminal{&clock};
    FakeTerminal input{&clock};
    FakeTerminal output{&clock};
};

}  // namespace zt::fakes
