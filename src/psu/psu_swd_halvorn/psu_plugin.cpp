// The plug-in's entry, its thread with its own loop and timer tree, the main poll and the
// notifications of the registry. Everything that changes the supplies' records runs on the
// plug-in's loop: the registry's threads only hand their events over.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "iofpga_access.h"
#include "iofpga_lib.h"
#include "levm.h"
#include "mgd_timer.h"
#include "psu_internal.h"
#include "psu_part2.h"
#include "swd_seams.h"
#include "swd_util.h"

extern "C" {
// Zeroed once in halvorn_psu_swd_plugin_init before the thread exists. The role, node address,
// node id flag, supply count and ready flag cross threads and are accessed atomically; the loop's
// own fields are plain.
psu_cb_t psu_cb;
// Read once by the plug-in's thread, before the inventory and the first presence scan, because
// presence_row picks the register layout of the four-slot chassis from it.
uint32_t fpga_version;
pid_t psu_tid;
}

namespace psu {
namespace {

// The numbers are both the timer leaf's type and the index into interval, leaf and client of
// psu_cb. timer_init starts no leaf for kLeafLed.
enum : uint16_t { kLeafSensors = 0, kLeafLed = 1, kLeafStatus = 2, kLeafHourly = 3 };
constexpr uint32_t kRingSize = 32768, kRingPoints = 361, kStartSleepMs = 10000;
// Status values sent to the client and kept in last_status, where poll_sensor compares them to
// avoid repeating a report.
constexpr uint32_t kStatusSensor = 16, kStatusReadErr = 32, kStatusFault = 64;
constexpr uint32_t kFaultReadErr = 0x8000000, kWarnInputFault = 0x4, kMiscFanWarn = 0x100;
// Bits of a sensor's err_flags. While either is set, a changed value is still pushed but does not
// send the normal status with it.
constexpr uint32_t kErrFanFault = 0x400000, kErrRead = 0x800000;
// Bounds of the low input band on a DC supply, both ends included: 40000 to 43999 in general, 0 to
// 44000 on the vorra group.
constexpr int32_t kLowInLo = 40000, kLowInHi = 43999, kVorraLowInHi = 44000;

// Zero-reading counters shared by every sensor of a type on every supply (fan, voltage, current,
// temperature), and the once-per-process flags.
uint32_t g_zero_cnt[4];
bool g_access_registered;

// The acquire pairs with the release store at the end of plugin_thread's setup, so a registry
// thread that sees 1 also sees the finished loop and inventory.
bool ready() { return psu_cb.ctx && __atomic_load_n(&psu_cb.ctx->ready, __ATOMIC_ACQUIRE); }

// One supply with a soaking alarm is enough to make the status leaf come back after 1 second
// instead of its normal interval.
bool any_alarm_soaking() {
    for (uint32_t p = 0; valid_psu(p); ++p)
        if (psu_cb.pem[p].alarm_soaking) return true;
    return false;
}

// Index of the zero-reading counter of a sensor type; -1 for a type without one.
int zero_index(const psu_sensor_info_t &s) {
    switch (s.type) {
    case PSU_SENSOR_FAN: return 0;
    // Only a voltage whose name contains "Input" has a counter; other voltages and the power
    // sensors skip the zero check altogether.
    case PSU_SENSOR_VOLT: return std::strstr(s.name, "Input") ? 1 : -1;
    case PSU_SENSOR_CURR: return 2;
    case PSU_SENSOR_TEMP: return 3;
    default: return -1;
    }
}

void send_status(psu_sensor_info_t &s, uint32_t status) {
    halvorn_psu_vdui_capi_notify_sensor_status(&s, status);
    // Set after the report, so that last_status holds what was sent last; the input fault and
    // recovery branches of poll_sensor send only when it differs.
    s.last_status = status;
}

// A power sensor's value: voltage times current of the same index, in mW.
bool power_value(const psu_pem_info_t &pm, uint32_t idx, int32_t &v) {
    // Uses the values stored by earlier polls, not fresh readings, and needs both a voltage and a
    // current at this index; otherwise the caller turns false into code 22.
    if (idx >= pm.sensor_cnt[PSU_SENSOR_VOLT] || idx >= pm.sensor_cnt[PSU_SENSOR_CURR]) return false;
    // The product needs 64 bits: 54000 times 50000 is 2700000000, past the int32_t limit, while
    // the result after the division, 2700000, fits again.
    v = int32_t(int64_t(pm.sensors[PSU_SENSOR_VOLT][idx].value) * pm.sensors[PSU_SENSOR_CURR][idx].value / 1000);
    return true;
}

// One sensor of the poll; true when its value changed (to be pushed).
bool poll_sensor(uint32_t p, psu_pem_info_t &pm, psu_sensor_info_t &s, uint32_t idx, uint32_t interval) {
    // Sensors of page 1 get this bit already in build_sensors, so they are read without a client's
    // configuration.
    if (!(s.state & PSU_S_POLL)) return false; // the client's polling configuration sets it
    // Counted in seconds. With the 5 second interval and a poll_rate of 30 the ticks run 5, 10 up
    // to 30, so the sensor is read on every sixth pass.
    s.poll_tick += interval;
    // Stands before the rate check, so the thresholds are tried again on each pass until they are
    // set. The sensor is not read before that, and its first reading comes on a later pass.
    if (s.type == PSU_SENSOR_TEMP && !s.thresholds_ready) {
        if (halvorn_psu_vdui_capi_update_temp_threshold(&s) == 0) {
            s.thresholds_ready = 1;
            tinfo("PEM %d Sensor %s set threshold OK.\n", p, s.name);
        }
        return false;
    }
    if (s.poll_tick < s.poll_rate) return false;
    s.poll_tick = 0;
    // With an input fault the sensors are not read at all. The fault goes out once per sensor, and
    // a running low input soak is dropped so that it starts afresh after the fault.
    if (pm.warnings & kWarnInputFault) {
        if (s.last_status != kStatusFault) send_status(s, kStatusFault);
        s.low_in_soak = 0;
        return false;
    }
    if (s.type == PSU_SENSOR_FAN && (pm.misc & kMiscFanWarn)) {
        // The bit makes the fan fault go out once. It is cleared below, when a good reading
        // follows the end of the warning.
        if (!(s.err_flags & kErrFanFault)) {
            s.err_flags |= kErrFanFault;
            send_status(s, kStatusFault);
            tinfo("PEM[%d] fan fault set.\n", p);
        }
        return false;
    }
    int32_t v = 0;
    uint64_t rc = 0;
    if (s.type == PSU_SENSOR_POWER) rc = power_value(pm, idx, v) ? 0 : 22;
    else rc = halvorn_psu_read_sensor_val(&s, &v);
    // A page 1 value is only kept in the record: it takes no part in status reports, soaking,
    // hysteresis or the push.
    if (s.page == 1) {
        s.value = v;
        return false;
    }
    if (rc) {
        tinfo("%s: read sensor %s error = 0x%lx\n", "psu_main_timer_handler", s.name, rc);
        s.low_in_soak = 0;
        // The bus was held by someone else, which is no sensor failure, so nothing is reported.
        // After a busy answer the force bit makes the next good reading go out even if it hardly
        // changed.
        if (rc == PSU_RC_SKIPPED || rc == PSU_RC_FPD_BUSY) {
            if (rc == PSU_RC_FPD_BUSY) s.state |= PSU_S_FORCE;
            return false;
        }
        pm.faults |= kFaultReadErr;
        // A read error is reported once until a good reading clears the bit, except code 9, which
        // is sent on each failure. Code 22, such as a power sensor without its pair, marks the
        // supply but is never sent.
        if (rc != 22 && (!(s.state & PSU_S_READ_ERR_REPORTED) || rc == 9)) {
            s.err_flags |= kErrRead;
            send_status(s, kStatusReadErr);
            s.state |= PSU_S_READ_ERR_REPORTED;
        }
        return false;
    }
    // Zero readings (low input for a voltage) right after an insertion are the supply settling:
    // skipped while the shared counter of the type is 5 or less; a counter at 6 stays there.
    const int zi = zero_index(s);
    // For an input voltage everything up to 41999 counts as zero, so a value of 42000 already
    // passes as a real reading.
    const bool zero = zi >= 0 && (zi == 1 ? v <= 41999 : v == 0);
    // With the counter at 0, six zero readings are skipped and the seventh is taken. The counter
    // is shared, so two fans at zero use it up in three rounds. A real reading before that starts
    // the count again.
    if (zi >= 0 && g_zero_cnt[zi] <= 5) {
        if (zero) {
            static const char *const kFmt[4] = {"%s:soak_fan_speed:%d current speed:%d\n", "%s:soak_volt:%d current volt:%d\n",
                                                "%s:soak_current:%d current current:%d\n", "%s:soak_temp:%d current temp:%d\n"};
            tinfo(kFmt[zi], s.name, g_zero_cnt[zi], v);
            ++g_zero_cnt[zi];
            return false;
        }
        g_zero_cnt[zi] = 0;
    }
    pm.faults &= ~kFaultReadErr;
    // First good reading after a reported error. A fan that now reads 0 goes to fault instead of
    // normal, and clearing the reported bit lets the next error be sent again.
    if (s.err_flags & kErrRead) {
        s.err_flags &= ~kErrRead;
        if (s.type == PSU_SENSOR_FAN) s.err_flags &= ~kErrFanFault;
        send_status(s, s.type == PSU_SENSOR_FAN && v == 0 ? kStatusFault : kStatusSensor);
        s.state &= ~PSU_S_READ_ERR_REPORTED;
    } else if (s.last_status != kStatusSensor) {
        if (s.type == PSU_SENSOR_FAN) s.err_flags &= ~kErrFanFault;
        send_status(s, kStatusSensor);
    }
    if (s.type == PSU_SENSOR_VOLT && std::strstr(s.name, "Input") && pm.dc) {
        const bool vorra = vorra_group(chassis());
        const bool low = vorra ? (v >= 0 && v <= kVorraLowInHi) : (v >= kLowInLo && v <= kLowInHi);
        if (low) {
            // Soaking starts only from a stored value above the band. For example, 48000 stored
            // and 43000 read sets 3; the next two low readings count to 2 and 1, and the fourth
            // low one is accepted. Until then the stored value stays 48000.
            if (s.low_in_soak == 0 && s.value > kLowInHi) {
                s.low_in_soak = 3;
                tinfo("Sensor %s observed low input voltage,start soaking (%d).\n", s.name, s.low_in_soak);
                return false;
            }
            if (s.low_in_soak > 1) {
                --s.low_in_soak;
                tinfo("Sensor %s low input voltage soaking in progress (%d).\n", s.name, s.low_in_soak);
                return false;
            }
            if (s.low_in_soak == 1) {
                s.low_in_soak = 0;
                tinfo("Sensor %s low input voltage can be declared.\n", s.name);
            }
        } else if (s.low_in_soak) {
            // The input left the band before the soak ran out, so this reading is handled like any
            // other and a later dip soaks from 3 again.
            tinfo("Sensor %s low input voltage soaking ends (%d).\n", s.name, s.low_in_soak);
            s.low_in_soak = 0;
        }
    }
    if (pm.hw_events || pm.faults || pm.warnings || pm.misc)
        tinfo("PEM[%d] sensor[%d][%d] value under fault is %d(%d).\n", p, s.type, idx, v, s.value);
    // Taken in 64 bits so that the difference of two extreme values cannot overflow.
    const int64_t diff = int64_t(v) - s.value;
    // The comparison is with the last accepted value, so slow drift adds up. With a hysteresis of
    // 10 and 12000 stored, 12009 is dropped and 12010 is stored and pushed.
    if ((diff < 0 ? -diff : diff) >= int64_t(s.hysteresis) || (s.state & PSU_S_FORCE)) {
        s.value = v;
        s.state |= PSU_S_UPDATED;
        s.state &= ~PSU_S_FORCE;
        if (!s.err_flags) send_status(s, kStatusSensor);
        return true;
    }
    return false;
}

// Leaf 2 of one supply: status decode, soak count, and the report once it has soaked.
void status_leaf(uint32_t p, psu_pem_info_t &pm) {
    // Decoding comes first and runs on each pass, also for a supply that still soaks or was
    // reported long ago.
    halvorn_psu_decode_status(p, 1);
    // Leaves two cases: a supply still counting down, and one whose count is over but whose
    // insertion was not yet reported.
    if (pm.soak <= 0 && pm.reported) return;
    // The countdown itself sits in the trace's argument, so taking the trace out would stop the
    // soak. From 4 at 5 seconds a pass it reaches 0 on the fourth pass.
    if (pm.soak > 0) tmain("PEM %d soak cnt now %d\n", p, --pm.soak);
    if (pm.soak != 0) return;
    // A supply already present at arming has reported set from the start, so its client gets the
    // supply's data and no insertion event.
    if (pm.reported && (pm.flags & PSU_F_SW_READY)) {
        halvorn_psu_vdui_capi_notify_pem_eid_data(p);
        tmain("PEM %d send pem data only\n", p);
        halvorn_psu_force_leds(p);
    } else if (pm.reported) {
        // Nothing is lost here: with the soak at 0, halvorn_psu_plugin_ready_signal_to_client
        // sends the event itself once readiness is signalled.
        tmain("PEM %d SW not ready\n", p);
    } else {
        if (halvorn_psu_vdui_capi_notify_oir_event(p, 1, 1, nullptr))
            terr("%s: Failed in OIR event PEM %d\n", "psu_main_timer_handler", p);
        // Set whether or not the event went through, so this leaf sends the insertion once and
        // does not repeat it on later passes.
        pm.reported = 1;
        tmain("PEM %d send notify_oir_event\n", p);
        if (delta_group(chassis())) halvorn_psu_read_mfr_revision(p);
        if (!mirrow_group(chassis())) halvorn_pem_get_fw_version(p, 0);
        if (lumbo_group(chassis())) halvorn_pem_fpd_is_hw_model_supported(p);
        halvorn_psu_force_leds(p);
    }
}

void main_timer_handler(mgd_timer_tree_t *tree, void *) {
    // check_access is set when a client sends a polling configuration; the flag limits the
    // registration to one for the life of the process.
    if (check_access && !g_access_registered) {
        g_access_registered = true;
        iofpga_pci_access_check(uint32_t(psu_tid), 1);
    }
    while (mgd_timer_leaf_t *leaf = mgd_timer_tree_first_expired(tree)) {
        const uint16_t type = mgd_timer_leaf_get_type(leaf);
        // Stopped before any work, so the search for expired leaves moves on. A leaf that is kept
        // is started again at the end of the pass, which puts the length of the pass on top of its
        // interval.
        mgd_timer_leaf_stop(leaf);
        if (type != kLeafSensors && type != kLeafStatus && type != kLeafHourly) continue; // dropped for good
        // Runs before the supplies are walked, so that insertions and removals are already in the
        // records. Without the interrupt flag the last argument selects nothing and all slots are
        // scanned.
        if (psu_cb.armed) halvorn_update_pem_presence(0, 0, psu_cb.pem_cnt);
        uint32_t changed = 0;
        for (uint32_t p = 0; valid_psu(p); ++p) {
            psu_pem_info_t &pm = psu_cb.pem[p];
            if (!psu_cb.client[type] || !(pm.flags & PSU_F_INIT) || !(pm.flags & PSU_F_IDPROM_TRIED)) {
                // The soak must go on without a client: outside the vorra group the service starts
                // only when each present supply has soaked, so waiting for a client here would
                // block both for good.
                if (type == kLeafStatus && pm.soak > 0 && ((pm.flags & PSU_F_INIT) || pm.present))
                    tmain("PEM %d soak cnt now %d\n", p, --pm.soak);
                continue;
            }
            // Sensors wait for the readiness signal, but the status leaf must run before it
            // because it carries the soak and the insertion report.
            if (!(pm.flags & PSU_F_SW_READY) && type != kLeafStatus) continue;
            if (type == kLeafStatus) {
                status_leaf(p, pm);
            } else if (type == kLeafSensors) {
                for (uint32_t t = 0; t < PSU_SENSOR_LED; ++t)
                    for (uint32_t i = 0; i < pm.sensor_cnt[t] && pm.sensors[t]; ++i)
                        changed += poll_sensor(p, pm, pm.sensors[t][i], i, psu_cb.interval[type]) ? 1 : 0;
            }
        }
        // One push covers the whole pass over all supplies; poll_sensor only marks the changed
        // records and counts them.
        if (changed) halvorn_psu_vdui_capi_push_sensor_data(type, changed);
        // Only the status leaf is sped up. The sensor leaf must keep its interval, because
        // poll_sensor adds that same number to its ticks.
        const uint32_t ms = (type == kLeafStatus && any_alarm_soaking() ? 1 : psu_cb.interval[type]) * 1000;
        mgd_timer_leaf_start(leaf, &ms);
    }
    // Tried again on each timer run until the service is up, so a start refused for a missing
    // address or a running soak needs no further event.
    if (!psu_cb.service_active) capi_service_init();
}

uint64_t timer_init() {
    mgd_timer_tree_t *tree = mgd_timer_tree_new(0, 0);
    if (!tree) {
        terr("%s: failed in mgd_timer_tree_new\n", "halvorn_psu_plugin_timer_init");
        return PSU_RC_NO_TIMER;
    }
    if (levm_attach_tree_timer(psu_cb.loop, tree, main_timer_handler, 0, 0, 0, nullptr) != 0) {
        terr("%s: failed in levm_attach_tree_timer\n", "halvorn_psu_plugin_timer_init");
        // The tree is freed here only while the loop does not have it; later failures leave it
        // attached, and the caller destroys the loop.
        mgd_timer_tree_free(tree);
        return PSU_RC_NO_TIMER;
    }
    psu_cb.tree = tree;
    for (uint16_t t : {kLeafSensors, kLeafStatus, kLeafHourly}) {
        psu_cb.leaf[t] = mgd_timer_leaf_new(tree, 0, t, nullptr);
        const uint32_t ms = psu_cb.interval[t] * 1000;
        if (!psu_cb.leaf[t] || mgd_timer_leaf_start(psu_cb.leaf[t], &ms) != 0) {
            terr("%s: failed in mgd_timer_lead_newwith client_id=%d\n", "halvorn_psu_plugin_timer_init", t);
            return PSU_RC_NO_TIMER;
        }
    }
    return 0;
}

void on_ready(void *);

void end_thread() {
    // With the pointer cleared, post refuses further work instead of queuing it to a destroyed
    // loop.
    levm_destroy(psu_cb.loop);
    psu_cb.loop = nullptr;
}

// The order of the setup matters: loop, trace rings, FPGA version, inventory, arming, timers, and
// only then the ready flag. Until the rings are open, failures go to stderr.
void *plugin_thread(void *) {
    swd_set_thread_name("Plugin_PSU");
    psu_cb.loop = levm_create("halvorn_psu_swd_plugin_thread", 0);
    if (!psu_cb.loop) {
        std::fprintf(stderr, "%s(): levm_create failed!\n", "halvorn_psu_plugin_thread");
        return nullptr;
    }
    const struct {
        vtrace_hdl_t *h;
        const char *name, *fail;
    } kRings[] = {{&psu_cb.tr_main, "psu_main", "%s(): vtrace_open failed for psu_main\n"},
                  {&psu_cb.tr_err, "psu_err", "%s(): vtrace_open failed for PSU_err\n"},
                  {&psu_cb.tr_info, "psu_info", "%s(): vtrace_open failed for psu_info\n"}};
    for (const auto &r : kRings)
        if (vtrace_open_internal(r.h, r.name, kRingSize, kRingPoints, "src/psu/psu_swd_halvorn", "psu_swd_halvorn", nullptr) != 0) {
            std::fprintf(stderr, r.fail, "halvorn_psu_plugin_vtrace_init");
            end_thread();
            return nullptr;
        }
    if (iofpga_pci_read_memory_v2(0x0, &fpga_version, 0) != 0) {
        terr("%s: Faild to get IOFPGA version.\n", "halvorn_psu_plugin_thread");
        end_thread();
        return nullptr;
    }
    psu_tid = gettid();
    tmain("%s %s: PSU SWD Plugin thread running! FPGA version 0x%x. HW Rev: %d.%d.tid 0x%x TID 0x%lx\n\n", __DATE__, __TIME__,
          fpga_version, psu_cb.ctx->card_hw_major, psu_cb.ctx->card_hw_minor, uint32_t(psu_tid),
          uint64_t(pthread_self()));
    swd_sleep_ms(kStartSleepMs);
    // Not fatal: without an inventory psu_cb.pem stays null, the presence scan returns at once,
    // and the thread still runs its loop.
    if (halvorn_psu_plugin_init_chassis_lvl_inv()) terr("%s: Faild in Chassis level inv\n", "halvorn_psu_plugin_thread");
    // A standby card does not wait here: it runs its timers and arms when it becomes master.
    if (master()) arm_master();
    if (timer_init()) {
        terr("%s: Faild in halvorn_psu_plugin_timer_init\n", "halvorn_psu_plugin_thread");
        end_thread();
        return nullptr;
    }
    __atomic_store_n(&psu_cb.ctx->ready, uint8_t(1), __ATOMIC_RELEASE);
    // A role or node id that came while the thread was setting up found it not ready.
    post(on_ready, nullptr);
    levm_block(psu_cb.loop);
    end_thread();
    return nullptr;
}

// ---- Work handed to the loop by the registry's threads ------------------------------------------
void on_role(void *arg) {
    const int32_t role = int32_t(uintptr_t(arg));
    if (role != 1) {
        if (vorra_group(chassis())) halvorn_psu_vdui_deactivate_service();
        return;
    }
    // Losing the role does not clear armed, so a card that becomes master a second time keeps its
    // records and soak counts.
    if (!psu_cb.armed) arm_master();
    if (vorra_group(chassis()))
        for (uint32_t p = 0; valid_psu(p); ++p) psu_cb.pem[p].flags &= ~PSU_F_IDPROM_VALID;
    capi_service_init();
}
void on_node_ip(void *arg) {
    // The argument is nonzero when an address was known before: the service is then taken down
    // first and started again under the new one. A first address only starts it.
    if (arg) halvorn_psu_vdui_deactivate_service();
    capi_service_init();
}
void on_nodeid(void *) {
    // Before arming no presence is known and the init would find nothing to do, so it is left to
    // arm_master, which looks at the node id flag itself.
    if (psu_cb.armed) swd_plugin_hw_init();
    capi_service_init();
}
void on_ready(void *) {
    if (!psu_cb.armed && master()) arm_master();
    if (psu_cb.armed && __atomic_load_n(&psu_cb.nodeid_ready, __ATOMIC_ACQUIRE)) swd_plugin_hw_init();
}
void on_psu_isr(void *arg) {
    // In the scan an interrupt acts only on a removal, and only for the supply passed here.
    if (psu_cb.armed) halvorn_update_pem_presence(0, 1, uint32_t(uintptr_t(arg)));
}

void role_notif(swd_plugin_ctx_t *, uint32_t role) {
    // The role is stored even when the thread is not ready yet; on_ready then finds it through
    // master().
    const int32_t pre = __atomic_exchange_n(&psu_cb.role, int32_t(role), __ATOMIC_ACQ_REL);
    tmain("%s:pre_role:%d role:%d\n\n", "halvorn_psu_swd_plugin_role_notif", pre, role);
    if (pre != int32_t(role) && ready()) post(on_role, reinterpret_cast<void *>(uintptr_t(role)));
}
void cleanup(swd_plugin_ctx_t *) {
    // Only dumps the trace rings that were opened; the thread, its loop and the records stay as
    // they are.
    for (vtrace_hdl_t h : {psu_cb.tr_main, psu_cb.tr_err, psu_cb.tr_info})
        if (h) vtrace_dump(h);
}
void oir_notification(swd_plugin_ctx_t *, uint32_t slot, uint32_t event) {
    tmain("%s: slot %d, event %d \n", "halvorn_psu_swd_plugin_oir_notification", slot, event);
    halvorn_psu_plugin_is_pem_slot(int32_t(slot));
}
void node_ip_notif(swd_plugin_ctx_t *, uint32_t ip) {
    tmain("%s called from slotwarden ,node_ip:0x%x\n", "halvorn_psu_swd_plugin_node_ip_notif", ip);
    const uint32_t before = __atomic_exchange_n(&psu_cb.node_ip, ip, __ATOMIC_ACQ_REL);
    // A repeated address must not restart a running service.
    if (before == ip) return;
    if (before) tmain("%s called from slotwarden.\n", "halvorn_psu_swd_plugin_node_ip_notif");
    if (ready()) post(on_node_ip, reinterpret_cast<void *>(uintptr_t(before != 0)));
}
void isr_handler(swd_plugin_ctx_t *ctx, uint32_t type, void *body) {
    if (!ctx || !body || type != SWD_PLUGIN_ISR_TYPE_PSU) {
        terr("%s: invalid parameters received.\n", "halvorn_psu_swd_plugin_isr_handler");
        return;
    }
    // The body is two 32-bit words, the event type and then the supply index, copied out so that
    // its alignment does not matter.
    uint32_t ev[2];
    std::memcpy(ev, body, sizeof ev);
    // Zero until the chassis inventory publishes the array, so an early interrupt is refused by
    // the range check below.
    const uint32_t count = __atomic_load_n(&psu_cb.pem_cnt, __ATOMIC_ACQUIRE);
    tmain("PSU ISR PSU %d, event type %d max_psu %d.\n", ev[1], ev[0], count);
    if (ev[1] >= count) {
        terr("%s: invalid PSU number - %d\n", "halvorn_psu_swd_plugin_isr_handler", ev[1]);
        return;
    }
    if (ev[0] != 1) {
        tmain("%s: ISR event %d not supported.\n", "halvorn_psu_swd_plugin_isr_handler", ev[0]);
        return;
    }
    post(on_psu_isr, reinterpret_cast<void *>(uintptr_t(ev[1])));
}
void nodeid_ready_notif(swd_plugin_ctx_t *, uint64_t) {
    tmain("Receive nodeid ready notif\n\n");
    // Stored before readiness is looked at, so a notification that comes during setup is picked up
    // by arm_master or on_ready.
    __atomic_store_n(&psu_cb.nodeid_ready, uint8_t(1), __ATOMIC_RELEASE);
    if (!ready() || !post(on_nodeid, nullptr)) tmain("PSU thread init is not ready.\n");
}

} // namespace

// False when there is no loop or the queue refuses. The function runs later on the plug-in's
// thread, so arg must be a value or outlive the call.
bool post(void (*fn)(void *), void *arg) { return psu_cb.loop && levm_delayed_ev_item_enqueue(psu_cb.loop, fn, arg) == 0; }

void arm_master() {
    psu_cb.armed = 1;
    // The initial flag only fills in presence and sends no insertion handling; the supplies found
    // are brought up together by swd_plugin_hw_init.
    halvorn_update_pem_presence(1, 0, psu_cb.pem_cnt);
    uint32_t present = 0;
    // Soak 4 with reported already set makes the status leaf treat these supplies as known ones
    // rather than fresh insertions.
    for (uint32_t p = 0; valid_psu(p); ++p)
        if (psu_cb.pem[p].present) psu_cb.pem[p].soak = 4, psu_cb.pem[p].reported = 1, ++present;
    tmain("%s: PEM count is %d\n", "halvorn_psu_plugin_thread", present);
    if (__atomic_load_n(&psu_cb.nodeid_ready, __ATOMIC_ACQUIRE)) swd_plugin_hw_init();
}

void swd_plugin_hw_init() {
    // Arming and the node id can come in either order and each calls this, so the flag lets the
    // first complete call do the work. Later insertions go through the OIR handling.
    if (psu_cb.hw_init_done) return;
    psu_cb.hw_init_done = 1;
    const char *fn = "halvorn_psu_swd_plugin_hw_init";
    uint32_t working = 0, built = 0;
    for (uint32_t p = 0; valid_psu(p); ++p) {
        if (!psu_cb.pem[p].present) continue;
        if (halvorn_psu_plugin_init_hw(p, 1)) terr("%s: Faild in halvorn_psu_plugin_init_hw, idx=%d\n", fn, p);
        else ++working;
    }
    if (!working) tmain("%s: INIT HW - No working hw PEM!\n", fn);
    for (uint32_t p = 0; valid_psu(p); ++p) {
        // Goes by the IDPROM flag and not by the result of the first loop, so a supply whose
        // hardware init failed after that point still gets its lists.
        if (!(psu_cb.pem[p].flags & PSU_F_IDPROM_TRIED)) continue;
        if (halvorn_psu_plugin_init_pem_lvl_inv(p)) terr("%s: Faild in init_pem_lvl_inv, idx=%d\n", fn, p);
        else ++built;
    }
    if (built) tmain("PSU HW init done\n");
    else tmain("%s: PSU XML - No working PEM!\n", fn);
}

void capi_service_init() {
    const char *fn = "halvorn_psu_capi_service_init";
    // Both the address and the node id are needed; each event that brings one calls here again, so
    // returning early is enough.
    if (!psu_cb.loop || !__atomic_load_n(&psu_cb.node_ip, __ATOMIC_ACQUIRE) ||
        !__atomic_load_n(&psu_cb.nodeid_ready, __ATOMIC_ACQUIRE)) {
        tinfo("%s: wait for IP address. (%d/%d) \n \n", fn, psu_cb.node_ip, psu_cb.nodeid_ready);
        return;
    }
    uint32_t active = 0, soaked = 0;
    for (uint32_t p = 0; valid_psu(p); ++p)
        if (psu_cb.pem[p].present) {
            ++active;
            if (psu_cb.pem[p].soak == 0) ++soaked;
        }
    tinfo("%s:pem_active_cnt:%d pem_ready_cnt:%d\n\n", fn, active, soaked);
    // With two supplies present and one still soaking the counts are 2 and 1, and the start waits.
    // With none present they are 0 and 0 and it goes ahead. The vorra group does not wait.
    if (vorra_group(chassis()) || active == soaked) halvorn_psu_vdui_capi_server_init(psu_cb.loop);
    else tinfo("%s:Waiting for PEM soaking time to expire\n", fn);
}

void refresh_pem(uint32_t p) {
    psu_pem_info_t &pm = psu_cb.pem[p];
    pm.hours_used = 0;
    halvorn_psu_decode_status(p, 0);
    if (master()) {
        // Dropped before the read, so that a failed read does not leave the earlier data marked as
        // valid.
        pm.flags &= ~(PSU_F_IDPROM_VALID | PSU_F_FW_VER);
        halvorn_pem_get_idprom_info(p);
    }
}

} // namespace psu

