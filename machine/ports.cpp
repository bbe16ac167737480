#include "machine/ports.hpp"

namespace zt::machine {

Terminal* console = nullptr;
Terminal* standard_input = nullptr;
Terminal* standard_output = nullptr;
Clock* clock = nullptr;
SoundDevice* sound_device = nullptr;

}  // namespace zt::machine
