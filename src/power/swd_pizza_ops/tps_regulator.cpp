// TPS40xxx regulators: version read-out and the TPS40422 pair's configuration upgrade with its
// store into NVM. The PAGE select and the access it is for run under the controller's shared lock,
// so no other user of the controller moves the page in between.
#include <cstdio>
#include <cstring>
#include <string>

#include "regulator_util.h"
#include "swd_pizza_regulators.h"

using namespace swd_pizza;

namespace {

constexpr uint32_t kBoardA = 0x10171FD3, kBoardB = 0x40171FD3, kBoardC = 0x20171FD3;
// PMBus command codes: PAGE selects the channel that later commands act on, STORE_USER_ALL copies
// the working settings into NVM.
constexpr uint32_t kPage = 0x00, kStoreUserAll = 0x15;

// Builds a zeroed descriptor for one transfer. For a write, the caller still has to fill in data.
pmbio_dev_t make_dev(uint8_t inst, uint32_t addr, uint32_t ctrl, uint32_t data_reg, uint32_t cmd, uint32_t dlen) {
    pmbio_dev_t d{};
    d.iofpga_inst = inst;
    d.dev_add = addr;
    d.dev_id = addr;
    d.dev_ctrl_reg = ctrl;
    d.dev_data_reg = data_reg;
    d.command = cmd;
    d.dlen = dlen;
    pmbio_dev_use_controller_lock(&d);
    return d;
}

// Holds the controller for one scope, so break, continue and return all release it. It must not be
// copied, since each copy would unlock again.
struct CtrlLock {
    uint8_t inst;
    uint32_t ctrl;
    CtrlLock(uint8_t i, uint32_t c) : inst(i), ctrl(c) { pmb_controller_lock(inst, ctrl); }
    ~CtrlLock() { pmb_controller_unlock(inst, ctrl); }
};

// The page stays selected after the call, so the caller must hold CtrlLock from here until the
// access that depends on it is done.
int set_page(const tps_reg_t &r, uint32_t page, char *err, uint32_t len) {
    auto d = make_dev(r.iofpga_inst, r.dev_add, r.dev_ctrl_reg, r.dev_data_reg, kPage, 1);
    d.data = page;
    return pmbio_write(&d, err, len);
}

// Reads from whatever page is selected at the time, so set_page() comes first under the same lock.
// v is left alone on failure.
int read_word(const tps_reg_t &r, uint32_t &v, char *err, uint32_t len) {
    auto d = make_dev(r.iofpga_inst, r.dev_add, r.dev_ctrl_reg, r.dev_data_reg, r.reg, 2);
    const int rc = pmbio_read(&d, err, len);
    if (rc == 0) v = d.data & 0xFFFF;
    return rc;
}

} // namespace

