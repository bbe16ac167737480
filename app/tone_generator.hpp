#pragma once

namespace zt {

// The start value, then one tone per pass until Esc; returns to the main menu.
void tone_generator();

}  // namespace zt
