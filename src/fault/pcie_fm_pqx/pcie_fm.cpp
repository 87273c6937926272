// PCIe fault library: the tables of UE rows, generic error types and severities, and the agent's
// registration with the fault manager.
#include "pcie_fm.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "levm.h"
#include "nodeid.h"

namespace {

// Turns PCIe error bits and generic error types into fault tags and declares or clears those
// faults through one fault-manager registration per process. pcie_fm_init derives rack and slot
// from the node id, builds the owner identity and obtains the handle that declaring, soak times
// and unregistering use. Constant tables drive the lookups, and severity follows from the tag
// alone. Owner, device, handle and process name sit in one shared agent without a lock, so callers
// must keep calls that change it from overlapping.
constexpr pcie_fm_ue_fmtag_record_t kUeTable[] = {
    {0x4000, "PCI_ERR_UNC_COMP_TIME", 105, 123},  {0x8000, "PCI_ERR_UNC_COMP_ABORT", 106, 124},
    {0x10000, "PCI_ERR_UNC_UNX_COMP", 107, 125},  {0x1, "PCI_ERR_UNC_TRAIN", 100, 118},
    {0x10, "PCI_ERR_UNC_DLP", 101, 119},          {0x20, "PCI_ERR_UNC_SURPDN", 102, 120},
    {0x1000, "PCI_ERR_UNC_POISON_TLP", 103, 121}, {0x2000, "PCI_ERR_UNC_FCP", 104, 122},
    {0x20000, "PCI_ERR_UNC_RX_OVER", 108, 126},   {0x40000, "PCI_ERR_UNC_MALF_TLP", 109, 127},
    {0x80000, "PCI_ERR_UNC_ECRC", 110, 128},      {0x100000, "PCI_ERR_UNC_UNSUP", 111, 129},
    {0x200000, "PCI_ERR_UNC_ACSV", 112, 130},     {0x400000, "PCI_ERR_UNC_INTN", 113, 131},
    {0x800000, "PCI_ERR_UNC_MCBTLP", 114, 132},   {0x1000000, "PCI_ERR_UNC_ATOMEG", 115, 133},
    {0x2000000, "PCI_ERR_UNC_TLPPRE", 116, 134},
};
// Guards against a lost or doubled row. Row order matters as well, because a status with several
// bits set resolves to the first matching row.
static_assert(sizeof kUeTable / sizeof kUeTable[0] == 17, "seventeen UE rows");

struct GenError {
    uint64_t tag;
    const char *name;  // NULL: the type has none
    bool soak;         // its soak time can be set
};
// Indexed directly by pcie_fm_gen_error_t, so the rows must stay in the order of that enum: type 5
// gives tag 138, which shares the name LINK_DOWN with type 0 but is a separate fault.
constexpr GenError kGen[] = {
    {117, "LINK_DOWN", true},  {136, "LINK_SPEED", true}, {137, "LINK_WIDTH", true},
    {135, nullptr, false},     {139, nullptr, false},     {138, "LINK_DOWN", true},
    {140, "AHCI_DEVICE", true}, {141, "BAR_ERROR", true}, {142, "PNIC_ERROR", false},
};
constexpr uint32_t kGenCount = sizeof kGen / sizeof kGen[0];

// The cast comes before the shift because 3233 << 20 is 3390046208, too large for a 32-bit int.
// Bits 20 to 31 of the literal are zero, so the OR adds the number without disturbing the rest.
constexpr uint64_t kActionError = 0x401100100000080Bull | (uint64_t(3233) << 20);

// owner is given a pointer to device when a fault is declared, so both need the same lifetime and
// are kept together here.
struct Agent {
    fm_lib_handle_t handle = nullptr;
    frwl_eid_t owner{};
    fm_lib_tsi_t device{};
    char process[64] = "";
};
// Created on first use and never destroyed, so it can still be used by code that runs during
// static destruction at exit.
Agent &agent() {
    static Agent *a = new Agent;
    return *a;
}

const char *proc() { return agent().process; }

// Copies the raw bytes, the reverse of pcie_fm_nodeid_to_u64. The number depends on the machine's
// byte order, but a round trip within one process gives back the same id.
nodeid_t nodeid_of(uint64_t v) {
    nodeid_t id{};
    static_assert(sizeof id == sizeof v, "a node id is 8 bytes");
    memcpy(&id, &v, sizeof id);
    return id;
}

} // namespace

