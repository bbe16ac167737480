// SCAFFOLD: replaced by the lifecycle work.
#include "runtime/lifecycle.hpp"

#include "app/menus.hpp"
#include "machine/dos.hpp"

namespace zt {
Lifecycle lifecycle;
void start_program() { title_screen(); }
void end_program() {
    lifecycle.end_reason = 0;
    finish_program();
}
void finish_program() { machine::exit_process(lifecycle.end_reason == 0 ? 0 : 1); }
}  // namespace zt
