// The firmware library's front end: vendor dispatch, the per-PSU bus locks, the bus set-up by
// board id with its power pre-check, the vendors' version reads and the status read-back.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iofpga_access.h"
#include "psu_fw_internal.h"

using psu_fw::say;
using psu_fw::trace;

extern "C" {
// One cell per PSU index 0 to 3. A cell stays null until psu_mutex fills it, and from then on the
// same mutex serves each caller that asks for that PSU. Code that needs a lock should go through
// psu_fw_pem_lock rather than read a cell that may still be null.
pthread_mutex_t *lock_pem_0 = nullptr;
pthread_mutex_t *lock_pem_1 = nullptr;
pthread_mutex_t *lock_pem_2 = nullptr;
pthread_mutex_t *lock_pem_3 = nullptr;
vtrace_hdl_t psu_fw_lib_vtrace = nullptr;
}

namespace {

// The board id is read from instance 0 of the FPGA access, while pre_check reads its status
// register from instance 1, so the two reads cannot share one instance constant.
constexpr uint32_t kBoardIdReg = 0x4;
constexpr uint8_t kBoardIdInst = 0;

// How one PSU is reached on one board: FPGA instance, control and data registers, device address,
// and the recipe for the window list that check_fill_ctrl_data_reg expands.
struct Row {
    uint8_t inst;
    uint32_t ctrl, data, addr;
    char list; // 'H', 'L' or 5 registers from data
    uint32_t w1;  // first of the four window registers after the data register (5-entry lists)
};
// A group of board ids wired alike. Unused places in ids are 0, which has_id never matches. The
// index into rows is the PSU number, and only the first nrows rows are filled in; the rest are
// zero and must not be used.
struct Board {
    uint32_t ids[4];
    bool block_cmd; // also sets command 0xF5, dlen 6
    Row rows[4];
    int nrows;
};

// Row order carries meaning: PSU 0 takes the first row. On board 0x20171FD3 PSU 0 uses control
// register 0x234 and PSU 1 uses 0x230, while on 0xA0171FD3 it is the other way round, so sorting
// the rows would address the wrong supply.
constexpr Board kBoards[] = {
    {{0x10171FD3, 0x40171FD3}, true,
     {{2, 0x2C4, 0x2CC, 0x58, '5', 0x330}, {1, 0x2A4, 0x2B4, 0x58, '5', 0x330}, {2, 0x2C0, 0x2C8, 0x58, '5', 0x320},
      {1, 0x2A0, 0x2B0, 0x58, '5', 0x320}},
     4},
    {{0x60171FD3, 0x90171FD3}, true, {{1, 0x234, 0x294, 0x58, '5', 0x330}, {1, 0x230, 0x290, 0x58, '5', 0x320}}, 2},
    {{0x20171FD3, 0x30171FD3, 0x80171FD3}, false, {{1, 0x234, 0x294, 0x5A, 'H', 0}, {1, 0x230, 0x290, 0x5A, 'L', 0}}, 2},
    {{0xA0171FD3, 0xB0171FD3, 0xD0171FD3, 0xF0171FD3}, false,
     {{1, 0x230, 0x290, 0x58, 'L', 0}, {1, 0x234, 0x294, 0x58, 'H', 0}},
     2},
    {{0x70171FD3, 0x70971FD3}, false, {{1, 0x230, 0x290, 0x5E, 'L', 0}, {1, 0x234, 0x294, 0x5E, 'H', 0}}, 2},
};

// Power condition for a group of boards: bits lo to hi of reg, both included, are counted, and at
// least least of them must be set.
struct PreCheck {
    uint32_t ids[11];
    uint32_t reg, lo, hi, least;
};
// These ids are matched separately from kBoards. Boards 0xC0171FD3 and 0xE0171FD3 have a condition
// here but no rows there, so passing the pre-check does not make a board supported.
constexpr PreCheck kPreChecks[] = {
    {{0x10171FD3, 0x40171FD3}, 0x130, 24, 27, 3},
    {{0x20171FD3, 0x60171FD3, 0x80171FD3, 0x90171FD3, 0xA0171FD3, 0xB0171FD3, 0xC0171FD3, 0xD0171FD3, 0xE0171FD3,
      0xE0763B90, 0xF0171FD3},
     0x134, 18, 19, 2},
    {{0x70171FD3, 0x70971FD3}, 0x134, 20, 21, 2},
};

// An id of 0 is refused first because the arrays are padded with zeros. A board id that could not
// be read is also passed on as 0, and without this test it would match the first padded entry.
template <size_t N> bool has_id(const uint32_t (&ids)[N], uint32_t id) {
    return id && std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

// Returns the address of the cell, not the mutex, so that psu_mutex can fill an empty one. Null
// for an index outside 0 to 3 is the range check the rest of the set-up relies on.
pthread_mutex_t **lock_cell(int psu) {
    switch (psu) {
    case 0: return &lock_pem_0;
    case 1: return &lock_pem_1;
    case 2: return &lock_pem_2;
    case 3: return &lock_pem_3;
    default: return nullptr;
    }
}

// Creation of a PSU's mutex is serialised process-wide; the plug-in does the same through the
// cells it shares with this library.
pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_mutex_t g_create_mu;
void init_create_mu() { pthread_mutex_init(&g_create_mu, nullptr); }

// 0, or -1 with the text.
int psu_mutex(int psu, pthread_mutex_t **out, char *err, uint32_t len) {
    // The index is checked before any locking, so a bad PSU number fails without creating
    // anything.
    pthread_mutex_t **cell = lock_cell(psu);
    if (!cell) {
        say(err, len, "Invalid PSU index %d.", psu);
        return -1;
    }
    // g_create_mu has no static initialiser, so the once call must come before its first lock.
    // pthread_once also makes concurrent first callers wait until the mutex is ready.
    pthread_once(&g_once, init_create_mu);
    pthread_mutex_lock(&g_create_mu);
    int rc = 0;
    // The test is made with g_create_mu held, so two threads asking for the same PSU cannot both
    // create a mutex and end up locking different ones.
    if (!__atomic_load_n(cell, __ATOMIC_ACQUIRE)) {
        auto *m = static_cast<pthread_mutex_t *>(std::calloc(1, sizeof(pthread_mutex_t)));
        if (!m) {
            say(err, len, "pm%d failed to allocate memory.", psu);
            rc = -1;
        } else if (pthread_mutex_init(m, nullptr) != 0) {
            std::free(m);
            say(err, len, "pm%d failed to init mutex.", psu);
            rc = -1;
        } else {
            // Stored only after pthread_mutex_init succeeded. The release store pairs with the
            // acquire loads, so whoever sees the pointer that way also sees an initialised mutex.
            // On either failure the cell stays null and a later call tries again.
            __atomic_store_n(cell, m, __ATOMIC_RELEASE);
        }
    }
    pthread_mutex_unlock(&g_create_mu);
    if (rc == 0) *out = __atomic_load_n(cell, __ATOMIC_ACQUIRE);
    return rc;
}

} // namespace

// The one creation path of the cells, for the power-supply plug-in too.
extern "C" pthread_mutex_t *psu_fw_pem_lock(int psu) {
    // The reason text ends in the local buffer and is dropped; the caller learns of a bad index or
    // a failed creation only from the null result.
    pthread_mutex_t *m = nullptr;
    char why[64];
    return psu_mutex(psu, &m, why, sizeof why) == 0 ? m : nullptr;
}

namespace {

// Returns 0 when enough supplies show power, otherwise 1 with the counts in err. For example, on
// board 0x10171FD3 a register value of 0x0D000000 has bits 24, 26 and 27 set, which makes 3 and
// passes; 0x05000000 makes 2 and is refused. A failed register read is refused too, and reported
// with a value of 0.
int pre_check(uint32_t board, char *err, uint32_t len) {
    uint32_t least = 0, count = 0, val = 0;
    for (const auto &p : kPreChecks) {
        if (!has_id(p.ids, board)) continue;
        if (iofpga_pci_read_memory_v2(p.reg, &val, 1) != 0) {
            val = 0;
            break;
        }
        least = p.least;
        for (uint32_t b = p.lo; b <= p.hi; ++b) count += (val >> b) & 1;
        if (count >= least) return 0;
        break;
    }
    say(err, len,
        "Please ensure at least %d Power modules have power cables plugged in before upgrade start current availale :%d psu_sts reg = 0x%x ",
        least, count, val);
    return 1;
}

// Reads dlen bytes of command into buf (4 bytes per register); regs is capped by what the
// board's list holds.
int block_read(pmbio_dev_t *dev, const uint32_t *win, uint8_t regs, uint32_t command, uint32_t dlen, bool check, uint8_t *buf,
               char *err, uint32_t len) {
    // The whole maximum window is cleared whatever regs is, so buf must hold 4 * PSU_FW_WINDOW_MAX
    // bytes. In return, callers may look at bytes beyond the registers they asked for and find 0
    // there unless the bus layer wrote to them.
    std::memset(buf, 0, 4 * PSU_FW_WINDOW_MAX);
    // The command and length stay in the descriptor after the call, replacing what the set-up put
    // there.
    dev->command = command;
    dev->dlen = dlen;
    return pmbio_read_multi_byte(dev, buf, win, regs, err, len, check ? PMB_MULTI_CHECK_COUNT : 0);
}

// A vendor's read may want more registers than the board has: 19 wanted on a board with a 5-entry
// list gives 5, so the zero entries of the list are not used as registers.
uint8_t regs_of(uint8_t nwin, uint8_t want) { return std::min<uint8_t>(nwin, want); }

// ASCII digit to its value: 0x37 gives 7. Other bytes are not refused; the mask only keeps them
// from spilling into the neighbouring version byte, so 0x00 gives 0xD0.
inline uint32_t digit(uint8_t b) { return static_cast<uint32_t>(b - 0x30) & 0xFF; }

// Little-endian word i of the buffer: bytes 01 02 03 04 give 0x04030201. The top byte is cast
// before the shift because shifting it as a signed int could reach the sign bit.
uint32_t word_at(const uint8_t *b, int i) { return b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | static_cast<uint32_t>(b[4 * i + 3]) << 24; }

// The common form of the ASCII-digit reads: failure text, 13.
int digit_read(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t dlen, uint8_t want, const int (&pos)[4],
               uint32_t *version, char *err, uint32_t len, uint8_t *buf) {
    char scratch[256] = "";
    if (!dev || !win || !version) return 22;
    // The bus result itself is not passed on: any failure becomes 13, and the bus layer's text
    // from scratch is wrapped into err.
    int rc = block_read(dev, win, regs_of(nwin, want), 0xD5, dlen, false, buf, scratch, sizeof scratch);
    if (rc) {
        say(err, len, "PSU_FW_LIB-Failed reading FW err:(%s)", scratch);
        return 13;
    }
    // pos lists where each version byte sits, highest byte first, and -1 leaves that byte 0. With
    // {-1, 5, 6, 7} and the characters 1, 2, 3 at those offsets the result is 0x00010203. The
    // caller's version is written only once the read has succeeded.
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        if (pos[i] >= 0) v |= digit(buf[pos[i]]) << (24 - 8 * i);
    *version = v;
    return 0;
}

} // namespace

extern "C" {

// The alias that follows needs its target defined in the same translation unit, so the table and
// the alias must move together.
const uint8_t crc8_table[256] = {
    0x00, 0x07, 0x0E, 0x09, 0x1C, 0x1B, 0x12, 0x15, 0x38, 0x3F, 0x36, 0x31, 0x24, 0x23, 0x2A, 0x2D,
    0x70, 0x77, 0x7E, 0x79, 0x6C, 0x6B, 0x62, 0x65, 0x48, 0x4F, 0x46, 0x41, 0x54, 0x53, 0x5A, 0x5D,
    0xE0, 0xE7, 0xEE, 0xE9, 0xFC, 0xFB, 0xF2, 0xF5, 0xD8, 0xDF, 0xD6, 0xD1, 0xC4, 0xC3, 0xCA, 0xCD,
    0x90, 0x97, 0x9E, 0x99, 0x8C, 0x8B, 0x82, 0x85, 0xA8, 0xAF, 0xA6, 0xA1, 0xB4, 0xB3, 0xBA, 0xBD,
    0xC7, 0xC0, 0xC9, 0xCE, 0xDB, 0xDC, 0xD5, 0xD2, 0xFF, 0xF8, 0xF1, 0xF6, 0xE3, 0xE4, 0xED, 0xEA,
    0xB7, 0xB0, 0xB9, 0xBE, 0xAB, 0xAC, 0xA5, 0xA2, 0x8F, 0x88, 0x81, 0x86, 0x93, 0x94, 0x9D, 0x9A,
    0x27, 0x20, 0x29, 0x2E, 0x3B, 0x3C, 0x35, 0x32, 0x1F, 0x18, 0x11, 0x16, 0x03, 0x04, 0x0D, 0x0A,
    0x57, 0x50, 0x59, 0x5E, 0x4B, 0x4C, 0x45, 0x42, 0x6F, 0x68, 0x61, 0x66, 0x73, 0x74, 0x7D, 0x7A,
    0x89, 0x8E, 0x87, 0x80, 0x95, 0x92, 0x9B, 0x9C, 0xB1, 0xB6, 0xBF, 0xB8, 0xAD, 0xAA, 0xA3, 0xA4,
    0xF9, 0xFE, 0xF7, 0xF0, 0xE5, 0xE2, 0xEB, 0xEC, 0xC1, 0xC6, 0xCF, 0xC8, 0xDD, 0xDA, 0xD3, 0xD4,
    0x69, 0x6E, 0x67, 0x60, 0x75, 0x72, 0x7B, 0x7C, 0x51, 0x56, 0x5F, 0x58, 0x4D, 0x4A, 0x43, 0x44,
    0x19, 0x1E, 0x17, 0x10, 0x05, 0x02, 0x0B, 0x0C, 0x21, 0x26, 0x2F, 0x28, 0x3D, 0x3A, 0x33, 0x34,
    0x4E, 0x49, 0x40, 0x47, 0x52, 0x55, 0x5C, 0x5B, 0x76, 0x71, 0x78, 0x7F, 0x6A, 0x6D, 0x64, 0x63,
    0x3E, 0x39, 0x30, 0x37, 0x22, 0x25, 0x2C, 0x2B, 0x06, 0x01, 0x08, 0x0F, 0x1A, 0x1D, 0x14, 0x13,
    0xAE, 0xA9, 0xA0, 0xA7, 0xB2, 0xB5, 0xBC, 0xBB, 0x96, 0x91, 0x98, 0x9F, 0x8A, 0x8D, 0x84, 0x83,
    0xDE, 0xD9, 0xD0, 0xD7, 0xC2, 0xC5, 0xCC, 0xCB, 0xE6, 0xE1, 0xE8, 0xEF, 0xFA, 0xFD, 0xF4, 0xF3,
};
// The Liteon PEC uses the same CRC-8 (polynomial 0x07): one table under both exported names.
extern const uint8_t crc8_table_lit[256] __attribute__((alias("crc8_table")));

// Prepares the descriptor and window list that the reads in this library work on. Returns 0 when
// ready, 1 when the power pre-check refuses, and -1 for a missing argument, a bad PSU index, a
// lock that cannot be created or an unsupported board. win must have room for PSU_FW_WINDOW_MAX
// entries.
int check_fill_ctrl_data_reg(pmbio_dev_t *dev, int psu, uint32_t *win, char *err, uint32_t err_len, int power_check) {
    if (!dev || !win) {
        say(err, err_len, "PSU_FW_LIB- descriptor or window list missing");
        return -1;
    }
    uint32_t board = 0;
    // A failed read becomes id 0, which matches no board, so it ends in the unsupported-board
    // refusal instead of using a guess.
    if (iofpga_pci_read_memory_v2(kBoardIdReg, &board, kBoardIdInst) != 0) board = 0;
    if (power_check == 1 && pre_check(board, err, err_len) != 0) return 1;
    pthread_mutex_t *mu = nullptr;
    // The lock is obtained before dev and win are touched, so a failure up to here leaves both as
    // they were. It also proves psu is 0 to 3, which the row lookup depends on.
    if (psu_mutex(psu, &mu, err, err_len) != 0) return -1;
    *dev = pmbio_dev_t{};
    // Reads and writes share one mutex, so both directions serialise on the same PSU.
    dev->rd_mutex = dev->wr_mutex = mu;
    // The unused tail must be 0, because window_count takes the number of non-zero entries as the
    // length of the list.
    std::fill(win, win + PSU_FW_WINDOW_MAX, 0u);
    for (const auto &b : kBoards) {
        if (!has_id(b.ids, board)) continue;
        // Boards with two rows refuse PSU 2 and 3 here. A negative index cannot arrive, since
        // psu_mutex has already turned it away.
        if (psu >= b.nrows) {
            say(err, err_len, "pm%d instance incorrect ", psu);
            return -1;
        }
        const Row &r = b.rows[psu];
        dev->iofpga_inst = r.inst;
        dev->dev_ctrl_reg = r.ctrl;
        dev->dev_data_reg = r.data;
        dev->dev_add = r.addr;
        if (b.block_cmd) {
            dev->command = 0xF5;
            dev->dlen = 6;
        }
        dev->data = 0;
        win[0] = r.data;
        // Five entries, 20 bytes in all: the data register and four consecutive ones. With w1 at
        // 0x330 these are 0x330, 0x334, 0x338 and 0x33C.
        if (r.list == '5') {
            for (int i = 0; i < 4; ++i) win[1 + i] = r.w1 + 4 * i;
        } else {
            // The long lists have 19 entries, 76 bytes: the data register, seven from mid, and
            // eleven in steps of 4, from 0x480 to 0x4A8 for H or 0x420 to 0x448 for L. The
            // addresses have gaps, so each group is laid out separately, and their order sets the
            // byte order of a block read.
            const bool h = r.list == 'H';
            const uint32_t mid[7] = {h ? 0x330u : 0x320u, h ? 0x334u : 0x324u, h ? 0x338u : 0x328u, h ? 0x33Cu : 0x32Cu,
                                     h ? 0x360u : 0x340u, h ? 0x364u : 0x344u, h ? 0x368u : 0x348u};
            for (int i = 0; i < 7; ++i) win[1 + i] = mid[i];
            for (int i = 0; i < 11; ++i) win[8 + i] = (h ? 0x480u : 0x420u) + 4 * i;
        }
        return 0;
    }
    // The ids in this text are written out by hand and do not follow kBoards; a board added there
    // has to be added here as well.
    say(err, err_len,
        "PSU firmware access is supported on the fixed chassis boards 0x10171FD3, 0x20171FD3, 0x30171FD3, 0x40171FD3, "
        "0x60171FD3, 0x70171FD3, 0x70971FD3, 0x80171FD3, 0x90171FD3, 0xA0171FD3, 0xB0171FD3, 0xD0171FD3 and 0xF0171FD3, "
        "not on board id 0x%x",
        board);
    return -1;
}

// The version is built from raw bytes, not ASCII digits, taken in the order 1, 4, 2, 5: values 01,
// 02, 03, 04 at those offsets give 0x01020304. A failed read returns the bus layer's own result,
// where the digit-based reads return 13.
int psu_get_bel_2ru_fw_ver(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t *version, char *err, uint32_t err_len) {
    uint8_t b[4 * PSU_FW_WINDOW_MAX];
    char scratch[256] = "";
    if (!dev || !win || !version) return 22;
    int rc = block_read(dev, win, regs_of(nwin, 5), 0xF5, 6, true, b, scratch, sizeof scratch);
    if (rc) {
        say(err, err_len, "PSU_FW_LIB-Failed reading FW err:(%s)", scratch);
        return rc;
    }
    *version = static_cast<uint32_t>(b[1]) << 24 | b[4] << 16 | b[2] << 8 | b[5];
    say(err, err_len, "PSU_FW_LIB: FW read success 0x%x ", *version);
    return 0;
}

// The digits come from offsets 3, 6, 4 and 7, highest first, so the characters 1, 2, 3, 4 found
// there give 0x01020304.
int psu_get_bel_1ru_fw_ver(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t *version, char *err, uint32_t err_len) {
    uint8_t b[4 * PSU_FW_WINDOW_MAX];
    int rc = digit_read(dev, win, nwin, 7, 19, {3, 6, 4, 7}, version, err, err_len, b);
    if (rc == 0) say(err, err_len, "PSU_FW_LIB: FW read success 0x%x ", *version);
    return rc;
}

// Differs from the BEL 1RU read only in the top digit, taken from offset 1 instead of 3, and in
// the trace on success.
int psu_get_flex_fw_ver(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t *version, char *err, uint32_t err_len) {
    uint8_t b[4 * PSU_FW_WINDOW_MAX];
    int rc = digit_read(dev, win, nwin, 7, 19, {1, 6, 4, 7}, version, err, err_len, b);
    if (rc == 0) {
        say(err, err_len, "PSU_FW_LIB: FW read success 0x%x ", *version);
        trace(psu_fw::TP_INFO, "[PSU_FW INFO]: READ FW version success \n");
    }
    return rc;
}

// Three digits only, so the top byte of the version is 0. On success err holds the first three raw
// words, not the assembled version.
int psu_get_liteon_fw_ver(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t *version, char *err, uint32_t err_len) {
    uint8_t b[4 * PSU_FW_WINDOW_MAX];
    int rc = digit_read(dev, win, nwin, 19, 19, {-1, 5, 6, 7}, version, err, err_len, b);
    if (rc == 0) say(err, err_len, "multi_byte_val 0 0x%x multi_byte_val 1 0x%x multi_byte_val 2 0x%x.", word_at(b, 0), word_at(b, 1), word_at(b, 2));
    return rc;
}

// Here the version is two decimal numbers, major in the upper 16 bits. Characters 1 and 2 at
// offsets 1 and 2 give 490 + 50 - 528 = 12, characters 3 and 4 at offsets 5 and 6 give 34, and the
// version is 0x000C0022.
int psu_get_delta_fw_ver(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t *version, char *err, uint32_t err_len) {
    uint8_t b[4 * PSU_FW_WINDOW_MAX];
    char scratch[256] = "";
    if (!dev || !win || !version) return 22;
    if (block_read(dev, win, regs_of(nwin, 5), 0xD5, 8, false, b, scratch, sizeof scratch)) {
        say(err, err_len, "PSU_FW_LIB-Failed reading FW err:(%s)", scratch);
        return 13;
    }
    // Two ASCII decimal digits each: 528 is '0' * 10 + '0'.
    const uint32_t major = static_cast<uint32_t>(b[1] * 10 + b[2] - 528), minor = static_cast<uint32_t>(b[5] * 10 + b[6] - 528);
    *version = (major << 16) + minor;
    say(err, err_len, "0:0x%x, 1:0x%x, 2:0x%x, FW: 0x%x", word_at(b, 0), word_at(b, 1), word_at(b, 2), *version);
    return 0;
}

// The Sony and Liteon 1RU reads take 8 bytes after the count byte: three window registers hold
// them (two would leave the last byte outside the window, which the bus layer refuses).
static int mcu_ver(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t *version, char *err, uint32_t err_len,
                   bool sony) {
    uint8_t b[4 * PSU_FW_WINDOW_MAX];
    char scratch[256] = "";
    if (!dev || !win || !version) return 22;
    int rc = block_read(dev, win, regs_of(nwin, 3), 0xD5, 8, false, b, scratch, sizeof scratch);
    if (rc) {
        // The two vendors share the read and the digit offsets 3, 4, 6 and 7; only failures
        // differ. Sony's caller gets the bus layer's result, Liteon's gets 13.
        if (sony) {
            say(err, err_len, "Version read failed %s", scratch);
            return rc;
        }
        say(err, err_len, "Failed to read fw version, err:(%s)", scratch);
        return 13;
    }
    *version = digit(b[3]) << 24 | digit(b[4]) << 16 | digit(b[6]) << 8 | digit(b[7]);
    return 0;
}

int psu_get_sony_fw_ver(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t *version, char *err, uint32_t err_len) {
    return mcu_ver(dev, win, nwin, version, err, err_len, true);
}
int psu_get_liteon_1ru_fw_ver(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t *version, char *err,
                              uint32_t err_len) {
    return mcu_ver(dev, win, nwin, version, err, err_len, false);
}

// Opens the PSU without the power pre-check, then lets the vendor's read fill version. Several of
// those reads also write to err on success, so success must be judged by the return value and not
// by an empty text.
int psu_get_fw_ver(int psu, int vendor, uint32_t *version, char *err, uint32_t err_len) {
    if (!err) return 22;
    char scratch[256] = "";
    if (!version) {
        say(err, err_len, "PSU_FW_LIB- FW version cannot be NULL ");
        return 12;
    }
    pmbio_dev_t dev{};
    uint32_t win[PSU_FW_WINDOW_MAX] = {};
    // The set-up comes before the vendor is looked at, so on an unsupported board its result is
    // returned even for a vendor option that would be refused.
    int rc = psu_fw::open_psu(dev, win, psu, 0, scratch, sizeof scratch, err, err_len);
    if (rc) return rc;
    const uint8_t n = psu_fw::window_count(win);
    switch (vendor) {
    case PSU_FW_BEL_2RU: return psu_get_bel_2ru_fw_ver(&dev, win, std::min<uint8_t>(n, 5), version, err, err_len);
    case PSU_FW_BEL_1RU: return psu_get_bel_1ru_fw_ver(&dev, win, n, version, err, err_len);
    case PSU_FW_RESERVED: say(err, err_len, "PSU vendor not supported"); return 22;
    case PSU_FW_FLEX: return psu_get_flex_fw_ver(&dev, win, n, version, err, err_len);
    case PSU_FW_LITEON_LARGE:
    case PSU_FW_LITEON_SMALL: return psu_get_liteon_fw_ver(&dev, win, n, version, err, err_len);
    case PSU_FW_DELTA: return psu_get_delta_fw_ver(&dev, win, std::min<uint8_t>(n, 5), version, err, err_len);
    case PSU_FW_SONY: return psu_get_sony_fw_ver(&dev, win, n, version, err, err_len);
    case PSU_FW_LITEON_1RU_A:
    case PSU_FW_LITEON_1RU_B: return psu_get_liteon_1ru_fw_ver(&dev, win, n, version, err, err_len);
    default: say(err, err_len, "Incorrect PSU vendor option"); return 22;
    }
}

int psu_upgrade_fw_bel_1ru(void) {
    std::printf("Skipping FW upgrade for BEL 1RU PSU as not supported yet\n");
    trace(psu_fw::TP_INFO, "[PSU_FW INFO]: Not supported yet hence skipped\n");
    return 0;
}

// Only picks the vendor's upgrade; path, progress and err are passed on unchecked. dev_id reaches
// the Sony and Liteon 1RU upgrades alone, and the literal 1 or 0 tells the two Liteon variants of
// a pair apart. Delta has a version read but no case here, so it is answered as an incorrect
// option with 22.
int psu_upgrade_fw(int psu, unsigned vendor, int dev_id, const char *path, psu_fw_progress_fn *progress, char *err,
                   uint32_t err_len) {
    switch (vendor) {
    case PSU_FW_BEL_2RU: return psu_upgrade_fw_bel_2ru(psu, path, progress, err, err_len);
    case PSU_FW_BEL_1RU: return psu_upgrade_fw_bel_1ru();
    case PSU_FW_RESERVED: say(err, err_len, "PSU vendor not supported"); return 22;
    case PSU_FW_FLEX: return psu_upgrade_fw_flex(psu, path, progress, err, err_len);
    case PSU_FW_LITEON_LARGE: return psu_upgrade_liteon_fw(psu, path, progress, 1, err, err_len);
    case PSU_FW_LITEON_SMALL: return psu_upgrade_liteon_fw(psu, path, progress, 0, err, err_len);
    case PSU_FW_SONY: return psu_upgrade_sony_fw(psu, dev_id, path, progress, 0, err, err_len);
    case PSU_FW_LITEON_1RU_A: return psu_upgrade_liteon_1ru_fw(psu, dev_id, path, progress, 1, err, err_len);
    case PSU_FW_LITEON_1RU_B: return psu_upgrade_liteon_1ru_fw(psu, dev_id, path, progress, 0, err, err_len);
    default: say(err, err_len, "Incorrect PSU vendor option"); return 22;
    }
}

// Reads back the register already described by dev, so the caller sets the command first. The
// masked value must equal expected, which therefore may hold no bits outside mask: with mask 0x0F
// a read of 0xA5 matches 0x05, but expecting 0xA5 could not succeed. A mismatch gives -1, a failed
// read the bus layer's result.
int psu_verify_cmd_status(pmbio_dev_t *dev, const uint32_t *win, uint32_t expected, uint32_t mask, int type, char *err,
                          uint32_t err_len) {
    static const char fn[] = "psu_verify_cmd_status";
    if (!dev || !win) return 22;
    if (type == PSU_FW_FLEX) {
        // A one-byte register comes back in the first byte of the window; the controller reads at
        // least one byte after it, so a length of 0 is taken as 1.
        uint8_t b[4] = {};
        char scratch[256] = "";
        // The length is changed only for this read and put back before the result is checked, so
        // the caller's descriptor keeps its own value on failure too.
        const uint32_t dlen = dev->dlen;
        if (dev->dlen == 0) dev->dlen = 1;
        int rc = pmbio_read_multi_byte(dev, b, win, 1, scratch, sizeof scratch, 0);
        dev->dlen = dlen;
        if (rc) {
            say(err, err_len, "PSU_FW_LIB- %s: pmbio_read_multi_byte() fail-(%s) rc:0x%x", fn, scratch, rc);
            return rc;
        }
        if ((b[0] & mask) != expected) {
            say(err, err_len, "%s fail: Expected data: 0x%x, mask 0x%x, data read 0x%x. ", fn, expected, mask, b[0]);
            return -1;
        }
        return 0;
    }
    if (type == PSU_FW_LITEON_LARGE || type == PSU_FW_LITEON_SMALL) {
        psu_fw::sleep_ms(5);
        // This path uses the single read, which leaves its value in dev->data and writes its
        // failure text straight into err, so neither scratch nor a window is needed.
        int rc = pmbio_read(dev, err, err_len);
        if (rc) return rc;
        if ((dev->data & mask) != expected) {
            say(err, err_len, "%s fail: Expected data: 0x%x, mask 0x%x, data read 0x%x. ", fn, expected, mask, dev->data);
            return -1;
        }
        return 0;
    }
    say(err, err_len, "PSU_FW_LIB- %s fail: invalid PSU vendor type %d.", fn, type);
    return -1;
}

// Opens the PSU itself, without the power pre-check, and reads into the caller's buffer. Unlike
// block_read it does not clear that buffer first.
int get_vendor_sn_pwr_psu(int psu, char *err, uint32_t err_len, uint8_t *out, uint8_t nwin) {
    if (!err || !out) return 22;
    char scratch[256] = "";
    pmbio_dev_t dev{};
    uint32_t win[PSU_FW_WINDOW_MAX] = {};
    int rc = psu_fw::open_psu(dev, win, psu, 0, scratch, sizeof scratch, err, err_len);
    if (rc) return rc;
    dev.command = 0x9E;
    dev.dlen = 18;
    // nwin is the caller's limit and the board's list caps it further. A count byte plus 18 data
    // bytes makes 19, which takes five 4-byte registers.
    rc = pmbio_read_multi_byte(&dev, out, win, std::min(nwin, psu_fw::window_count(win)), scratch, sizeof scratch, PMB_MULTI_CHECK_COUNT);
    if (rc) say(err, err_len, "PSU_FW_LIB-Failed reading pm%d VENDOR SN err:(%s)", psu, scratch);
    return rc;
}

int swd_read_fantray_idprom_ow(pmbio_dev_t *dev, uint8_t *buf, int len, char *err, uint32_t err_len) {
    if (!buf || !err) return 22;
    // A negative length must be stopped before the cast below, where -1 would turn into
    // 4294967295.
    if (len < 0) {
        say(err, err_len, "PSU_FW_LIB- invalid length %d", len);
        return 22;
    }
    return pmbio_read_idprom_ow(dev, buf, static_cast<uint32_t>(len), err, err_len);
}

// Fills the handle that trace() passes on with each line. The configuration is applied only when
// opening returned 0.
void psu_fw_library_vtrace_init(struct levm *conf, vtrace_hdl_t parent) {
    if (vtrace_open_internal(&psu_fw_lib_vtrace, "psu_fw_lib_vtrace", 10000, 29, "src/power/psu_firmware", "psu_firmware-1",
                             parent) == 0)
        vtrace_enable_configuration(psu_fw_lib_vtrace, conf);
}

} // extern "C"
