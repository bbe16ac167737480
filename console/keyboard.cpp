// SCAFFOLD: replaced by the console/ work.
#include "console/keyboard.hpp"

namespace zt {
Keyboard keyboard;
bool peek_key() { return false; }
Key read_key() { return {}; }
Text poll_key() { return {}; }
void await_key() {}
Text char_text(int code) { return Text(1, static_cast<char>(code)); }
bool text_equals(const Text& a, const Text& b) { return a == b; }
void assign_text(Text& target, const Text& source) { target = source; }
}  // namespace zt
