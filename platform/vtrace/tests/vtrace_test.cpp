/*
 * Checks how trace lines are typed, rendered and stored. Static assertions cover the signature
 * that vtrace_line derives from its argument types; the formatter tests turn type letters into
 * real variadic calls and compare the result with fixed text or with snprintf. The ring tests open
 * rings in a private run directory, which must be set up before the first open, write lines and
 * match the text read back. Where a second process matters, a forked child writes the ring and
 * leaves through _exit, and the parent reads it by name. Environment, process name and node id
 * belong to the whole process, so changes to them outlast a test unless undone.
 */
#include "vtrace.h"

#include "trace_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

// --- argument signatures computed by vtrace_line ---------------------------------------------

enum class Small : uint8_t { a };
// An enum travels by the size of its underlying type: Small as 'd', Big as 'D'. The value 1ull <<
// 40 is 1099511627776, whose lower 32 bits are all zero, so losing the upper word would print 0.
enum Big : uint64_t { big = 1ull << 40 };
using vtrace_detail::sig;
// Four words are counted even without arguments, and each 'd' adds one: 4 + 3 = 7. The string adds
// none to this number and is reported through has_strings instead.
static_assert(sig<const char *, int, int, unsigned>::words == 7);
static_assert(sig<const char *, int, int, unsigned>::has_strings == 1);
static_assert(std::string_view(sig<const char *, int, int, unsigned>::types) == "sddd");
static_assert(sig<>::words == 4 && sig<>::has_strings == 0 && sig<>::types[0] == '\0');
// The sum follows the argument order: the fixed four, two for uint64_t, two for the pointer, one
// each for short and Small, two for Big. A pointer takes two words whatever its size on the
// target.
static_assert(sig<uint64_t, void *, short, Small, Big>::words == 4 + 2 + 2 + 1 + 1 + 2);
// Constness does not matter for strings: char * gives 's' like const char *, while void * is a
// number, 'D'.
static_assert(std::string_view(sig<uint64_t, void *, short, Small, Big, char *>::types) == "DDddDs");
// A bare nullptr has no character type and so is not counted as a string, unlike a null const char
// *.
static_assert(sig<int64_t, std::nullptr_t>::has_strings == 0);

// --- rendering ---------------------------------------------------------------------------------

// The value passed at argument position i for each type letter.
constexpr int kInts[] = {-42, 7, 65, 0};
// The index is the argument's position, not a count per letter: in "dDDD" the second argument is
// kLongs[1], so "%d %p" gives "-42 0x1". The third value, all bits set, reads as -1 under %lld.
constexpr unsigned long long kLongs[] = {0x123456789abcdef0ull, 1ull, ~0ull, 0ull};
// Position 2 holds a null pointer and position 3 an empty string, so a third 's' renders as
// "(null)".
const char *const kStrs[] = {"text", "abc", nullptr, ""};

// Opaque to the optimiser: g++ 12 for 32-bit ARM passes a folded 64-bit constant among stacked
// variadic arguments with its upper word unwritten.
[[gnu::noinline]] unsigned long long long_at(size_t i) {
    return kLongs[i];
}

// Passes exactly the arguments the type letters describe (up to four; an unknown letter ends them).
template <typename... A>
int format_with(char *out, size_t n, const char *types, const char *fmt, size_t i, A... acc) {
    // Each step reads one letter and calls itself with one more argument in the pack. The bound
    // has to be known at compile time: without it the compiler would instantiate ever longer
    // packs.
    if constexpr (sizeof...(A) < 4) {
        switch (types[i]) {
        case 'd': return format_with(out, n, types, fmt, i + 1, acc..., kInts[i]);
        case 'D': return format_with(out, n, types, fmt, i + 1, acc..., long_at(i));
        case 's': return format_with(out, n, types, fmt, i + 1, acc..., kStrs[i]);
        default: break;
        }
    }
    // types is handed on whole, even when an unknown letter stopped the recursion, so the
    // formatter must stop at that letter as well and not fetch an argument that was never passed.
    return vtrace_format(out, n, types, fmt, acc...);
}

// Expected texts must stay below 512 characters, since longer output would be cut by the buffer.
std::string fmt(const char *types, const char *f) {
    char buf[512];
    format_with(buf, sizeof buf, types, f, 0);
    return buf;
}

// The letters, one per argument, the format, and the exact text expected from fmt().
struct Case {
    const char *types, *fmt, *want;
};

