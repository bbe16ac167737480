#pragma once

namespace zt {

// The title screen, then the main menu; never returns.
[[noreturn]] void title_screen();
// The main menu on a cleared screen, again and again; every screen returns here.
[[noreturn]] void main_menu();

}  // namespace zt
