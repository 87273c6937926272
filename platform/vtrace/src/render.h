// printf-style rendering of a trace line from typed arguments. The argument list is described by
// the caller's type letters, not by the format: every conversion takes the next argument and renders
// "?" when there is none left or when its kind does not fit the conversion, so a wrong format can
// never read past what was passed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vtrace {

struct TraceArg {
    char type; // 'd', 'D' or 's'
    uint64_t num;
    const char *str;
};

constexpr size_t kMaxArgs = 32;

// Collects the arguments types describes from ap; stops at the first unknown letter (nothing after
// it can be located safely). Returns the number collected.
size_t collect_args(const char *types, va_list ap, std::span<TraceArg, kMaxArgs> out);

// Digits of v, zero-padded to width, written backwards from end; returns where they start.
inline char *digits_back(char *end, uint64_t v, int width) {
    do {
        *--end = char('0' + v % 10);
        v /= 10;
    } while (--width > 0 || v != 0);
    return end;
}

// Renders fmt into out (always terminated when out is not empty); returns the length written.
size_t render(std::span<char> out, const char *fmt, std::span<const TraceArg> args);

} // namespace vtrace
