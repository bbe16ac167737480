#include "machine/sound/quiet_stderr.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace zt::machine {

QuietStderr::QuietStderr() {
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 0);
    if (saved_ >= 0) sink_ = memfd_create("zephyrtone-sound", MFD_CLOEXEC);
    if (saved_ >= 0 && sink_ < 0) sink_ = open("/dev/null", O_RDWR | O_CLOEXEC);
    holds_ = saved_ >= 0 && sink_ >= 0 && dup2(sink_, 2) == 2;
    if (!holds_) failure_ = std::strerror(errno);
}

QuietStderr::~QuietStderr() {
    if (holds_) {
        dup2(saved_, 2);
        pass_on_notices();
    }
    if (saved_ >= 0) close(saved_);
    if (sink_ >= 0) close(sink_);
}

// The guard is also held on the sound device's watch thread, while the program's other threads
// go on: a notice of theirs written meanwhile landed here and is passed on, the libraries' lines
// are not.
void QuietStderr::pass_on_notices() const {
    if (sink_ < 0) return;
    std::array<char, 16384> text{};
    const ssize_t got = pread(sink_, text.data(), text.size(), 0);
    if (got <= 0) return;
    const std::string_view written(text.data(), static_cast<std::size_t>(got));
    constexpr std::string_view prefix = "zephyrtone: ";
    for (std::size_t at = 0; at < written.size();) {
        std::size_t end = written.find('\n', at);
        end = end == std::string_view::npos ? written.size() : end + 1;
        const std::string_view line = written.substr(at, end - at);
        if (line.starts_with(prefix)) {
            // As for any notice: nothing to do about a failed write to standard error.
            [[maybe_unused]] const ssize_t ignored = write(2, line.data(), line.size());
        }
        at = end;
    }
}

std::string QuietStderr::first_line() const {
    std::array<char, 256> text{};
    const ssize_t got = sink_ >= 0 ? pread(sink_, text.data(), text.size() - 1, 0) : -1;
    if (got <= 0) return {};
    std::string line(text.data(), static_cast<std::size_t>(got));
    line = line.substr(0, line.find('\n'));
    return line;
}

}  // namespace zt::machine
