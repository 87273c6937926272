// Node-scope sensor service: clients, sensor records, the one-second poll and its reports.
#include "swd_sensor_service.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "inv.h"
#include "iofpga_access.h"
#include "levm.h"
#include "mgd_timer.h"
#include "swd_core.h"
#include "swd_daemon.h"
#include "swd_hal.h"
#include "swd_msgs.h"
#include "swd_records.h"
#include "swd_trace.h"
#include "swd_util.h"
#include "vdui.h"
#include "vtrace.h"
#include "ysm.h"
#if SWD_PMBUS
#include "pmbus_bus.h"
#endif

// Trace points take their number from `__COUNTER__`, so each expansion of VTRACE gets the next id
// from 1960 upwards. Inserting a VTRACE shifts the ids of all those below it. The static_assert at
// the end of the file keeps the ids below 2060.
#define SWD_TP_BASE_VDUI 1960
#define SWD_TP_END_VDUI 2060
#define TP (SWD_TP_BASE_VDUI + __COUNTER__)
#define VTRACE(...) vtrace_line(slotwarden_vtrace_vdui, TP, __VA_ARGS__)

namespace {

// The HAL entry is stored under another type and cast to this one before the call. Zero means that
// *value was filled.
typedef int (*get_sensor_fn)(swd_sensor_ctx *r, uint32_t card_type, swd_cb_t *cb, uint32_t *value);

// Index into Client::count and Client::list; a record's sensor_type is this index plus one.
enum { T_TEMP = 0, T_VOLT = 1, T_CURR = 2 };
// Normal is a bit of its own, not the absence of bits: raising a fault takes it out, and it comes
// back when the last fault bit goes. Zero is the state before the first result.
constexpr uint32_t kFaultNormal = 1, kFaultMinLow = 0x20, kFaultMinHigh = 0x40, kFaultReadFail = 0x800000;
constexpr uint32_t kEventOk = 0x10, kEventFail = 0x40;
// Type given to the poll leaf; timer_cb ignores an expired leaf of another type.
constexpr uint16_t kPollTimerType = 1;

// One connection. The slot is free while h is null. Each client has its own records, so two
// clients can poll one physical sensor with different intervals and deltas; SharedReadings joins
// their hardware reads.
struct Client {
    vdui_client_t *h;
    // registered gates sending and keeps the poll timer alive; rov_client marks a client that ran
    // test operation 13 and so receives the reapply notices.
    uint8_t registered, rov_client;
    // count[t] is the length of list[t]. The sum bounds the client's reports per tick and is
    // checked against SWD_VDUI_MAX_SENSORS.
    uint32_t count[3];
    // Singly linked lists, newest record first. The client owns the records, and they are freed
    // together when it leaves.
    swd_sensor_ctx *list[3];
};

// State of the one service instance. No lock guards it here: the server's callbacks and the timer
// are attached to the same event loop.
struct Service {
    Client clients[SWD_VDUI_CLIENTS];
    levm_t *loop;
    vdui_server_t *server;
    // Ticks still to be skipped before polling resumes, at most 255 as it is set from one byte.
    uint32_t report_delay;
    // Set by the first test operation 13; from then on a newly described ROV sensor makes
    // rov_reapply notify the ROV clients.
    uint8_t rov_reapply;
    uint8_t timer_started;
    mgd_timer_tree_t *tree;
    mgd_timer_leaf_t *leaf;
    // Borrowed from local_card_info on a connect, not freed here. While it is null,
    // load_description fails with EINVAL.
    inv_parser_hdl_t *inv;
};
Service svc;
// Counts the sensors put into polling; its remainder by ten staggers their first polls.
uint32_t curr_tick_round_robin_init = 0;
// When nonzero, reports leave out the fault flags. The flags are still tracked in the record and
// still count as a change.
uint8_t disable_vdui_fault_report = 0;

// One reading of a physical sensor per tick, shared by every client that polls it. The sensors are
// numbered by EID when records are made or freed, not in every tick: a tick finds a record's number
// by its place in the walk (records are only freed during a walk, never made), so that the clients
// after the first do not look the EID up again. Readings are stamped with the tick, so a tick
// allocates nothing once the card's sensors are numbered.
class SharedReadings {
public:
    // The result of one hardware read; value has meaning when rc is 0. Failures are shared like
    // successes.
    struct Reading {
        int rc;
        uint32_t value;
    };
    // Must follow every making or freeing of a record, as the plan holds raw record addresses. It
    // just marks the plan stale; the rebuild waits for the next start_tick.
    void records_changed() { records_gen_++; }
    // Before a tick's walk.
    void start_tick() {
        if (planned_gen_ != records_gen_) plan();
        // Ticks run from 1, so a stamp of 0 means no reading yet. At one tick a second the wrap
        // comes after about 136 years; without the clearing, an old stamp could then match a new
        // tick.
        if (++tick_ == 0) {  // wrapped: forget every stamp for real
            for (Sensor &s : sensors_) s.tick[0] = s.tick[1] = 0;
            tick_ = 1;
        }
        next_ = 0;
    }
    // Before the walk polls r: which sensor its readings are.
    void visit(const swd_sensor_ctx *r) {
        // The walk repeats the planned order, so the match is normally the first place looked at.
        // Places of records freed since the plan are stepped over, and a record that isn't found
        // falls through to the search by EID.
        for (size_t i = next_; i < walk_.size(); i++)
            if (walk_[i].rec == r) {
                next_ = i + 1;
                // Once records were freed, a planned address may hold a new record: same EID only.
                if (planned_gen_ == records_gen_ || memcmp(sensors_[walk_[i].sensor].eid, r->eid, sizeof r->eid) == 0) {
                    cur_ = int(walk_[i].sensor);
                    return;
                }
                break;
            }
        // A result of -1 makes get() read the hardware for this record alone.
        cur_ = find(r->eid);
    }
    // The reading (or pre-sample) of the visited record's sensor this tick, made by read() the first
    // time a client asks for it.
    template <typename F> Reading get(bool presample, F read) {
        // The sensor has no number, for instance because plan() ran out of memory, so nothing is
        // cached and the caller gets its own reading.
        if (cur_ < 0) return read();
        Sensor &s = sensors_[size_t(cur_)];
        // presample picks one of two independent stamps and readings. The reading is kept whatever
        // its rc, so a sensor that fails is tried once per tick and not again for each client.
        if (s.tick[presample] != tick_) {
            s.tick[presample] = tick_;
            s.reading[presample] = read();
        }
        return s.reading[presample];
    }

private:
    // One physical sensor, keyed by the full EID. Index 0 of both arrays is the ordinary poll,
    // index 1 the pre-sample.
    struct Sensor {
        uint8_t eid[40];
        uint32_t tick[2];
        Reading reading[2];
    };
    struct Place {
        // Compared as an address and not dereferenced, so it may outlive its record until the next
        // plan.
        const swd_sensor_ctx *rec;
        uint32_t sensor;
    };
    // Linear search, the fallback of visit() when the walk has no usable place for a record.
    int find(const uint8_t (&eid)[40]) const {
        for (size_t i = 0; i < sensors_.size(); i++)
            if (memcmp(sensors_[i].eid, eid, sizeof eid) == 0) return int(i);
        return -1;
    }
    // The walk's records in its order (clients, then their three lists) and their sensors' numbers;
    // without memory for it, every record reads for itself until the next change.
    void plan() {
        walk_.clear();
        sensors_.clear();
        // Set before the allocations, so that a failure is not retried on every tick but waits for
        // the next change of records.
        planned_gen_ = records_gen_;
        try {
            std::map<std::string, uint32_t> numbers;
            for (const Client &c : svc.clients)
                for (const swd_sensor_ctx *l : c.list)
                    for (const swd_sensor_ctx *r = l; r; r = r->next) {
                        // The map gives a repeated EID the number it already has; a new one gets
                        // the index its Sensor is about to take. Client 0 with EIDs A and B and
                        // client 1 with A give two sensors and the walk 0, 1, 0. The string is
                        // built with an explicit length because an EID may contain zero bytes.
                        const auto [it, added] =
                            numbers.try_emplace(std::string(reinterpret_cast<const char *>(r->eid), sizeof r->eid),
                                                uint32_t(sensors_.size()));
                        if (added) {
                            sensors_.push_back(Sensor{});
                            memcpy(sensors_.back().eid, r->eid, sizeof r->eid);
                        }
                        walk_.push_back({r, it->second});
                    }
        } catch (...) {
            VTRACE("Failed to allocate memory for sensors\n");
            // Both are emptied so that a half-built plan is not used: find() then returns -1 for
            // every record.
            walk_.clear();
            sensors_.clear();
        }
    }
    std::vector<Sensor> sensors_;
    std::vector<Place> walk_;
    // They start out different, so the first tick makes a plan.
    uint64_t records_gen_ = 1, planned_gen_ = 0;
    uint32_t tick_ = 0;
    // Place in walk_ where the next visit() starts looking.
    size_t next_ = 0;
    // Sensor index set by visit() and used by get(), or -1 for a record without one.
    int cur_ = -1;
};
SharedReadings shared_readings;
// Notification records of one client and tick, kept between ticks so that polling allocates nothing.
std::vector<vdui_sensor_data_t> report_buf;

const char *kTypeName[3] = {"temp", "voltage", "current"};

// Finds a client's slot by its handle. A null handle ends the loop at once, since it would
// otherwise match a free slot. *index is left alone when nothing is found.
Client *slot_of(vdui_client_t *h, int *index = nullptr) {
    for (int i = 0; h && i < SWD_VDUI_CLIENTS; i++)
        if (svc.clients[i].h == h) {
            if (index) *index = i;
            return &svc.clients[i];
        }
    return nullptr;
}

// The list of a sensor subtype (25 temperature, 29 voltage, 7 current); -1 for another.
int list_of_subtype(uint8_t subtype) {
    switch (subtype) {
    case 25: return T_TEMP;
    case 29: return T_VOLT;
    case 7: return T_CURR;
    default: return -1;
    }
}

// Voltage sensors of these three models report a mean of five readings: four pre-samples on the
// ticks before the poll, then the poll itself.
bool mean5_sensor(const swd_sensor_ctx *r) {
    return (r->hw_model == 110 || r->hw_model == 111 || r->hw_model == 144) && r->sensor_type == 2;
}

// Frees a whole list with the descriptions the records own. The plan is marked stale first, and
// next is saved before its record goes.
void free_list(swd_sensor_ctx *r) {
    if (r) shared_readings.records_changed();
    while (r) {
        swd_sensor_ctx *next = r->next;
        free(r->description);
        free(r);
        r = next;
    }
}

void free_client(Client &c) {
    for (swd_sensor_ctx *&l : c.list) free_list(l);
    // Clearing h is what makes the slot available to connect_cb; the flags and counts must not
    // pass to its next client.
    c = Client{};
}

// Reads slot 16 once per physical sensor and tick (pre-samples are separate readings).
int read_sensor(swd_sensor_ctx *r, uint32_t *v, bool presample) {
    // The lambda runs for the first client that asks in a tick. The HAL gets that client's record;
    // the others get a copy of the value. On failure *v keeps what the caller put there.
    const SharedReadings::Reading rd = shared_readings.get(presample, [r] {
        // Inside the lambda, so this register write goes with each real hardware read and is not
        // repeated for a shared one.
        if (r->board_type == 27066 || r->board_type == 27067) iofpga_pci_write_memory_v2(0x300, 0x38, 1);
        auto get = reinterpret_cast<get_sensor_fn>(swd_hal ? swd_hal->hal_get_sensor_value : nullptr);
        // ENOSYS stands when the HAL or its entry is absent, so a poll without a HAL counts as a
        // failed read.
        SharedReadings::Reading x{ENOSYS, 0};
        if (get) x.rc = get(r, local_card_info.card_type, &swd_cb, &x.value);
        return x;
    });
    if (rd.rc == 0) *v = rd.value;
    return rd.rc;
}

void rov_reapply(swd_sensor_ctx *r);

// Fills a record from the card's inventory, found by the record's EID. Returns 0 or an error
// number. Fields whose flag is missing keep the defaults of find_or_add, so a partly described
// sensor can still be used.
int load_description(swd_sensor_ctx *r) {
    inv_frwl_eid_t frwl;
    memcpy(&frwl, r->eid, sizeof frwl);
    // Accepts EIDs of this card, written either with the local-card marker or with its slot
    // number.
    if ((frwl.card != INV_FRWL_LOCAL_CARD && frwl.card != local_card_info.slot) || !svc.inv) return EINVAL;
    // Set before the lookups, so the board-specific rules know the board even when the description
    // isn't found.
    r->board_type = local_card_info.board_type;
    inv_eid_t eid;
    if (inv_util_convert_frwl_eid_to_eid(&frwl, &eid) != INV_EID_CONVERT_OK) return EINVAL;
    auto *d = static_cast<inv_eid_data_t *>(calloc(1, sizeof(inv_eid_data_t)));
    if (!d) return ENOMEM;
    if (int rc = inv_parser_get_eid_data(svc.inv, d, &eid)) {
        char text[128];
        fprintf(stderr, "ERR: Failed to get eid data for sensor eid %s error: %s\n",
                inv_util_dump_inv_eid_to_string(&eid, text, sizeof text), strerror(rc));
        free(d);
        return rc;
    }
    // The record takes over d and frees it in free_list; an earlier description is released here.
    free(r->description);
    r->description = d;
    // The record keeps at most 49 characters of the description's name.
    const size_t len = strnlen(d->name, 49);
    // The copy is bounded by strnlen because the source may be unterminated. With the terminator
    // it needs 50 bytes in r->name.
    memcpy(r->name, d->name, len);
    r->name[len] = 0;
    r->min_low = d->min_low;
    r->min_high = d->min_high;
    // Without device data, hw_model stays 148, and the hardware fields below are not filled in.
    if (d->flags & INV_EID_FLAG_DEVDATA) {
        r->hw_model = d->hw_model;
        r->dev_instance = d->instance;
        r->ctrl_reg = d->ctrl_reg;
        r->data_reg = d->data_reg;
        r->address = d->address;
        r->i2c_mux = 0;
        if (d->flags & INV_EID_FLAG_CTRL2) {
            // One word carries both: the low byte is the mux, the rest the second control
            // register. 0x1234 gives register 0x12 and mux 0x34.
            r->ctrl2_reg = d->ctrl2_mux >> 8;
            r->i2c_mux = uint8_t(d->ctrl2_mux & 0xFF);
            VTRACE("sensor %s, 2nd ctrl reg 0x%x, i2c mux info 0x%x\n", r->name, unsigned(r->ctrl2_reg),
                   unsigned(r->i2c_mux));
        }
        if (d->flags & INV_EID_FLAG_DATA2) {
            r->data2_reg = d->data2_reg;
            VTRACE("sensor %s, 2nd data reg 0x%x\n", r->name, unsigned(r->data2_reg));
        }
        // Excludes the default model 148 and anything above it from the channel and ratio fields.
        if (r->hw_model <= 147) {
            if (d->flags & INV_EID_FLAG_CHANNEL) {
                r->pd_data = d->pd_data;
                // pd_data holds the direction in bits 0-3, the instance in bits 4-15 and the
                // channel above. 0x00050123 gives direction 3, instance 0x012 and channel 5.
                r->direction = uint16_t(d->pd_data & 0xF);
                r->instance = uint16_t((d->pd_data >> 4) & 0xFFF);
                r->channel = uint16_t(d->pd_data >> 16);
            }
            // A ratio of 1:1 unless the inventory has one. A ratio word of 0x00020003 gives
            // multiplier 3 and divider 2.
            r->multiplier = r->divider = 1;
            if (d->flags & INV_EID_FLAG_RATIO) {
                r->ratio_word = d->ratio_word;
                r->multiplier = uint16_t(d->ratio_word & 0xFFFF);
                r->divider = uint16_t(d->ratio_word >> 16);
            }
            VTRACE("XML -- Sensor Name:(%s), Type(0x%x), pd_data(0x%x), inst(%d), channel(%d), direction(%d), "
                   "multiratio(%d), devratio(%d) -- %s\n",
                   r->name, unsigned(r->hw_model), unsigned(r->pd_data), int(r->instance), int(r->channel),
                   int(r->direction), int(r->multiplier), int(r->divider), kTypeName[r->sensor_type - 1]);
        }
    }
    // Either the flag or the field is enough, as the conditional binds more loosely than ||.
    // poll_one leaves a skipped sensor alone, but its record still exists and can be margined.
    r->skip = (d->flags & INV_EID_FLAG_SKIP) || d->skip ? 1 : 0;
    if (d->flags & INV_EID_FLAG_PWRDM) r->power_domain = d->power_domain;
    if (r->sensor_type != 1 && (d->flags & INV_EID_FLAG_SCALE)) r->scale_word = uint16_t(d->scale >> 16);
    if (r->sensor_type == 2) {
        if (d->flags & INV_EID_FLAG_ROVDATA) r->rov_data = d->rov_data;
        // Once a ROV margin has been requested, a ROV sensor that gets a new record is announced,
        // so that the clients that set margins can apply them again.
        if (d->flags & INV_EID_FLAG_ROV) {
            r->rov_flag = 1;
            if (svc.rov_reapply) rov_reapply(r);
        }
    }
    return 0;
}

// Returns the client's record for an EID, making one on first use. Null means an unknown client,
// an EID that does not convert, an unsupported subtype or card type, a full client or no memory. A
// record whose description failed to load is still returned.
swd_sensor_ctx *find_or_add(const inv_frwl_eid_t &frwl, vdui_client_t *h) {
    int index = 0;
    Client *c = slot_of(h, &index);
    if (!c) return nullptr;
    VTRACE("VDUI SERVER: found client\n");
    inv_eid_t eid;
    if (inv_util_convert_frwl_eid_to_eid(&frwl, &eid) != INV_EID_CONVERT_OK) return nullptr;
    const int t = list_of_subtype(eid.subtype);
    if (t < 0) {
        VTRACE("tsi count is %d\n", int(c->count[0]));
        return nullptr;
    }
    switch (local_card_info.card_type) {
    case SWD_CARD_TYPE_LC: case SWD_CARD_TYPE_RP: case SWD_CARD_TYPE_FC: case SWD_CARD_TYPE_SC: break;
    default: VTRACE("VDUI Server Err: Ignore this EID.\n"); return nullptr;
    }
    // The compare covers the whole EID, card field included: the local-card marker and the slot
    // number make two records of one sensor.
    for (swd_sensor_ctx *r = c->list[t]; r; r = r->next)
        if (memcmp(r->eid, &frwl, sizeof frwl) == 0) {
            VTRACE("VDUI Server Info: found %s sensor ctx at %d\n", kTypeName[t], index);
            return r;
        }
    // Records live until their client leaves: a client asking for more sensors than a card has is
    // refused rather than growing the daemon.
    if (c->count[0] + c->count[1] + c->count[2] >= SWD_VDUI_MAX_SENSORS) {
        VTRACE("VDUI Server Err: client at %d has %d sensors already.\n", index, int(SWD_VDUI_MAX_SENSORS));
        return nullptr;
    }
    // Zeroed memory matters: poll_interval 0 keeps the record out of polling until
    // set_poll_config, and the counters and last reported values start at 0.
    auto *r = static_cast<swd_sensor_ctx *>(calloc(1, sizeof(swd_sensor_ctx)));
    if (!r) return nullptr;
    shared_readings.records_changed();
    c->count[t]++;
    VTRACE("VDUI Server Info: insert %s sensor ctx at %d\n", kTypeName[t], index);
    memcpy(r->eid, &frwl, sizeof frwl);
    // Report type by list: temperature 6, voltage 2, current 3. fill_report derives the scale from
    // it.
    static const uint32_t report[3] = {6, 2, 3};
    r->report_type = report[t];
    r->sensor_type = uint32_t(t + 1);
    // One above the models load_description unpacks, so it marks a sensor without device data.
    r->hw_model = 148;
    // 0xFFFF marks these as not set until pd_data is unpacked.
    r->instance = r->channel = r->direction = 0xFFFF;
    r->power_domain = 1;
    r->next = c->list[t];
    c->list[t] = r;
    // The failure is traced, not returned: the record is already linked and keeps its defaults.
    if (int rc = load_description(r))
        VTRACE("Failed (0x%lx) to add %s sensor (type=%d) into sensor device\n", long(rc),
               t == T_TEMP ? "temperature" : kTypeName[t], int(r->sensor_type));
    return r;
}

// Applies one entry of a polling request and returns its result: 0, or 1 when there is no record.
// Only mode 3 polls. Another mode stops polling by zeroing the interval, while the record stays in
// the list.
int set_poll_config(const inv_frwl_eid_t &eid, uint32_t delta, uint32_t interval, uint32_t mode, vdui_client_t *h) {
    swd_sensor_ctx *r = find_or_add(eid, h);
    if (!r) {
        VTRACE("VDUI Server: Unable to find/insert sensor to update poll config.\n");
        return 1;
    }
    if (mode != 3) {
        VTRACE("VDUI Server: no polling.\n");
        r->poll_interval = r->delta = 0;
        return 0;
    }
    VTRACE("VDUI Server: Continous polling interval (%d) deleta (%d).\n", int(interval), int(delta));
    r->poll_interval = interval;
    r->delta = delta;
    // With everything at 0, the first result differs from the last reported one, be it success
    // (0x10) or failure (0x40), and so counts as a change.
    r->hw_event = r->last_hw_event = r->fault_flags = r->last_fault_flags = r->fail_bits = 0;
    // Spreads first polls over ten ticks, so that sensors configured together are not all read in
    // one. With interval 30 and a start at 7, the first poll comes after 23 ticks. A mean-of-five
    // sensor starts at 0, or a short interval could skip some of its pre-samples.
    r->tick = mean5_sensor(r) ? 0 : uint16_t(curr_tick_round_robin_init % 10);
    curr_tick_round_robin_init++;
    // poll_state is 1 for newly configured, 3 for a report due and 0 for nothing due. Any nonzero
    // state makes poll_one report the next accepted reading whatever the delta.
    r->poll_state = 1;
    return 0;
}

void timer_cb(mgd_timer_tree_t *tree, void *);

// Called at each registration; with the timer running it returns 0 at once, so all clients share
// one tick.
int poll_timer_start() {
    if (svc.timer_started) return 0;
    svc.tree = mgd_timer_tree_new(0, 0);
    if (!svc.tree) {
        VTRACE("VDUI Server: mgd_timer_tree_new failed.\n");
        return EINVAL;
    }
    if (levm_attach_tree_timer(svc.loop, svc.tree, timer_cb, 0, 0, 0, nullptr) != 0) {
        VTRACE("VDUI Server: levm attach tree failed.\n");
        // The tree was not attached, so it can be freed directly; the pointer is cleared for
        // poll_timer_stop.
        mgd_timer_tree_free(svc.tree);
        svc.tree = nullptr;
        return EINVAL;
    }
    svc.leaf = mgd_timer_leaf_new(svc.tree, 0, kPollTimerType, nullptr);
    if (!svc.leaf) {
        VTRACE("VDUI Server: mgd_timer_leaf_new failed..\n");
        return EINVAL;
    }
    const uint32_t second = 1000;
    mgd_timer_leaf_start(svc.leaf, &second);
    // Set last, so a start that failed part-way is tried again at the next registration.
    svc.timer_started = 1;
    return 0;
}

// Undoes a start, complete or partial: the leaf goes before the tree that holds it, and the loop
// is told to drop the tree (null callback) before the tree is freed. The cleared pointers make a
// second call do nothing.
void poll_timer_stop() {
    if (svc.leaf) {
        mgd_timer_leaf_stop(svc.leaf);
        mgd_timer_leaf_free(svc.leaf);
        svc.leaf = nullptr;
    }
    if (svc.tree) {
        levm_attach_tree_timer(svc.loop, svc.tree, nullptr, 0, 0, 0, nullptr);
        mgd_timer_tree_free(svc.tree);
        svc.tree = nullptr;
    }
    svc.timer_started = 0;
}

// ---- Callbacks ---------------------------------------------------------------------------------

void connect_cb(vdui_client_t *h, int error) {
    // Fetched here because setup clears svc; a later connect tries again if the handle was still
    // null.
    if (!svc.inv) svc.inv = static_cast<inv_parser_hdl_t *>(local_card_info.inv_handle);
    if (error || !h) {
        VTRACE("VDUI Server: connection callback error %d\n \n", error);
        return;
    }
    // The first free slot is taken. When none is left the handle isn't stored, and slot_of will
    // not find it later.
    for (int i = 0; i < SWD_VDUI_CLIENTS; i++)
        if (!svc.clients[i].h) {
            svc.clients[i].h = h;
            VTRACE("VDUI Server: Storing client pid: %ld at %d\n", vdui_client_get_pid(h), i);
            return;
        }
    VTRACE("VDUI Server: beyond supported number of vdui clients. Dropping client pid: %ld\n", vdui_client_get_pid(h));
}

void disconnect_cb(vdui_client_t *h, int error) {
    if (!h) {
        VTRACE("VDUI Server: disconnect callback called with NULL client handle\n");
        return;
    }
    VTRACE("VDUI Server: disconnect callback error %d request from client pid: %ld.\n", error, vdui_client_get_pid(h));
    int i = 0;
    Client *c = slot_of(h, &i);
    if (!c) {
        VTRACE("VDUI Server: unable to find client pid %ld to disconnect.\n", vdui_client_get_pid(h));
        return;
    }
    // Frees all the client's records and its slot. Should this happen while poll_all is walking,
    // the stale plan is covered by the EID check in visit().
    free_client(*c);
    VTRACE("VDUI Server: Disconnecting from client pid: %ld at %d\n", vdui_client_get_pid(h), i);
}

void error_cb(vdui_server_t *, int code) { VTRACE("swd_vdui_node_error_cb error_code 0x%x\n", unsigned(code)); }

// Accepts a request with exactly one type, of value 8, and at least one second-level entry whose
// first value is 1. The pointers are checked first because the second test reads through them.
bool register_req_ok(const vdui_eid_register_req_t *q) {
    if (!q || !q->has_header || !q->types || !q->second) {
        VTRACE("VDUI Server: Invalid parameters.\n");
        return false;
    }
    if (q->n_types >= 2 || q->n_types == 0 || q->n_second == 0 || q->types[0] != 8 || q->second[0] != 1) {
        VTRACE("VDUI Server: Invalid parameters entity type.\n");
        return false;
    }
    return true;
}

void register_cb(vdui_client_t *h, const vdui_eid_register_req_t *q, uint32_t id) {
    if (!h) {
        VTRACE("VDUI Server: swd_vdui_node_eid_register_cb() called with NULL client handle\n");
        return;
    }
    VTRACE("VDUI Server: Received VDUI eid register msg for client pid %ld\n", vdui_client_get_pid(h));
    if (!register_req_ok(q)) {
        vdui_resp_eid_register(h, nullptr, 1, -1, id);
        return;
    }
    int result = 0, i = 0;
    if (Client *c = slot_of(h, &i)) {
        c->registered = 1;
        VTRACE("VDUI Server: client pid %ld at %d has registered for sensor data.\n", vdui_client_get_pid(h), i);
        // The reply waits for the timer, so a client learns with result -1 that it will get no
        // data.
        if (poll_timer_start() == 0) {
            VTRACE("VDUI Server: sensor polling timer started.\n");
        } else {
            VTRACE("VDUI Server: sensor polling timer failed to start.\n");
            result = -1;
        }
    }
    vdui_resp_eid_register(h, nullptr, 1, result, id);
}

void unregister_cb(vdui_client_t *h, const vdui_eid_register_req_t *, uint32_t id) {
    if (!h) {
        VTRACE("VDUI Server: swd_vdui_node_eid_unregister_cb() called with NULL client handle\n");
        return;
    }
    int i = 0;
    if (Client *c = slot_of(h, &i)) {
        // Just the flag is dropped. The records and their polling settings stay, so a client that
        // registers again goes on with them.
        c->registered = 0;
        VTRACE("VDUI Server: client pid %ld at %d has unregistered for sensor data.\n", vdui_client_get_pid(h), i);
        bool any = false;
        // The timer is shared, so it stops when no other client is registered. The caller's own
        // flag must be cleared before this scan.
        for (const Client &o : svc.clients) any = any || o.registered;
        if (!any) poll_timer_stop();
    }
    vdui_resp_eid_unregister(h, nullptr, 1, 0, id);
}

void config_polling_cb(vdui_client_t *h, const vdui_config_polling_t *m, uint32_t id) {
    if (!m) {
        VTRACE("VDUI Server: config poll message is null.\n");
        vdui_resp_eid_config_polling(h, nullptr, nullptr, 0, -1, id);
        return;
    }
    // The three arrays are read with one index, so unequal lengths are refused before any record
    // is touched.
    if (!m->eids || !m->intervals || !m->deltas || m->n_eids != m->n_intervals || m->n_eids != m->n_deltas) {
        vdui_resp_eid_config_polling(h, nullptr, nullptr, 0, -1, id);
        return;
    }
    std::vector<int32_t> results;
    std::vector<vdui_eid_t> eids;
    try {
        // Both copies are allocated before the first update, so a lack of memory refuses the
        // request with nothing applied.
        results.assign(m->n_eids, 0);
        eids.assign(m->eids, m->eids + m->n_eids);
    } catch (...) {
        VTRACE("VDUI Server: unable to process eid config message.\n");
        vdui_resp_eid_config_polling(h, nullptr, nullptr, 0, -1, id);
        return;
    }
    VTRACE("VDUI Server: updating %d eid config poll in sensor db.\n", int(m->n_eids));
    int overall = 0;
    for (uint32_t i = 0; i < m->n_eids; i++) {
        VTRACE("VDUI: Server: update eid poll info %d \n", int(i));
        results[i] = set_poll_config(m->eids[i], m->deltas[i], m->intervals[i], m->mode, h);
        // One failed entry makes the overall result -1, but the remaining entries are still
        // applied; results tells them apart.
        if (results[i]) overall = -1;
        // The reply names the real slot. The record keeps the EID as the client wrote it, which is
        // what later requests are matched against.
        if (eids[i].card == INV_FRWL_LOCAL_CARD) eids[i].card = uint16_t(local_card_info.slot);
    }
    vdui_resp_eid_config_polling(h, results.data(), eids.data(), m->n_eids, overall, id);
}

void get_sensor_info_cb(vdui_client_t *h, const vdui_sensor_info_query_t *q, uint32_t id) {
    const uint32_t n = q ? q->count : 0;
    if (n > 4096) {  // a count no card's sensors reach: refused rather than allocated
        vdui_resp_get_sensor_info(h, nullptr, nullptr, 0, -1, id);
        return;
    }
    std::vector<vdui_sensor_data_t> data(n);
    std::vector<int32_t> results(n, 0);
    vdui_resp_get_sensor_info(h, data.data(), results.data(), n, 0, id);
}

// ---- Polling -----------------------------------------------------------------------------------


void fill_report(const swd_sensor_ctx *r, vdui_sensor_data_t *d);

// ---- Margining and test operations -----------------------------------------------------------

typedef int (*set_sensor_fn)(swd_sensor_ctx *r, uint32_t card_type, int direction, swd_cb_t *cb, int pct);

// True if the name contains at least one of the parts, wherever it stands in the name.
bool name_has(const swd_sensor_ctx *r, std::initializer_list<const char *> parts) {
    for (const char *p : parts)
        if (strstr(r->name, p)) return true;
    return false;
}

std::string eid_text(const void *frwl_eid) {
    inv_frwl_eid_t f;
    // Copied rather than cast, because callers pass both EID structures and the raw bytes of a
    // record.
    memcpy(&f, frwl_eid, sizeof f);
    inv_eid_t e;
    inv_util_convert_frwl_eid_to_eid(&f, &e);
    char text[128];
    return inv_util_dump_inv_eid_to_string(&e, text, sizeof text);
}

// Entry results of a margin request.
enum { M_DONE = 0, M_NOT_FOUND = 1, M_INVALID = 2, M_NO_EID = 3, M_HW_FAILED = 9 };

// Margins each entry through the HAL and writes its outcome to results, which must have room for
// count entries. An entry refused before the HAL call gets its code in results and leaves the
// return value unchanged.
int sensor_margin(const vdui_sensor_info_entry_t *entries, int32_t *results, uint32_t count, vdui_client_t *h,
                  bool rov_mode) {
    if (!entries || !results) return EINVAL;
    int overall = 0;
    const char *last_name = "";
    for (uint32_t i = 0; i < count; i++) {
        const vdui_sensor_info_entry_t &e = entries[i];
        if (e.op < 8 || e.op > 10) {
            VTRACE("ROV: req op:%d is not valid \n\n", int(e.op));
            results[i] = M_INVALID;
            continue;
        }
        if (!e.has_eid) {
            results[i] = M_NO_EID;
            continue;
        }
        // Makes a record if the client has none, so a sensor can be margined without being polled.
        swd_sensor_ctx *r = find_or_add(e.eid, h);
        if (!r) {
            VTRACE("Not found -- Margin request on EID %s\n", eid_text(&e.eid).c_str());
            results[i] = M_NOT_FOUND;
            continue;
        }
        last_name = r->name;
        VTRACE("Margin request on EID %s, name %s\n", eid_text(&e.eid).c_str(), r->name);
        // Operations 8, 9 and 10 become directions 1 (up), 2 (down) and 3 (reset).
        const int direction = int(e.op) - 7;
        int pct = 0;
        // In ROV mode the percentage goes to the HAL unchecked by range. Otherwise up and down
        // take 1 to 5, and a reset passes 0.
        if (rov_mode) {
            pct = int(e.percent);
        } else if (direction == 3) {
            VTRACE("sensen %s, margin reset\n", r->name);
        } else {
            pct = int(e.percent);
            VTRACE("senser %s, margin %s %d percent\n", r->name, direction == 1 ? "up" : "down", pct);
            if (pct < 1 || pct > 5) {
                VTRACE("ROV: Margin request on EID %s, name %s, invalid percentage %d.\n", eid_text(&e.eid).c_str(),
                       r->name, pct);
                results[i] = M_INVALID;
                continue;
            }
        }
        // These supplies get the PCA-LTC setup before the HAL call, as they do in poll_one before
        // a read.
        if (r->board_type == 27065 && r->sensor_type == 2 && r->hw_model == 118 &&
            name_has(r, {"P3V3_VA_STDBY_LC", "P3V3_STDBY_RP"}))
            swd_pmb_pca_ltc_setup();
        auto set = reinterpret_cast<set_sensor_fn>(swd_hal ? swd_hal->hal_set_sensor_value : nullptr);
        overall = set ? set(r, local_card_info.card_type, direction, &swd_cb, pct) : ENOSYS;
        results[i] = overall ? M_HW_FAILED : M_DONE;
    }
    if (overall) VTRACE("Margin request failed rc %d %s\n\n", overall, last_name);
    return overall;
}

void set_sensor_info_cb(vdui_client_t *h, const vdui_set_sensor_info_t *m, uint32_t id) {
    // A null message or entry array counts as zero entries, for which nothing is margined.
    const uint32_t n = m && m->entries ? m->count : 0;
    std::vector<int32_t> results(n, 0);
    std::vector<vdui_eid_t> eids(n);
    for (uint32_t i = 0; i < n; i++) eids[i] = m->entries[i].eid;
    Client *c = nullptr;
    // The records used belong to a registered client, which need not be h; the reply goes to h.
    for (Client &x : svc.clients)
        if (x.registered) c = &x;
    // Records hang off a client: with no registered client there is none to keep them, and a free
    // slot's lists would pass to the next client that takes it.
    if (!c) {
        for (int32_t &r : results) r = M_NOT_FOUND;
        vdui_resp_set_sensor_info(h, results.data(), eids.data(), n, -1, id);
        return;
    }
    const int rc = n ? sensor_margin(m->entries, results.data(), n, c->h, false) : 0;
    vdui_resp_set_sensor_info(h, results.data(), eids.data(), n, rc ? -1 : 0, id);
}

// Margins the voltage sensors with ROV data of the first registered client that has voltage
// records. With rov_set, it takes those of one slice and stores the request in them, going to the
// hardware only if apply is set. Returns 1 if a margin failed, and 0 also when there was nothing
// to do.
int sensor_rov_margin(const vdui_eid_t *, uint32_t op, uint32_t pct, bool rov_set, bool apply, uint32_t slice) {
    Client *c = nullptr;
    for (Client &x : svc.clients)
        if (x.registered && x.h && x.list[T_VOLT]) {
            c = &x;
            break;
        }
    if (!c) return 0;
    int failed = 0;
    for (swd_sensor_ctx *r = c->list[T_VOLT]; r; r = r->next) {
        if (!r->rov_data) continue;
        if (rov_set) {
            // Slices 0 and 1 select by name; another slice matches no sensor.
            const char *want = slice == 0 ? "JER0-VDDC" : slice == 1 ? "JER1-VDDC" : nullptr;
            if (!want || !strstr(r->name, want) || !r->rov_flag) continue;
            VTRACE("Set ROV sensor %s for margin\n\n", r->name);
            r->rov_op = op == 8 ? 1 : op == 9 ? 2 : 3;
            r->rov_pct = pct;
            // The request stays in the record also when it is not applied now.
            r->rov_pending = 1;
            if (!apply) continue;
        }
        // Built from the record's own EID and client, so find_or_add in sensor_margin returns this
        // same record and the list being walked does not change.
        vdui_sensor_info_entry_t e{op, 1, {}, pct};
        memcpy(&e.eid, r->eid, sizeof e.eid);
        int32_t result = 0;
        // apply is passed as the ROV mode: test operation 13 skips the 1 to 5 percent check, while
        // operation 12 is held to it.
        if (sensor_margin(&e, &result, 1, c->h, apply) != 0) failed = 1;
    }
    return failed;
}

// Sends a notice and does not touch the hardware: setting the margin again is left to the clients.
void rov_reapply(swd_sensor_ctx *r) {
    VTRACE("Reapply ROV for sensor %s.\n", r->name);
    for (Client &c : svc.clients) {
        if (!c.rov_client || !c.h) continue;
        vdui_eid_t e;
        memcpy(&e, r->eid, sizeof e);
        VTRACE("Reapply ROV for sensor %s %s.\n", r->name, eid_text(&e).c_str());
        if (vdui_notify_rov_eid_reapply(c.h, &e) != 0) VTRACE("Failed to send ROV reapply request.\n\n");
    }
}

// Puts a test value into a sensor and reports it at once. The word holds the delay in its low byte
// and the value above: 0x1E05 means value 30 and five skipped ticks, during which no poll
// overwrites the value.
void test_set_value(const vdui_test_oper_t *m) {
    const uint32_t w = m->value;
    svc.report_delay = w & 0xFF;
    VTRACE("sensor_report_delay %d\n", int(svc.report_delay));
    if (!m->has_eid) return;
    Client *c = nullptr;
    for (Client &x : svc.clients)
        if (x.registered) {
            c = &x;
            break;
        }
    if (!c) return;
    const int t = list_of_subtype(m->eid.subtype);
    if (t < 0) return;
    swd_sensor_ctx *r = c->list[t];
    for (; r; r = r->next) {
        inv_frwl_eid_t want = m->eid, have;
        memcpy(&have, r->eid, sizeof have);
        // The card field is made equal first, so the request matches whether either side uses the
        // marker or the slot number.
        want.card = have.card;
        if (memcmp(&want, &have, sizeof have) == 0) break;
    }
    if (!r) return;
    uint32_t v = w >> 8;
    // Temperatures are signed 24-bit values here: 0xFFFFFB becomes 0xFFFFFFFB, which is -5.
    if (t == T_TEMP && (v & 0x800000)) v |= 0xFF000000u;
    r->value = v;
    VTRACE("sensor %s value %d\n", r->name, int(v));
    static const char *const kinds[3] = {"TEMPERATURE", "VOLTAGE", "CURRENT"}, *const units[3] = {"C", "mV", "mA"};
    ysm_errmsg(ysm_msg_rec_slotwarden_sensor_value_set_by_test_tool_getfn(), 4, r->name, kinds[t], int(v), units[t]);
    // Counts as one more reading for the debounce, so a fault needs three low or high values in a
    // row.
    if (t == T_VOLT) swd_sensor_check_thresholds(r);
    if (!c->h || !c->registered) return;
    vdui_sensor_data_t d;
    fill_report(r, &d);
    if (int rc = vdui_notify_sensor_data(c->h, &d, 1)) {
        VTRACE("VDUI Server: notify sensor data capi failed, capi_rc: %d\n", rc);
        return;
    }
    // Reached after a successful send. After a failed one, the last reported state stays old and
    // the next poll still sees the change.
    r->last_value = r->value;
    r->last_hw_event = r->hw_event;
    r->last_fault_flags = r->fault_flags;
}

// Boards on which test operation 13 margins at once; on others the request is just stored in the
// records.
bool apply_board(uint32_t board) {
    for (uint32_t b : {27044u, 27050u, 27046u, 27055u, 27061u, 27062u, 27063u, 27068u})
        if (b == board) return true;
    return false;
}

// Runs a test operation and answers with one entry. A margin failure shows as result 9 and a text
// inside the answer, while the response itself carries 0; -1 is kept for a missing message.
// Unknown codes are answered with an empty result.
void run_test_oper_cb(vdui_client_t *h, const vdui_test_oper_t *m, uint32_t id) {
    vdui_test_oper_answer_t a{};
    if (!m) {
        vdui_resp_run_test_oper(h, &a, 1, -1, id);
        return;
    }
    a.eid = m->eid;
    a.code = m->code;
    a.slice = m->slice;
    switch (m->code) {
    case 11: test_set_value(m); break;
    case 13: {
        VTRACE("ROV: slice_num:%d vmarg_type:%d vmarg_pct:%d\n\n", int(m->slice), int(m->margin_type),
               int(m->percent));
        const int rc = sensor_rov_margin(m->has_eid ? &m->eid : nullptr, m->margin_type, m->percent, true,
                                         apply_board(local_card_info.board_type), m->slice);
        if (rc) {
            a.result = 9;
            snprintf(a.error_text, sizeof a.error_text, "vidl_VDUI_TEST_REQ_ROV_VMARG failed rc %d\n", rc);
        }
        // Set even if the margin failed: from here on, new ROV records are announced to this
        // client.
        svc.rov_reapply = 1;
        if (Client *c = slot_of(h)) c->rov_client = 1;
        VTRACE("Sensor type %d pct %d slice %d result %d (%s)\n", int(m->margin_type), int(m->percent),
               int(m->slice), rc, eid_text(&m->eid).c_str());
        break;
    }
    case 12: {
        // No slice and no storing: all voltage records with ROV data are margined directly.
        const int rc = sensor_rov_margin(nullptr, m->margin_type, m->percent, false, false, 0);
        if (rc) {
            a.result = 9;
            snprintf(a.error_text, sizeof a.error_text, "vidl_VDUI_TEST_REQ_VMARG failed rc %d\n", rc);
        }
        VTRACE("vidl_VDUI_TEST_REQ_VMARG : type %d pct %d result %d\n", int(m->margin_type), int(m->percent), rc);
        break;
    }
    default: break;
    }
    VTRACE("sensor EID %s (src_eid %s) tsi cnt %d\n", eid_text(&m->eid).c_str(), eid_text(&a.eid).c_str(),
           int(slot_of(h) ? slot_of(h)->count[T_TEMP] : 0));
    vdui_resp_run_test_oper(h, &a, 1, 0, id);
}

// Thins out traces: with n = 10 it is true at 10, 20 and so on. Callers increment first, as a
// count of 0 would also match.
bool every(uint16_t count, int n) { return count % n == 0; }

// Whether the reading v of a temperature sensor is accepted now (plausibility filter).
bool temp_accepted(swd_sensor_ctx *r, uint32_t raw) {
    // An odd reading is refused until it has persisted. Below -10, or on a large drop, the 61st is
    // accepted; at 126 and above, or on a large rise, the 16th. An accepted reading clears all
    // four counters.
    const int32_t v = int32_t(raw);
    bool accepted = true;
    if (v < -10) {
        r->lo_thres_count++;
        if (every(r->lo_thres_count, 10))
            VTRACE("sensor %s reading %d at num_of_polling %d num_polls_lo_thres_cross %d\n", r->name, int(v),
                   int(r->poll_count), int(r->lo_thres_count));
        accepted = r->lo_thres_count > 60;
    } else if (v >= 126) {
        // confirm makes poll_one read on every tick instead of once per interval, so a hot reading
        // is settled within seconds. The low branches do not set it.
        r->confirm = 1;
        r->hi_thres_count++;
        if (every(r->hi_thres_count, 5))
            VTRACE("sensor %s reading %d at num_of_polling %d num_polls_hi_thres_cross %d\n", r->name, int(v),
                   int(r->poll_count), int(r->hi_thres_count));
        accepted = r->hi_thres_count > 15;
    } else {
        // Widened to 64 bits so that the subtraction of two 32-bit values cannot overflow.
        const int64_t diff = int64_t(v) - int64_t(int32_t(r->last_value));
        // A step of 16 or more is suspect from the second poll on; at the first there is no
        // earlier reading to compare with. After 40, a reading of 60 is refused while 55 passes.
        if ((diff >= 16 || diff <= -16) && r->poll_count >= 2) {
            if (r->last_value > raw) {
                r->lo_delta_count++;
                if (every(r->lo_delta_count, 10))
                    VTRACE("sensor %s reading %d at num_of_polling %d last_value %d num_polls_lo_delta_cross %d\n",
                           r->name, int(v), int(r->poll_count), int(r->last_value), int(r->lo_delta_count));
                accepted = r->lo_delta_count > 60;
            } else {
                r->confirm = 1;
                r->hi_delta_count++;
                if (every(r->hi_delta_count, 5))
                    VTRACE("sensor %s reading %d at num_of_polling %d last_value %d num_polls_hi_delta_cross %d\n",
                           r->name, int(v), int(r->poll_count), int(r->last_value), int(r->hi_delta_count));
                accepted = r->hi_delta_count > 15;
            }
        }
    }
    if (accepted) r->hi_thres_count = r->lo_thres_count = r->hi_delta_count = r->lo_delta_count = 0, r->confirm = 0;
    return accepted;
}

// Board 27012's temperatures behind power domain 2 read wrong while it settles: after start-up
// and after the domain comes back.
bool dm2_sensor(const swd_sensor_ctx *r) {
    return r->board_type == 27012 && r->sensor_type == 1 && name_has(r, {"Kastor", "Balgren"});
}

// Whether the reading v is still held back by the settling rule.
bool dm2_settling(swd_sensor_ctx *r, uint32_t v) {
    // The first 65 polls are held back. The count is in polls, not ticks, so the time depends on
    // the interval.
    if (r->poll_count <= 65) {
        if (every(r->poll_count, 10))
            VTRACE("sensor %s reading %u at num_of_polling %d \n", r->name, unsigned(v), int(r->poll_count));
        return true;
    }
    // Holds 30 polls after the last one counted while domain 2 was down. With dm2_poll at 200,
    // polls 201 to 230 are held and 231 passes.
    if (r->dm2_flag == 1 && r->poll_count <= uint32_t(r->dm2_poll) + 30) {
        if (r->poll_count == uint32_t(r->dm2_poll) + 30)
            VTRACE("sensor %s reading %u at polling number %d dm2_power_reset_poll %d\n", r->name, unsigned(v),
                   int(r->poll_count), int(r->dm2_poll));
        return true;
    }
    if (r->dm2_flag && swd_is_local_pwrdm_on(2)) {
        r->dm2_flag = 0;
        r->dm2_poll = 0;
    }
    return false;
}

// Compares with the last state a client was sent, not with the previous poll, so an unsent change
// stays visible.
bool changed(const swd_sensor_ctx *r) {
    return r->hw_event != r->last_hw_event || r->fault_flags != r->last_fault_flags;
}

// One tick of one record; true means that fill_report should send it. visit() must have been
// called for the record first, since read_sensor uses the sensor chosen there.
bool poll_one(swd_sensor_ctx *r) {
    if (!r || r->poll_interval == 0 || r->skip) return false;
    r->tick++;
    // With interval 10, ticks 6 to 9 fill readings[0..3] and the poll at tick 10 fills
    // readings[4]. An interval of 4 or less has no room for pre-samples and takes none.
    if (mean5_sensor(r) && r->poll_interval > 4 && r->tick >= r->poll_interval - 4 && r->tick < r->poll_interval) {
        uint32_t v = 0;
        // 0xFFFF marks a failed pre-sample, which makes swd_sensor_mean5 fall back to the fresh
        // reading.
        r->readings[r->tick - (r->poll_interval - 4)] = read_sensor(r, &v, true) == 0 ? int32_t(v) : 0xFFFF;
    }
    // With the domain off, nothing is read or reported. The tick has already advanced, so an
    // overdue poll follows once power is back.
    if (!swd_is_local_pwrdm_on(r->power_domain)) return false;
    const bool dm2_rule = dm2_sensor(r);
    // Repeated on each tick while domain 2 is down, so the settling window counts from the end of
    // the outage. Up to poll 65 the start-up rule holds the reading anyway.
    if (dm2_rule && r->poll_count > 65 && !swd_is_local_pwrdm_on(2)) {
        r->dm2_poll = r->poll_count;
        r->dm2_flag = 1;
        VTRACE("sensor %s last reading %d polling number %d DM2 power down, cache num_of_polling value\n", r->name,
               int(r->value), int(r->poll_count));
    }
    if (r->board_type == 27065 && r->sensor_type == 2 && r->hw_model == 118 &&
        name_has(r, {"P12V_IBV", "P12V_LC", "P3V3_VA_STDBY_LC", "P3V3_STDBY_RP"}))
        swd_pmb_pca_ltc_setup();
    // Not yet due, unless a high temperature is being confirmed.
    if (r->tick < r->poll_interval && !r->confirm) return false;
    r->tick = 0;
    uint32_t v = 0;
    const int rc = read_sensor(r, &v, false);
    // Failed reads count too, so the start-up limits below are limits on attempts.
    r->poll_count++;
    // Comes before the error handling, so a read that fails while the domain settles raises no
    // fault.
    if (dm2_rule && dm2_settling(r, v)) return false;
    if (rc) {
        if (rc != 2) VTRACE("VDUI polling sensor %s failed err = 0x%x\n", r->name, unsigned(rc));
        r->hw_event = kEventFail;
        // Result 22 changes the event but raises no read fault. For the others the bit replaces
        // Normal or joins existing faults: 0x1 becomes 0x800000, and 0x20 becomes 0x800020.
        if (rc != 22) {
            r->fail_bits = kFaultReadFail;
            r->fault_flags = r->fault_flags == kFaultNormal ? kFaultReadFail : (r->fault_flags | kFaultReadFail);
        }
        // A sensor that keeps failing is reported once. If that report could not be sent, the
        // state still differs and it is tried again.
        if (!changed(r)) {
            r->poll_state = 0;
            return false;
        }
        r->poll_state = 3;
        return true;
    }
    // A zero in the first eight polls is taken as a sensor that is not ready; the record keeps its
    // earlier value and state.
    if (v == 0 && r->poll_count <= 8) {
        VTRACE("sensor %s reading 0 at polling number %d\n", r->name, int(r->poll_count));
        return false;
    }
    if (r->sensor_type == 1 && !temp_accepted(r, v)) return false;
    if (mean5_sensor(r)) {
        r->readings[4] = int32_t(v);
        r->value = uint32_t(swd_sensor_mean5(r));
    } else {
        r->value = v;
    }
    r->hw_event = kEventOk;
    // Removes just the read fault; threshold faults stay until swd_sensor_check_thresholds clears
    // them.
    r->fault_flags &= ~r->fail_bits;
    r->fail_bits = 0;
    if (!r->fault_flags) r->fault_flags = kFaultNormal;
    // Voltages are checked from the ninth poll on, which leaves the early readings out of the
    // fault count.
    if (r->sensor_type == 2 && r->poll_count > 8) swd_sensor_check_thresholds(r);
    // The larger minus the smaller, as the values are unsigned and a negative difference would
    // wrap.
    const uint32_t moved = r->last_value > r->value ? r->last_value - r->value : r->value - r->last_value;
    // A delta of 0 reports every poll. A nonzero poll_state covers the first reading and a report
    // whose sending failed.
    if (changed(r) || moved >= r->delta || r->poll_state != 0) {
        r->poll_state = 3;
        return true;
    }
    return false;
}

void fill_report(const swd_sensor_ctx *r, vdui_sensor_data_t *d) {
    *d = vdui_sensor_data_t{};
    memcpy(&d->eid, r->eid, sizeof d->eid);
    // Clients see the card's slot number, never the local-card marker.
    if (d->eid.card == INV_FRWL_LOCAL_CARD) d->eid.card = uint16_t(local_card_info.slot);
    d->value = r->value;
    d->report_type = r->report_type;
    // Event and faults go out with a presence flag and just when they differ from the last report;
    // value is sent each time.
    if (r->hw_event != r->last_hw_event) {
        d->has_hw_event = 1;
        d->hw_event = r->hw_event;
        char text[128];
        inv_eid_t e;
        inv_util_convert_frwl_eid_to_eid(&d->eid, &e);
        VTRACE("report sensor EID %s hw_event 0x%x.\n\n", inv_util_dump_inv_eid_to_string(&e, text, sizeof text),
               unsigned(r->hw_event));
    }
    if (r->fault_flags != r->last_fault_flags) {
        if (disable_vdui_fault_report) {
            VTRACE("VDUI **** SKIP FAULT REPORT (0x%x) DUE TO USER REQUEST FOR THE FOLLOWING SENSOR %s\n",
                   unsigned(r->fault_flags), r->name);
        } else {
            d->has_fault_flags = 1;
            d->fault_flags = r->fault_flags;
        }
    }
    d->scale = r->report_type == 2 || r->report_type == 3 ? 8 : 9;
    d->zero = 0;
    d->time_sec = uint32_t(time(nullptr));
}

// Runs after a send that succeeded. Without it, the records keep their state 3 and old last
// values, and their next poll reports again.
void commit_reports(Client &c) {
    for (swd_sensor_ctx *l : c.list)
        for (swd_sensor_ctx *r = l; r; r = r->next)
            if (r->poll_state == 3) {
                r->last_value = r->value;
                r->last_hw_event = r->hw_event;
                r->last_fault_flags = r->fault_flags;
                r->poll_state = 0;
            }
}

// Polls every client's records and sends each client its due reports in one message. start_tick
// must come first, or last tick's readings would be reused.
void poll_all() {
    shared_readings.start_tick();
    for (int i = 0; i < SWD_VDUI_CLIENTS; i++) {
        Client &c = svc.clients[i];
        const uint32_t n = c.count[0] + c.count[1] + c.count[2];
        if (!n) continue;
        try {
            // Grows to the largest client seen and is not shrunk, so later ticks do not allocate.
            if (report_buf.size() < n) report_buf.resize(n);
        } catch (...) {
            VTRACE("Failed to allocate memory for sensors\n");
            break;
        }
        uint32_t filled = 0;
        for (swd_sensor_ctx *l : c.list)
            for (swd_sensor_ctx *r = l; r; r = r->next) {
                shared_readings.visit(r);
                // poll_one stands first in the condition because it must run for each record,
                // whatever room is left in the buffer.
                if (poll_one(r) && filled < n) fill_report(r, &report_buf[filled++]);
            }
        // A client that is not registered has its records polled while another keeps the timer
        // running, but gets no message, and its changes stay uncommitted.
        if (!filled || !c.h || !c.registered) continue;
        if (int rc = vdui_notify_sensor_data(c.h, report_buf.data(), filled)) {
            VTRACE("VDUI Server: notify sensor data capi failed for client %d (%p), capi_rc: %d\n", i,
                   static_cast<void *>(c.h), rc);
            continue;
        }
        commit_reports(c);
    }
}

void timer_cb(mgd_timer_tree_t *tree, void *) {
    mgd_timer_leaf_t *leaf = tree ? mgd_timer_tree_first_expired(tree) : nullptr;
    if (!leaf || mgd_timer_leaf_get_type(leaf) != kPollTimerType) return;
    // The leaf is stopped and started again around the work, so the next second begins after the
    // polling and slow reads do not pile up ticks.
    mgd_timer_leaf_stop(leaf);
    swd_vdui_poll_tick();
    const uint32_t second = 1000;
    // Tests svc.leaf, not the local pointer: poll_timer_stop clears it, and a stopped timer must
    // not be started again.
    if (svc.leaf) mgd_timer_leaf_start(svc.leaf, &second);
}

// Thread body: makes the loop, sets the server up on it and then runs it. The callbacks and the
// poll timer are driven by this loop. If the loop or the setup fails, this thread ends and the
// daemon goes on without the service.
void *service_thread(void *) {
    swd_set_thread_name("VDUI NODE CAPI");
    VTRACE("Running VDUI CAPI thread (tid=%d) ...\n", int(syscall(SYS_gettid)));
    levm_t *loop = levm_create("swd_vdui_node_capi", 0);
    if (!loop) {
        VTRACE("levm_create failed\n");
        return nullptr;
    }
    if (swd_vdui_node_setup(loop) != 0) return nullptr;
    levm_block(loop);
    return nullptr;
}

} // namespace

