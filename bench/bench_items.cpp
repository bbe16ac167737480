// The cost of turning a typed line into its item: the generator's start values, the menu's
// answers, and the lines that make the parsers work hardest.
#include <benchmark/benchmark.h>

#include <string>

#include "console/items.hpp"

namespace {

struct Line {
    const char* name;
    std::string text;
};

// The benchmark argument is an index into this table. The rows reach different exits of the
// parser: "0e999999999999" has no significant digit and skips the big-number work, while 255
// sevens keep 18 digits with exponent 237, are multiplied out and then overflow single precision.
const Line single_lines[] = {
    {"whole", "440"},
    {"fraction", "440.7"},
    {"exponent", "1E5"},
    {"spaced", " 4 4 0 . 7 "},
    {"hexadecimal", "&H7FFF"},
    {"octal", "&O77777"},
    {"type mark", "32767%"},
    {"long mantissa", "1.00000005960464488999"},
    {"tiny exponent", "0.00000000000000000000000000000000000000000000000000000001e50"},
    {"huge exponent", "0e999999999999"},
    {"overflow", "1e39"},
    {"not a number", "abc"},
    {"255 digits", std::string(255, '7')},
};

void BM_ParseSingleItem(benchmark::State& state) {
    const Line& line = single_lines[state.range(0)];
    state.SetLabel(line.name);
    for (auto _ : state)
        benchmark::DoNotOptimize(zt::parse_single_item(line.text));
    // Iterations times line length, so that rows of different lengths can be compared per byte.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.text.size()));
}
// DenseRange includes both ends, hence the last index and not the size.
BENCHMARK(BM_ParseSingleItem)->DenseRange(0, std::size(single_lines) - 1);

// Both long rows are exactly 255 bytes: 254 + 1 with a space to strip, and 1 + 253 + 1 with
// quotes.
const Line text_lines[] = {
    {"menu answer", "1"},
    {"trailing spaces", "hello world  "},
    {"quoted", "  \"a, b\"  "},
    {"second item", "abc,def"},
    {"255 bytes", std::string(254, 'x').append(1, ' ')},
    {"255 bytes quoted", std::string(1, '"').append(253, 'x').append(1, '"')},
};

void BM_ParseTextItem(benchmark::State& state) {
    const Line& line = text_lines[state.range(0)];
    state.SetLabel(line.name);
    for (auto _ : state)
        benchmark::DoNotOptimize(zt::parse_text_item(line.text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.text.size()));
}
BENCHMARK(BM_ParseTextItem)->DenseRange(0, std::size(text_lines) - 1);

}  // namespace
