// Bytes and time per present, and the key decoder's cost per byte.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "machine/bios.hpp"
#include "machine/ports.hpp"
#include "machine/terminal/key_decoder.hpp"

namespace {

using namespace zt::machine;

// Counts what a present sends; a terminal that reads nothing.
class CountingTerminal final : public Terminal {
  public:
    long read_until(std::span<std::uint8_t>, Instant) override { return 0; }
    void write_all(std::string_view bytes) override { written += bytes.size(); }
    TerminalSize size() override { return {}; }
    bool is_tty() override { return true; }
    // Public, so that setup can zero it once the first picture is out.
    std::size_t written = 0;
};

// Columns count from 1. Nothing wraps here, so the text has to fit in its row.
void write_text(int row, const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        display.at(row, 1 + static_cast<int>(i)).character = static_cast<std::uint8_t>(text[i]);
    }
}

// The generator's pass: clear the grid, write the value line, present.
void generator_pass(const std::string& line) {
    display.cells.fill(Cell{});
    write_text(1, line);
    // The place where the line end after the value line would leave the cursor.
    display.cursor_row = 2;
    display.cursor_col = 1;
    present();
}

// The console must be set before the first pass, which already presents. Zeroing the count
// afterwards keeps that first picture out of the averages. The global console then points at the
// caller's local terminal, so each benchmark sets it back to null before it returns.
void setup(CountingTerminal& terminal) {
    display = Display{};
    bios = Bios{};
    console = &terminal;
    generator_pass(" 440 Hz    .44 KHz");
    terminal.written = 0;
}

void BM_PresentUnchanged(benchmark::State& state) {
    CountingTerminal terminal;
    setup(terminal);
    for (auto _ : state)
        generator_pass(" 440 Hz    .44 KHz");
    state.counters["bytes_per_present"] = benchmark::Counter(
        static_cast<double>(terminal.written) / static_cast<double>(state.iterations()));
    console = nullptr;
}
BENCHMARK(BM_PresentUnchanged);

void BM_PresentValueLineChanged(benchmark::State& state) {
    CountingTerminal terminal;
    setup(terminal);
    const std::string lines[2] = {" 440 Hz    .44 KHz", " 441 Hz    .441 KHz"};
    int which = 0;
    // The index goes 1, 0, 1 and so on. The first timed pass therefore draws the 441 line over the
    // 440 line left by setup, and no pass repeats the one before.
    for (auto _ : state)
        generator_pass(lines[which ^= 1]);
    state.counters["bytes_per_present"] = benchmark::Counter(
        static_cast<double>(terminal.written) / static_cast<double>(state.iterations()));
    console = nullptr;
}
BENCHMARK(BM_PresentValueLineChanged);

void BM_PresentWholeScreen(benchmark::State& state) {
    CountingTerminal terminal;
    setup(terminal);
    for (Cell& cell : display.cells)
        cell.character = 0xB1;
    for (auto _ : state) {
        // The grid stays the same throughout the loop, so without this reset the later passes
        // would measure an unchanged screen.
        bios.shown_valid = false;
        present();
    }
    state.counters["bytes_per_present"] = benchmark::Counter(
        static_cast<double>(terminal.written) / static_cast<double>(state.iterations()));
    console = nullptr;
}
BENCHMARK(BM_PresentWholeScreen);

// The input mixes plain keys, escape sequences of several lengths, a two-byte UTF-8 character and
// DEL. One pattern is 20 bytes and is appended whole, giving 4100 bytes, so each push starts at
// the beginning of a key although the decoder is kept between passes.
void BM_KeyDecoderPerByte(benchmark::State& state) {
    std::string input;
    while (input.size() < 4096)
        input += "440\r\x1b[A\x1b[1;5D\xc3\xa9q\x1bOP\x7f";
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    KeyDecoder decoder;
    std::vector<RawKey> keys;
    for (auto _ : state) {
        // Clearing keeps the vector's capacity, so later passes do not pay for its growth.
        keys.clear();
        decoder.push(bytes, keys);
        benchmark::DoNotOptimize(keys.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_KeyDecoderPerByte);

}  // namespace
