#pragma once
// The program's version, defined once by the build (the CMake project's VERSION): the title
// screen, the about screen and --version show it.
#include <string_view>

namespace zt {

inline constexpr std::string_view program_version = ZT_VERSION;

}  // namespace zt
