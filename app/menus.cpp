// SCAFFOLD: replaced by the app/ work.
#include "app/menus.hpp"

#include "runtime/lifecycle.hpp"

namespace zt {
void title_screen() { main_menu(); }
void main_menu() { end_program(); }
}  // namespace zt
