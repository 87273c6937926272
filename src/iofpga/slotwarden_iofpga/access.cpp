// Instance mapping and 32-bit register access.
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "iofpga_common.h"
#include "iofpga_lib.h"
#include "iofpga_trace.h"
#include "swd_seams.h"

// Turns the instance records that the table's discovery slots fill into mapped windows, and serves
// 32-bit register reads and writes on them. swd_iofpga_pci_init has to run first: it binds the
// table, keeps the control block pointer and maps the instances that were found;
// swd_iofpga_pci_init_mendoro later adds instance 3 through the same table. Reads and writes pass
// through window(), which answers 6 for an unmapped instance and 22 for a bad offset before a
// register is touched. The instance list, the table pointer and the control block pointer are
// process-wide state that these steps share.
static_assert(sizeof(iofpga_pci_inst_t) == (sizeof(void *) == 8 ? 56 : 48), "instance record layout");

extern "C" {
iofpga_pci_inst_t iofpga_pci_inst_list[IOFPGA_INST_MAX];
// Null until swd_iofpga_pci_init stores it, and possibly afterwards, since that call accepts a
// null block; its users test it first.
swd_cb_t *swd_cb_ptr;
iofpga_hal_vft_t *iofpga_hal;
vtrace_hdl_t iofpga_lib_vtrace;
}

namespace {

// Stored as the thread id while the check is disabled. psu_check goes by the iofpga_access_check
// flag, not by this value.
constexpr uint32_t kCheckOff = 0xDEADBEEF;
constexpr uint8_t kPsuInst = 1;

bool psu_offset(uint32_t off) { return off == 0x230 || off == 0x234 || off == 0x290 || off == 0x294; }

// Keeps the low 32 bits of the thread handle, the width of the id in the control block:
// 0x7F1234567890 becomes 0x34567890. An id given to iofpga_pci_access_check has to be cut the same
// way to match.
uint32_t self_tid32() { return static_cast<uint32_t>(pthread_self()); }

// Only traces: the power-supply thread is the one meant to touch these registers.
void psu_check(uint32_t off, uint8_t inst, bool write) {
    // The same offsets on another instance are different registers, so both conditions must hold
    // before anything is traced.
    if (inst != kPsuInst || !psu_offset(off)) return;
    unsigned long full = static_cast<unsigned long>(pthread_self());
    uint32_t me = self_tid32();
    swd_cb_t *cb = swd_cb_ptr;
    // Without a control block there is no expected thread to compare with, so each access to these
    // registers is traced as plain information.
    if (!cb) {
        if (write)
            IOFPGA_TRACE(TP_PSU_ACCESS, "[IOFPGA]: PSU WRITE access to (%x), PSU TID 0x%x, PID :%d pthread = 0x%lx\n\n", off, me,
                         static_cast<int>(getpid()), full);
        else
            IOFPGA_TRACE(TP_PSU_ACCESS, "[IOFPGA]: PSU READ access to (%x), PSU TID 0x%x, PID :%d pthread = 0x%lx\n\n", off, me,
                         static_cast<int>(getpid()), full);
        return;
    }
    uint32_t stored = static_cast<uint32_t>(__atomic_load_n(&cb->iofpga_access_tid, __ATOMIC_RELAXED));
    // Silent when the check is off or the caller is the registered thread. The access itself goes
    // ahead in either case, because this function returns nothing to its caller.
    if (!__atomic_load_n(&cb->iofpga_access_check, __ATOMIC_RELAXED) || stored == me) return;
    if (write)
        IOFPGA_TRACE(TP_PSU_UNEXPECTED, "[IOFPGA]: Unexpected PSU WRITE access to (%x), PSU TID 0x%x/0x%x, PID :%d pthread = 0x%lx\n\n",
                     off, stored, me, static_cast<int>(getpid()), full);
    else
        IOFPGA_TRACE(TP_PSU_UNEXPECTED, "[IOFPGA]: Unexpected PSU READ access to (%x), PSU TID 0x%x/0x%x, PID :%d pthread = 0x%lx\n\n",
                     off, stored, me, static_cast<int>(getpid()), full);
}

// The mapped instance that covers a 32-bit access at off, or the error code.
int window(uint8_t inst, uint32_t off, volatile void **base) {
    const iofpga_pci_inst_t &in = iofpga_pci_inst_list[inst];
    // Both tests are needed: a record is valid as soon as discovery succeeds, but has a base only
    // once map_inst has mapped it.
    if (!in.valid || !in.base) return 6;
    // Testing off against map_size first keeps the subtraction from wrapping. In a 1024-byte
    // window 0x3FC passes with exactly 4 bytes left, 0x400 leaves 0 and is refused, and 0x3FE
    // fails the alignment test.
    if ((off & 3) != 0 || off > in.map_size || in.map_size - off < 4) {
        IOFPGA_TRACE(TP_BAD_OFFSET, "[IOFPGA ERROR]: Refused access to offset 0x%x of instance %d: not a 4-byte register inside its 0x%x-byte window\n",
                     off, static_cast<int>(inst), in.map_size);
        return 22;
    }
    *base = in.base;
    return 0;
}

int do_read(uint32_t off, uint32_t *value, uint8_t inst) {
    volatile void *base = nullptr;
    if (int rc = window(inst, off, &base)) return rc;
    // Tested after the window, so a null pointer on an unmapped instance gives 6 rather than 22.
    if (!value) return 22;
    *value = swd_rd32(base, off);
    return 0;
}

int do_write(uint32_t off, uint32_t value, uint8_t inst) {
    volatile void *base = nullptr;
    if (int rc = window(inst, off, &base)) return rc;
    swd_wr32(base, off, value);
    return 0;
}

void trace_inst(int i) {
    const iofpga_pci_inst_t &in = iofpga_pci_inst_list[i];
    IOFPGA_TRACE(TP_INST, "[IOFPGA]: INST :%d dev_name:%s fd:%x pci_offset:%xmap_size:%x base = %x\n", i, in.dev_name,
                 static_cast<unsigned>(in.fd), in.map_offset, in.map_size, in.pci_base);
}

// Maps one found instance; false with the trace when the window cannot be mapped.
bool map_inst(int i, swd_cb_t *cb) {
    iofpga_pci_inst_t &in = iofpga_pci_inst_list[i];
    // Traced before mapping, so the parameters are in the trace even when the mapping fails.
    trace_inst(i);
    void *m = swd_win_map(in.dev_name, in.map_offset, in.map_size, nullptr);
    if (!m) {
        IOFPGA_TRACE(TP_MAP_FAIL, "[IOFPGA ERROR]: Failed to mmap %s: %s\n", in.dev_name, strerror(errno));
        return false;
    }
    in.base = m;
    // The control block gets the bus address and descriptor but not the mapped pointer, which has
    // a meaning only in this process.
    if (cb) {
        cb->iofpga_inst[i].pci_base = in.pci_base;
        cb->iofpga_inst[i].fd = in.fd;
    }
    return true;
}

} // namespace

