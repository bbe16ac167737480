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
    // Whether handle 2 is the scratch file; when it is not (no handle was left for it, at
    // `ulimit -n 5` say), a library must not be called: what it says would reach the screen.
    // Then `failure` is the cause ("Too many open files").
    bool holds() const { return holds_; }
    const std::string& failure() const { return failure_; }

  private:
    void pass_on_notices() const;

    int saved_ = -1;
    int sink_ = -1;
    bool holds_ = false;
    std::string failure_;
};

}  // namespace zt::machine
