// On-file layout of a trace ring, shared by the library that writes rings and the tools that read
// them (possibly of a process that has exited or crashed). The layout is fixed so that a reader never
// depends on the writer's build: every field sits at a stated offset and the data area follows the
// header directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string>

namespace vtrace {

constexpr uint32_t kRingMagic = 0x47525456u; // "VTRG"
constexpr uint16_t kRingVersion = 1;
constexpr uint32_t kMinRingSize = 64;
constexpr uint32_t kMaxRingSize = 64u << 20;
constexpr size_t kNameMax = 64;
constexpr size_t kProcessMax = 32;
constexpr const char *kRingSuffix = ".ring";
// Far beyond what a ring can be written in its life (2^62 bytes is a century at 1 GB/s), and
// far from wrapping the 64-bit position.
constexpr uint64_t kMaxWritePos = uint64_t{1} << 62;

struct RingHeader {
    uint32_t magic;
    uint16_t version;
    uint16_t hdr_size;
    uint32_t size;          // bytes of text the ring holds
    uint32_t tp_count;
    uint64_t write_pos;     // bytes ever written; the ring offset is write_pos % size
    uint32_t wrap_count;
    int32_t pid;            // last process that opened the ring
    uint32_t enabled;
    uint32_t configurable;  // the owner accepts run-time enable/disable
    uint64_t lines;         // lines ever written
    char name[kNameMax];
    char process[kProcessMax];
    char parent[kNameMax];
    char component[160];
    char build_id[48];
    alignas(8) unsigned char lock[64]; // pthread_mutex_t, process-shared and robust
    unsigned char reserved[32];
};

static_assert(sizeof(RingHeader) == 512, "ring header layout is fixed");
static_assert(offsetof(RingHeader, write_pos) == 16);
static_assert(offsetof(RingHeader, name) == 48);
static_assert(offsetof(RingHeader, lock) == 416);
static_assert(sizeof(pthread_mutex_t) <= sizeof(RingHeader::lock));
// The position is shared between processes through the mapping: it must not fall back to a lock.
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);

// Checks a header read from a file of file_size bytes; on failure says why in *why.
bool validate_header(const RingHeader &h, uint64_t file_size, std::string *why);

// The characters a ring or process name may hold: it becomes part of a file name.
constexpr bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// A ring name or process name usable as part of a file name (no path, not hidden).
bool valid_component_name(const char *s, size_t max);

} // namespace vtrace
