#pragma once
#include <string>

namespace zt {

// A byte string in code page 437: 0 to 32767 bytes, no terminator, no line ends.
using Text = std::string;

}  // namespace zt