// The argument is a bare 32-bit or 64-bit value, and the conversion decides how it is read: -42 is
// 4294967254 under %u, ffffffd6 under %x and d6 under %hhx. An l in the format does not widen a
// 'd', so %lu also gives 4294967254. A conversion without an argument prints a bare "?", with no
// padding even for %6s.
TEST(VtraceFormat, RendersEachConversionFromItsTypedArgument) {
    const Case cases[] = {
        {"", "plain 100%% text", "plain 100% text"},
        {"dddd", "%i|%5d|%-5d|%05d", "-42|    7|65   |00000"},
        {"dd", "%u %08x", "4294967254 00000007"},
        {"d", "%x", "ffffffd6"},
        {"d", "%X", "FFFFFFD6"},
        {"dd", "%o %#o", "37777777726 07"},
        {"ddd", "%+d % d %c", "-42  7 A"},
        {"dd", "%.3d|%.0d", "-042|7"},
        {"dddd", "%d %d %d [%.0d]", "-42 7 65 []"},
        {"d", "%ld", "-42"},
        {"d", "%lu", "4294967254"},
        {"d", "%hhx", "d6"},
        {"d", "%hd", "-42"},
        {"d", "%zu", "4294967254"},
        {"D", "%llx", "123456789abcdef0"},
        {"D", "%#llX", "0X123456789ABCDEF0"},
        {"D", "%lld", "1311768467463790320"},
        {"DDD", "%lx %llu %lld", "123456789abcdef0 1 -1"},
        {"D", "%p", "0x123456789abcdef0"},
        {"dDDD", "%d %p", "-42 0x1"},
        {"DDDD", "%p %p %p %p", "0x123456789abcdef0 0x1 0xffffffffffffffff 0x0"},
        {"s", "[%s]", "[text]"},
        {"s", "[%-6s][%6s]", "[text  ][?]"},
        {"s", "[%.2s][%6.2s]", "[te][?]"},
        {"sss", "%s %s %s", "text abc (null)"},
        {"ssss", "[%s][%s]", "[text][abc]"},
        {"sddD", "%s: %d/%u %#llx", "text: 7/65 0"},
    };
    for (const Case &c : cases) EXPECT_EQ(fmt(c.types, c.fmt), c.want) << c.types << " " << c.fmt;
    // A negative width from an argument left-justifies.
    EXPECT_EQ(fmt("dd", "%*d|"), "7" + std::string(41, ' ') + "|");
    // The first argument goes to %d, the second, 7, is the width and the third, 65, the value: two
    // digits and five blanks.
    EXPECT_EQ(fmt("ddd", "%d %-*d|"), "-42 65" + std::string(5, ' ') + "|");
}

// A conversion that does not fit its argument still uses it up, so those after it stay in step:
// "%f %d" with -42 and 7 gives "? 7". An unknown conversion such as %y is copied as text and takes
// nothing, so the next %d still gets -42.
TEST(VtraceFormat, MissingOrMismatchedArgumentsRenderAsQuestionMark) {
    const Case cases[] = {
        {"", "%d %s %p", "? ? ?"},
        {"d", "%d %s %x", "-42 ? ?"},
        {"s", "%d", "?"},
        {"d", "%s", "?"},
        {"s", "%p %c", "? ?"},
        {"dd", "%f %d", "? 7"},       // no floating argument can be passed: taken, shown as ?
        {"dd", "%n %d", "? 7"},       // never written through
        {"d", "%y %d", "%y -42"},     // not a conversion: kept, takes nothing
        {"dxd", "%d %d", "-42 ?"},    // an unknown letter ends the arguments
        {"d", "100%", "100%"},        // format ends after '%'
        {"d", "%-5", "%-5"},
        {"s", "%*d", "?"},            // the width must come from a number
        {"D", "%d", "1311768467463790320"}, // a 64-bit argument keeps its bits
        {"D", "%hhx", "f0"},
        {"dddd", "%d %d %d %d %d %d", "-42 7 65 0 ? ?"},
    };
    for (const Case &c : cases) EXPECT_EQ(fmt(c.types, c.fmt), c.want) << c.types << " " << c.fmt;
}

