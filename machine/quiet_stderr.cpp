/*
 * Diverts descriptor 2 into an in-memory file while the object lives, keeping what is written
 * there readable.
 */
#include "machine/quiet_stderr.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>

namespace zt::machine {

QuietStderr::QuietStderr() {
    saved_ = dup(2);
    sink_ = memfd_create("zephyrtone-sound", MFD_CLOEXEC);
    // The null device reads as empty, so first_line() then returns an empty string.
    if (sink_ < 0) sink_ = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (saved_ >= 0 && sink_ >= 0) dup2(sink_, 2);
}

QuietStderr::~QuietStderr() {
    if (saved_ >= 0) {
        dup2(saved_, 2);
        close(saved_);
    }
    if (sink_ >= 0) close(sink_);
}

std::string QuietStderr::first_line() const {
    std::array<char, 256> text{};
    // pread does not move the offset that sink_ shares with descriptor 2, so later writes still
    // append.
    const ssize_t got = sink_ >= 0 ? pread(sink_, text.data(), text.size() - 1, 0) : -1;
    if (got <= 0) return {};
    std::string line(text.data(), static_cast<std::size_t>(got));
    line = line.substr(0, line.find('\n'));
    return line;
}

}  // namespace zt::machine
