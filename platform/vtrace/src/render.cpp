#include "render.h"

#include <cstring>

namespace vtrace {

size_t collect_args(const char *types, va_list ap, std::span<TraceArg, kMaxArgs> out) {
    size_t n = 0;
    for (; types && types[n] && n < out.size(); ++n) {
        TraceArg &a = out[n];
        a = TraceArg{types[n], 0, nullptr};
        switch (types[n]) {
        case 'd': a.num = static_cast<uint32_t>(va_arg(ap, int)); break;
        case 'D': a.num = va_arg(ap, unsigned long long); break;
        case 's': a.str = va_arg(ap, const char *); break;
        default: return n;
        }
    }
    return n;
}

namespace {

// Bounded output that silently drops what does not fit and keeps room for the terminator.
class Out {
public:
    explicit Out(std::span<char> buf) : buf_(buf) {}
    void put(char c) {
        if (len_ + 1 < buf_.size()) buf_[len_++] = c;
    }
    void put(const char *s, size_t n) {
        const size_t room = buf_.empty() ? 0 : buf_.size() - 1 - len_;
        if (n > room) n = room;
        memcpy(buf_.data() + len_, s, n);
        len_ += n;
    }
    void pad(char c, long n) {
        // A width taken from an argument can be huge: never loop past the room left.
        for (; n > 0 && len_ + 1 < buf_.size(); --n) put(c);
    }
    size_t finish() {
        if (!buf_.empty()) buf_[len_] = '\0';
        return len_;
    }

private:
    std::span<char> buf_;
    size_t len_ = 0;
};

struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    long width = 0;
    long prec = -1;
    int len = 0; // -2 hh, -1 h, 0 none, 1 l, 2 ll/j/z/t
    bool bad = false; // a '*' without a fitting argument
};

void emit_padded(Out &o, const Spec &sp, const char *body, size_t n) {
    long padn = sp.width - static_cast<long>(n);
    if (!sp.left) o.pad(' ', padn);
    o.put(body, n);
    if (sp.left) o.pad(' ', padn);
}

// The digits of mag in base 2^Bits, written backwards from end; returns where they start.
template <unsigned Bits>
char *pow2_digits_back(char *end, uint64_t mag, const char *set) {
    do {
        *--end = set[mag & ((1u << Bits) - 1)];
        mag >>= Bits;
    } while (mag);
    return end;
}

void emit_int(Out &o, const Spec &sp, bool neg, uint64_t mag, unsigned base, bool upper, bool is_signed,
              bool pointer) {
    // Sign or base prefix and digits, built backwards so that they go out in one piece.
    char text[32];
    char *const end = text + sizeof text;
    char *q = end;
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    if (!(mag == 0 && sp.prec == 0)) {
        // Each base spelled out: a division by a constant is a multiply or a shift, where one by
        // a variable base costs tens of cycles a digit.
        switch (base) {
        case 16: q = pow2_digits_back<4>(end, mag, set); break;
        case 8: q = pow2_digits_back<3>(end, mag, set); break;
        default: q = digits_back(end, mag, 1); break;
        }
    }
    const long nd = static_cast<long>(end - q);
    long zeros = sp.prec > nd ? sp.prec - nd : 0;
    if (base == 8 && sp.alt && zeros == 0 && (nd == 0 || *q != '0')) zeros = 1;
    char prefix[3];
    size_t np = 0;
    if (is_signed) {
        if (neg) prefix[np++] = '-';
        else if (sp.plus) prefix[np++] = '+';
        else if (sp.space) prefix[np++] = ' ';
    }
    if (base == 16 && ((sp.alt && nd && !(nd == 1 && *q == '0')) || pointer)) {
        prefix[np++] = '0';
        prefix[np++] = upper ? 'X' : 'x';
    }
    long body = static_cast<long>(np) + nd + zeros;
    long padn = sp.width > body ? sp.width - body : 0;
    if (sp.zero && !sp.left && sp.prec < 0) {
        zeros += padn;
        padn = 0;
    }
    if (!sp.left) o.pad(' ', padn);
    if (zeros == 0) {
        // The usual case: prefix and digits side by side in one copy.
        q -= np;
        memcpy(q, prefix, np);
        o.put(q, static_cast<size_t>(end - q));
    } else {
        o.put(prefix, np);
        o.pad('0', zeros);
        o.put(q, static_cast<size_t>(nd));
    }
    if (sp.left) o.pad(' ', padn);
}

uint64_t apply_length_unsigned(uint64_t v, const TraceArg &a, int len) {
    if (len == -2) return static_cast<unsigned char>(v);
    if (len == -1) return static_cast<unsigned short>(v);
    // A 32-bit argument stays 32 bits whatever the modifier; a 64-bit one keeps all its bits.
    return a.type == 'd' ? static_cast<uint32_t>(v) : v;
}

int64_t apply_length_signed(uint64_t v, const TraceArg &a, int len) {
    if (len == -2) return static_cast<signed char>(v);
    if (len == -1) return static_cast<short>(v);
    return a.type == 'd' ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
}

} // namespace

