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

// "00" to "99": two digits a division.
inline constexpr struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = char('0' + i / 10);
            text[2 * i + 1] = char('0' + i % 10);
        }
    }
} kDigitPairs{};

// Digits of v, zero-padded to width, written backwards from end; returns where they start.
inline char *digits_back(char *end, uint64_t v, int width) {
    for (; v >= 100; width -= 2) {
        const unsigned pair = unsigned(v % 100);
        v /= 100;
        end -= 2;
        end[0] = kDigitPairs.text[2 * pair];
        end[1] = kDigitPairs.text[2 * pair + 1];
    }
    if (v >= 10) {
        end -= 2;
        end[0] = kDigitPairs.text[2 * v];
        end[1] = kDigitPairs.text[2 * v + 1];
        width -= 2;
    } else {
        *--end = char('0' + v);
        --width;
    }
    for (; width > 0; --width) *--end = '0';
    return end;
}

// Which string arguments a rendering read: bit i when it read argument i's whole text, partial
// when it read only the start of one (a precision), which a copy of the text cannot stand for.
struct StringsRead {
    uint32_t whole = 0;
    bool partial = false;
};

// Renders fmt into out (always terminated when out is not empty); returns the length written.
// The text depends only on out's size, fmt's text, the arguments' types and numbers, which of
// them are null, and the texts read says were read.
size_t render(std::span<char> out, const char *fmt, std::span<const TraceArg> args, StringsRead *read = nullptr);

} // namespace vtrace