extern "C" {

// The same seven addresses appear on instance 1 and again on instance 2, which has 0x2E in
// addition.
const ir_regulator_t tps_version_table[15] = {
    {"TPS 40", 0xD0, 1, 1, 0x1B, 0x260, 0x230}, {"TPS 40", 0xD0, 1, 1, 0x28, 0x260, 0x230},
    {"TPS 40", 0xD0, 1, 1, 0x29, 0x260, 0x230}, {"TPS 40", 0xD0, 1, 1, 0x2A, 0x260, 0x230},
    {"TPS 40", 0xD0, 1, 1, 0x2B, 0x260, 0x230}, {"TPS 40", 0xD0, 1, 1, 0x19, 0x264, 0x234},
    {"TPS 40", 0xD0, 1, 1, 0x1D, 0x264, 0x234}, {"TPS 40", 0xD0, 2, 1, 0x1B, 0x260, 0x230},
    {"TPS 40", 0xD0, 2, 1, 0x28, 0x260, 0x230}, {"TPS 40", 0xD0, 2, 1, 0x29, 0x260, 0x230},
    {"TPS 40", 0xD0, 2, 1, 0x2A, 0x260, 0x230}, {"TPS 40", 0xD0, 2, 1, 0x2B, 0x260, 0x230},
    {"TPS 40", 0xD0, 2, 1, 0x19, 0x264, 0x234}, {"TPS 40", 0xD0, 2, 1, 0x1D, 0x264, 0x234},
    {"TPS 40", 0xD0, 2, 1, 0x2E, 0x28C, 0x284},
};

// Four registers for each of the devices 0x26 and 0x27. Entries 0 and 4 are used by index as the
// representatives of the two devices, so reordering the rows would send page resets and NVM stores
// to the wrong place.
const tps_reg_t tps40422_reg_table[8] = {
    {"TPS 40422", 0x38, 1, 2, 0x26, 0x288, 0x228, 1}, {"TPS 40422", 0x46, 1, 2, 0x26, 0x288, 0x228, 0},
    {"TPS 40422", 0x4A, 1, 2, 0x26, 0x288, 0x228, 0}, {"TPS 40422", 0xD0, 1, 2, 0x26, 0x288, 0x228, 1},
    {"TPS 40422", 0x38, 1, 2, 0x27, 0x2A8, 0x248, 1}, {"TPS 40422", 0x46, 1, 2, 0x27, 0x2A8, 0x248, 0},
    {"TPS 40422", 0x4A, 1, 2, 0x27, 0x2A8, 0x248, 0}, {"TPS 40422", 0xD0, 1, 2, 0x27, 0x2A8, 0x248, 1},
};

// Turns lines of byte count, register, data and page into records. out needs room for
// TPS_CFG_MAX_RECORDS entries. Returns 22 for bad arguments and 1 for a bad line, with count then
// telling how many records came before it.
int tps_parse_config(const char *text, size_t len, tps_cfg_line_t *out, uint32_t *count, char *err, uint32_t err_len) {
    if ((!text && len) || !out || !count) return 22;
    *count = 0;
    size_t at = 0;
    for (uint32_t line = 1; at < len; ++line) {
        const char *p = text + at, *nl = static_cast<const char *>(std::memchr(p, '\n', len - at));
        const char *end = nl ? nl : text + len;
        // Steps over the newline if there is one; a last line without it ends at len and stops the
        // loop.
        at = static_cast<size_t>(end - text) + (nl ? 1 : 0);
        // put_err() returns nothing, so the comma expression reports the text and yields 1 in one
        // statement. The limit of 256 includes a trailing '\r'.
        if (end - p > 256) return put_err(err, err_len, "TPS_FW_LIB-line %u longer than 256 characters", line), 1;
        if (std::memchr(p, '\0', static_cast<size_t>(end - p))) return put_err(err, err_len, "TPS_FW_LIB-line %u holds a NUL byte", line), 1;
        // blank() is also true for an empty line, so *p is read only when the line has a
        // character. A '#' starts a comment only in the first column.
        if (blank(p, end) || *p == '#') continue;
        tps_cfg_line_t r{};
        // The calls run left to right and share p, so their order is the column order. "4 38 1F00
        // 0" gives byte count 4, register 0x38, data 0x1F00 and page 0; anything but blanks behind
        // the fourth field fails the line.
        if (!hex_field(p, end, r.byte_count) || !hex_field(p, end, r.reg) || !hex_field(p, end, r.data) ||
            !hex_field(p, end, r.page) || !blank(p, end))
            return put_err(err, err_len, "TPS_FW_LIB-line %u is not four hexadecimal fields", line), 1;
        // Only records with a byte count of 4 are range-checked, as the others lose these values
        // below.
        if (r.byte_count == 4 && (r.reg > 0xFF || r.data > 0xFFFF || r.page > 1))
            return put_err(err, err_len, "TPS_FW_LIB-line %u: register, data or page out of range", line), 1;
        if (*count >= TPS_CFG_MAX_RECORDS)
            return put_err(err, err_len, "TPS_FW_LIB-line %u: more than %d records", line, TPS_CFG_MAX_RECORDS), 1;
        // Other byte counts stay in the list with register 0. The register table has no such row,
        // so checking and programming later pass over them.
        if (r.byte_count != 4) {
            std::printf(".");
            r = tps_cfg_line_t{r.byte_count, 0, 0, 0};
        }
        out[(*count)++] = r;
    }
    return 0;
}

// The same register exists on both devices, so the address is needed to settle the row. Null means
// that the register is not one handled here.
const tps_reg_t *tps_find_register(uint32_t reg, uint32_t dev_add) {
    for (const auto &r : tps40422_reg_table)
        if (r.reg == reg && r.dev_add == dev_add) return &r;
    return nullptr;
}

// Reads channel 0 of every row, then channel 1 of the rows marked for it, and stops at the first
// failed transfer.
int read_tps_device_daxel_fmly(char *err, uint32_t err_len) {
    int rc = 0;
    for (int ch = 0; ch < 2 && rc == 0; ++ch) {
        std::printf("\nchannel : %d\n ", ch);
        for (const auto &r : tps40422_reg_table) {
            // On channel 1 this leaves registers 0x38 and 0xD0 of both devices, four rows out of
            // eight.
            if (ch == 1 && !r.on_channel1) continue;
            // Taken anew for each row, so other users of the controller can get in between rows
            // but not between page select and read.
            CtrlLock lk(r.iofpga_inst, r.dev_ctrl_reg);
            if ((rc = set_page(r, static_cast<uint32_t>(ch), err, err_len))) {
                std::printf("WRITE-FAIL-WRITE_WORD: err(%s) rc = %d \n", err, rc);
                // Leaves only the inner loop; the outer one ends because its condition tests rc.
                break;
            }
            uint32_t v = 0;
            if ((rc = read_word(r, v, err, err_len))) {
                std::printf("\n failed read addr :0x%x \n ", r.dev_add);
                break;
            }
            std::printf(r.reg == 0xD0 ? "dev_name:%s Dev_add:0x%x offset:0x%x Version:0x%x\n " : "dev_name:%s Dev_add:0x%x offset:0x%x Value:0x%x\n",
                        r.name, r.dev_add, r.reg, v);
        }
    }
    // Leave channel 0 selected, as the other readers of these devices expect.
    char scratch[128];
    // Done after a failure too, once per device as each has its own page. The results are dropped
    // and the texts go to scratch, so rc and err keep the first failure.
    set_page(tps40422_reg_table[0], 0, scratch, sizeof scratch);
    set_page(tps40422_reg_table[4], 0, scratch, sizeof scratch);
    return rc;
}

// Board C goes to the paged TPS40422 read-out, boards A and B to the one-byte version table, and
// any other id is refused with 22.
int read_tps_fw(char *err, uint32_t err_len, uint32_t board_id) {
    if (!err) return 22;
    if (board_id == kBoardC) {
        const int rc = read_tps_device_daxel_fmly(err, err_len);
        if (rc) put_err(err, err_len, "read_tps_device_daxel_fmly failed for board 0x%x rc=%d", board_id, rc);
        return rc;
    }
    if (board_id != kBoardA && board_id != kBoardB) {
        put_err(err, err_len, "PSU_TPS_FW_LIB- TPS read not addr:0x%x read rc=%d (%s)", board_id, 22, "not valid for this platform");
        return 22;
    }
    for (const auto &r : tps_version_table) {
        auto d = make_dev(r.iofpga_inst, r.dev_add, r.dev_ctrl_reg, r.dev_data_reg, r.ver_reg, 1);
        if (int rc = pmbio_read(&d, err, err_len)) {
            // put_err() is about to overwrite err, so the driver's reason is copied before it is
            // used as an argument.
            std::string why = err;
            put_err(err, err_len, "PSU_TPS_FW_LIB-Failed read %s addr:0x%x read rc=%d (%s)", r.name, r.dev_add, rc, why.c_str());
            return rc;
        }
        std::printf("Device (%s) Addr :0x%x iofpga_inst: %d FW VER:0x%x \n", r.name, r.dev_add, r.iofpga_inst, d.data);
    }
    return 0;
}

// Returns a number of differences, not an error code: 0 means that all listed registers match, and
// one record can add up to 2. Null records with a count give -1, which callers testing for 0 treat
// as a difference.
int check_tps_fw_state(const tps_cfg_line_t *recs, uint32_t count) {
    if (!recs && count) return -1;
    std::printf("Checking to see if upgrade is needed ");
    int mismatches = 0;
    char err[256];
    for (uint32_t i = 0; i < count; ++i) {
        // Each record applies to both devices of the pair.
        for (uint32_t addr : {0x26u, 0x27u}) {
            const tps_reg_t *r = tps_find_register(recs[i].reg, addr);
            if (!r) {
                std::printf("PSU_TPS_FW_LIB-%s- Failed to get paremeters for offset:0x%x addr:0x%x\n", "check_tps_fw_state", recs[i].reg, addr);
                // A register without a row counts neither as a match nor as a difference.
                continue;
            }
            CtrlLock lk(r->iofpga_inst, r->dev_ctrl_reg);
            uint32_t v = 0;
            // If the page select fails, the read is not attempted. Either failure counts as a
            // mismatch, so an unreadable device cannot pass verification.
            if (set_page(*r, recs[i].page, err, sizeof err) || read_word(*r, v, err, sizeof err)) {
                std::printf("PSU_TPS_FW_LIB-%s- Failed read from device offset:0x%x\n", "check_tps_fw_state", recs[i].reg);
                ++mismatches;
            } else if (v != recs[i].data) {
                std::printf("PSU_TPS_FW_LIB-%s Mismatch detected for add:0x%x offset:0x%x Exp:0x%x got data:0x%x\n", "check_tps_fw_state",
                            addr, recs[i].reg, recs[i].data, v);
                ++mismatches;
            }
        }
    }
    return mismatches;
}

// Compares, writes, compares again and only then stores into NVM. Returns 0 when nothing had to be
// done or all transfers worked, 22 for null records with a count, and 1 otherwise.
int program_tps_device(const tps_cfg_line_t *recs, uint32_t count, char *err, uint32_t err_len) {
    if (!recs && count) return 22;
    // Also 0 for an empty list or one whose registers are all unknown, so such a file ends here
    // without a write.
    if (check_tps_fw_state(recs, count) == 0) {
        std::printf("TPS40422 upgrade not needed for board 0x%x\n", kBoardC);
        return 0;
    }
    std::printf("Upgrade is needed for the TPS40422 device continuing to upgrade ..");
    int failures = 0;
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t addr : {0x26u, 0x27u}) {
            const tps_reg_t *r = tps_find_register(recs[i].reg, addr);
            if (!r) {
                std::printf("Unable to get dev info for Device addr:0x%x ", addr);
                continue;
            }
            // Covers page select and data write together; otherwise the value could land on the
            // other channel.
            CtrlLock lk(r->iofpga_inst, r->dev_ctrl_reg);
            std::printf("Set offset 0x%x  addr:0x%x to page data :0x%x \n", recs[i].reg, addr, recs[i].page);
            int rc = set_page(*r, recs[i].page, err, err_len);
            if (rc == 0) {
                auto d = make_dev(r->iofpga_inst, r->dev_add, r->dev_ctrl_reg, r->dev_data_reg, r->reg, 2);
                d.data = recs[i].data;
                std::printf("WRITE:dev_add:0x%x dev_offset:0x%x dlen:0%x dev_inst:0x%x ctrl_reg:0x%x data_reg:0x%x data:0x%x\n", d.dev_add,
                            d.command, d.dlen, d.iofpga_inst, d.dev_ctrl_reg, d.dev_data_reg, d.data);
                rc = pmbio_write(&d, err, err_len);
            }
            if (rc) {
                std::printf("PSU_IR_FW_LIB-%s Failed write for page settting rc:%d err=%s", "program_tps_device", rc, err ? err : "");
                // The loop goes on after a failed write, so the remaining registers are still
                // attempted.
                ++failures;
            }
        }
    }
    std::printf("Starting verification ");
    // Reads everything back from the devices. A single difference returns before the store,
    // leaving NVM as it was.
    const int mismatches = check_tps_fw_state(recs, count);
    if (mismatches) {
        std::printf("PSU_TPS_FW_LIB-%s mismatch count =%d cannot save to TPS device \n", "program_tps_device", mismatches);
        put_err(err, err_len, "PSU_TPS_FW_LIB-%s mismatch count =%d cannot save to TPS device \n", "program_tps_device", mismatches);
        return 1;
    }
    // One store per device is enough, so entries 0 and 4 stand for addresses 0x26 and 0x27.
    for (const tps_reg_t *r : {&tps40422_reg_table[0], &tps40422_reg_table[4]}) {
        auto d = make_dev(r->iofpga_inst, r->dev_add, r->dev_ctrl_reg, r->dev_data_reg, kStoreUserAll, 1);
        // STORE_USER_ALL is a send-byte command: the code itself is the whole message and no data
        // byte follows.
        d.send_recv_byte = 1;
        d.data = kStoreUserAll;
        if (int rc = pmbio_write(&d, err, err_len)) {
            std::printf("PSU_IR_FW_LIB-%s Failed write for saving data addr:0x%x rc:%d err=%s", "program_tps_device", r->dev_add, rc, err ? err : "");
            ++failures;
        }
    }
    // Counts failed register writes as well as failed stores. A write that failed although the
    // values then verified therefore still gives 1, after the store has been tried.
    if (failures) {
        put_err(err, err_len, "PSU_TPS_FW_LIB-program_tps_device %d transfers failed", failures);
        return 1;
    }
    std::printf("VERIFICATION SUCCESSFUL for TPS40244 SAVING DATA ");
    return 0;
}

