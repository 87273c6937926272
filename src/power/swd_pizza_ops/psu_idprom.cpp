// Power-supply IDPROM by board: the board's row picks the bus master and EEPROM, the presence
// register says whether the supply is there, and the image is read in chunks.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pmbus_bus.h"
#include "swd_pizza_psu_idprom.h"

// The register accessors of the process (libslotwarden_iofpga in a card process).
extern "C" int iofpga_pci_read_memory_v2(uint32_t offset, uint32_t *value, uint8_t inst);

namespace {

// Returned for every refusal made here; a failed chunk read passes the driver's own code on
// instead.
constexpr int kArg = 22;

struct Supply {
    uint8_t inst;
    uint32_t ctrl, data, addr;
};

enum class Family { Four, Two, TwoPs };

struct Board {
    uint32_t id;
    Family family;       // the refusal text of a supply outside the rows
    // Number of usable entries in s. A supply number must be checked against it before it indexes
    // s or the bit tables in presence().
    uint8_t rows;
    Supply s[4];
    uint8_t chunk;       // 4, or 1 on the boards with 8-bit offsets
    bool eight_bit;
    uint8_t presence;    // 0: register 0x130 by FPGA version; 1: 0x134 bit 16+n; 2: 0x134 bit 17-n
};

// The index is the supply number. Even supplies sit behind FPGA instance 2 and odd ones behind
// instance 1, all at address 0x50, so the controller registers tell them apart.
constexpr Supply kQuadRows[4] = {{2, 0x2C4, 0x2CC, 0x50}, {1, 0x2A4, 0x2B4, 0x50}, {2, 0x2C0, 0x2C8, 0x50}, {1, 0x2A0, 0x2B0, 0x50}};

// Both supplies use instance 1 and one shared address, and differ only in their controller
// registers. eight_bit follows from a chunk of 1, and the last two entries stay zeroed, out of
// reach behind rows = 2.
constexpr Board pair(uint32_t id, Family f, uint32_t c0, uint32_t d0, uint32_t c1, uint32_t d1, uint32_t addr,
                     uint8_t chunk, uint8_t presence) {
    return Board{id, f, 2, {{1, c0, d0, addr}, {1, c1, d1, addr}, {}, {}}, chunk, chunk == 1, presence};
}
constexpr Board quad(uint32_t id) {
    return Board{id, Family::Four, 4, {kQuadRows[0], kQuadRows[1], kQuadRows[2], kQuadRows[3]}, 4, false, 0};
}

// Register order and presence form go together: boards with form 2 give supply 0 the 0x234
// controller, boards with form 1 give it 0x230. Swapping one without the other would read a supply
// whose presence was not tested.
constexpr Board kBoards[] = {
    quad(0x10171FD3), quad(0x40171FD3),
    pair(0x20171FD3, Family::Two, 0x234, 0x294, 0x230, 0x290, 0x52, 4, 2),
    pair(0x30171FD3, Family::Two, 0x234, 0x294, 0x230, 0x290, 0x52, 4, 2),
    pair(0x50171FD3, Family::Two, 0x234, 0x294, 0x230, 0x290, 0x52, 4, 2),
    pair(0x80171FD3, Family::Two, 0x234, 0x294, 0x230, 0x290, 0x52, 4, 2),
    pair(0x60171FD3, Family::Two, 0x234, 0x294, 0x230, 0x290, 0x50, 4, 2),
    pair(0x90171FD3, Family::Two, 0x234, 0x294, 0x230, 0x290, 0x50, 4, 2),
    pair(0x70171FD3, Family::Two, 0x230, 0x290, 0x234, 0x294, 0x54, 4, 1),
    pair(0x70971FD3, Family::Two, 0x230, 0x290, 0x234, 0x294, 0x54, 4, 1),
    pair(0xA0171FD3, Family::TwoPs, 0x230, 0x290, 0x234, 0x294, 0x50, 1, 1),
    pair(0xB0171FD3, Family::TwoPs, 0x230, 0x290, 0x234, 0x294, 0x50, 1, 1),
    pair(0xD0171FD3, Family::TwoPs, 0x230, 0x290, 0x234, 0x294, 0x50, 1, 1),
    pair(0xF0171FD3, Family::TwoPs, 0x230, 0x290, 0x234, 0x294, 0x50, 1, 1),
    pair(0xC0171FD3, Family::TwoPs, 0x230, 0x290, 0x234, 0x294, 0x52, 4, 1),
    pair(0xE0171FD3, Family::TwoPs, 0x230, 0x290, 0x234, 0x294, 0x52, 4, 1),
    pair(0xE0763B90, Family::TwoPs, 0x230, 0x290, 0x234, 0x294, 0x52, 4, 1),
};

__attribute__((format(printf, 3, 4))) void say(char *buf, uint32_t len, const char *fmt, ...) {
    // A null or empty buffer is skipped; otherwise vsnprintf cuts the text to len and terminates
    // it.
    if (!buf || !len) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, len, fmt, ap);
    va_end(ap);
}

