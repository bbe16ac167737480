#pragma once
// The display form of single-precision numbers.
#include "console/text.hpp"

namespace zt {

// A sign position, then at most 7 significant digits in fixed or exponent form.
Text number_text(float value);
// number_text and one space, placed by the fit rule as one piece and written at the cursor.
void print_number(float value);

}  // namespace zt