// The board is checked before the path, so another board gets 1 even with a null path. The unnamed
// int has no effect.
int upgrade_tps_device(const char *path, char *err, uint32_t err_len, int, uint32_t board_id) {
    if (board_id != kBoardC) {
        put_err(err, err_len, "TPS_FW_LIB-TPS40422 upgrade is only for board 0x%x, not 0x%x \n", kBoardC, board_id);
        return 1;
    }
    if (!path) {
        put_err(err, err_len, "TPS_FW_LIB-Config file is NULL ");
        return 22;
    }
    std::string text;
    // Static storage keeps the table off the stack and thread_local gives each thread its own. Old
    // records remain between calls, so only the first n entries are valid.
    static thread_local tps_cfg_line_t recs[TPS_CFG_MAX_RECORDS];
    uint32_t n = 0;
    // Parsing runs only if the file loaded. The detailed reason is printed first, because the
    // general text then replaces it in err.
    if (load_file(path, text, err, err_len, "TPS_FW_LIB") || tps_parse_config(text.data(), text.size(), recs, &n, err, err_len)) {
        std::printf("%s\n", err ? err : "");
        put_err(err, err_len, "TPS_FW_LIB-TPS40422 config  file error  \n");
        return 1;
    }
    std::printf("TPS File dump in DS  ----->  index :%d \n", n);
    for (uint32_t i = 0; i < n; ++i)
        std::printf("byte_count:%d addr:0x%x data:0x%x page:0x%x\n", recs[i].byte_count, recs[i].reg, recs[i].data, recs[i].page);
    return program_tps_device(recs, n, err, err_len);
}

} // extern "C"
