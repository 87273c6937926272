// What the engine's own sources share and nobody else needs: the text of a path as traces and
// replies show it, the hardware-abstraction calls the commands make around a flash operation, and
// the exclusive creation of an output file.
#ifndef SWD_SPIFLASH_PRIV_H
#define SWD_SPIFLASH_PRIV_H

#include <cstddef>
#include <cstdint>

#include <unistd.h>

#include "swd_spiflash.h"
#include "swd_trace.h"

namespace swd_fpd {

template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }

// A path as replies and traces show it: a client's name cannot start a line of its own there.
class Shown {
public:
    explicit Shown(const char *path) : text_(swd_trace_text(path ? path : "", kPathBytes, buf_, sizeof buf_)) {}
    const char *c_str() const { return text_; }

private:
    static constexpr size_t kPathBytes = 255;
    char buf_[SWD_TRACE_TEXT_ROOM(kPathBytes)];
    const char *text_;
};

inline const char *image_name(const sfop_cb_t *blk) { return swd_spiflash_image_name(blk->slot, blk->dev_type); }
inline const char *location(const sfop_cb_t *blk) { return swd_get_slot_location_str(blk->slot); }

// The system controller's 32-bit ARM build links only no-op entries of the Xilinx QSPI and
// statistics-FPGA flash libraries: those flashes are not driven there, and an access to them is
// refused rather than answered with a success that touched nothing.
inline bool driven_here(uint32_t map_type) {
#ifdef SWD_ARM
    return map_type != SWD_SPMAP_YPSIL && map_type != SWD_SPMAP_CORVID && map_type != SWD_SPMAP_STATS;
#else
    (void)map_type;
    return true;
#endif
}

// An image file opened for a command and given back on every path.
class OpenImage {
public:
    explicit OpenImage(sfop_cb_t *blk) : blk_(blk) {}
    ~OpenImage() {
        if (fd_ >= 0) close(fd_);
        if (map_) swd_spiflash_close_image_file(blk_, map_, size_);
    }
    OpenImage(const OpenImage &) = delete;
    OpenImage &operator=(const OpenImage &) = delete;
    int open(char *errbuf, uint32_t size) {
        return swd_spiflash_open_image_file(blk_, &fd_, &map_, &size_, errbuf, size);
    }
    const uint8_t *data() const { return map_; }
    uint32_t size() const { return size_; }

private:
    sfop_cb_t *blk_;
    int fd_ = -1;
    uint8_t *map_ = nullptr;
    uint32_t size_ = 0;
};

// I/O FPGA table slots 3, 6 and 7, answered as the engine needs them.
uint32_t instance_of(uint32_t dev_type);
bool is_backup_copy(uint32_t dev_type);
// true when the switch applies to the device and was read; position 1 is open.
bool dip_position(uint32_t board_type, uint32_t dev_type, uint8_t *position, char *text, uint32_t size);
// Slot 30 with its traces: unlock 1 before programming, 0 afterwards.
void dip_toggle(uint32_t dev_type, uint8_t unlock);
// Slot 50: true when the region was unlocked (unlock 1) or locked again (0); text holds the answer.
bool me_region(const swd_card_info_t *card, const sfop_cb_t *blk, uint8_t unlock, uint8_t force, char *text,
               uint32_t size);
// The re-lock of commands 10 and 12 and of programming: slot 50 with unlock 0, traced; the card's
// flag cleared on success.
bool me_relock(swd_card_info_t *card, const sfop_cb_t *blk, uint8_t force, char *text, uint32_t size);

// The daemon's own directory for files it makes for itself (decompressed images, bad images).
const char *work_dir();

// Every byte, or false (errno set).
bool write_all(int fd, const char *p, size_t n);

// Writes data into a file created for it inside the image directories: never over an existing
// name, never through a link. 0, 5 (not created, nothing touched) or 7 (short write).
int write_new_file(const char *path, bool image_dirs_only, const uint8_t *data, uint32_t length, char *errbuf,
                   uint32_t size);

} // namespace swd_fpd

// The node-scope service's rule for image paths: 1 when a resolved path lies inside one of the
// image directories.
extern "C" int swd_node_path_in_image_dirs(const char *resolved);

#endif
