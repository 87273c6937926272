// Test and debug operations of the "PWR" service: simulated faults and warnings written into a
// daxel H7 module, every fan's duty, and the state dumps (the file in the run directory and the
// trace form).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "psu_part2.h"
#include "psu_vdui.h"
#include "swd_seams.h"

namespace psu {
namespace {

// Turns client requests into register writes, fan writes or a text dump, and answers each request
// once through the service's response call. A simulation request passes the gates in the test
// callback, then a bitmap is mapped to a module code, which is stored in the supply's sim_fault
// and written from there to the hardware. That field is the shared state: while it is nonzero,
// further fault and warning requests for the supply are refused, and a clear resets it. The file
// dump builds its whole text in memory before any file is opened, while the trace dump prints
// straight from the same supply table.
constexpr uint32_t kCmdWriteProtect = 0x10, kCmdSimulate = 0xFA, kRegType = 0x28;
constexpr uint32_t kProtectAll = 0x40;
// The first four are codes of the test request and kDebugDump is a code of the debug request. The
// two sets are compared in different callbacks, so the shared value 4 is no conflict.
enum : uint32_t { kOpFault = 2, kOpWarning = 3, kOpClear = 4, kOpFans = 5, kDebugDump = 4 };
constexpr uint32_t kSecondColumn = 0x80000000u;

// One row maps a request bit to two alternative module codes. Index 0 of code and name applies
// when bit 31 of the bitmap is clear, index 1 when it is set. Codes must be nonzero, because 0
// means that nothing matched.
struct SimCode {
    uint32_t bit;
    uint32_t code[2];
    const char *name[2];
};
// The first bit of the fault bitmap found, in this order, selects the code; bit 31 the column.
const SimCode kFaultCodes[] = {
    {0x400, {0x80, 0x20}, {"12V_OVP", "3V3_OVP"}},
    {0x80000, {0x40, 0x10}, {"12V_UVP", "3V3_UVP"}},
    {0x200, {0x8, 0x4}, {"12V_OCP", "3V3_OCP"}},
    {0x1000, {0x8000, 0x4000}, {"OTP_PRI", "OTP_SEC"}},
    {0x100, {0x400, 0x200}, {"FAN_FAULT", "LOW_FAN_SPEED"}},
    {0x40000, {0x100, 0x100}, {"INPUT_UV", "INPUT_UV"}},
    {0x1000000, {0x800, 0x800}, {"Communication Error (PMBus reset)", "Communication Error (PMBus reset)"}},
};
// Warnings share the row layout, so bitmap 0x1 gives 0x2000 and 0x80000001 gives 0x1000. A bitmap
// without bit 0 selects nothing.
const SimCode kWarningCodes[] = {{0x1, {0x2000, 0x1000}, {"OTP_PRI_WARN", "OTP_SEC_WARN"}}};

const char *const kDumpName = "pem_dump";

// Appends one formatted piece of at most 255 characters. snprintf returns the length the full text
// would have had, so a result of 300 must be cut to 255 here, or append would read past the
// buffer. A formatting error appends nothing.
template <typename... A> void line(std::string &out, const char *fmt, A... a) {
    char b[256];
    const int n = std::snprintf(b, sizeof b, fmt, a...);
    if (n > 0) out.append(b, size_t(n) < sizeof b ? size_t(n) : sizeof b - 1);
}

std::string dump_text() {
    std::string s;
    line(s, "PWR driver capi_hdl: %p; ha_role: %d; node_ip 0x%x;\n", psu_cb.client[kClientSensor], psu_cb.role, psu_cb.node_ip);
    for (uint32_t p = 0; valid_psu(p); ++p) {
        const psu_pem_info_t &pm = psu_cb.pem[p];
        line(s, "\n*** PEM [%d] Info ***\n", p);
        line(s, "present: %d; state 0x%x; slot_id: %d\n", pm.present, pm.flags, pm.slot_id);
        // An absent supply gets only its heading and this first line.
        if (!pm.present) continue;
        line(s, "ac_pwr_ok: %d, dc_pwr_ok: %d\n", pm.input_ok, pm.output_ok);
        // The precisions bound the read to 12 and 19 characters, even if a field has no
        // terminating zero within them.
        line(s, "board_id: 0x%x; SN: %.12s; PID: %.19s; \n", pm.fru_type, pm.serial, pm.pid);
        line(s, "hw_event 0x%x; faults 0x%x; warnings 0x%x\n\n", pm.hw_events, pm.faults, pm.warnings);
        line(s, "HW ver %d.%d; hours_used %d\n", pm.hw_major, pm.hw_minor, pm.hours_used);
        for (uint32_t t = 0; t < PSU_SENSOR_TYPES; ++t) {
            // The count and the array pointer are tested separately, so a count without an array
            // is never followed.
            if (!pm.sensor_cnt[t] || !pm.sensors[t]) continue;
            line(s, " - sensor[%d] (0:temp,1:volt,2:curr,3:speed,4:led) info\n", t);
            for (uint32_t i = 0; i < pm.sensor_cnt[t]; ++i) {
                const psu_sensor_info_t &r = pm.sensors[t][i];
                line(s, "   name: %s, state: 0x%x, tick: %d, delta: %d, pollR: %d, req_pwm: %d\n", r.name, r.state, r.poll_tick,
                     r.hysteresis, r.poll_rate, r.fan_pwm);
                line(s, "     value: %d, fault_event: 0x%x, type : %d, driver Id %d, hw_events 0x%x\n", r.value, r.err_flags,
                     r.type, r.dev_addr, r.last_status);
            }
        }
    }
    return s;
}

// Continues after a short write from the first unwritten byte and retries when a signal
// interrupts. A return of 0 counts as failure, since the loop would otherwise make no progress. An
// empty string succeeds without a write.
bool write_all(int fd, const std::string &s) {
    for (size_t at = 0; at < s.size();) {
        const ssize_t n = ::write(fd, s.data() + at, s.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// The dump goes to a new file of the daemon's run directory, created exclusively and never
// through a link, then renamed over the last one: a planted file or link is never written.
bool write_dump_file() {
    const char *dir = vtrace_run_dir();
    if (!dir || !*dir) {
        terr("Failed to create file %s: no run directory\n", kDumpName);
        return false;
    }
    // The process id and this counter make the temporary name, for example pem_dump.1234.1, so
    // each attempt of one process asks for a new name. It lies in the same directory as the target
    // because rename cannot cross file systems.
    static uint32_t seq;
    const std::string path = std::string(dir) + "/" + kDumpName;
    const std::string tmp = path + "." + std::to_string(getpid()) + "." + std::to_string(++seq);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        terr("Failed to create file %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool ok = write_all(fd, dump_text());
    // Close runs even after a failed write, so the descriptor is not leaked. Its result counts
    // too, because some file systems report a write error only at close.
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) {
        terr("Failed to write file %s: %s\n", path.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        // The previous dump stays in place on this path, as only a successful rename replaces it.
        return false;
    }
    return true;
}

// Sets result and text together and traces the text, which is cut to the answer's field. The
// callers start from a zeroed answer, so a request that never gets here is answered with result 0
// and no text.
template <typename... A> void set_text(vdui_test_oper_answer_t &a, int32_t status, const char *fmt, A... args) {
    a.result = status;
    std::snprintf(a.error_text, sizeof a.error_text, fmt, args...);
    tmain("%s: %s\n", "halvorn_psu_vdui_capi_run_test_oper_cb", a.error_text);
}

// Every present supply's fans to one duty; the first failed write's code, 0 when all went.
uint64_t set_all_fans(uint32_t duty, uint32_t &failed_psu) {
    uint64_t first = 0;
    for (uint32_t p = 0; valid_psu(p); ++p) {
        psu_pem_info_t &pm = psu_cb.pem[p];
        if (!pm.present) continue;
        for (uint32_t i = 0; i < pm.sensor_cnt[PSU_SENSOR_FAN] && pm.sensors[PSU_SENSOR_FAN]; ++i) {
            const uint64_t rc = halvorn_psu_write_sensor_val(&pm.sensors[PSU_SENSOR_FAN][i], duty, kPmbusFanCommand1, 2);
            tmain("set speed %d for PM %d fan %d, rc = 0x%lx\n", duty, p, i, rc);
            if (rc && !first) first = rc, failed_psu = p;
        }
    }
    return first;
}

// The order matters: selecting stores the code in sim_fault, and the injection reads it from
// there. The caller has already checked that the supply is present, of the H7 family and has no
// simulation pending.
void simulate(vdui_test_oper_answer_t &a, uint32_t p, int32_t slot, uint32_t op, bool has_bitmap, uint32_t bitmap) {
    const bool fault = op == kOpFault;
    if (!has_bitmap) {
        set_text(a, kResInvalid, fault ? "Missing simulation faults bitmap value for slot %d" : "Missing simulation warns bitmap value for slot %d", slot);
        return;
    }
    // A bitmap that matches no row leaves sim_fault at 0, so a corrected request can follow at
    // once.
    if (!psu_sim_select_fault_code(p, bitmap, fault ? 1 : 0)) {
        set_text(a, kResInvalid, fault ? "passed Invlide fault 0x%x for slot %d" : "passed invlide warn 0x%x for slot %d", bitmap, slot);
        return;
    }
    if (const uint64_t rc = psu_sim_inject(p, op)) {
        // Nothing is simulated: a new request may follow without a clear.
        psu_cb.pem[p].sim_fault = 0;
        set_text(a, int32_t(uint32_t(rc)), "Failed to write simulation into power module for slot %d, rc 0x%lx", slot, rc);
    }
}

} // namespace

void write_pem_dump() { write_dump_file(); }

} // namespace psu

using namespace psu;

extern "C" {

// Stores the chosen code in sim_fault, replacing what was there, and returns it; 0 means an
// invalid supply or no known bit. Table order decides, not bit order: 0x80200 contains 0x80000 and
// 0x200, and the 0x80000 row comes first, giving 0x40. With bit 31 added, 0x80080200 gives 0x10.
uint32_t psu_sim_select_fault_code(uint32_t p, uint32_t bitmap, uint32_t fault) {
    if (!valid_psu(p)) return 0;
    const uint32_t col = bitmap & kSecondColumn ? 1 : 0;
    uint32_t code = 0;
    const char *name = nullptr;
    auto pick = [&](const auto &table) {
        for (const SimCode &c : table)
            if (bitmap & c.bit) {
                code = c.code[col], name = c.name[col];
                return;
            }
    };
    if (fault) pick(kFaultCodes);
    else pick(kWarningCodes);
    psu_cb.pem[p].sim_fault = code;
    // The name is set only together with a code, so testing the code keeps a null name out of the
    // message.
    if (code) emit(ysm_msg_rec_psu_pm_fault_set_by_test_tool_getfn(), int(p), name);
    return code;
}

// Writes the code already held in sim_fault, so selection must come first for a fault or warning.
// A supply outside the H7 family, or an op not handled here, returns 0 without a write.
uint64_t psu_sim_inject(uint32_t p, uint32_t op) {
    if (!valid_psu(p) || !is_psu_daxel_family_H7_type(p)) return 0;
    const uint32_t code = psu_cb.pem[p].sim_fault;
    uint64_t rc = 0;
    if (op == kOpFault || op == kOpWarning) {
        // The protection register is set to 0 before the simulation code is written, and the code
        // is skipped if that write fails. Protection then stays off until a clear operation writes
        // 0x40.
        rc = halvorn_psu_write_hw_register(p, kRegType, kCmdWriteProtect, 2, 0, 0);
        swd_sleep_ms(1);
        if (!rc) rc = halvorn_psu_write_hw_register(p, kRegType, kCmdSimulate, 2, code, 0);
        tmain("Insert fault for PM%d: cmd 0x%x, fault 0x%x\n", p, kCmdSimulate, code);
    } else if (op == kOpClear) {
        // The clear goes first, while protection is still off; restoring protection before it
        // would put the write behind the lock.
        rc = halvorn_psu_write_hw_register(p, kRegType, kCmdSimulate, 2, 0, 0);
        swd_sleep_ms(1);
        // Write protection goes back on even when the clear failed.
        const uint64_t wp = halvorn_psu_write_hw_register(p, kRegType, kCmdWriteProtect, 2, kProtectAll, 0);
        // When both writes fail, the clear's code is the one returned.
        if (!rc) rc = wp;
    }
    if (rc) terr("%s: PM%d op %d write failed, rc 0x%lx\n", "psu_sim_inject", p, op, rc);
    return rc;
}

// The order of the tests is part of the behaviour: the slot is resolved first, then the fan
// operation, then presence, H7 family and a pending simulation. Later branches index the supply
// table with p and rely on it being non-negative.
void halvorn_psu_vdui_capi_run_test_oper_cb(vdui_client_t *c, const vdui_test_oper_t *m, uint32_t id) {
    vdui_test_oper_answer_t a{};
    if (!m) {
        set_text(a, kResInvalid, "Missing test operation");
        vdui_resp_run_test_oper(c, &a, 1, 0, id);
        return;
    }
    a.eid = m->eid;
    a.code = m->code;
    // A request without an EID gets -1 for slot and supply, and so ends in the not-found answer,
    // whatever its operation.
    const int32_t slot = m->has_eid ? int32_t(m->eid.card) : -1;
    const int32_t p = m->has_eid ? halvorn_psu_plugin_is_pem_slot(slot) : -1;
    if (p < 0) {
        set_text(a, kResNotFound, "Invalid slot %d in EID ", slot);
    } else if (m->code == kOpFans) {
        // Fan duty applies to all present supplies, so the slot only has to resolve to a supply;
        // that supply itself may be absent.
        tmain(" set speed %d\n", m->value);
        uint32_t failed = 0;
        if (const uint64_t rc = set_all_fans(m->value, failed))
            set_text(a, int32_t(uint32_t(rc)), "Failed to set fan duty %d of PM%d, rc 0x%lx", m->value, failed, rc);
    } else if (!psu_cb.pem[p].present) {
        set_text(a, kResNotFound, "power module not present for slot %d", slot);
    } else if ((m->code == kOpFault || m->code == kOpWarning) && !is_psu_daxel_family_H7_type(uint32_t(p))) {
        set_text(a, kResRefused, "The PSU type 0x%x in slot %d does not support fault simulation.", psu_cb.pem[p].fru_type, slot);
    } else if ((m->code == kOpFault || m->code == kOpWarning) && psu_cb.pem[p].sim_fault) {
        set_text(a, kResRefused,
                 "Another simulation fault/warn inserted for slot %d, please clear fault, wait for 5 seconds, then retry.", slot);
    } else if (m->code == kOpClear) {
        // The pending mark is dropped before the write, so a failed clear does not block the next
        // simulation request. On a supply outside the H7 family nothing is written and the clear
        // is answered as successful.
        psu_cb.pem[p].sim_fault = 0;
        if (const uint64_t rc = psu_sim_inject(uint32_t(p), kOpClear))
            set_text(a, int32_t(uint32_t(rc)), "Failed to clear simulation in power module for slot %d, rc 0x%lx", slot, rc);
    } else if (m->code == kOpFault) {
        simulate(a, uint32_t(p), slot, kOpFault, m->has_fault_bitmap, m->fault_bitmap);
    } else if (m->code == kOpWarning) {
        simulate(a, uint32_t(p), slot, kOpWarning, m->has_warn_bitmap, m->warn_bitmap);
    } else {
        set_text(a, kResRefused, "Unknown operation value %d received for slot %d", m->code, slot);
    }
    if (const int rc = vdui_resp_run_test_oper(c, &a, 1, 0, id))
        terr("%s CAPI message send error=0x%x\n", "halvorn_psu_vdui_capi_run_test_oper_cb", rc);
}

// The dump's failure is the answer's: the operation exists for the file.
void halvorn_psu_vdui_capi_set_debug_oper_cb(vdui_client_t *c, const vdui_debug_oper_t *m, uint32_t id) {
    const char *fn = "halvorn_psu_vdui_capi_set_debug_oper_cb";
    vdui_debug_oper_answer_t a{};
    // A null request is answered as operation 0 and refused like an unknown one.
    a.op = m ? m->op : 0;
    if (m && m->op == kDebugDump) {
        if (!write_dump_file()) {
            a.status = kResRefused;
            std::snprintf(a.text, sizeof a.text, "Failed to create file %s in the run directory", kDumpName);
        }
    } else {
        a.status = kResRefused;
        std::snprintf(a.text, sizeof a.text, "Unknown operation value of '%d' received", int(a.op));
    }
    // Text is flagged only for a nonzero status, so a successful dump is answered without any.
    if (a.status) {
        a.has_text = 1;
        tmain("%s: %s\n", fn, a.text);
    }
    if (const int rc = vdui_resp_set_debug_oper(c, &a, 1, 0, id)) terr("%s CAPI message send error=0x%x\n", fn, rc);
}

void psu_write_pem_dump(void) { write_dump_file(); }

// Unlike the file dump, this one does not stop at an absent supply: its sensors are traced as long
// as the table still holds them.
void halvorn_psu_util_dump_all_state(void) {
    for (uint32_t p = 0; valid_psu(p); ++p) {
        const psu_pem_info_t &pm = psu_cb.pem[p];
        tmain("*** PEM [%d] Info ***\n", p);
        tmain("PEM state = 0x%x, slot_id = %d\n", pm.flags, pm.slot_id);
        tmain("err_chk_tick = %d, err_fan_cnt=%d, capi_hdl=0x%p\n\n", pm.err_chk_tick, pm.err_fan_cnt, psu_cb.client[kClientSensor]);
        for (uint32_t t = 0; t < PSU_SENSOR_TYPES; ++t) {
            if (!pm.sensor_cnt[t] || !pm.sensors[t]) continue;
            tmain(" - sensor[%d] info\n", t);
            for (uint32_t i = 0; i < pm.sensor_cnt[t]; ++i) {
                const psu_sensor_info_t &r = pm.sensors[t][i];
                tmain("   state = 0x%x, tick = %d, delta = %d, poll = %d\n", r.state, r.poll_tick, r.hysteresis, r.poll_rate);
                // Value, margin and fault flags are traced for fans only.
                if (t != PSU_SENSOR_FAN) continue;
                tmain("   value = %d\n", r.value);
                tmain("   margin = %d, , fault = 0x%x\n", r.margin, r.err_flags);
            }
        }
    }
}

} // extern "C"
