// SCAFFOLD: replaced by the machine/ work.
#include "machine/bios.hpp"

namespace zt::machine {
Display display;
void present() {}
bool key_waiting() { return false; }
RawKey read_key() { return {27, 1}; }
void wait_for_key() {}
void flush_keys() {}
}  // namespace zt::machine