// snprintf serves as the reference, so just formats that are well defined for the argument's C
// type may be added to these lists.
TEST(VtraceFormat, MatchesPrintfForWellTypedArguments) {
    const char *int_fmts[] = {"%d", "%5d", "%-5d|", "%05d", "%+d", "% d", "%.3d", "%8.3d", "%-8.3d|", "%x",
                              "%#x", "%#o", "%08X", "%#010x", "%u", "%-#8x|", "%+05d", "%.0x"};
    // INT_MIN has no positive counterpart in int, so a renderer that simply negates would
    // overflow. Zero matters for %.0x, which prints nothing, and for %#x, which drops its prefix.
    const int ints[] = {0, 1, -1, 42, INT_MIN, INT_MAX};
    const char *long_fmts[] = {"%llx", "%llu", "%lld", "%#llx", "%20llu", "%-20lld|", "%020llx", "%+lld"};
    // 1ull << 63 is the most negative number under %lld, and the last value has bits in both
    // halves, which shows up a lost or swapped word.
    const unsigned long long longs[] = {0, 1, ~0ull, 1ull << 63, 0x00ff00ff00ff00ffull};
    // Precision cuts before width pads: "%10.3s" of "longer text" is seven blanks and "lon".
    const char *str_fmts[] = {"%s", "%10s", "%-10s|", "%.3s", "%10.3s", "%-4.1s|"};
    const char *strs[] = {"", "abc", "longer text"};
    char want[128], got[128];
    for (const char *f : int_fmts)
        for (int v : ints) {
            snprintf(want, sizeof want, f, v);
            vtrace_format(got, sizeof got, "d", f, v);
            EXPECT_STREQ(got, want) << f << " " << v;
        }
    for (const char *f : long_fmts)
        for (unsigned long long v : longs) {
            snprintf(want, sizeof want, f, v);
            vtrace_format(got, sizeof got, "D", f, v);
            EXPECT_STREQ(got, want) << f << " " << v;
        }
    for (const char *f : str_fmts)
        for (const char *v : strs) {
            snprintf(want, sizeof want, f, v);
            vtrace_format(got, sizeof got, "s", f, v);
            EXPECT_STREQ(got, want) << f << " " << v;
        }
}

TEST(VtraceFormat, StaysInsideTheOutputBuffer) {
    char small[8];
    memset(small, 'x', sizeof small);
    // The room includes the terminator, so 5 leaves four characters. The result is the length
    // actually stored; snprintf would return 9, the length of the uncut text.
    EXPECT_EQ(vtrace_format(small, 5, "s", "%s!", "abcdefgh"), 4);
    EXPECT_STREQ(small, "abcd");
    // The first byte past the given room must keep its fill.
    EXPECT_EQ(small[5], 'x');
    // Plain text is cut where the buffer ends too, before, between and after conversions.
    const struct {
        // Counts the terminator: with 6, "%d-literal" and the argument 7 leave "7-lit", five
        // characters.
        size_t room;
        const char *fmt;
        const char *want;
    } cuts[] = {{5, "abcdefgh", "abcd"}, {6, "%d-literal", "7-lit"}, {8, "ab%dcdefg", "ab7cdef"}, {1, "abc", ""},
                {4, "%%abc", "%ab"}};
    for (const auto &c : cuts) {
        // Refilled each round, or a byte left by an earlier case could pass for an untouched one.
        memset(small, 'x', sizeof small);
        EXPECT_EQ(vtrace_format(small, c.room, "d", c.fmt, 7), int(strlen(c.want))) << c.fmt;
        EXPECT_STREQ(small, c.want) << c.fmt;
        // A room of 8 is the whole array, so there is no byte behind it to look at.
        if (c.room < sizeof small) {
            EXPECT_EQ(small[c.room], 'x') << c.fmt;
        }
    }
    char buf[64];
    // A width from an argument far beyond the buffer is cut, not looped over.
    EXPECT_EQ(vtrace_format(buf, sizeof buf, "dd", "%*d", INT_MAX, 1), 63);
    // The formatter returns errors as negative numbers, because a positive result is a length; the
    // ring functions below return plain EINVAL.
    EXPECT_EQ(vtrace_format(buf, sizeof buf, "", nullptr), -EINVAL);
    EXPECT_EQ(vtrace_format(nullptr, 4, "", "x"), -EINVAL);
}

// --- rings -------------------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline gives no extra empty line after a final newline, but does return a last line that
    // lacks one.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Group 1 is the trace point, group 2 the message; before them stand the time with six decimals
// and the thread number in brackets. regex_match must cover the whole line, so one that lost its
// beginning does not pass.
const std::regex kLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[\d+\] #(\d+) (.*))");

