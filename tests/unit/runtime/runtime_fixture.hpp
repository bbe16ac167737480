#pragma once
// The runtime's surroundings: the console a fake terminal, handles 0 and 1 fakes of their own.
#include "console/screen.hpp"
#include "machine/ports.hpp"
#include "tests/fakes/machine_fixture.hpp"

namespace zt {

using fakes::row_text;

class RuntimeTest : public fakes::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        machine::standard_input = &input;
        machine::standard_output = &output;
    }

    // Handles 0 and 1 as files rather than the terminal.
    void redirect() {
        input.tty = false;
        output.tty = false;
        screen.stdin_redirected = true;
        screen.stdout_redirected = true;
    }
};

}  // namespace zt