extern "C" {

int swd_iofpga_library_vtrace_init(struct levm *config, vtrace_hdl_t parent) {
    int rc = vtrace_open_internal(&iofpga_lib_vtrace, IOFPGA_LIB_VTRACE_NAME, IOFPGA_LIB_VTRACE_SIZE,
                                  IOFPGA_LIB_VTRACE_TPS, "src/iofpga/slotwarden_iofpga", "slotwarden_iofpga-1", parent);
    if (rc) return rc;
    // Without a configuration the trace stays open with its defaults and the call succeeds.
    return config ? vtrace_enable_configuration(iofpga_lib_vtrace, config) : 0;
}

int swd_iofpga_pci_init(swd_cb_t *cb) {
    swd_cb_ptr = cb;
    if (iofpga_hal_vft_init(&iofpga_hal) != 0 || !iofpga_hal || !iofpga_hal->iofpga_hal_pci_init) {
        IOFPGA_TRACE(TP_INIT_FAIL, "[IOFPGA ERROR]: Failed to get PCI info from HAL: Reason(%s)\n", "no I/O FPGA table");
        return 1;
    }
    // The slot gets no buffer sizes, so both sides rely on IOFPGA_INIT_TEXT_LEN. The last byte is
    // forced to zero before a text is traced as a string.
    char err[IOFPGA_INIT_TEXT_LEN] = "", dbg[IOFPGA_INIT_TEXT_LEN] = "";
    if (iofpga_hal->iofpga_hal_pci_init(iofpga_pci_inst_list, err, dbg) != 0) {
        err[sizeof err - 1] = '\0';
        IOFPGA_TRACE(TP_INIT_FAIL, "[IOFPGA ERROR]: Failed to get PCI info from HAL: Reason(%s)\n", err);
        return 1;
    }
    dbg[sizeof dbg - 1] = '\0';
    IOFPGA_TRACE(TP_INIT_OK, "[IOFPGA]: Got IOFGPA PCI information from HAL dbg(%s),  proceeding to memory init\n", dbg);
    uint32_t mapped = 0;
    for (int i = 0; i < static_cast<int>(IOFPGA_INST_MAX); ++i) {
        if (iofpga_pci_inst_list[i].valid) {
            // A failed mapping ends the whole init with -1; instances mapped before it stay mapped
            // and the instance count is not set.
            if (!map_inst(i, cb)) return -1;
            ++mapped;
        } else {
            // Descriptor 0 is a valid one, so -1 marks an instance that was not found.
            if (cb) cb->iofpga_inst[i].fd = -1;
            IOFPGA_TRACE(TP_NOT_DONE, "[IOFPGA]: PCI init not done for INST: %d\n", i);
        }
    }
    if (iofpga_hal->iofpga_hal_set_inst_count) iofpga_hal->iofpga_hal_set_inst_count(mapped);
    return 0;
}

int swd_iofpga_pci_init_mendoro(uint32_t board_type, swd_cb_t *) {
    // The table pointer is bound by swd_iofpga_pci_init. Before that call, or on a build without
    // this slot, the answer is 95.
    if (!iofpga_hal || !iofpga_hal->iofpga_hal_pci_init_mendoro) {
        IOFPGA_TRACE(TP_MENDORO, "[IOFPGA ERROR]: Skipping Mendoro PCI init for board_type:0x%x  platforms\n", board_type);
        return 95;
    }
    char err[IOFPGA_INIT_TEXT_LEN] = "", dbg[IOFPGA_INIT_TEXT_LEN] = "";
    int rc = iofpga_hal->iofpga_hal_pci_init_mendoro(iofpga_pci_inst_list, err, dbg, board_type);
    if (rc != 0) {
        err[sizeof err - 1] = dbg[sizeof dbg - 1] = '\0';
        IOFPGA_TRACE(TP_MENDORO, "[IOFPGA ERROR]: Failed to get Mendoro PCI info from HAL: Reason(%s) dbg(%s)\n", err, dbg);
        return rc;
    }
    // The block stored by swd_iofpga_pci_init is used; the one passed in is ignored.
    swd_cb_t *cb = swd_cb_ptr;
    if (iofpga_pci_inst_list[3].valid) {
        if (!map_inst(3, cb)) return 2;
    } else {
        if (cb) cb->iofpga_inst[3].fd = -1;
        IOFPGA_TRACE(TP_NOT_DONE, "[IOFPGA]: PCI init not done for Mendoro inst : %d\n", 3);
    }
    // Adds one to the count that the first init stored, so it needs both the getter and the
    // setter.
    if (iofpga_hal->iofpga_hal_get_inst_count && iofpga_hal->iofpga_hal_set_inst_count)
        iofpga_hal->iofpga_hal_set_inst_count(iofpga_hal->iofpga_hal_get_inst_count() + 1);
    return 0;
}

// Fixed to instance 0, so neither the instance range test nor psu_check applies here.
int iofpga_pci_read_memory(uint32_t offset, uint32_t *value) { return do_read(offset, value, 0); }
int iofpga_pci_write_memory(uint32_t offset, uint32_t value) { return do_write(offset, value, 0); }

int iofpga_pci_read_memory_v2(uint32_t offset, uint32_t *value, uint8_t inst) {
    // Must come before the other two calls, because window() indexes the list without a range test
    // of its own.
    if (inst >= IOFPGA_INST_MAX) return 22;
    psu_check(offset, inst, false);
    return do_read(offset, value, inst);
}

int iofpga_pci_write_memory_v2(uint32_t offset, uint32_t value, uint8_t inst) {
    if (inst >= IOFPGA_INST_MAX) return 22;
    psu_check(offset, inst, true);
    return do_write(offset, value, inst);
}

uint8_t iofpga_pci_access_check(uint32_t tid, uint32_t enable) {
    swd_cb_t *cb = swd_cb_ptr;
    if (!cb) return 0;
    if (enable) {
        __atomic_store_n(&cb->iofpga_access_tid, static_cast<int32_t>(tid), __ATOMIC_RELAXED);
        IOFPGA_TRACE(TP_CHECK, "[IOFPGA]: Enable PCI concurrence access check, TID = 0x%x.\n", tid);
    } else {
        __atomic_store_n(&cb->iofpga_access_tid, static_cast<int32_t>(kCheckOff), __ATOMIC_RELAXED);
        IOFPGA_TRACE(TP_CHECK, "[IOFPGA]: Disable PCI concurrence access check.\n");
    }
    uint8_t b = static_cast<uint8_t>(enable & 0xFF);
    __atomic_store_n(&cb->iofpga_access_check, b, __ATOMIC_RELAXED);
    return b;
}

} // extern "C"