// A file that cannot be opened yields an empty string, which the comparisons with a non-empty ring
// then catch.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class VtraceRing : public ::testing::Test {
protected:
    // Constructed before the test body, so that SWD_RUN_DIR is set when the first ring is opened.
    TempRunDir dir;
    // With a parent, the new ring is also written out when the parent is dumped.
    vtrace_hdl_t open(const char *name, uint32_t size, vtrace_hdl_t parent = nullptr) {
        vtrace_hdl_t h = nullptr;
        EXPECT_EQ(vtrace_open_internal(&h, name, size, 10, "./component", "0123456789abcdef0123456789abcdef", parent),
                  0);
        return h;
    }
};

TEST_F(VtraceRing, WrapDropsOldestLinesAndKeepsWholeLines) {
    vtrace_hdl_t h = open("wrap_ring", 256);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 100; ++i) vtrace_line(h, 3, "[MAIN]: line %d of %s\n", i, "wrap");
    std::string text = ring_text(h);
    // One byte less than the ring's size is the most that can be read back.
    EXPECT_LE(text.size(), 255u);
    ASSERT_EQ(text.back(), '\n');
    std::vector<std::string> lines = lines_of(text);
    ASSERT_GE(lines.size(), 2u);
    // -1 until the first line is read: which number survived the wrap is not known in advance, but
    // from there on each must follow the last without a gap.
    int expect = -1;
    for (const std::string &l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
        EXPECT_EQ(m[1], "3");
        int n = -1;
        ASSERT_EQ(sscanf(m[2].str().c_str(), "[MAIN]: line %d of wrap", &n), 1) << l;
        if (expect >= 0) {
            EXPECT_EQ(n, expect);
        }
        expect = n + 1;
    }
    // One past the last number read, so 100 means that the newest line, 99, is still there.
    EXPECT_EQ(expect, 100);
    // Fewer than 100 lines are left; as the rest are consecutive and end with 99, it is the oldest
    // that went.
    EXPECT_GT(100u - lines.size(), 0u);
    vtrace_close(h);
}

