// SCAFFOLD: replaced by the app/ work.
#include "app/tone_generator.hpp"

namespace zt {
void tone_generator() {}
}  // namespace zt
