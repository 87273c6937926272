// Image files: the name rewrite of grouped boards, the one validated view of an image that every
// reader uses (a private copy, decompressed first when it is gzip data), and its checks against
// the map entry and its own metadata.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bootflash.h"
#include "flash_metadata.h"
#include "iofpga_lib.h"
#include "swd_core.h"
#include "swd_spiflash_priv.h"
#include "swd_trace.h"
#include "vtrace.h"

// Turns the path in the block into a bounded heap copy of the image and judges that copy. The name
// rewrite has to come before the open, which picks a size cap, unpacks a .gz file into a temporary
// one recorded in the block, and reads the result into memory. The layout check comes next,
// because the CRC check trusts the sizes it has bounded. Closing frees the copy and removes the
// temporary file, while the descriptor stays with the caller. The cap override and the work
// directory are shared by the whole process.
#define TP (SWD_TP_BASE_FPD + 60 + __COUNTER__)

namespace {

constexpr uint32_t kMdSize = SWD_FPGA_FLASH_MDATA_SIZE;
constexpr size_t kNameMax = 254;
// Serves both as zlib's internal buffer size and as the amount asked for in each read.
constexpr size_t kChunk = 256 * 1024;
// Ends in .gz, so a rewritten path takes the decompression route when it is opened.
constexpr const char kHotfix[] = "hotfx.rpd.gz";

// 0 means no override. It is atomic because a set and a read may come from different threads.
std::atomic<uint32_t> g_cap{0};

using swd_fpd::image_name;
using swd_fpd::location;
using swd_fpd::Shown;
using swd_fpd::write_all;

// Returns a pointer into the given path, not a copy; the name rewrite relies on this to edit the
// block's path in place. A path ending in a slash gives an empty string.
const char *last_component(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Opened without following a link, never blocking on a FIFO, and only a regular file.
int open_regular(const char *path, struct stat *st, char *errbuf, uint32_t size) {
    const Shown shown(path);
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        snprintf(errbuf, size, "Failed to open '%s' (%s)", shown.c_str(), strerror(errno));
        return -1;
    }
    // The type is checked on the open descriptor, so the object tested is the same one that is
    // read later, even if the name is changed in between.
    if (fstat(fd, st) != 0) {
        snprintf(errbuf, size, "Not able to stat file '%s' (%s)", shown.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        snprintf(errbuf, size, "Image file '%s' is not a regular file", shown.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// Decompresses src into a new file of the daemon's directory. 0 with the file's path, or -1 with
// the reason; nothing is left behind on failure.
int inflate_image(const char *path, const char *base, uint32_t cap, std::string *out, char *errbuf, uint32_t size) {
    const Shown shown(path);
    const char *src = shown.c_str();
    struct stat st;
    int in = open_regular(path, &st, errbuf, size);
    if (in < 0) return -1;
    // zlib's gzread hands data without a gzip header through unchanged, so a plain file named .gz
    // would be accepted without this test. Using pread leaves the file offset at 0 for gzdopen.
    unsigned char magic[2] = {};
    if (pread(in, magic, 2, 0) != 2 || magic[0] != 0x1F || magic[1] != 0x8B) {
        snprintf(errbuf, size, "'%s' is not gzip data", src);
        close(in);
        return -1;
    }
    // From here the gzFile owns the descriptor and gzclose_r closes it. If gzdopen fails, the
    // descriptor is still ours to close.
    gzFile gz = gzdopen(in, "rb");
    if (!gz) {
        snprintf(errbuf, size, "Failed to read gzip file '%s'", src);
        close(in);
        return -1;
    }
    // zlib accepts a new buffer size only before the first read.
    gzbuffer(gz, kChunk);
    const char *dir = swd_fpd::work_dir();
    // Cutting the base to 200 characters plus the 7 of the suffix gives at most 207, below the
    // usual 255-byte limit for a file name.
    std::string tmp = std::string(dir) + "/" + std::string(base).substr(0, 200) + ".XXXXXX";
    // mkstemp replaces the X characters in the string itself, so tmp holds the real path
    // afterwards. An empty work directory means none could be made, and nothing is created.
    int outfd = *dir ? mkstemp(tmp.data()) : -1;
    if (outfd < 0) {
        snprintf(errbuf, size, "Failed to create a file for the uncompressed image of '%s' (%s)", src,
                 *dir ? strerror(errno) : "no directory");
        gzclose_r(gz);
        return -1;
    }
    char *buf = static_cast<char *>(malloc(kChunk));
    uint64_t total = 0;
    bool ok = buf != nullptr;
    if (!ok) snprintf(errbuf, size, "Out of memory uncompressing '%s'", src);
    // Each chunk is added to the total and compared with the cap before it is written, so the
    // output file does not grow beyond the cap. With a cap of 1000000, three chunks of 262144
    // bytes are written; the fourth raises the total to 1048576 and ends the loop unwritten. A
    // total equal to the cap passes.
    while (ok) {
        int n = gzread(gz, buf, unsigned(kChunk));
        if (n < 0) {
            int code = 0;
            const char *why = gzerror(gz, &code);
            snprintf(errbuf, size, "Corrupt gzip data in '%s' (%s)", src, why ? why : "unknown");
            ok = false;
        } else if (n == 0) {
            break;
        } else if ((total += uint64_t(n)) > cap) {
            snprintf(errbuf, size, "Uncompressed image of '%s' is larger than %u bytes", src, cap);
            ok = false;
        } else if (!write_all(outfd, buf, size_t(n))) {
            snprintf(errbuf, size, "Failed to write the uncompressed image of '%s' (%s)", src, strerror(errno));
            ok = false;
        }
    }
    free(buf);
    // A stream cut short shows only here (Z_BUF_ERROR).
    const int end = gzclose_r(gz);
    // An earlier error keeps its own text; the stream's end status only matters when all reads and
    // writes went well.
    if (ok && end != Z_OK) {
        snprintf(errbuf, size, "Truncated or corrupt gzip data in '%s' (%d)", src, end);
        ok = false;
    }
    if (ok && total == 0) {
        snprintf(errbuf, size, "Uncompressed image of '%s' is empty", src);
        ok = false;
    }
    // A delayed write error may surface only at close. The close stands first in the condition so
    // that it runs even after an earlier failure.
    if (close(outfd) != 0 && ok) {
        snprintf(errbuf, size, "Failed to write the uncompressed image of '%s' (%s)", src, strerror(errno));
        ok = false;
    }
    // The partial file is removed and *out stays unset, so the caller has nothing to clean up.
    if (!ok) {
        unlink(tmp.c_str());
        return -1;
    }
    *out = tmp;
    return 0;
}

// The sum is made in 64 bits. Offset 0xFFFFFFF0 with length 0x20 gives 0x100000010 and is refused,
// where 32 bits would wrap to 0x10 and pass. An end exactly at the file size is allowed.
bool inside(uint64_t offset, uint64_t length, uint32_t file_size) { return offset + length <= file_size; }

} // namespace

namespace swd_fpd {

// Continues after short writes and retries when a signal interrupts; a write that makes no
// progress counts as failure instead of looping. With n at 0 it succeeds without a call.
bool write_all(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// In the daemon's run directory, else one made for it; never a fixed name in a directory others
// can write.
const char *work_dir() {
    // Chosen once, on first use; C++ makes concurrent first callers wait for the initializer. The
    // returned pointer stays valid for the life of the process, and an empty string means no
    // directory could be made.
    static const std::string dir = [] {
        const char *run = vtrace_run_dir();
        if (run && *run) {
            std::string d = std::string(run) + "/fpd_tmp";
            struct stat st;
            // An existing directory is accepted only when it belongs to the daemon's effective
            // user. lstat looks at the entry itself, so a link to a directory does not count as
            // one.
            if ((mkdir(d.c_str(), 0700) == 0 || errno == EEXIST) && lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                st.st_uid == geteuid())
                return d;
        }
        char tmpl[] = "/tmp/slotwarden_fpd.XXXXXX";
        // mkdtemp creates a new directory with access for its owner alone, and writes the chosen
        // name back into the template.
        return std::string(mkdtemp(tmpl) ? tmpl : "");
    }();
    return dir.c_str();
}

} // namespace swd_fpd

extern "C" {

// Passing 0 drops the override and brings back the limit worked out per device.
void swd_spiflash_set_image_cap(uint32_t bytes) { g_cap.store(bytes); }

uint32_t swd_spiflash_image_cap(const sfop_cb_t *blk) {
    // A set override wins over the flash size and over the whole-flash exception below.
    if (uint32_t cap = g_cap.load()) return cap;
    // The device's flash size where set-up learnt it: no image larger than the flash is useful.
    // A whole-flash image is the exception: one larger than the flash is cut to it.
    if (blk && blk->cmd == SWD_SFOP_CMD_WRITE_FLASH) return SWD_SPIFLASH_IMAGE_MAX;
    // A null block maps to SWD_SPMAP_NONE and so ends at the general maximum.
    const uint32_t map = blk ? swd_spiflash_map_type(blk->dev_type) : uint32_t(SWD_SPMAP_NONE);
    if (map == SWD_SPMAP_IOFPGA || map == SWD_SPMAP_MBFPGA || map == SWD_SPMAP_DCFPGA || map == SWD_SPMAP_DBFPGA) {
        const swd_card_info_t *card = swd_get_card_info(blk->slot);
        const uint32_t inst = swd_fpd::instance_of(blk->dev_type);
        // A flash_size of 0 means it is not known, and a value above the general maximum is not
        // used; both fall back to that maximum. The index is range-checked before the array is
        // read.
        if (card && inst < SWD_IOFPGA_INST_MAX && card->iofpga[inst].flash_size &&
            card->iofpga[inst].flash_size <= SWD_SPIFLASH_IMAGE_MAX)
            return card->iofpga[inst].flash_size;
    }
    return SWD_SPIFLASH_IMAGE_MAX;
}

// Returns 1 when the name was changed and 0 when it was left alone; 0 covers unsuitable requests
// as well as names that do not match, and is not an error.
int swd_spiflash_rewrite_image_name(sfop_cb_t *blk, uint32_t map_type) {
    if (!blk || !blk->path || map_type != SWD_SPMAP_IOFPGA) return 0;
    // Only an image the command reads: output paths keep the name the client gave.
    if (blk->cmd != SWD_SFOP_CMD_PROGRAM && blk->cmd != SWD_SFOP_CMD_COMPARE && blk->cmd != SWD_SFOP_CMD_COMPARE_LOCK)
        return 0;
    const swd_card_info_t *card = swd_get_card_info(blk->slot);
    auto group = swd_hal ? reinterpret_cast<hal_get_group_type_fn>(swd_hal->hal_get_group_type) : nullptr;
    const int g = card && group ? group(card->board_type) : 0;
    if (g < 1 || g > 4) return 0;
    // Only the file name is searched, so "rev" in a directory name does not match. The first hit
    // counts: "cpu_rev12.rpd" becomes "cpu_hotfx.rpd.gz".
    char *at = strstr(const_cast<char *>(last_component(blk->path)), "rev");
    // The new tail can be longer than the old one, so its room is checked against path_buf. With
    // "rev" at offset 4, the 13 bytes including the terminator need a buffer of at least 17.
    const bool fits = at && size_t(at - blk->path) + sizeof kHotfix <= sizeof blk->path_buf;
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: PROG: str_location: %s:  filename:%s\n", at ? Shown(at).c_str() : "NULL",
                Shown(blk->path).c_str());
    if (!fits) return 0;
    // The terminator is copied too, which cuts off whatever followed the replaced part.
    memcpy(at, kHotfix, sizeof kHotfix);
    return 1;
}

// Returns 0 with the descriptor and the buffer handed to the caller, or 5 with the outputs
// cleared, a reason in errbuf and no temporary file left in the block.
int swd_spiflash_open_image_file(sfop_cb_t *blk, int *fd, uint8_t **map, uint32_t *size, char *errbuf,
                                 uint32_t errsize) {
    *fd = -1;
    *map = nullptr;
    *size = 0;
    // Cleared first, so the clean-up on a failure path cannot act on a temporary file from an
    // earlier open.
    blk->temp_copy = 0;
    if (!blk->path || !*blk->path) {
        snprintf(errbuf, errsize, "No image file given for %s", image_name(blk));
        return 5;
    }
    const uint32_t cap = swd_spiflash_image_cap(blk);
    char name[kNameMax + 1];
    snprintf(name, sizeof name, "%s", last_component(blk->path));
    const char *dot = strrchr(name, '.');
    const char *path = blk->path;
    if (dot && strcmp(dot, ".gz") == 0) {
        // Drops the suffix in the local copy only, so "a.rpd.gz" unpacks into a file named
        // "a.rpd." plus six random characters.
        name[dot - name] = '\0';
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Uncompressing FPD file: %s\n", Shown(blk->path).c_str());
        std::string tmp;
        if (inflate_image(blk->path, name, cap, &tmp, errbuf, errsize) != 0) {
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Failed to uncompress FPD file: %s\n", errbuf);
            return 5;
        }
        // The block takes a malloc'ed copy because the clean-up releases it with free. Until
        // temp_copy is set that clean-up does nothing, so the failure branch here unlinks the file
        // itself.
        blk->temp_path = strdup(tmp.c_str());
        if (!blk->temp_path) {
            unlink(tmp.c_str());
            snprintf(errbuf, errsize, "Out of memory for the uncompressed image of '%s'", Shown(blk->path).c_str());
            return 5;
        }
        blk->temp_copy = 1;
        path = blk->temp_path;
    }
    const Shown shown(path);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: Opening the %s image file: %s\n", location(blk), image_name(blk),
                shown.c_str());
    struct stat st;
    // Plain and unpacked files go through the same open and the same limits. If it fails, each
    // condition in the chain below is false and control reaches the shared failure code with the
    // open's own message.
    int f = open_regular(path, &st, errbuf, errsize);
    uint8_t *data = nullptr;
    if (f >= 0 && st.st_size <= 0) {
        snprintf(errbuf, errsize, "Image file '%s' is empty", shown.c_str());
    } else if (f >= 0 && uint64_t(st.st_size) > cap) {
        snprintf(errbuf, errsize, "Image file '%s' of %llu bytes is larger than %u bytes", shown.c_str(),
                 static_cast<unsigned long long>(st.st_size), cap);
    } else if (f >= 0 && !(data = static_cast<uint8_t *>(malloc(size_t(st.st_size))))) {
        snprintf(errbuf, errsize, "Not able to read file '%s' (out of memory) size %llu", shown.c_str(),
                 static_cast<unsigned long long>(st.st_size));
    } else if (f >= 0) {
        // A private copy: a file changed or cut short later changes nothing the checks saw.
        size_t got = 0;
        const size_t want = size_t(st.st_size);
        // Reads can be short or interrupted, so the loop goes on until the size seen by fstat is
        // reached. A file that has shrunk in the meantime ends it early and is refused. The
        // explicit offset leaves the descriptor's position at the start.
        while (got < want) {
            ssize_t n = pread(f, data + got, want - got, off_t(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        if (got == want) {
            *fd = f;
            *map = data;
            *size = uint32_t(want);
            blk->image_size = uint32_t(want);
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: Size of input file is %u\n", location(blk), *size);
            return 0;
        }
        snprintf(errbuf, errsize, "Not able to read file '%s' (%s) size %llu", shown.c_str(),
                 got < want ? "file shorter than its size" : strerror(errno), static_cast<unsigned long long>(want));
    }
    // Shared end of every failure after the temporary file exists. data may still be null, which
    // free accepts, and the descriptor is closed before the file is removed.
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s: %s\n", location(blk), errbuf);
    free(data);
    if (f >= 0) close(f);
    swd_spiflash_remove_temp_file(blk);
    return 5;
}

void swd_spiflash_remove_temp_file(sfop_cb_t *blk) {
    // temp_copy tells a file made here from the client's own image, which must not be deleted. It
    // is cleared at the end, so a second call does nothing.
    if (!blk || !blk->temp_copy) return;
    if (blk->temp_path) {
        const Shown shown(blk->temp_path);
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Removing temporary uncompressed FPD file: %s\n", shown.c_str());
        // A failed removal is only traced; the path is forgotten all the same.
        if (unlink(blk->temp_path) != 0)
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Failed to remove uncompress FPD file %s: %s\n",
                        shown.c_str(), strerror(errno));
    }
    free(blk->temp_path);
    blk->temp_path = nullptr;
    blk->temp_copy = 0;
}

void swd_spiflash_close_image_file(sfop_cb_t *blk, uint8_t *map, uint32_t) {
    // Matches the malloc in the open function. The descriptor from that open is not closed here.
    free(map);
    swd_spiflash_remove_temp_file(blk);
}

// Checks in the order in which each step depends on the last: the image region, the metadata
// block, the object size, then the signature. *md is written only after all have passed, so a
// caller never gets unchecked sizes. For a region at 0x1000 of size 0x2000, the file needs at
// least 0x3000 bytes.
int swd_spiflash_check_image_layout(const sfop_cb_t *blk, const uint8_t *file, uint32_t file_size,
                                    swd_fpga_flash_metadata *md, char *errbuf, uint32_t size) {
    const spiflash_map_entry_t *e = blk->map_entry;
    const char *img = image_name(blk);
    const Shown shown(blk->path);
    const char *path = shown.c_str();
    if (!e) {
        snprintf(errbuf, size, "No SPI flash map entry for %s", img);
        return 4;
    }
    const bool has_md = e->md_size != 0;
    const uint64_t length = has_md ? e->size : file_size;
    if (!inside(e->start, length, file_size)) {
        snprintf(errbuf, size, "%s image file %s holds %u bytes, its image region needs %llu", img, path, file_size,
                 static_cast<unsigned long long>(uint64_t(e->start) + length));
        return 4;
    }
    // An entry without metadata is done after the region test; *md is left untouched and the
    // result is 0.
    if (!has_md) return 0;
    // Has to pass before the metadata is read from the buffer, otherwise a short file would be
    // read past its end.
    if (!inside(e->md_offset, kMdSize, file_size)) {
        snprintf(errbuf, size, "%s image file %s holds %u bytes, its meta-data needs %llu", img, path, file_size,
                 static_cast<unsigned long long>(uint64_t(e->md_offset) + kMdSize));
        return 4;
    }
    swd_fpga_flash_metadata host;
    // Converts into a local structure, so the file's bytes stay as they were and later checks can
    // read them again.
    swd_fpga_flash_ntoh_metadata(reinterpret_cast<const swd_fpga_flash_metadata *>(file + e->md_offset), &host);
    // The CRC check walks object_size bytes from the start of the image, so the size must fit its
    // region. With a region of 0x2000, a size of 0x2001 is refused, and so is 0.
    if (host.object_size == 0 || host.object_size > e->size) {
        snprintf(errbuf, size, "%s image file %s has a meta-data object size of %u bytes, its image region holds %u", img,
                 path, host.object_size, e->size);
        return 4;
    }
    // A size of 0 means the image carries no signature, and its offset is then not looked at.
    if (host.sb_signature_size != 0 && !inside(e->sig_offset, host.sb_signature_size, file_size)) {
        snprintf(errbuf, size, "%s image file %s holds %u bytes, its signature needs %llu", img, path, file_size,
                 static_cast<unsigned long long>(uint64_t(e->sig_offset) + host.sb_signature_size));
        return 4;
    }
    if (md) *md = host;
    return 0;
}

// Expects metadata in host byte order and does no bounds tests of its own: image must hold
// object_size bytes and sig, if given, sb_signature_size bytes. A null sig skips the signature
// part.
int swd_spiflash_check_image_crc(const sfop_cb_t *blk, const uint8_t *image, const uint8_t *sig,
                                 const swd_fpga_flash_metadata *md, char *errbuf, uint32_t size) {
    const char *img = image_name(blk);
    int rc = 0;
    // With another metadata version no CRC is computed at all.
    if (md->mdata_version != SWD_FPGA_FLASH_MDATA_VERSION) {
        snprintf(errbuf, size, "%s image meta-data version of %d is not supported. Skip upgrade", img,
                 int(md->mdata_version));
        rc = 4;
    } else {
        const uint32_t crc = uint32_t(crc32(0L, image, md->object_size));
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD]: %s image at 0x%x has meta object size of %d and the calculated CRC value is 0x%x (expected "
                    "CRC = 0x%x)\n",
                    img, blk->map_entry ? blk->map_entry->start : 0, int(md->object_size), crc, md->object_crc);
        if (crc != md->object_crc) {
            snprintf(errbuf, size, "%s image has wrong image CRC value of 0x%x (expected CRC = 0x%x). Skip upgrade!", img,
                     crc, md->object_crc);
            rc = 4;
        } else if (md->sb_signature_size != 0 && sig) {
            // Reached only after the image's own CRC has matched, so a damaged image is reported
            // as such and not as a signature problem.
            const uint32_t scrc = uint32_t(crc32(0L, sig, md->sb_signature_size));
            if (scrc != md->sb_signature_crc) {
                snprintf(errbuf, size,
                         "%s image has wrong secure boot signature CRC value of 0x%x (expected CRC = 0x%x). Skip "
                         "upgrade!",
                         img, scrc, md->sb_signature_crc);
                rc = 4;
            }
        }
    }
    if (rc) vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s: %s\n", location(blk), errbuf);
    return rc;
}

int swd_spiflash_check_raw_pattern(bootldr_spidrv_cb_t *cb, const sfop_cb_t *blk, const uint8_t *file,
                                   uint32_t file_size, char *errbuf, uint32_t size) {
    // A null argument or a device other than the two boot loader copies returns 4 with errbuf
    // untouched, so the caller must not expect a text in that case.
    if (!cb || !blk || (blk->dev_type != SWD_FPD_DEV_BOOTLDR && blk->dev_type != SWD_FPD_DEV_BOOTLDR_BACKUP))
        return 4;
    int major = 0, minor = 0;
    // The version numbers go only to the trace; acceptance rests on the validator's verdict alone.
    if (bootldr_validate_image(cb, file, file_size, &major, &minor) == BOOTLDR_IMAGE_VALID) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s image has known pattern with ver %d.%d, allow for upgrade\n",
                    image_name(blk), major, minor);
        return 0;
    }
    snprintf(errbuf, size, "%s for %s image does not have the known pattern, skip upgrade! ", Shown(blk->path).c_str(),
             image_name(blk));
    return 4;
}

} // extern "C"