const Board *find_board(uint32_t id) {
    for (const Board &b : kBoards)
        if (b.id == id) return &b;
    return nullptr;
}

// 0 with present set, or 22 with the reason.
int presence(const Board &b, uint32_t psu, bool &present, char *err, uint32_t len) {
    uint32_t v = 0, bit = 0;
    if (b.presence == 0) {
        uint32_t ver = 0;
        // Register 0x0 holds the version that selects the layout of 0x130, so both reads must
        // succeed before a bit can be picked.
        if (iofpga_pci_read_memory_v2(0x0, &ver, 1) != 0 || iofpga_pci_read_memory_v2(0x130, &v, 1) != 0) {
            say(err, len, "Error retriving PS%d presence ", psu);
            return kArg;
        }
        static constexpr uint32_t kNew[4] = {0x80000, 0x20000, 0x40000, 0x10000}, kOld[4] = {0x8, 0x2, 0x4, 0x1};
        // Only the low 24 bits count as version: 8217 still uses the old layout and 8218 the new
        // one. Supply 2 is therefore bit 0x4 on the former and 0x40000 on the latter.
        bit = (ver & 0xFFFFFF) > 8217 ? kNew[psu] : kOld[psu];
    } else {
        if (iofpga_pci_read_memory_v2(0x134, &v, 1) != 0) {
            say(err, len, "Error retriving PS%d presence info ", psu);
            return kArg;
        }
        // For supplies 0 and 1, form 1 gives bits 16 and 17, and form 2 gives bits 17 and 16.
        bit = b.presence == 1 ? 1u << (16 + psu) : 1u << (17 - psu);
    }
    present = (v & bit) != 0;
    return 0;
}

} // namespace

// Returns 0 with length bytes in out, 22 for a refusal, or the driver's code. In the last case the
// chunks before the failed one are already in out.
extern "C" int swd_read_psu_idprom_v2(uint32_t psu, uint8_t *out, uint32_t length, char *err, uint32_t err_len) {
    if (!err) return kArg;
    uint32_t id = 0;
    // The board id is read through instance 0, while the presence registers are read through
    // instance 1.
    if (iofpga_pci_read_memory_v2(0x4, &id, 0) != 0) {
        say(err, err_len, "PCI_RD_FAIL: Failed to determine platform type Exiting !!!");
        return kArg;
    }
    const Board *b = find_board(id);
    if (!b) {
        say(err, err_len, "Invalid platform with FPGA ID:0x%x detected cannot read PSU instance %d", id, psu);
        return kArg;
    }
    // Must stay ahead of presence() and b->s[psu], which both index by psu without a check of
    // their own.
    if (psu >= b->rows) {
        switch (b->family) {
        case Family::Four: say(err, err_len, "Invalid PSU instance :%d valid ones are 0,1,2,3 ", psu); break;
        case Family::Two: say(err, err_len, "Invalid PSU instance :%d valid ones are 0,1 ", psu); break;
        case Family::TwoPs: say(err, err_len, "Invalid PS%d valid ones are PS0 and PS1 ", psu); break;
        }
        return kArg;
    }
    // Nowhere to put the image: refused like the other bad arguments, before any traffic.
    if (!out && length) {
        say(err, err_len, "NULL buffer for PS%d IDPROM", psu);
        return kArg;
    }
    bool present = false;
    if (int rc = presence(*b, psu, present, err, err_len); rc) return rc;
    if (!present) {
        say(err, err_len, "PS%d is not present, please try a different one", psu);
        return kArg;
    }
    const Supply &s = b->s[psu];
    // Rounds up: 7 bytes in chunks of 4 make 2 chunks, 196 bytes make 49. A length of 0 makes
    // none, so the call then only tests presence.
    const uint32_t chunks = (length + b->chunk - 1) / b->chunk;
    for (uint32_t i = 0; i < chunks; ++i) {
        pmbio_dev_t d;
        std::memset(&d, 0, sizeof d);
        d.iofpga_inst = s.inst;
        d.dev_ctrl_reg = s.ctrl;
        d.dev_data_reg = s.data;
        d.dev_add = s.addr;
        d.dlen = b->chunk;
        // The command field carries the byte offset of the chunk within the EEPROM.
        d.command = i * b->chunk;
        char why[256] = "";
        int rc = pmbio_read_base_mezz_idprom(&d, why, sizeof why, b->eight_bit ? 1 : 0);
        if (rc) {
            say(err, err_len, "PSU_IDPROM_LIB:Failed to read the PMB read err_msg: %s chunk_number:%d", why, i);
            return rc;
        }
        // The transfer has the full chunk size even at the end, so the copy is limited to what
        // remains. For length 7, chunk 1 has off 4 and n 3, and out[7] is not touched.
        const uint32_t off = i * b->chunk, n = length - off < b->chunk ? length - off : b->chunk;
        // The first EEPROM byte sits in the lowest byte of the data word.
        for (uint32_t k = 0; k < n; ++k) out[off + k] = static_cast<uint8_t>(d.data >> (8 * k));
    }
    return 0;
}
