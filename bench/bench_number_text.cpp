// The cost of a number's display form: the generator's two numbers per pass, and each of the
// forms the rule can take.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "console/number_text.hpp"

namespace {

// Every whole frequency the generator can show and its kilohertz quotient, as it shows them.
std::vector<float> value_line_numbers() {
    std::vector<float> values;
    for (int hz = 37; hz <= 32767; ++hz) {
        values.push_back(static_cast<float>(hz));
        values.push_back(static_cast<float>(hz) / 1000.0f);
    }
    return values;
}

void BM_NumberTextValueLine(benchmark::State& state) {
    const std::vector<float> values = value_line_numbers();
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zt::number_text(values[next]));
        if (++next == values.size()) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NumberTextValueLine);

struct Form {
    const char* name;
    float value;
};

const Form forms[] = {
    {"whole", 440.0f},
    {"fraction", 0.441f},
    {"seven digits", 1234.567f},
    {"carry through nines", 9999999.5f},
    {"exponent, huge", 3.4028235e38f},
    {"exponent, tiny", 1.0e-30f},
    {"subnormal", std::numeric_limits<float>::denorm_min()},
    {"negative", -32767.0f},
    {"zero", 0.0f},
    {"infinity", std::numeric_limits<float>::infinity()},
    {"indefinite", std::bit_cast<float>(0xFFC00000u)},
};

void BM_NumberTextForm(benchmark::State& state) {
    const Form& form = forms[state.range(0)];
    state.SetLabel(form.name);
    float value = form.value;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(zt::number_text(value));
    }
}
BENCHMARK(BM_NumberTextForm)->DenseRange(0, std::size(forms) - 1);

// Patterns spread over the whole 32-bit space: every exponent, NaNs and infinities included.
void BM_NumberTextBitPatterns(benchmark::State& state) {
    std::uint32_t bits = 0x12345678u;
    for (auto _ : state) {
        bits = bits * 1664525u + 1013904223u;
        benchmark::DoNotOptimize(zt::number_text(std::bit_cast<float>(bits)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NumberTextBitPatterns);

}  // namespace
