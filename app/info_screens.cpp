// SCAFFOLD: replaced by the app/ work.
#include "app/info_screens.hpp"

namespace zt {
void about_screen() {}
void controls_screen() {}
}  // namespace zt
