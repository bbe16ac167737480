#include "machine/notices.hpp"

#include <unistd.h>

#include <mutex>

namespace zt::machine {

namespace {

std::mutex notices_lock;

}  // namespace

void notice(std::string_view text) {
    const std::string line = "zephyrtone: " + std::string(text) + "\n";
    const std::lock_guard guard(notices_lock);
    // Nothing to do about a failed write to standard error.
    [[maybe_unused]] const ssize_t ignored = ::write(2, line.data(), line.size());
}

}  // namespace zt::machine
