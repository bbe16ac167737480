#pragma once
// Standard error held on a scratch file while an audio library opens or closes a device.
#include <string>

namespace zt::machine {

// Audio libraries write to standard error (ALSA does on every machine without a card), and it
// must not reach the screen: for the guard's lifetime handle 2 is a scratch file.
class QuietStderr {
  public:
    QuietStderr();
    ~QuietStderr();
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

    // The first line the libraries wrote.
    std::string first_line() const;

  private:
    void pass_on_notices() const;

    int saved_ = -1;
    int sink_ = -1;
};

}  // namespace zt::machine
