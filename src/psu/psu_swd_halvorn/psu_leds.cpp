// The OK and Fail LED states of a supply, derived from its four words, standby and input, and
// reported to the diagnostics client. The LED records change on the plug-in's loop only: a call
// from another thread (the firmware upgrade's) is handed to the loop.
#include <cstring>

#include "levm.h"
#include "psu_internal.h"
#include "psu_part2.h"
#include "psu_status.h"

namespace psu {
namespace {

enum class Led { ok, fail };
constexpr uint32_t kSkip = 0, kDebounceLimit = 60;
constexpr uint32_t kHwOff = 0x8, kHwPowerBad = 0x40;
constexpr uint32_t kStatusSensor = 16; // the last poll of the record read and reported a value

// Input-voltage edges in mV: DC lost below 34.5 V, low below 39 V; AC lost below 50 V, low below
// 70 V, high above 265 V, out of range above 305 V.
constexpr int32_t kDcLost = 34500, kDcLow = 39000, kAcLost = 50000, kAcLow = 70000, kAcHigh = 265000, kAcMax = 305000;

using Rule = uint32_t (*)(uint32_t p, const psu_pem_info_t &pm, Led led);

uint32_t default_rule(uint32_t, const psu_pem_info_t &pm, Led) {
    if (pm.standby) return 3;
    if ((pm.hw_events & (kHwOff | kHwPowerBad)) || (pm.faults & (0x40000 | 0x80000 | 0x400 | 0x200 | 0x100 | 0x1000))) return 4;
    if ((pm.warnings & 0x1) || (pm.misc & 0x100)) return 5;
    return 2;
}

uint32_t daxel_rule(uint32_t, const psu_pem_info_t &pm, Led led) {
    if (led == Led::ok) {
        if (pm.standby) return 3;
        if (pm.warnings || pm.faults || pm.hw_events) return 1;
        return 2;
    }
    if (pm.standby || (pm.hw_events & kHwOff) || !(pm.hw_events || pm.faults || pm.warnings || pm.misc)) return 1;
    if (pm.misc & 0x100) return 5;
    if (pm.faults & (0x100 | 0x200 | 0x400 | 0x1000 | 0x2000)) return 4;
    return 5;
}

uint32_t lumbo_rule(uint32_t, const psu_pem_info_t &pm, Led led) {
    if (led == Led::ok) {
        if (pm.standby) return 3;
        if ((pm.hw_events & kHwOff) || !pm.input_ok) return 1;
        if (pm.faults && pm.faults != 0x100) return 3;
        return 2;
    }
    if (pm.standby) return 1;
    if (pm.faults) return 4;
    if (pm.warnings || pm.misc) return 5;
    return 1;
}

uint32_t mirrow_rule(uint32_t p, const psu_pem_info_t &pm, Led led) {
    if (led == Led::ok) {
        if (pm.standby) return 3;
        if ((pm.hw_events & kHwOff) || (pm.warnings & 0x4) || pm.faults) return 1;
        if (pm.warnings & ~0x8u) return 5;
        switch (mirrow_psu_input_voltage_state(p)) {
        case 5: return kSkip;
        case 2: return 1;
        case 3: return 5;
        case 4: return 4;
        default: return 2;
        }
    }
    if (pm.standby || (pm.hw_events & kHwOff)) return 1;
    if (pm.faults) return 6;
    switch (mirrow_psu_input_voltage_state(p)) {
    case 5: return kSkip;
    case 2: return 6;
    case 4: return 7;
    default: return 1;
    }
}

// Shows a state: at once when forced, else once it has differed from the shown one for a minute
// of updates.
void show(psu_sensor_info_t &led, uint32_t p, uint32_t state, bool force) {
    if (!force) {
        if (uint32_t(led.value) == state) {
            led.poll_tick = 0;
            return;
        }
        led.poll_tick += psu_cb.interval[1] ? psu_cb.interval[1] : 1;
        if (led.poll_tick < kDebounceLimit) return;
    }
    led.value = int32_t(state);
    led.poll_tick = 0;
    halvorn_psu_vdui_capi_notify_led_status(&led, p, state);
}

int sync(uint32_t p, bool force, const char *fn, Rule rule, bool ok_only) {
    psu_pem_info_t &pm = psu_cb.pem[p];
    psu_sensor_info_t *leds = pm.sensors[PSU_SENSOR_LED];
    const uint32_t n = pm.sensor_cnt[PSU_SENSOR_LED];
    if (!leds || !n) {
        tinfo("%s: PEM[%d] Sensor DB is not ready to use: sensor_list=0x%p, sensor_cnt=%d\n", fn, p, static_cast<void *>(leds), n);
        return 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
        psu_sensor_info_t &led = leds[i];
        const bool ok = std::strstr(led.name, "OK") != nullptr;
        if (!ok && (ok_only || !std::strstr(led.name, "Fail"))) {
            tinfo("%s: PEM[%d], invalid LED type: %s\n", fn, p, led.name);
            continue;
        }
        const uint32_t state = rule(p, pm, ok ? Led::ok : Led::fail);
        if (state == kSkip) continue;
        if (ok_only && state != 2 && state != uint32_t(led.value))
            tinfo("%s LED state %d   idx/cnt/pem %d/%d/%d, type %d, state %dhw event 0x%x, fault 0x%x\n", fn, state, i, n, p, 1,
                  state, pm.hw_events, pm.faults);
        show(led, p, state, force);
    }
    return int(n);
}

void sync_on_loop(void *arg) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(arg);
    halvorn_psu_plugin_sync_led_state(uint32_t(a >> 1), uint32_t(a & 1));
}

} // namespace

