#pragma once
// The few C++20 library pieces the program uses that the browser build's library (libc++ 13,
// with emscripten 3.1.6) lacks: where the library has them they are the standard's own, so the
// Linux build compiles exactly what it did.
#include <version>

#if __has_include(<source_location>)
#include <source_location>
#endif
#if defined(__cpp_lib_bit_cast)
#include <bit>
#endif
#if defined(__cpp_lib_to_chars)
#include <charconv>
#else
#include <cstdio>
#endif

#include <cstdint>
#include <cstring>

namespace zt {

// Where a call was written: std::source_location, or the compiler's own builtins, which give
// the caller's file and line the same way when used as default arguments.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
  public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            std::uint_least32_t line = __builtin_LINE()) {
        SourceLocation site;
        site.file_ = file;
        site.line_ = line;
        return site;
    }
    constexpr const char* file_name() const { return file_; }
    constexpr std::uint_least32_t line() const { return line_; }

  private:
    const char* file_ = "";
    std::uint_least32_t line_ = 0;
};
#endif

// The object representation of `from` read as a `To` of the same size.
template <typename To, typename From>
constexpr To bit_cast(const From& from) {
    static_assert(sizeof(To) == sizeof(From));
#if defined(__cpp_lib_bit_cast)
    return std::bit_cast<To>(from);
#else
    return __builtin_bit_cast(To, from);
#endif
}

// `value` as d.ddd...e+XX with `precision` digits after the point, correctly rounded, into
// [first, last); returns the end of what was written. std::to_chars where the library has it
// for floating point; else the C library's printf, which rounds the exact binary value too.
inline char* format_scientific(char* first, char* last, double value, int precision) {
#if defined(__cpp_lib_to_chars)
    return std::to_chars(first, last, value, std::chars_format::scientific, precision).ptr;
#else
    const int length =
        std::snprintf(first, static_cast<std::size_t>(last - first), "%.*e", precision, value);
    return first + (length < last - first ? length : 0);
#endif
}

}  // namespace zt