TEST_F(VtraceRing, LongLineIsCutToTheRingAndStillEndsTheLine) {
    // 64 bytes is the smallest size an open accepts; 63 is refused in RejectsBadNamesAndSizes.
    vtrace_hdl_t h = open("tiny_ring", 64);
    std::string big(3000, 'x');
    vtrace_line(h, 1, "%s", big.c_str());
    std::string text = ring_text(h);
    // The cut falls on the message, not on the line end: 62 characters and the newline fill the 63
    // readable bytes.
    EXPECT_EQ(text.size(), 63u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(lines_of(text).size(), 1u);
    vtrace_close(h);
}

TEST_F(VtraceRing, HandlesAreSharedPerNameAndIgnoredWhenClosedDisabledOrNull) {
    vtrace_hdl_t a = open("shared_ring", 4096);
    vtrace_hdl_t b = open("shared_ring", 4096);
    // Opening a name a second time gives the same handle and counts one more holder, so it takes
    // two closes to end the writing.
    EXPECT_EQ(a, b);
    EXPECT_STREQ(vtrace_name(a), "shared_ring");
    EXPECT_STREQ(vtrace_name(nullptr), "");
    // A null handle is quietly ignored with 0, so callers need not check whether their ring was
    // opened.
    EXPECT_EQ(vtrace_line(nullptr, 0, "nothing %d", 1), 0);
    EXPECT_EQ(vtrace_internal(a, 0, 4, 0, "", nullptr), EINVAL);

    vtrace_line(a, 0, "one");
    vtrace_set_enabled(a, 0);
    vtrace_line(a, 0, "hidden");
    vtrace_set_enabled(a, 1);
    vtrace_close(a); // b still holds it
    vtrace_line(b, 0, "two");
    vtrace_close(b);
    // The handle is used on purpose after its last close: the line is dropped, but the text can
    // still be read and the calls below still work, so closing must not free what the handle
    // points to.
    vtrace_line(b, 0, "after close");
    std::vector<std::string> lines = lines_of(ring_text(b));
    // Of the four lines written, the one sent while disabled and the one after the last close must
    // not appear.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("#0 one"), std::string::npos);
    EXPECT_NE(lines[1].find("#0 two"), std::string::npos);
    EXPECT_EQ(vtrace_enable_configuration(nullptr, nullptr), EINVAL);
    EXPECT_EQ(vtrace_enable_configuration(b, nullptr), 0);
}

TEST_F(VtraceRing, VtraceLinePassesEachArgumentAsItsLetterSays) {
    vtrace_hdl_t h = open("typed_ring", 4096);
    // Typed as const char * so that it is passed as a string and prints "(null)"; a bare nullptr
    // would not be.
    const char *none = nullptr;
    vtrace_line(h, 12, "%s|%d|%u|%llx|%p|%d|%llu|%s|%hhd", "txt", -3, 4000000000u, 0xfedcba9876543210ull,
                reinterpret_cast<void *>(0x1234), Small::a, big, none, static_cast<signed char>(-1));
    std::vector<std::string> lines = lines_of(ring_text(h));
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
    EXPECT_EQ(m[1], "12");
    EXPECT_EQ(m[2], "txt|-3|4000000000|fedcba9876543210|0x1234|0|1099511627776|(null)|-1");
    vtrace_close(h);
}

// A line written again shows whatever changed since the last one, also what changed in place: the
// text behind the same string pointer, the format in a buffer written over, an argument turned null,
// a line header of another length. Each line against the C library's rendering of it.
TEST_F(VtraceRing, RepeatedLinesShowWhatChangedSinceTheLastOne) {
    // Large enough that the twelve short lines never wrap, since the test needs every one of them
    // back.
    vtrace_hdl_t h = open("repeat_ring", 1 << 16);
    char fmt[64], name[32];
    const char *other = "x";
    long pid = 1;
    uint32_t tp = 3;
    void *const ptr = reinterpret_cast<void *>(0xabc);
    // Each doubled percent sign becomes a single one, so the buffer ends up holding a format with
    // %s, %s, %ld and %p.
    snprintf(fmt, sizeof fmt, "[NODE]: %%s client %%s (PID=%%ld,hdl=%%p)\n");
    snprintf(name, sizeof name, "alpha");
    // The steps change the variables captured by reference, and their effects add up: a line shows
    // this step's change on top of the earlier ones. Under "%.3s" both "alpine" and "alpaca" print
    // "alp", so those two lines must have the same message.
    const std::vector<std::function<void()>> steps = {
        [] {},                                              // the first line
        [] {},                                              // the same again
        [&] { snprintf(name, sizeof name, "beta"); },       // another text at the same address
        [&] { snprintf(name, sizeof name, "alphb"); },      // of the same length
        [&] { pid = 2; },
        [&] { other = nullptr; },
        [&] { tp = 10; },                                   // a longer line header
        [&] { snprintf(fmt, sizeof fmt, "[NODE]: %%s/%%s %%ld %%p\n"); },
        [&] { snprintf(fmt, sizeof fmt, "[NODE]: %%.3s/%%s %%ld %%p\n"); },
        [&] { snprintf(name, sizeof name, "alpine"); },     // read only in part
        [&] { snprintf(name, sizeof name, "alpaca"); },
        [] {},
    };
    std::vector<std::pair<uint32_t, std::string>> expected;
    for (const auto &step : steps) {
        step();
        // The same call with the same pointers in every round, so nothing but the content behind
        // them tells one line from the next.
        vtrace_line(h, tp, fmt, name, other, pid, ptr);
        char want[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-overflow"
        // For the null string this relies on the C library printing "(null)", which the ring has
        // to match.
        snprintf(want, sizeof want, fmt, name, other, pid, ptr);
#pragma GCC diagnostic pop
        std::string line = want;
        // The format ends in a newline, while lines_of returns lines without it.
        line.pop_back();  // the newline
        expected.emplace_back(tp, line);
    }
    std::vector<std::string> lines = lines_of(ring_text(h));
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
        EXPECT_EQ(m[1], std::to_string(expected[i].first)) << i;
        EXPECT_EQ(m[2], expected[i].second) << i;
    }
    vtrace_close(h);
}

// Each line starts with the UTC time it was written (to the microsecond), the writer's thread and
// the trace point: lines written from two threads, each against the C library's own rendering of
// the clock read before and after it.
TEST_F(VtraceRing, LineStartsWithItsTimeThreadAndTracePoint) {
    // Room for all 2000 lines without wrapping, so that the final count can be exact.
    vtrace_hdl_t h = open("stamp_ring", 1 << 20);
    auto utc = [](const timespec &ts) {
        tm t{};
        gmtime_r(&ts.tv_sec, &t);
        char text[40];
        size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
        // Division cuts to microseconds instead of rounding. Rounding up could put the earlier
        // reading after the time in the line.
        snprintf(text + n, sizeof text - n, ".%06ld", ts.tv_nsec / 1000);
        return std::string(text);
    };
    struct Written {
        std::string before, after;
        long tid;
    };
    std::vector<Written> written[2];
    auto writer = [&](int w) {
        // The kernel's thread number, taken in the writing thread itself, as each writer has its
        // own.
        const long tid = static_cast<long>(syscall(SYS_gettid));
        for (int i = 0; i < 1000; ++i) {
            timespec a{}, b{};
            clock_gettime(CLOCK_REALTIME, &a);
            // 4000000000 does not fit a signed 32-bit int, so a trace point printed as signed
            // would come out negative.
            vtrace_line(h, 4000000000u + uint32_t(w), "w%d %d\n", w, i);
            clock_gettime(CLOCK_REALTIME, &b);
            // Each thread appends to its own vector, so no lock is needed, and the entry's index
            // equals the number i in the line.
            written[w].push_back({utc(a), utc(b), tid});
        }
    };
    // One writer runs in a new thread and the other in this one, at the same time; the join must
    // come before anything is read from written.
    std::thread other(writer, 1);
    writer(0);
    other.join();
    const std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}) \[(\d+)\] #(\d+) w(\d) (\d+))");
    size_t seen = 0;
    for (const std::string &l : lines_of(ring_text(h))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        const int w = std::stoi(m[4]);
        // The two numbers in the message lead back to the clock readings taken around that very
        // line; at() throws if the index was never written.
        const Written &x = written[w].at(std::stoul(m[5]));
        EXPECT_LE(x.before, m[1].str()) << l;  // fixed-width text: its order is the time's
        EXPECT_GE(x.after, m[1].str()) << l;
        EXPECT_EQ(std::stol(m[2]), x.tid) << l;
        EXPECT_EQ(std::stoul(m[3]), 4000000000ul + unsigned(w)) << l;
        seen++;
    }
    EXPECT_EQ(seen, 2000u);
    vtrace_close(h);
}

