/*
 * Trace-buffer library: named in-memory rings, one per component. Each ring lives in shared
 * memory under the run directory (SWD_RUN_DIR, else "$SWD_SIM_ROOT/run" when a simulation root is
 * set, else "/run/slotwarden" on the hardware target), in the file "<process>.<name>.ring", so that
 * `swd_trace` can print the buffer of a running or a crashed process. The simulation target without
 * a root and a run directory has none: its rings stay in the process's memory and dumps are not
 * kept. A line is stored as text:
 * "<UTC date> <time>.<us> [<thread id>] #<trace point> <rendered text>\n".
 */
#ifndef VTRACE_H
#define VTRACE_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vtrace_ring *vtrace_hdl_t;

/* Every handle starts with this: a writer reads it to skip building a line that a disabled ring
 * would not store. The flag is the ring's shared enable flag (swd_trace switches it from outside);
 * it stays valid for the life of the process. */
struct vtrace_ring_gate {
    const uint32_t *enabled;
};
struct levm;

/* Opens (creates or re-attaches) the ring name of size bytes (64 to 64 MiB; the name is letters,
 * digits, '_', '-', '.'). tp_count is the number of trace points of the component; component_path
 * and build_id identify its trace format; parent is the ring this one belongs to, or NULL (dumping
 * a ring also dumps the rings opened under it). Opening a name that is already open in this
 * process returns the same handle; a ring file left by an earlier run of the same process name is
 * re-attached with its text. 0 with *h set, or an errno value (*h unchanged). */
int vtrace_open_internal(vtrace_hdl_t *h, const char *name, uint32_t size, uint32_t tp_count,
                         const char *component_path, const char *build_id, vtrace_hdl_t parent);
/* Writes one line: tp is the call site's trace point, words 4 + the 32-bit words the numeric
 * arguments take (a 64-bit number counts two), has_strings 1 when an argument is a text, types one
 * letter per argument: 'd' 32-bit number, 'D' 64-bit number or pointer (C callers pass pointers as
 * (uint64_t)(uintptr_t)p), 's' text. The line is
 * rendered from fmt with exactly those arguments; a conversion without an argument renders as
 * "?" and never reads past the arguments. A NULL handle, a closed or a disabled ring is ignored
 * (0). A line longer than the ring (or 1 KiB) is cut, still ending in "\n". 0 or an errno value. */
int vtrace_internal(vtrace_hdl_t h, uint32_t tp, uint32_t words, uint32_t has_strings,
                    const char *types, const char *fmt, ...);
/* Lets the ring's enable state be changed at run time (swd_trace --enable/--disable NAME); the
 * loop is recorded only. 0, or EINVAL for a NULL handle. */
int vtrace_enable_configuration(vtrace_hdl_t h, struct levm *loop);
/* Copies the ring's current contents to the dump file "<run dir>/<process>.<name>.dump", and
 * likewise every ring opened under it. 0 or an errno value. */
int vtrace_dump(vtrace_hdl_t h);
/* Ends one opening; after the last one writes are ignored. The ring file stays for readers. */
void vtrace_close(vtrace_hdl_t h);
void vtrace_set_process_name(const char *name);
const char *vtrace_get_process_name(void);
uint32_t vtrace_get_node_id(void);
void vtrace_set_node_id(uint32_t node_id);
/* Name of an open ring ("" for NULL). */
const char *vtrace_name(vtrace_hdl_t h);
/* Enables or disables writing into the ring (enabled after open). */
void vtrace_set_enabled(vtrace_hdl_t h, int on);

/* Reading, for swd_trace and tests. Copies the ring's lines, oldest first, each ending in "\n",
 * into out (terminated); returns the number of bytes the whole text takes. */
size_t vtrace_read_text(vtrace_hdl_t h, char *out, size_t outlen);
/* Same, for a ring found by name ("ring" or "process.ring") in the run directory, also one of a
 * process that has exited. A bare name held by several processes means this process's ring. -1
 * when none. */
long vtrace_read_ring_by_name(const char *name, char *out, size_t outlen);
/* The run directory used for rings and dumps (valid until the calling thread's next call); "" when
 * there is none. */
const char *vtrace_run_dir(void);
/* Renders fmt with the arguments types describes exactly as vtrace_internal does, into out
 * (always terminated); the length written, or -EINVAL. */
int vtrace_format(char *out, size_t outlen, const char *types, const char *fmt, ...);

#ifdef __cplusplus
}

/* C++ convenience: computes words, has_strings and types from the arguments at compile time, so
 * call sites cannot get them wrong. Integers of up to 32 bits are 'd', 64-bit integers and
 * pointers 'D', texts 's'. */
#include <type_traits>
namespace vtrace_detail {
template <typename T> constexpr char letter() {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, const char *> || std::is_same_v<U, char *>) return 's';
    else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) return 'D';
    else if constexpr (std::is_enum_v<U>) return sizeof(U) > 4 ? 'D' : 'd';
    else {
        static_assert(std::is_integral_v<U>, "trace arguments are integers, pointers or texts");
        return sizeof(U) > 4 ? 'D' : 'd';
    }
}
template <typename T> constexpr unsigned word_count() {
    constexpr char l = letter<T>();
    return l == 'd' ? 1u : l == 'D' ? 2u : 0u;
}
template <typename... A> struct sig {
    static constexpr char types[sizeof...(A) + 1] = {letter<A>()..., '\0'};
    static constexpr unsigned words = 4u + (0u + ... + word_count<A>());
    static constexpr unsigned has_strings = ((letter<A>() == 's') || ... || false) ? 1u : 0u;
};
template <typename T> inline auto pass(T v) {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, const char *> || std::is_same_v<U, char *>) return (const char *)(v ? v : "(null)");
    else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) return (unsigned long long)(uintptr_t)v;
    else if constexpr (std::is_enum_v<U>) return pass(static_cast<std::underlying_type_t<U>>(v));
    else if constexpr (sizeof(U) > 4) return (unsigned long long)v;
    else if constexpr (std::is_signed_v<U>) return (int)v;
    else return (unsigned)v;
}
} // namespace vtrace_detail

/* False when a line written to h would certainly not be stored (no handle, or a disabled ring):
 * a load, not a call, for writers that can skip building the line. */
inline bool vtrace_writes(vtrace_hdl_t h) {
    return h && __atomic_load_n(reinterpret_cast<const vtrace_ring_gate *>(h)->enabled, __ATOMIC_RELAXED);
}

template <typename... A>
inline int vtrace_line(vtrace_hdl_t h, uint32_t tp, const char *fmt, A... args) {
    using S = vtrace_detail::sig<A...>;
    // A disabled ring costs a load, not a call that spills every argument.
    if (h && !vtrace_writes(h)) return 0;
    return vtrace_internal(h, tp, S::words, S::has_strings, S::types, fmt, vtrace_detail::pass(args)...);
}
#endif /* __cplusplus */

#endif
