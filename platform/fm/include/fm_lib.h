/*
 * Fault-manager client library stand-in. A process registers one or more components, each with a
 * fault definition file, and declares or clears faults on objects (entity records). Here the fault
 * manager keeps what it was told: in memory for tests (fm_lib_drive_*), and as one line per
 * declaration, clear and resync appended to "<run dir>/fm_faults.log" (the trace rings' run
 * directory), which the command swd_fm reads to list a card's faults.
 *
 * Results: 0, or an errno value (EINVAL bad argument, EALREADY, ENOTCONN not initialised or
 * registered, or what the driver asked a step to fail with). Callbacks run on the loop given in
 * the init info.
 */
#ifndef FM_LIB_H
#define FM_LIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct levm;
typedef struct fm_lib_handle *fm_lib_handle_t;

/* One element of an object's path: entity type, subtype and instance. */
typedef struct fm_lib_tsi {
    uint32_t type;
    uint32_t subtype;
    uint32_t instance;
} fm_lib_tsi_t;

/* An object of the fault manager (entity record): its kind, where it is (rack, slot, a fourth
 * field), and the list of elements below the card that name it. */
typedef struct frwl_eid {
    uint32_t kind;
    uint32_t rack;
    uint32_t slot;
    uint32_t sub;
    uint32_t tsi_count;
    fm_lib_tsi_t *tsi;
} frwl_eid_t;

enum { FM_LIB_STATE_DECLARE = 1, FM_LIB_STATE_CLEAR = 2, FM_LIB_STATE_CLEAR_ALL = 3 };
enum { FM_LIB_RESYNC_START = 1, FM_LIB_RESYNC_END = 2 };
#define FM_LIB_DESC_LEN 256
#define FM_LIB_LOC_LEN 32

/* What a declaration tells the fault manager. */
typedef struct fm_lib_fault_data {
    const frwl_eid_t *object;
    uint32_t state;
    uint32_t severity;
    uint32_t slot;
    uint32_t loc_kind;
    char location[FM_LIB_LOC_LEN];
    char description[FM_LIB_DESC_LEN];
    char short_description[FM_LIB_DESC_LEN];
    uint32_t flags;
    uint32_t snmp_index;
} fm_lib_fault_data_t;

/* The action the fault manager asks of the declaring component. */
typedef struct fm_lib_action {
    char sender[64];
    uint32_t action;
} fm_lib_action_t;

/* Default action: handle, fault id, object, action, data, result; the handler's result code. */
typedef uint64_t (*fm_lib_default_action_handler_t)(fm_lib_handle_t h, uint64_t fault_id, const frwl_eid_t *object,
                                                     const fm_lib_action_t *action, void *data, int *result);
typedef int (*fm_lib_error_handler_t)(fm_lib_handle_t h, uint64_t error);

typedef struct fm_lib_init_info {
    struct levm *loop;
    const char *component;
    const char *location;
    fm_lib_default_action_handler_t default_action;
    fm_lib_error_handler_t error_handler;
    uint32_t agent_instance;
    void *reserved[4];
} fm_lib_init_info_t;

int fm_lib_init(const char *component);
void fm_lib_init_info_init(fm_lib_init_info_t *info);
int fm_lib_register(const char *xml, const fm_lib_init_info_t *info, fm_lib_handle_t *out);
int fm_lib_unregister(fm_lib_handle_t h);
int fm_lib_set_my_location(fm_lib_handle_t h, const char *location);
int fm_lib_local_vm_ip_update(uint32_t address);
int fm_lib_registerations_complete(const char *component);
int fm_lib_fault_report_resync(fm_lib_handle_t h, int phase);
int fm_lib_set_owner_comp_object_id(fm_lib_handle_t h, const frwl_eid_t *object);
int fm_lib_set_owner_comp_ha_role(fm_lib_handle_t h, int role);
/* The fault id of (fault type, tag): nonzero, or 0 when either is 0 or out of range. */
uint64_t fm_lib_create_local_fault_id(uint32_t fault_type, uint64_t tag);
uint64_t fm_lib_get_fault_tag(uint64_t fault_id);
uint32_t fm_lib_get_fault_type(uint64_t fault_id);
void fm_lib_fault_data_init(fm_lib_fault_data_t *data);
int fm_lib_fault_declare(fm_lib_handle_t h, uint64_t fault_id, const fm_lib_fault_data_t *data);
/* Clears every fault declared on the object. */
int fm_lib_clear_object_faults(fm_lib_handle_t h, const frwl_eid_t *object);
int fm_lib_set_fault_time(fm_lib_handle_t h, uint64_t fault_id, uint32_t soak_ms, uint32_t clear_ms, uint32_t enable);
/* Text of a result code. */
const char *fm_lib_errstr(int rc);

/* ---- Driver: the fault manager's side, for tests ------------------------------------------- */

typedef enum {
    FM_LIB_EV_DECLARE = 1,  /* a declaration (state 1) or clear (state 2, 3) */
    FM_LIB_EV_CLEAR_OBJECT = 2,
    FM_LIB_EV_RESYNC = 3,
    FM_LIB_EV_SOAK = 4,
} fm_lib_event_kind_t;

/* One call the fault manager saw. */
typedef struct fm_lib_event {
    fm_lib_event_kind_t kind;
    char component[64];
    char xml[64];
    uint64_t fault_id;
    uint32_t fault_type;
    uint64_t tag;
    uint32_t state;      /* declare/clear state; resync phase */
    uint32_t severity;
    uint32_t slot;
    uint32_t loc_kind;
    uint32_t flags;
    uint32_t snmp_index;
    uint32_t soak_ms;
    char location[FM_LIB_LOC_LEN];
    char description[FM_LIB_DESC_LEN];
    frwl_eid_t object;   /* tsi points into tsi below */
    fm_lib_tsi_t tsi[4];
} fm_lib_event_t;

size_t fm_lib_drive_event_count(void);
/* 0, or -1 when fewer events were seen. */
int fm_lib_drive_event(size_t index, fm_lib_event_t *out);
/* Counts of calls by name ("init", "register", "set_my_location", "ip_update",
 * "registrations_complete", "resync", "set_owner_object", "set_ha_role", "declare", "clear_object",
 * "set_fault_time", "unregister"). */
unsigned fm_lib_drive_calls(const char *step);
/* The last values of the registration: location, node address. */
const char *fm_lib_drive_location(void);
uint32_t fm_lib_drive_ip(void);
/* Makes the next call of step fail with err (errno value). */
void fm_lib_drive_fail_next(const char *step, int err);
/* Runs the handle's default action handler on its loop with the given arguments (NULL object,
 * action: passed as NULL) and waits for its result. 0 with *result_out set, or -1. */
int fm_lib_drive_default_action(fm_lib_handle_t h, uint64_t fault_id, int with_object, int with_action,
                                uint64_t *result_out);
/* The handle a component registered last, or NULL. */
fm_lib_handle_t fm_lib_drive_handle(const char *component);
/* Forgets events, counts, pending failures and registrations. */
void fm_lib_drive_reset(void);

#ifdef __cplusplus
}
#endif
#endif