using namespace psu;

extern "C" {

// Filled by position, so the order must follow the members of swd_plugin_vft_t.
const swd_plugin_vft_t halvorn_psu_plugin_vft = {role_notif, cleanup,           oir_notification,
                                                 node_ip_notif, isr_handler, nodeid_ready_notif,
                                                 "Halvorn PSU SWD Plugin VFT"};

uint64_t halvorn_psu_swd_plugin_init(swd_plugin_ctx_t *ctx) {
    if (!ctx) return PSU_RC_INVALID;
    std::memset(&psu_cb, 0, sizeof psu_cb);
    psu_cb.ctx = ctx;
    // In seconds; timer_init and the handler multiply by 1000.
    psu_cb.interval[0] = psu_cb.interval[1] = psu_cb.interval[2] = 5;
    psu_cb.interval[3] = 3600;
    ctx->ops = &halvorn_psu_plugin_vft;
    // Taken from the context because role_notif acts only on a change, and the starting role may
    // never be announced.
    psu_cb.role = int32_t(ctx->role);
    ctx->isr_mask = SWD_PLUGIN_ISR_TYPE_PSU;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Must be recursive: halvorn_psu_swd_plugin_oir_reinit holds the lock while it calls
    // halvorn_psu_any_fpd_in_progress, which takes it again.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&psu_cb.fpd_mutex, &a);
    pthread_mutexattr_destroy(&a);
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the thread; it destroys its loop itself when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&t, &attr, plugin_thread, nullptr);
    pthread_attr_destroy(&attr);
    return rc ? PSU_RC_NO_THREAD : 0;
}

void halvorn_psu_plugin_ready_signal_to_client(uint32_t p, void *record) {
    const char *fn = "halvorn_psu_plugin_ready_signal_to_client";
    if (!valid_psu(p)) return;
    psu_pem_info_t &pm = psu_cb.pem[p];
    if (pm.present && (pm.flags & PSU_F_INIT)) {
        // After the soak the event is sent from here. Before that only the ready flag is set, and
        // status_leaf reports when the count reaches 0.
        if (pm.soak == 0) {
            refresh_pem(p);
            if (uint64_t rc = halvorn_psu_vdui_capi_notify_oir_event(p, 1, 0, record))
                terr("%s: Failed in OIR TRUE event pem_idx=%d rc = %d\n", fn, p, int(rc & 0xFF));
            halvorn_psu_force_leds(p);
        }
        pm.flags |= PSU_F_SW_READY;
        tmain("%s: pem_idx=%d SW ready\n", fn, p);
    } else {
        tmain("%s: OIR FALSE event to client, pem_idx=%d\n", fn, p);
        if (halvorn_psu_vdui_capi_notify_oir_event(p, 0, 0, record)) terr("%s: Failed in OIR FALSE event pem_idx=%d\n", fn, p);
    }
}

} // extern "C"