extern "C" {

// Mean of the three middle readings, so a single spike does not show. 100, 101, 99, 180 and 100
// sum to 580; without 180 and 99 that leaves 301, and the result is 100.
int32_t swd_sensor_mean5(swd_sensor_ctx *r) {
    int64_t sum = 0;
    int32_t hi = r->readings[0], lo = r->readings[0];
    bool failed = false;
    for (int i = 0; i < 5; i++) {
        sum += r->readings[i];
        hi = r->readings[i] > hi ? r->readings[i] : hi;
        lo = r->readings[i] < lo ? r->readings[i] : lo;
        // The four pre-samples are readings[0..3]; readings[4] is the fresh poll.
        if (i < 4 && r->readings[i] == 0xFFFF) failed = true;
    }
    if (failed) {
        VTRACE("TI workaround not applicable to %s\n\n", r->name);
        return r->readings[4];
    }
    return int32_t((sum - hi - lo) / 3);
}

// Updates the low and high voltage fault bits from r->value. It sends nothing: poll_one sees the
// change in fault_flags. A fault is raised by the third reading in a row at or beyond its limit
// and cleared at a distance from it, so a value hovering at the limit does not toggle.
void swd_sensor_check_thresholds(swd_sensor_ctx *r) {
    const uint32_t v = r->value;
    if (!(r->fault_flags & kFaultMinLow)) {
        r->min_low_count = v <= r->min_low ? uint16_t(r->min_low_count + 1) : 0;
        if (r->min_low_count > 2) {
            r->fault_flags = (r->fault_flags & ~kFaultNormal) | kFaultMinLow;
            VTRACE("sensor %s FAULT_MIN_LOW_THRSH raised (val %d thres %d)\n", r->name, int(v), int(r->min_low));
        }
    } else {
        // The gap is 20 up to a limit of 999 and 2 percent above: a limit of 900 clears above 920,
        // and 1200 clears above 1224.
        const uint32_t clear = r->min_low <= 999 ? r->min_low + 20 : r->min_low + r->min_low / 50;
        if (v > clear) {
            r->fault_flags &= ~kFaultMinLow;
            // Normal returns only if the other faults are gone as well.
            if (!r->fault_flags) r->fault_flags = kFaultNormal;
            r->min_low_count = 0;
            VTRACE("sensor %s FAULT_MIN_LOW_THRSH cleared (val %d thres %d)\n", r->name, int(v), int(clear));
        }
    }
    if (!(r->fault_flags & kFaultMinHigh)) {
        r->min_high_count = v >= r->min_high ? uint16_t(r->min_high_count + 1) : 0;
        if (r->min_high_count > 2) {
            r->fault_flags = (r->fault_flags & ~kFaultNormal) | kFaultMinHigh;
            VTRACE("sensor %s FAULT_MIN_HI_THRSH raised (val %d thres %d)\n", r->name, int(v), int(r->min_high));
        }
    } else {
        // One percent below the limit: a fault at 1200 clears under 1188.
        const uint32_t clear = r->min_high - r->min_high / 100;
        if (v < clear) {
            r->fault_flags &= ~kFaultMinHigh;
            if (!r->fault_flags) r->fault_flags = kFaultNormal;
            r->min_high_count = 0;
            VTRACE("sensor %s FAULT_MIN_HI_THRSH cleared (val %d thres %d)\n", r->name, int(v), int(clear));
        }
    }
}

int swd_vdui_node_setup(levm_t *loop) {
    // Resets without freeing, so records or a timer of an earlier run must be gone, as they are
    // after swd_vdui_node_teardown.
    svc = Service{};
    svc.loop = loop;
    svc.server = vdui_server_handle_create(loop);
    if (!svc.server) {
        VTRACE("vdui_server_handle_create failedi, rc = 0x%x\n", unsigned(errno));
        return -1;
    }
    // All callbacks are set before activation, so no client can connect to a server without
    // handlers. The poll timer is not started here but at the first registration.
    vdui_server_set_connect_callback(svc.server, connect_cb);
    vdui_server_set_disconnect_callback(svc.server, disconnect_cb);
    vdui_server_set_error_callback(svc.server, error_cb);
    vdui_server_set_eid_register_callback(svc.server, register_cb);
    vdui_server_set_eid_unregister_callback(svc.server, unregister_cb);
    vdui_server_set_eid_config_polling_callback(svc.server, config_polling_cb);
    vdui_server_set_get_sensor_info_callback(svc.server, get_sensor_info_cb);
    vdui_server_set_set_sensor_info_callback(svc.server, set_sensor_info_cb);
    vdui_server_set_run_test_oper_callback(svc.server, run_test_oper_cb);
    static const vdui_attr_pair_t pairs[] = {{0, 12}, {1, 3}, {2, 1}};
    const vdui_activate_params_t p{"127.0.0.1", 3, 3, pairs};
    if (vdui_server_activate(svc.server, &p) != 0) {
        vdui_server_handle_destroy(svc.server);
        // Cleared so that teardown does not destroy the server a second time.
        svc.server = nullptr;
        return -1;
    }
    return 0;
}

// One tick of the poll timer. Skipped ticks do not advance the records' own tick counts, so a
// delay of five moves every poll back by five seconds.
void swd_vdui_poll_tick(void) {
    if (svc.report_delay > 0) {
        svc.report_delay--;
        return;
    }
    if (swd_cb.shutdown) {
        VTRACE("Stop polling as card shutdown started...\n");
        return;
    }
    poll_all();
}

void swd_vdui_node_teardown(void) {
    // The timer goes first, so that no tick can walk records while they are being freed.
    poll_timer_stop();
    // Each freed list marks the shared plan stale, so a later run starts with a new one.
    for (Client &c : svc.clients) free_client(c);
    if (svc.server) vdui_server_handle_destroy(svc.server);
    svc = Service{};
    curr_tick_round_robin_init = 0;
}

// sensor_type is 1 to 3. The list still belongs to the client and is valid until that client is
// freed; null means a bad argument or an empty list.
swd_sensor_ctx *swd_vdui_client_sensors(int slot, int sensor_type) {
    if (slot < 0 || slot >= SWD_VDUI_CLIENTS || sensor_type < 1 || sensor_type > 3) return nullptr;
    return svc.clients[slot].list[sensor_type - 1];
}

// Failures are traced and not returned, so callers go on to their read or margin either way. The
// caller must not hold hw_access_lock, which is taken here.
void swd_pmb_pca_ltc_setup(void) {
    static const char kOp[] = "swd_pmb_pca_ltc_setup";
#if SWD_PMBUS
    pmbio_dev_t dev{};
    dev.iofpga_inst = 0;
    dev.dev_ctrl_reg = 0x218;
    dev.dev_data_reg = 0x21C;
    dev.pca_type = 0x33;
    dev.pca_addr = 0x71;
    dev.ltc_type = 0x27;
    dev.ltc_addr = 0x40;
    dev.ltc_channel = 3;
    // The controller's own long-lived lock: a lock made for one call would serialise nothing.
    dev.rd_mutex = dev.wr_mutex = pmb_controller_mutex(0, 0x218);
    if (!dev.rd_mutex) {
        VTRACE("%s: read lock init failure rc = 0x%x \n\n", kOp, 1u);
        return;
    }
    if (int rc = pthread_mutex_lock(&swd_cb.hw_access_lock)) {
        VTRACE("%s: HW access lock failure rc = 0x%x \n\n", kOp, unsigned(rc));
        return;
    }
    char err[256] = "";
    if (pmbus_pca_ltc_setup(&dev, err, sizeof err) == 0)
        VTRACE("%s: PCA-LTC setup success rc = 0x%x \n\n", kOp, 0u);
    else
        VTRACE("%s: PCA-LTC setup failure rc = 0x%x \n\n", kOp, 1u);
    // Reached after success and failure alike, so a failed setup does not leave the hardware
    // locked.
    if (int rc = pthread_mutex_unlock(&swd_cb.hw_access_lock))
        VTRACE("%s: HW access unlock failure rc = 0x%x \n\n", kOp, unsigned(rc));
#else
    // The 32-bit ARM build carries no power-management-bus library.
    VTRACE("%s: PCA-LTC setup failure rc = 0x%x \n\n", kOp, 1u);
#endif
}

void slotwarden_vdui_node_service_start(void) {
    pthread_t t;
    if (pthread_create(&t, nullptr, service_thread, nullptr) != 0) {
        VTRACE("Failed to created VDUI Node Scope CAPI server thread!. Exiting ...\n");
        // The trace buffers are written out before the abort, which would otherwise lose the
        // message above.
        swd_dump_trace_buffers();
        abort();
    }
    // Nobody joins the thread, so it is detached and frees its resources when it ends.
    pthread_detach(t);
}

} // extern "C"

// Here the counter equals the number of ids used above. With 100 of them the last id is 2059 and
// the check still holds; one more stops the build instead of running past the block.
static_assert(SWD_TP_BASE_VDUI + __COUNTER__ <= SWD_TP_END_VDUI, "trace-point block");
