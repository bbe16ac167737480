// The cost of writing on the grid: put_char byte by byte, print_line with its line end and
// scrolling, and the generator's whole redraw of the value line.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "console/number_text.hpp"
#include "console/screen.hpp"
#include "machine/bios.hpp"
#include "machine/dos.hpp"
#include "machine/ports.hpp"

namespace {

using namespace zt;

// A terminal that keeps nothing and counts what reaches it.
class CountingTerminal final : public machine::Terminal {
  public:
    explicit CountingTerminal(bool tty) : tty_(tty) {}
    long read_until(std::span<std::uint8_t>, machine::Instant) override { return 0; }
    void write_all(std::string_view bytes) override { written += bytes.size(); }
    machine::TerminalSize size() override { return {}; }
    bool is_tty() override { return tty_; }
    std::size_t written = 0;

  private:
    bool tty_;
};

// Fresh records with `output` as handle 1 and the console as a counting terminal; the screen as
// start-up leaves it, cleared once.
void start_screen(CountingTerminal& console, CountingTerminal& output) {
    machine::display = machine::Display{};
    machine::bios = machine::Bios{};
    machine::dos = machine::Dos{};
    machine::console = &console;
    machine::standard_output = &output;
    screen_setup();
    clear_screen();
}

void stop_screen() {
    machine::console = machine::standard_output = nullptr;
}

// Printable bytes and the upper half: every one a glyph, wrapping at column 80 and scrolling.
std::string glyph_bytes() {
    std::string bytes;
    for (int b = 0x20; b <= 0xFF; ++b)
        bytes += static_cast<char>(b);
    return bytes;
}

// put_char over `bytes`, again and again; handle 1 is `file` when given, else the console.
void put_chars(benchmark::State& state, const std::string& bytes,
               CountingTerminal* file = nullptr) {
    CountingTerminal console(true);
    start_screen(console, file != nullptr ? *file : console);
    std::size_t next = 0;
    for (auto _ : state) {
        put_char(static_cast<std::uint8_t>(bytes[next]));
        if (++next == bytes.size()) next = 0;
    }
    benchmark::DoNotOptimize(machine::display.cells.data());
    state.SetItemsProcessed(state.iterations());
    stop_screen();
}

void BM_PutCharGlyph(benchmark::State& state) {
    put_chars(state, glyph_bytes());
}
BENCHMARK(BM_PutCharGlyph);

// Tab, line ends and the cursor-moving bytes between glyphs.
void BM_PutCharControl(benchmark::State& state) {
    put_chars(state, "ab\tc\x1c\x1d\x1e\x1f\rd\n\x0b");
}
BENCHMARK(BM_PutCharControl);

// Handle 1 a file: each byte is one write of its redirected form.
void BM_PutCharRedirected(benchmark::State& state) {
    CountingTerminal file(false);
    put_chars(state, glyph_bytes() + "\r", &file);
    state.counters["bytes_written"] =
        benchmark::Counter(static_cast<double>(file.written), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PutCharRedirected);

// A line of range(0) glyphs and its line end; below row 24 every line scrolls the window.
void BM_PrintLine(benchmark::State& state) {
    CountingTerminal console(true);
    start_screen(console, console);
    const Text line(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state)
        print_line(line);
    benchmark::DoNotOptimize(machine::display.cells.data());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
    stop_screen();
}
BENCHMARK(BM_PrintLine)->Arg(18)->Arg(80)->Arg(200);

void BM_PrintLineRedirected(benchmark::State& state) {
    CountingTerminal console(true);
    CountingTerminal file(false);
    start_screen(console, file);
    const Text line(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state)
        print_line(line);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
    stop_screen();
}
BENCHMARK(BM_PrintLineRedirected)->Arg(18)->Arg(80)->Arg(200);

// What a pass of the generator does on the screen after its key poll, then the present its
// next tone wait makes: range(0) 0 redraws the same value, 1 a value one hertz up or down.
void BM_GeneratorRedraw(benchmark::State& state) {
    CountingTerminal console(true);
    start_screen(console, console);
    const bool changing = state.range(0) != 0;
    state.SetLabel(changing ? "value changes" : "value unchanged");
    float frequency = 440.0f;
    const auto redraw = [&frequency] {
        clear_screen();
        const float whole = std::floor(frequency);
        print_number(whole);
        print_text("Hz   ");
        print_number(whole / 1000.0f);
        print_line("KHz");
        machine::present();
    };
    redraw();
    console.written = 0;
    for (auto _ : state) {
        if (changing) frequency = frequency == 440.0f ? 441.0f : 440.0f;
        redraw();
    }
    state.counters["bytes_per_pass"] = benchmark::Counter(static_cast<double>(console.written),
                                                          benchmark::Counter::kAvgIterations);
    stop_screen();
}
BENCHMARK(BM_GeneratorRedraw)->Arg(0)->Arg(1);

}  // namespace
