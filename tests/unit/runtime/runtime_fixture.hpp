#pragma once
// The runtime's surroundings: fake console and standard handles on a virtual clock, every
// service record fresh.
#include <gtest/gtest.h>

#include <string>

#include "console/screen.hpp"
#include "machine/bios.hpp"
#include "machine/dos.hpp"
#include "runtime/lifecycle.hpp"
#include "tests/fakes/fake_clock.hpp"
#include "tests/fakes/fake_terminal.hpp"

namespace zt {

class RuntimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        machine::display = machine::Display{};
        machine::bios = machine::Bios{};
        machine::dos = machine::Dos{};
        screen = Screen{};
        lifecycle = Lifecycle{};
        machine::clock = &clock;
        machine::console = &terminal;
        machine::standard_input = &input;
        machine::standard_output = &output;
    }
    void TearDown() override {
        machine::console = machine::standard_input = machine::standard_output = nullptr;
        machine::clock = nullptr;
    }
    // Handles 0 and 1 as files rather than the terminal.
    void redirect() {
        input.tty = false;
        output.tty = false;
        screen.stdin_redirected = true;
        screen.stdout_redirected = true;
    }
    std::string row_text(int row) const {
        std::string text;
        for (int col = 1; col <= machine::text_columns; ++col)
            text += static_cast<char>(machine::display.at(row, col).character);
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return text;
    }

    fakes::FakeClock clock;
    fakes::FakeTerminal terminal{&clock};
    fakes::FakeTerminal input{&clock};
    fakes::FakeTerminal output{&clock};
};

}  // namespace zt
