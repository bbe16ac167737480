#pragma once
// The console's surroundings, with what its tests redirect and count.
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
#include "tests/fakes/machine_fixture.hpp"

namespace zt {

using fakes::row_text;

class ConsoleTest : public fakes::MachineTest {
  protected:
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
    int bells() const {
        const std::string& sent = terminal.output();
        return static_cast<int>(std::count(sent.begin(), sent.end(), '\x07'));
    }
};

}  // namespace zt