extern "C" {

// A null pointer gives 0; any other must point to at least 8 readable bytes.
uint64_t pcie_fm_nodeid_to_u64(const void *nodeid) {
    uint64_t v = 0;
    if (nodeid) memcpy(&v, nodeid, sizeof v);
    return v;
}

void pcie_fm_log_prefix(char *buf, size_t size, const char *tag) {
    if (!buf || !size) return;
    // Set before the clock is read, so the early return leaves a terminated text.
    buf[0] = 0;
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return;
    char date[32];
    const time_t now = time(nullptr);
    tm local{};
    // If the local date cannot be formed, the line keeps its monotonic time and tag. Nanoseconds
    // are cut to microseconds: 12 s and 3456789 ns print as "[   12.003456]".
    if (localtime_r(&now, &local) && strftime(date, sizeof date, "%D %T", &local) > 0)
        snprintf(buf, size, "[%5ld.%06ld] [%s] %s", long(ts.tv_sec), long(ts.tv_nsec / 1000), date, tag ? tag : "");
    else
        snprintf(buf, size, "[%5ld.%06ld] %s", long(ts.tv_sec), long(ts.tv_nsec / 1000), tag ? tag : "");
}

void pcie_fm_log(const char *fmt, ...) {
    if (!fmt) return;
    // Logging often happens between a failed call and the use of its errno, so the value is put
    // back at the end.
    const int saved = errno;
    // A longer message is cut to 255 characters, and its final newline is then lost with the rest.
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    char prefix[96];
    pcie_fm_log_prefix(prefix, sizeof prefix, nullptr);
    // The message is text now: written as it stands, never as a format.
    fputs(prefix, stdout);
    fputs(msg, stdout);
    fflush(stdout);
    errno = saved;
}

// Returns the first row in table order whose mask shares a bit with status, not the lowest bit:
// 0x4001 gives the 0x4000 row with tag2 123. Status 0 or bits without a row give 95 and leave out
// untouched. A null out just asks whether a row exists.
int pcie_fm_get_uestatus_to_fmtag_record(uint32_t status, pcie_fm_ue_fmtag_record_t *out) {
    for (const auto &row : kUeTable) {
        if (!(row.mask & status)) continue;
        if (out) *out = row;
        return 0;
    }
    pcie_fm_log("%s: Failed to get fault tag for ue mask[%d]\n", proc(), int(status));
    return 95;
}

// An unknown type or a null tag gives 22, and *tag is written only on success. Types 3 and 4
// succeed here although they have no name.
int pcie_fm_get_gen_error_fault_tag(uint32_t type, uint64_t *tag) {
    if (type >= kGenCount || !tag) {
        pcie_fm_log("%s: Unsupported generic fault %d to get fault tag\n", proc(), int(type));
        return 22;
    }
    *tag = kGen[type].tag;
    return 0;
}

void pcie_fm_get_gen_error_name(uint32_t type, char *name) {
    if (!name) return;
    // Always a text: a caller that prints the name after an unsupported type prints "".
    name[0] = 0;
    // Types 3 and 4 lie within the table but carry a null name, so the range test alone would let
    // a null pointer reach the "%s" below.
    if (type >= kGenCount || !kGen[type].name) {
        pcie_fm_log("Unsupported generic error %d\n", int(type));
        return;
    }
    snprintf(name, PCIE_FM_NAME_LEN, "%s", kGen[type].name);
}

// Tags 117 to 134 cover link down and the second tag of every UE row. The first tags, 100 to 116,
// fall through to 5, so mask 0x20 has severity 4 through tag 120 but 5 through tag 102. Tags 135
// and 139, of the unnamed types, get 5 as well.
uint32_t pcie_fm_get_alarm_severity(uint64_t tag) {
    if ((tag >= 117 && tag <= 134) || tag == 138 || (tag >= 140 && tag <= 142)) return 4;
    if (tag == 136 || tag == 137) return 3;
    return 5;
}

// Agents 176 and 181 both map to instance 0, and 182 to 191 map to 1 to 10. Any other id gives 22
// and leaves *instance unchanged.
int pcie_fm_get_agent_instance(uint32_t agent_id, uint32_t *instance) {
    if (!instance) return 22;
    if (agent_id == PCIE_FM_AGENT_LINKMON || agent_id == 181) *instance = 0;
    else if (agent_id >= 182 && agent_id <= 191) *instance = agent_id - 181;
    else return 22;
    return 0;
}

const char *pcie_fm_get_xml(uint32_t agent_id) {
    return agent_id == PCIE_FM_AGENT_LINKMON ? "pcie_linkmon_fm.xml" : "pcie_fm.xml";
}

int pcie_fm_create_ceid(uint32_t rack, uint32_t slot, uint32_t instance) {
    // Replaces the whole identity, including the link to a device; pcie_fm_declare_fault attaches
    // the device again on each call.
    agent().owner = frwl_eid_t{1, rack, slot, instance, 0, nullptr};
    pcie_fm_log("%s: Set fm_owner_ceid - rack:%d, slot:%d, inst:%d\n", proc(), int(rack), int(slot), int(instance));
    return 0;
}

// Registered as the default action in pcie_fm_init. It only logs the request, and any null
// argument gives the error code. The precision on sender bounds the print, so that field needs no
// terminator.
uint64_t pcie_fm_default_action_handler(fm_lib_handle_t h, uint64_t fault_id, const frwl_eid_t *object,
                                        const fm_lib_action_t *action, void *data, int *result) {
    if (!h || !object || !action || !data || !result) return kActionError;
    pcie_fm_log("%s: fault-sender: %.*s, fauld-id: %d\n", proc(), int(sizeof action->sender), action->sender,
                int(fault_id));
    return 0;
}

// Stops at the first failing step and returns its code. The agent id and node id are checked
// before the fault manager is touched, so a bad one leaves nothing registered. loop may be null as
// far as this function is concerned, since it is just passed on.
int pcie_fm_init(levm_t *loop, const char *process_name, uint64_t node_id, uint32_t agent_id) {
    Agent &a = agent();
    // Copied first because every log line below prints it. A name over 63 characters is cut, and a
    // null one becomes empty.
    snprintf(a.process, sizeof a.process, "%s", process_name ? process_name : "");
    uint32_t instance = 0;
    if (int rc = pcie_fm_get_agent_instance(agent_id, &instance)) {
        pcie_fm_log("%s: get fm agent instance failed, rc = %d\n", proc(), rc);
        return rc;
    }
    const char *xml = pcie_fm_get_xml(agent_id);
    uint32_t rack_type = 0, rack = 0, slot_type = 0, slot = 0;
    if (int rc = nodeid_extract_fields2(nodeid_of(node_id), &rack_type, &rack, &slot_type, &slot)) return rc;
    // Has to run before the owner identity is handed over further down, which would otherwise be
    // empty or left from an earlier call.
    pcie_fm_create_ceid(rack, slot, instance);
    if (int rc = fm_lib_init(a.process)) {
        pcie_fm_log("%s: fm_lib_init failed, rc = %d\n", proc(), rc);
        return rc;
    }
    fm_lib_init_info_t info;
    fm_lib_init_info_init(&info);
    info.loop = loop;
    info.component = a.process;
    info.default_action = pcie_fm_default_action_handler;
    info.agent_instance = instance;
    if (int rc = fm_lib_register(xml, &info, &a.handle)) {
        pcie_fm_log("%s: fm_lib_register failed for xml: %s, rc = %d\n", proc(), xml, rc);
        // Cleared so that pcie_fm_unregister sees nothing to undo. When a later step fails the
        // handle is kept, and the caller can still unregister it.
        a.handle = nullptr;
        return rc;
    }
    char text[32];
    if (int rc = nodeid_to_str_external(nodeid_of(node_id), text, sizeof text)) {
        pcie_fm_log("%s: nodeid_to_str_external failed for %d, rc = %d\n", proc(), int(node_id), rc);
        return rc;
    }
    if (int rc = fm_lib_set_my_location(a.handle, text)) {
        pcie_fm_log("%s: fm_lib_set_my_location failed for %s, rc = %d\n", proc(), text, rc);
        return rc;
    }
    if (int rc = fm_lib_local_vm_ip_update(0x7F000001)) {
        pcie_fm_log("%s: fm_lib_local_vm_ip_upate failed for IP: 0x%x, rc = %d\n", proc(), 0x7F000001u, rc);
        return rc;
    }
    if (int rc = fm_lib_set_owner_comp_ha_role(a.handle, 1)) {
        pcie_fm_log("%s: fm_lib_set_owner_comp_ha_role failed, rc = %d\n", proc(), rc);
        return rc;
    }
    if (int rc = fm_lib_set_owner_comp_object_id(a.handle, &a.owner)) {
        pcie_fm_log("%s: fm_lib_set_owner_comp_object_Id failed, rc = %d\n", proc(), rc);
        return rc;
    }
    // Comes last, after location, role and owner have been set on the new handle.
    if (int rc = fm_lib_registerations_complete(a.process)) {
        pcie_fm_log("%s: fm_lib_registerations_complete failed, rc = %d\n", proc(), rc);
        return rc;
    }
    return 0;
}

// Declares or clears depending on the flag, under the same fault id, so a clear must use the tag
// and instance of its declaration. vendor and device appear just in the failure message; the fault
// itself is told apart by tag, owner and instance.
int pcie_fm_declare_fault(uint64_t node_id, uint32_t vendor, uint32_t device, uint32_t instance, const char *log_text,
                          uint64_t tag, bool declare) {
    Agent &a = agent();
    const uint32_t severity = pcie_fm_get_alarm_severity(tag);
    fm_lib_fault_data_t d;
    fm_lib_fault_data_init(&d);
    // Stored in the agent because owner keeps a pointer to it. Each call overwrites the instance
    // of the one before.
    a.device = fm_lib_tsi_t{1, 3, instance};
    const uint64_t fault_id = fm_lib_create_local_fault_id(PCIE_FM_FAULT_TYPE, tag);
    // Zero is the failure value of the id call, reported to the caller as 38.
    if (!fault_id) {
        pcie_fm_log("%s: fm_lib_create_local_fault_id failed for fault type:%d, tag:%d, rc = %d\n", proc(),
                    PCIE_FM_FAULT_TYPE, int(tag), 38);
        return 38;
    }
    uint32_t rack_type = 0, rack = 0, slot_type = 0, slot = 0;
    nodeid_extract_fields2(nodeid_of(node_id), &rack_type, &rack, &slot_type, &slot);
    a.owner.tsi = &a.device;
    a.owner.tsi_count = 1;
    d.object = &a.owner;
    d.state = declare ? FM_LIB_STATE_DECLARE : FM_LIB_STATE_CLEAR;
    d.severity = severity;
    d.loc_kind = 3;
    // Passing the text through "%s" keeps any percent sign in it literal, and each copy is cut to
    // its own field. A null text becomes an empty description.
    snprintf(d.description, sizeof d.description, "%s", log_text ? log_text : "");
    snprintf(d.short_description, sizeof d.short_description, "%s", log_text ? log_text : "");
    d.slot = slot;
    d.flags = 1;
    const int rc = fm_lib_fault_declare(a.handle, fault_id, &d);
    if (rc)
        pcie_fm_log("%s: fm_lib_fault_declare failed for [VDI %x/%x/%x], log %s fault %d, declare %d, rc %d (%s)\n", proc(),
                    vendor, device, instance, log_text ? log_text : "", int(fault_id), int(declare), rc, fm_lib_errstr(rc));
    return rc;
}

int pcie_fm_gen_error_set_soak_time(uint32_t type, uint32_t soak_ms) {
    // Besides unknown types this refuses types 3, 4 and 8, whose rows have soak set to false.
    if (type >= kGenCount || !kGen[type].soak) {
        pcie_fm_log("%s: Unsupported generic fault %d for soak timer\n", proc(), int(type));
        return 22;
    }
    const uint64_t fault_id = fm_lib_create_local_fault_id(PCIE_FM_FAULT_TYPE, kGen[type].tag);
    if (!fault_id) {
        pcie_fm_log("%s: fm_lib_create_local_fault_id failed for fault type:%d, tag:%d\n", proc(), PCIE_FM_FAULT_TYPE,
                    int(kGen[type].tag));
        return 1;
    }
    const int rc = fm_lib_set_fault_time(agent().handle, fault_id, soak_ms, 0, 1);
    if (rc) pcie_fm_log("%s: fm_lib_set_fault_time failed rc = %d\n", proc(), rc);
    return rc;
}

// Sets the soak time for each bit of the mask, using tag2 of its row when second_tags is true and
// tag otherwise. An empty mask returns 0 without a call.
int pcie_fm_set_ue_fault_soak_time(uint32_t ue_mask, uint32_t soak_ms, bool second_tags) {
    int rc = 0;
    for (uint32_t bit = 0; bit < 32; bit++) {
        const uint32_t m = 1u << bit;
        if (!(ue_mask & m)) continue;
        pcie_fm_ue_fmtag_record_t row{};
        // Each bit is looked up alone, as the lookup returns one row per call: mask 0x4020 reaches
        // tags 120 and 123 with second tags, while the whole mask at once would find just 123. A
        // bit without a row ends the loop, and lower bits already handled keep their new time.
        if ((rc = pcie_fm_get_uestatus_to_fmtag_record(m, &row)) != 0) {
            pcie_fm_log("Failed to get fault tag for UE[%x], rc %d\n", m, rc);
            return rc;
        }
        const uint64_t tag = second_tags ? row.tag2 : row.tag;
        const uint64_t fault_id = fm_lib_create_local_fault_id(PCIE_FM_FAULT_TYPE, tag);
        if (!fault_id) {
            pcie_fm_log("%s: fm_lib_create_local_fault_id failed for fault type:%d, tag:%d\n", proc(), PCIE_FM_FAULT_TYPE,
                        int(tag));
            return 1;
        }
        rc = fm_lib_set_fault_time(agent().handle, fault_id, soak_ms, 0, 1);
        if (rc) pcie_fm_log("%s: fm_lib_set_fault_time failed rc = %d\n", proc(), rc);
        else pcie_fm_log("%s: enabled fault soak time, fault [%s], fault tag [%d]\n", proc(), row.name, int(row.tag2));
    }
    return rc;
}

void pcie_fm_unregister(void) {
    Agent &a = agent();
    // Makes a repeated call, or one without a successful registration, do nothing.
    if (!a.handle) return;
    const int rc = fm_lib_unregister(a.handle);
    if (rc == 0) {
        // Dropped only on success; after a failure the handle stays, so a later call can try
        // again.
        a.handle = nullptr;
        pcie_fm_log("%s: fm_lib_unregister success rc = %d\n", proc(), rc);
    } else {
        pcie_fm_log("%s: fm_lib_unregister failed rc = %d\n", proc(), rc);
    }
}

} // extern "C"
