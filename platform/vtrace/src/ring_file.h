// Reading rings from their files, for readers outside the writing process: the tools, and a
// process that prints another one's ring. Nothing here takes the ring's lock, so a writer that
// crashed while holding it cannot block a reader.
#pragma once

#include "ring_layout.h"

#include <string>
#include <vector>

namespace vtrace {

// The bytes [from, to) of a ring of size bytes (to - from < size), cut to whole lines: a window
// that does not start at a known line start drops its first, partial line.
std::string window_text(const char *data, uint32_t size, uint64_t from, uint64_t to, bool from_is_line_start);

struct RingSnapshot {
    std::string path;
    RingHeader hdr{};
    std::string text;   // whole lines, oldest first
    uint64_t end = 0;   // write position the text ends at
    uint64_t lost = 0;  // bytes written after `since` that were overwritten before they were read
};

// Opens a ring file for a reader or the tool (flags O_RDONLY or O_WRONLY): never blocking, never
// through a link. The descriptor, or -errno with *why.
int open_ring_fd(const std::string &path, int flags, std::string *why);

// Reads the header of the ring file at path and checks it. 0, or an errno value with *why.
int load_header(const std::string &path, RingHeader *hdr, std::string *why);

// Reads the ring file at path: its header and the lines written since write position since
// (0: everything the ring still holds). 0, or an errno value with *why.
int load_ring(const std::string &path, uint64_t since, RingSnapshot *out, std::string *why);

// Where rings and dumps live: $SWD_RUN_DIR, else "$SWD_SIM_ROOT/run", else "/run/slotwarden" on the
// hardware target and "" (none: rings in memory only) on the simulation target.
std::string run_dir();

// The ring files of a directory, sorted by name.
std::vector<std::string> ring_files(const std::string &dir);
// 0 when dir is a directory that can be listed, else an errno value with *why.
int check_run_dir(const std::string &dir, std::string *why);

// Finds the ring called name ("ring" or "process.ring") in dir. 0 with *path set; ENOENT when
// none; EEXIST when a bare ring name is held by several processes (*why lists them).
int find_ring(const std::string &dir, const std::string &name, const char *prefer_process, std::string *path,
              std::string *why);

} // namespace vtrace
