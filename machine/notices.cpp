#include "machine/notices.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace zt::machine {

Notices notices;

namespace {

// Guards `held` against two threads telling at once; the signal path only reads.
std::mutex notices_lock;

void write_all(const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(2, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        // Nothing to do about a failed write to standard error.
        if (written <= 0) return;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void notice(std::string_view text) {
    const std::string line = "zephyrtone: " + std::string(text) + "\n";
    const std::lock_guard guard(notices_lock);
    if (notices.mode == 0) notices.mode = ::isatty(2) == 1 ? 1 : 2;
    if (notices.mode == 2 || notices.shown != 0) {
        write_all(line.data(), line.size());
        return;
    }
    const auto used = static_cast<std::size_t>(notices.held_bytes);
    if (used + line.size() > notices.held.size()) return;
    std::memcpy(notices.held.data() + used, line.data(), line.size());
    // The length moves only after the bytes are in place: a signal sees whole lines.
    notices.held_bytes = static_cast<std::sig_atomic_t>(used + line.size());
}

bool notices_held() {
    return notices.held_bytes != 0;
}

void show_held_notices() {
    notices.shown = 1;
    const auto count = static_cast<std::size_t>(notices.held_bytes);
    notices.held_bytes = 0;
    write_all(notices.held.data(), count);
}

}  // namespace zt::machine