uint32_t mirrow_psu_input_voltage_state(uint32_t p) {
    const psu_pem_info_t &pm = psu_cb.pem[p];
    const psu_sensor_info_t *volts = pm.sensors[PSU_SENSOR_VOLT];
    if (!volts || !pm.sensor_cnt[PSU_SENSOR_VOLT]) {
        tinfo("PEM[%d] empty voltage Sensor DB.\n", p);
        return 5;
    }
    for (uint32_t i = 0; i < pm.sensor_cnt[PSU_SENSOR_VOLT]; ++i) {
        const psu_sensor_info_t &s = volts[i];
        // A record not yet read (or whose last read failed) tells nothing: the input's loss shows
        // through its OK bit.
        if (!std::strstr(s.name, "Input") || s.last_status != kStatusSensor) continue;
        const int32_t v = s.value;
        if (pm.dc) return v < kDcLost ? 2 : v < kDcLow ? 3 : 1;
        if (v < kAcLost) return 2;
        if (v < kAcLow || (v > kAcHigh && v <= kAcMax)) return 3;
        return v > kAcMax ? 4 : 1;
    }
    return 1;
}

} // namespace psu

using namespace psu;

extern "C" {

int halvorn_psu_plugin_sync_led_state(uint32_t p, uint32_t force) {
    if (!valid_psu(p)) return 0;
    if (psu_cb.loop && !levm_on_loop_thread(psu_cb.loop)) {
        if (!post(sync_on_loop, reinterpret_cast<void *>(uintptr_t(p) << 1 | (force ? 1 : 0))))
            terr("%s: PEM[%d] LED update not queued\n", "halvorn_psu_plugin_sync_led_state", p);
        return 0;
    }
    const uint32_t ct = chassis();
    if (is_psu_daxel_family_type(p)) return sync(p, force, "daxel_psu_plugin_sync_ok_fail_led_state", daxel_rule, false);
    if (lumbo_group(ct)) return sync(p, force, "lumbo_psu_plugin_sync_ok_fail_led_state", lumbo_rule, false);
    if (mirrow_group(ct)) return sync(p, force, "mirrow_psu_plugin_sync_ok_fail_led_state", mirrow_rule, false);
    return sync(p, force, "halvorn_psu_plugin_sync_led_state", default_rule, true);
}

void halvorn_psu_force_leds(uint32_t p) { halvorn_psu_plugin_sync_led_state(p, 1); }

} // extern "C"
