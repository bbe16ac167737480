#pragma once

namespace zt {

// The about and controls screens with their "What now?" blocks; they return on answer "1"
// (back to the main menu) and end the program on "2".
void about_screen();
void controls_screen();

}  // namespace zt
