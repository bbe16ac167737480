#pragma once
// The PC's colour text buffer as a record: 80 by 25 cells of character byte and attribute, and
// the hardware cursor's place and shape. The display service owns one; the renderer draws it.
#include <array>
#include <cstdint>

namespace zt::machine {

inline constexpr int text_columns = 80;
inline constexpr int text_rows = 25;

struct Cell {
    std::uint8_t character = 0x20;
    std::uint8_t attribute = 0x07;
    bool operator==(const Cell&) const = default;
};

enum class CursorShape : std::uint8_t { hidden, underline, half_block };

// The text buffer (row-major, row 1 first) and the hardware cursor, as the terminal shall show
// them.
struct Display {
    std::array<Cell, text_columns * text_rows> cells{};
    int cursor_row = 1;  // 1..25
    int cursor_col = 1;  // 1..81; 81, a full row's W+1, is shown at column 80
    CursorShape cursor_shape = CursorShape::hidden;

    Cell& at(int row, int col) { return cells[(row - 1) * text_columns + (col - 1)]; }
    const Cell& at(int row, int col) const { return cells[(row - 1) * text_columns + (col - 1)]; }
};

}  // namespace zt::machine