TEST_F(VtraceRing, RejectsBadNamesAndSizes) {
    struct {
        const char *name;
        // 63 is one below the smallest size and (64u << 20) + 1 one byte above 64 MiB.
        uint32_t size;
    } bad[] = {{"", 4096}, {"../escape", 4096}, {"a/b", 4096}, {".hidden", 4096}, {"sp ace", 4096},
               {nullptr, 4096}, {"ok_name", 0}, {"ok_name", 63}, {"ok_name", (64u << 20) + 1}};
    for (auto &c : bad) {
        // A marker that is never dereferenced: a refused open must leave the caller's handle
        // untouched, which a null start value could not show.
        vtrace_hdl_t h = reinterpret_cast<vtrace_hdl_t>(0x1);
        EXPECT_EQ(vtrace_open_internal(&h, c.name, c.size, 1, "", "", nullptr), EINVAL)
            << (c.name ? c.name : "(null)") << " " << c.size;
        EXPECT_EQ(h, reinterpret_cast<vtrace_hdl_t>(0x1));
    }
    EXPECT_EQ(vtrace_open_internal(nullptr, "ok_name", 4096, 1, "", "", nullptr), EINVAL);
}

TEST_F(VtraceRing, DumpWritesTheRingAndTheRingsOpenedUnderIt) {
    vtrace_hdl_t parent = open("dump_parent", 4096);
    vtrace_hdl_t child = open("dump_child", 4096, parent);
    vtrace_line(parent, 1, "[MAIN]: parent line\n");
    vtrace_line(child, 2, "[SPI DBG]: child line %u\n", 5u);
    // Called on the parent alone; the child's file below appears because that ring was opened
    // under it.
    ASSERT_EQ(vtrace_dump(parent), 0);
    const std::string proc = vtrace_get_process_name();
    // A dump lands in the run directory as process.ring.dump and holds the same text a reader of
    // the handle gets.
    EXPECT_EQ(slurp(dir.path() + "/" + proc + ".dump_parent.dump"), ring_text(parent));
    std::string child_dump = slurp(dir.path() + "/" + proc + ".dump_child.dump");
    EXPECT_EQ(child_dump, ring_text(child));
    EXPECT_NE(child_dump.find("[SPI DBG]: child line 5\n"), std::string::npos);
    EXPECT_EQ(vtrace_dump(nullptr), EINVAL);
    vtrace_close(child);
    vtrace_close(parent);
}

