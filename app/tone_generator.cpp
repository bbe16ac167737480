#include "app/tone_generator.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <variant>

#include "console/keyboard.hpp"
#include "console/line_editor.hpp"
#include "console/number_text.hpp"
#include "console/screen.hpp"
#include "tone/speaker.hpp"

// Every sum and quotient below must be rounded to single precision as it is formed; with
// wider evaluation a step could land beside a bound, or a quotient show an extra digit.
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must be evaluated in float");

namespace zt {

namespace {

constexpr float frequency_min = 37.0f;
constexpr float frequency_max = 32767.0f;
constexpr float tone_duration = 1.0f;
constexpr float kilohertz_divisor = 1000.0f;

// A step key and the one bound it is tested against: raising keys can only pass the top.
struct StepKey {
    char letter;
    float step;
};

constexpr StepKey step_keys[] = {
    {'q', 1.0f},   {'a', -1.0f},   {'w', 10.0f},   {'s', -10.0f},
    {'e', 100.0f}, {'d', -100.0f}, {'r', 1000.0f}, {'f', -1000.0f},
};

}  // namespace

void tone_generator() {
    clear_screen();
    float frequency = std::get<float>(
        input_item("What initial value would you like", true, true, InputItemKind::single));
    if (frequency > frequency_max) {
        frequency = frequency_max;
    } else if (frequency < frequency_min) {
        frequency = frequency_min;
    }

    const Text escape = char_text(27);
    Text step_texts[std::size(step_keys)];
    for (std::size_t i = 0; i < std::size(step_keys); ++i)
        assign_text(step_texts[i], char_text(step_keys[i].letter));
    Text key;
    for (;;) {
        play_tone(static_cast<std::int16_t>(std::floor(frequency)), tone_duration);
        assign_text(key, poll_key());
        if (text_equals(key, escape)) return;
        for (std::size_t i = 0; i < std::size(step_keys); ++i) {
            if (!text_equals(key, step_texts[i])) continue;
            frequency = frequency + step_keys[i].step;
            if (step_keys[i].step > 0.0f) {
                if (frequency > frequency_max) frequency = frequency_max;
            } else if (frequency < frequency_min) {
                frequency = frequency_min;
            }
            break;
        }
        clear_screen();
        const float whole = std::floor(frequency);
        print_number(whole);
        print_text("Hz   ");
        print_number(whole / kilohertz_divisor);
        print_line("KHz");
    }
}

}  // namespace zt
