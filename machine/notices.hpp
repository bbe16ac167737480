#pragma once
// What the program tells the user on standard error: a sound device it could not open, a
// recording it could not keep, a terminal too small. One list for the whole run.
#include <string>
#include <string_view>

namespace zt::machine {

// Tells `text` (one line, without "zephyrtone: " and without a line end) on standard error as
// "zephyrtone: text". Safe from any thread; never from a signal handler.
void notice(std::string_view text);

}  // namespace zt::machine
