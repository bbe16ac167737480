// SCAFFOLD: replaced by the speaker work.
#include "tone/speaker.hpp"

namespace zt {
void play_tone(std::int16_t, float, std::source_location) {}
void speaker_init() {}
void speaker_silence() {}
bool speaker_busy() { return false; }
void speaker_wait_idle() {}
}  // namespace zt