size_t render(std::span<char> out, const char *fmt, std::span<const TraceArg> args, StringsRead *read) {
    Out o(out);
    if (!fmt) return o.finish();
    size_t next = 0;
    auto take = [&]() -> const TraceArg * { return next < args.size() ? &args[next++] : nullptr; };
    auto take_int = [&](long *v) {
        const TraceArg *a = take();
        if (!a || a->type != 'd') return false;
        *v = static_cast<int32_t>(a->num);
        return true;
    };

    for (const char *p = fmt; *p;) {
        if (*p != '%') {
            // The text up to the next conversion in one piece.
            const char *run = strchrnul(p, '%');
            o.put(p, static_cast<size_t>(run - p));
            p = run;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            o.put('%');
            ++p;
            continue;
        }
        Spec sp;
        for (;; ++p) {
            if (*p == '-') sp.left = true;
            else if (*p == '+') sp.plus = true;
            else if (*p == ' ') sp.space = true;
            else if (*p == '#') sp.alt = true;
            else if (*p == '0') sp.zero = true;
            else if (*p == '\'') {
            } else break;
        }
        if (*p == '*') {
            ++p;
            if (!take_int(&sp.width)) sp.bad = true;
            if (sp.width < 0) {
                sp.left = true;
                sp.width = -sp.width;
            }
        } else {
            for (; *p >= '0' && *p <= '9'; ++p) sp.width = sp.width < 100000 ? sp.width * 10 + (*p - '0') : sp.width;
        }
        if (*p == '.') {
            ++p;
            sp.prec = 0;
            if (*p == '*') {
                ++p;
                if (!take_int(&sp.prec)) sp.bad = true;
                if (sp.prec < 0) sp.prec = -1;
            } else {
                for (; *p >= '0' && *p <= '9'; ++p) sp.prec = sp.prec < 100000 ? sp.prec * 10 + (*p - '0') : sp.prec;
            }
        }
        for (bool more = true; more;) {
            switch (*p) {
            case 'h': sp.len = sp.len == -1 ? -2 : -1; ++p; break;
            case 'l': sp.len = sp.len == 1 ? 2 : 1; ++p; break;
            case 'j': case 'z': case 't': case 'q': case 'L': sp.len = 2; ++p; break;
            default: more = false;
            }
        }
        const char conv = *p;
        if (!conv) { // a format ending inside a conversion: show it as written
            o.put(start, static_cast<size_t>(p - start));
            break;
        }
        ++p;
        const TraceArg *a = nullptr;
        switch (conv) {
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c': case 's': case 'p':
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': case 'n':
            a = take();
            break;
        default: // not a conversion: keep the text, take no argument
            o.put(start, static_cast<size_t>(p - start));
            continue;
        }
        const bool numeric = a && (a->type == 'd' || a->type == 'D');
        if (!a || sp.bad) {
            o.put('?');
            continue;
        }
        switch (conv) {
        case 'd': case 'i':
            if (!numeric) break;
            {
                int64_t v = apply_length_signed(a->num, *a, sp.len);
                uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                emit_int(o, sp, v < 0, mag, 10, false, true, false);
            }
            continue;
        case 'u': case 'x': case 'X': case 'o':
            if (!numeric) break;
            emit_int(o, sp, false, apply_length_unsigned(a->num, *a, sp.len),
                     conv == 'u' ? 10 : conv == 'o' ? 8 : 16, conv == 'X', false, false);
            continue;
        case 'p':
            if (!numeric) break;
            emit_int(o, sp, false, a->num, 16, false, false, true);
            continue;
        case 'c':
            if (!numeric) break;
            {
                char c = static_cast<char>(a->num);
                if (c == '\0') c = '?';
                emit_padded(o, sp, &c, 1);
            }
            continue;
        case 's':
            if (a->type != 's') break;
            {
                const char *s = a->str ? a->str : "(null)";
                size_t n = sp.prec >= 0 ? strnlen(s, static_cast<size_t>(sp.prec)) : strlen(s);
                if (read && a->str) {
                    if (sp.prec >= 0) read->partial = true;
                    else read->whole |= uint32_t{1} << (a - args.data());
                }
                emit_padded(o, sp, s, n);
            }
            continue;
        default: // floating point and %n: no argument of that kind can be passed
            break;
        }
        o.put('?');
    }
    return o.finish();
}

} // namespace vtrace
