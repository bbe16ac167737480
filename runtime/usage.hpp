#pragma once
// What the program answers on its command line: the usage for --help and the version line.
#include <string>
#include <string_view>

namespace zt {

// The --help text: what the program is, its options, its environment variables, its exit
// statuses and where the manual is; lines end in "\n" alone, nothing but printable ASCII.
std::string usage_text();
// "zephyrtone 1.1" and a line end.
std::string version_text();
// The hint that follows a refused argument's one line.
inline constexpr std::string_view usage_hint = "; try 'zephyrtone --help'";

}  // namespace zt