TEST_F(VtraceRing, ConcurrentWritersLoseAndTearNothing) {
    vtrace_hdl_t h = open("threads_ring", 1 << 20);
    // 2000 short lines fit into the ring without wrapping, so a line not found was lost by the
    // writers and not pushed out.
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([h, t] {
            for (int i = 0; i < kLines; ++i) vtrace_line(h, 9, "writer %d line %d", t, i);
        });
    for (auto &t : ts) t.join();
    std::set<std::pair<int, int>> seen;
    for (const std::string &l : lines_of(ring_text(h))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(m[2].str().c_str(), "writer %d line %d", &t, &i), 2) << l;
        // insert reports false for a pair already seen, which catches a line stored twice.
        EXPECT_TRUE(seen.insert({t, i}).second) << l;
    }
    EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
    vtrace_close(h);
}

// A second process writes a ring; this one reads it while the writer runs and after it exited,
// and a later run of the same process name re-attaches the ring with its text.
TEST_F(VtraceRing, RingOfAnotherProcessIsReadableWhileRunningAndAfterExit) {
    // to_parent tells that the child has written its lines, to_child lets it exit; the two keep
    // the child alive while its ring is read.
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    // Closing our ends, also when an assertion returns early, lets a waiting child go.
    struct Closer {
        int *fds[2];
        ~Closer() {
            for (int *p : fds) close(p[0]), close(p[1]);
        }
    } closer{{to_child, to_parent}};
    auto writer = [&](const char *line, int count, bool wait_for_parent) {
        pid_t pid = fork();
        if (pid == 0) {
            // The child must give up its own write end, or its read would never see end of file
            // after the parent has closed the pipe.
            close(to_child[1]);
            close(to_parent[0]);
            vtrace_set_process_name("helper");
            vtrace_hdl_t h = nullptr;
            // The ring has 512 bytes, so the 40 lines of the first run wrap, while the single line
            // of the second fits beside the newest of them.
            if (vtrace_open_internal(&h, "cross_ring", 512, 1, "", "", nullptr) != 0) _exit(1);
            for (int i = 0; i < count; ++i) vtrace_line(h, 7, "%s %d", line, i);
            // Sent after the last line, so a parent that has received the byte can expect the
            // complete text.
            char c = 'r';
            if (write(to_parent[1], &c, 1) != 1) _exit(2);
            if (wait_for_parent && read(to_child[0], &c, 1) != 1) _exit(3);
            _exit(0);
        }
        return pid;
    };
    auto read_ring = [](const char *name) {
        std::string s(4096, '\0');
        long n = vtrace_read_ring_by_name(name, s.data(), s.size());
        // A failed read returns a negative number and leaves an empty string; the number itself is
        // passed on for checking.
        s.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return std::make_pair(n, s);
    };

    pid_t pid = writer("first run", 40, true);
    ASSERT_GT(pid, 0);
    char c;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    auto [n_running, running] = read_ring("helper.cross_ring");
    ASSERT_GT(n_running, 0);
    EXPECT_NE(running.find("first run 39\n"), std::string::npos);
    EXPECT_EQ(running.find("first run 0\n"), std::string::npos); // wrapped away
    ASSERT_EQ(write(to_child[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The bare name is enough here, as no other process name has a ring called cross_ring.
    auto [n_exited, exited] = read_ring("cross_ring");
    EXPECT_EQ(exited, running);
    for (const std::string &l : lines_of(exited)) EXPECT_TRUE(std::regex_match(l, kLine)) << l;

    // Same process name, ring name and size as before, so the open attaches to the existing file
    // and adds to its text.
    pid = writer("second run", 1, false);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto [n_again, again] = read_ring("helper.cross_ring");
    EXPECT_NE(again.find("first run 39\n"), std::string::npos);
    EXPECT_NE(again.find("second run 0\n"), std::string::npos);
    EXPECT_EQ(read_ring("no_such_ring").first, -1);
}

// Runs fn in a child process; its exit status.
template <typename F> int in_child(F fn) {
    // _exit keeps the child from running the fixture's destructor, which would remove the run
    // directory. fn's result must fit an exit status, 0 to 255; -1 means that fork or wait failed
    // or the child did not exit normally.
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

TEST_F(VtraceRing, UnusableRingFileIsReplacedOnOpen) {
    // Every call is a new process under one name, and so a new run that finds the file the last
    // one left. The child returns 1 when the open fails, which the ASSERT around each call turns
    // into a failure.
    auto write_ring = [](const char *name, uint32_t size, const char *text) {
        return in_child([=] {
            vtrace_set_process_name("resizer");
            vtrace_hdl_t h = nullptr;
            if (vtrace_open_internal(&h, name, size, 1, "", "", nullptr) != 0) return 1;
            vtrace_line(h, 1, "%s", text);
            return 0;
        });
    };
    auto read_ring = [](const char *name) {
        std::string s(8192, '\0');
        long n = vtrace_read_ring_by_name(name, s.data(), s.size());
        s.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return s;
    };
    // Same size: an earlier run's text is kept. Other size or a damaged file: a fresh ring.
    ASSERT_EQ(write_ring("sized_ring", 512, "old"), 0);
    ASSERT_EQ(write_ring("sized_ring", 512, "kept"), 0);
    EXPECT_NE(read_ring("resizer.sized_ring").find("#1 old\n"), std::string::npos);
    // Double the size of the existing file, so the earlier text must be gone and only the new line
    // found.
    ASSERT_EQ(write_ring("sized_ring", 1024, "new"), 0);
    std::string text = read_ring("resizer.sized_ring");
    EXPECT_EQ(text.find("old"), std::string::npos);
    EXPECT_NE(text.find("#1 new\n"), std::string::npos);

    // The temporary stream is destroyed at the end of this statement, so the 700 bytes are in the
    // file before the child opens it.
    std::ofstream(dir.path() + "/resizer.junk_ring.ring") << std::string(700, 'j');
    ASSERT_EQ(write_ring("junk_ring", 1024, "sound"), 0);
    // Exactly one line: none of the junk may be taken for trace text.
    EXPECT_EQ(lines_of(read_ring("resizer.junk_ring")).size(), 1u);
}

TEST(VtraceProcess, NodeIdAndProcessName) {
    vtrace_set_node_id(0x2a0);
    EXPECT_EQ(vtrace_get_node_id(), 0x2a0u);
    // Read from a new thread to show that the id belongs to the process and not to the thread that
    // set it.
    std::thread([] { EXPECT_EQ(vtrace_get_node_id(), 0x2a0u); }).join();
    std::string before = vtrace_get_process_name();
    vtrace_set_process_name("../bad name");
    // The leading dot, the slash and the blank each become an underscore, while the second dot
    // stays.
    EXPECT_STREQ(vtrace_get_process_name(), "_._bad_name"); // never a path of its own
    // Put back because ring file names are built from the process name, and later tests run in
    // this same process.
    vtrace_set_process_name(before.c_str());
}

} // namespace

#ifdef SWD_TARGET_SIM
// The simulation target without a root and without a run directory keeps its rings in memory:
// nothing under the machine's own run directory, readable in the process, a dump that keeps
// nothing and succeeds.
TEST(VtraceNoRunDir, RingsStayInMemory) {
    // No fixture here, since its TempRunDir would set the very variable that has to be absent.
    unsetenv("SWD_RUN_DIR");
    for (const char *root : {"", "/"}) {
        setenv("SWD_SIM_ROOT", root, 1);
        EXPECT_STREQ(vtrace_run_dir(), "") << root;
    }
    unsetenv("SWD_SIM_ROOT");
    vtrace_set_process_name("vtrace_norun");
    vtrace_hdl_t h = nullptr;
    ASSERT_EQ(0, vtrace_open_internal(&h, "norun_ring", 4096, 1, "./c", "0123456789abcdef0123456789abcdef", nullptr));
    vtrace_line(h, 1, "[MAIN]: kept in memory %u\n", 7u);
    EXPECT_NE(ring_text(h).find("[MAIN]: kept in memory 7\n"), std::string::npos);
    // Reports success although there is no directory to write to, so callers need no special case.
    EXPECT_EQ(0, vtrace_dump(h));
    // Lookup by name finds nothing, as the ring has no file; the text is reachable through the
    // handle alone.
    EXPECT_EQ(-1, vtrace_read_ring_by_name("norun_ring", nullptr, 0));
    // The real run directory is checked under the process name set above, for the ring's file and
    // then for its dump.
    EXPECT_NE(0, access("/run/slotwarden/vtrace_norun.norun_ring.ring", F_OK));
    EXPECT_NE(0, access("/run/slotwarden/vtrace_norun.norun_ring.dump", F_OK));
    vtrace_close(h);
}
#endif
