// SCAFFOLD: replaced by the number display work.
#include "console/number_text.hpp"

namespace zt {
Text number_text(float) { return " 0"; }
void print_number(float) {}
}  // namespace zt
