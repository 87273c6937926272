/*
 * Inventory description parser and hardware-information lookup stand-in. The known hardware is
 * one data table (src/inv_hwinfo_table.cpp); an inventory description is opened for a hardware
 * type and board type found in it.
 */
#ifndef INV_H
#define INV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Platform-independent hardware types. */
enum { INV_HW_TYPE_CHASSIS = 1, INV_HW_TYPE_RP = 3, INV_HW_TYPE_LC = 4, INV_HW_TYPE_FC = 6, INV_HW_TYPE_PEM = 9,
       INV_HW_TYPE_SC = 16 };

/* Request of inv_parser_open_xml_file_v2. */
typedef struct inv_parser_hw_req {
    uint32_t pi_hw_type;
    uint32_t pd_hw_type;     /* board type */
    uint32_t ver_major;
    uint32_t ver_minor;
    char pid[19];
} inv_parser_hw_req_t;

/* One known piece of hardware. */
typedef struct inv_hwinfo {
    uint32_t pi_hw_type;
    uint32_t pd_hw_type;
    const char *pid;
    const char *description;
} inv_hwinfo_t;

typedef struct inv_parser_hdl inv_parser_hdl_t;

/* Opens the description of the requested hardware: a handle, or NULL (errno EINVAL for a NULL
 * request or an unterminated PID, ENOENT when the hardware is not known, ENOMEM). */
inv_parser_hdl_t *inv_parser_open_xml_file_v2(int mode, const inv_parser_hw_req_t *req);
void inv_parser_close_xml_file(inv_parser_hdl_t *h);
/* The table row and the request an open handle was made from. */
const inv_hwinfo_t *inv_parser_get_hwinfo(const inv_parser_hdl_t *h);
const inv_parser_hw_req_t *inv_parser_get_request(const inv_parser_hdl_t *h);

/* Platform-independent hardware type of a board type, 0 when unknown. */
uint32_t platform_get_inv_hwtype_from_pd_hwtype(uint32_t pd_hw_type);
/* The row of that hardware type and board type whose PID matches (rows without a PID match any
 * PID), or NULL. */
const inv_hwinfo_t *platform_get_inv_hwinfo(uint32_t hw_type, uint32_t pd_hw_type, const char *pid);

/* The data table, for its self-test. */
extern const inv_hwinfo_t inv_hwinfo_table[];
extern const unsigned inv_hwinfo_table_size;

/* The field-programmable devices a board's description names (type-6/class-9/subtype-35 entries,
 * index = position in names, path = name), as the card builds' flash maps name them. */
#define INV_FPD_NAMES_MAX 6
typedef struct inv_fpd_row {
    uint32_t pd_hw_type;
    const char *names[INV_FPD_NAMES_MAX]; /* NULL after the last */
} inv_fpd_row_t;
extern const inv_fpd_row_t inv_fpd_table[];
extern const unsigned inv_fpd_table_size;
enum { INV_EID_TYPE_FPD = 6, INV_EID_CLASS_FPD = 9, INV_EID_SUBTYPE_FPD = 35 };

/* ---- Inventory EIDs and their data records ---------------------------------------------------- */

/* Entity id of an inventory entry (70 bytes): type, class and subtype codes, the entry's index and
 * its path text. The daemon copies and compares them whole. */
typedef struct inv_eid {
    uint8_t type;
    uint8_t cls;
    uint8_t subtype;
    uint8_t reserved;
    uint16_t index;
    char path[64];
} inv_eid_t;

/* Entry data record: FPD entries use name only; sensor entries the rest. */
typedef struct inv_eid_data {
    char name[64];
    uint16_t hw_model;
    uint8_t instance;
    uint8_t address;
    uint32_t ctrl_reg;
    uint32_t data_reg;
    uint32_t ctrl2_mux;       /* second control register (bits 8-31), I2C mux info (bits 0-7) */
    uint32_t data2_reg;
    uint32_t flags;           /* INV_EID_FLAG_* */
    uint8_t devobj_flags;     /* bit 7: served by a device object */
    uint32_t path_nominal;    /* I2C path (bits 0-15), nominal value (bits 16-31) */
    uint32_t min_low;
    uint32_t min_high;
    uint8_t skip;
    uint32_t power_domain;
    uint16_t rov_flags;
    uint32_t pd_data;         /* channel word: direction bits 0-3, instance 4-15, channel 16-31 */
    uint32_t ratio_word;      /* multiplier (low half), divider (high half) */
    uint32_t scale;           /* scale word; the service uses its high half */
    uint32_t rov_data;
    /* Power-supply entries (descriptions of a chassis and of a supply): */
    uint32_t slot_id;         /* container: the supply slot's OIR slot number */
    uint8_t fpd_able;         /* FPD entry: the device takes firmware upgrades */
    uint8_t pmbus_cmd;        /* sensor: PMBus command of the reading */
    uint16_t page;            /* sensor: PMBus page, when INV_EID_FLAG_PAGE is set */
    uint16_t bus_id;          /* sensor: number of the bus master, for display */
} inv_eid_data_t;

/* Administration-plane EID (40 bytes): the card it is on (0xFFFE: the local card) and the entry's
 * type, class, subtype, index and path. */
typedef struct inv_frwl_eid {
    uint16_t card;
    uint8_t type;
    uint8_t cls;
    uint8_t subtype;
    uint8_t reserved;
    uint16_t index;
    char path[32];
} inv_frwl_eid_t;
enum { INV_FRWL_LOCAL_CARD = 0xFFFE, INV_EID_CONVERT_OK = 100 };
/* Conversions between the two forms: INV_EID_CONVERT_OK, or EINVAL. */
int inv_util_convert_frwl_eid_to_eid(const inv_frwl_eid_t *in, inv_eid_t *out);
int inv_util_convert_eid_to_frwl_eid(const inv_eid_t *in, uint16_t card, inv_frwl_eid_t *out);

/* flags: which optional parts of a sensor entry are given. */
enum { INV_EID_FLAG_DEVDATA = 0x1, INV_EID_FLAG_CHANNEL = 0x2, INV_EID_FLAG_RATIO = 0x4, INV_EID_FLAG_PWRDM = 0x8,
       INV_EID_FLAG_CTRL2 = 0x10, INV_EID_FLAG_DATA2 = 0x20, INV_EID_FLAG_SCALE = 0x40, INV_EID_FLAG_ROVDATA = 0x80,
       INV_EID_FLAG_ROV = 0x100, INV_EID_FLAG_SKIP = 0x200, INV_EID_FLAG_PAGE = 0x400 };
enum { INV_EID_DEVOBJ = 0x80 };

/* EIDs of a type and class (and subtype): 0 with a malloc'd array the caller frees (NULL when the
 * count is 0), or an errno value (EINVAL for a NULL handle or output, ENOMEM). */
int inv_parser_get_eid_by_type(inv_parser_hdl_t *h, uint32_t type, uint32_t cls, uint32_t *count, inv_eid_t **eids);
int inv_parser_get_eid_by_type_subtype(inv_parser_hdl_t *h, uint32_t type, uint32_t cls, uint32_t subtype,
                                       uint32_t *count, inv_eid_t **eids);
/* The data record of an EID: 0, EINVAL, ENOENT (unknown EID) or EIO (failure injected). */
int inv_parser_get_eid_data(inv_parser_hdl_t *h, inv_eid_data_t *out, const inv_eid_t *eid);
void inv_util_copy_eid_to_eid(inv_eid_t *dst, const inv_eid_t *src);
/* 0 when equal. */
int inv_eid_compare(const inv_eid_t *a, const inv_eid_t *b);
/* "type/class/subtype/index path" into buf (always terminated); buf. */
char *inv_util_dump_inv_eid_to_string(const inv_eid_t *eid, char *buf, uint32_t size);

/* Entries a description carries of its own (a data-only table): an opened description of
 * hardware type pi_hw_type and a board type in [pd_lo, pd_hi] holds them, besides the entries
 * added at run time (which every description holds). */
typedef struct inv_desc_entry {
    uint32_t pi_hw_type, pd_lo, pd_hi;
    inv_eid_t eid;
    inv_eid_data_t data;
} inv_desc_entry_t;
extern const inv_desc_entry_t inv_desc_table[];
extern const unsigned inv_desc_table_size;

/* Stand-in control: the description's entries (shared by every handle), per-EID failure of its
 * data read, and failure of the list queries. */
void inv_eid_table_clear(void);
/* 0, or ENOMEM / EEXIST (an equal EID is already there). */
int inv_eid_table_add(const inv_eid_t *eid, const inv_eid_data_t *data);
void inv_eid_table_fail_data(const inv_eid_t *eid, int fail);
void inv_eid_table_fail_queries(int fail);
/* Whether an opened description also gives its board's FPD entries (inv_fpd_table; default 1),
 * after the entries added above. */
void inv_eid_table_use_descriptions(int on);

/* ---- Inventory service client ----------------------------------------------------------------
 * A client handle lives on one event loop: every callback runs there. Connecting offers the
 * service's endpoints to the endpoint filter (when one is set), which picks one with
 * inv_capi_connect_endpoint; the connect callback follows. A port-attribute request is answered
 * on the loop with the port's SNMP index: the one the driver set for that EID, else 1000 plus the
 * EID's index. Tests drive the service with inv_capi_drive_*. */

struct levm;
typedef struct inv_capi_hdl *inv_capi_hdl_t;

enum { INV_CAPI_ENDPOINT_RACK = 1, INV_CAPI_REG_OK = 1, INV_CAPI_PORT_ATTRIBUTE = 5555 };

typedef struct inv_capi_endpoint {
    uint32_t kind;
    uint32_t ipv4;
    uint16_t port;
} inv_capi_endpoint_t;

typedef struct inv_port_attribute {
    inv_frwl_eid_t eid;      /* the entity the request named */
    uint32_t request;        /* the request's attribute kind */
    uint32_t snmp_index;
} inv_port_attribute_t;

typedef struct inv_capi_callbacks {
    void (*connect)(inv_capi_hdl_t h);
    void (*disconnect)(inv_capi_hdl_t h);
    void (*connect_error)(inv_capi_hdl_t h, int rc);
    void (*error)(inv_capi_hdl_t h, int code);
    /* endpoints: count entries, NULL for an entry that cannot be decoded */
    void (*endpoint_filter)(inv_capi_hdl_t h, const inv_capi_endpoint_t *const *endpoints, uint32_t count);
    void (*register_event_reply)(inv_capi_hdl_t h, uint32_t status);
    void (*port_attribute_reply)(inv_capi_hdl_t h, const inv_port_attribute_t *attr);
} inv_capi_callbacks_t;

/* 0, or a negative errno value. */
long inv_capi_handle_create(inv_capi_hdl_t *h, struct levm *loop);
/* Call on the handle's loop thread (or while its loop does not run). */
void inv_capi_handle_destroy(inv_capi_hdl_t h);
long inv_capi_set_callbacks(inv_capi_hdl_t h, const inv_capi_callbacks_t *cbs);
long inv_capi_connect(inv_capi_hdl_t h);
long inv_capi_connect_endpoint(inv_capi_hdl_t h, const inv_capi_endpoint_t *ep);
/* Asks for an attribute of the entity; the reply follows on the loop. 0, -ENOTCONN, -EINVAL. */
long inv_retrieve_inv_data_by_eid(inv_capi_hdl_t h, const inv_frwl_eid_t *eid, uint32_t request);

/* Driver. An index of 0 forgets the entity's own. While replies are held they are kept, and
 * released in order (or dropped). */
void inv_capi_drive_set_snmp_index(const inv_frwl_eid_t *eid, uint32_t snmp_index);
void inv_capi_drive_hold_replies(int hold);
/* Delivers the held replies; returns how many. */
int inv_capi_drive_release_replies(void);
void inv_capi_drive_drop_held_replies(void);
unsigned inv_capi_drive_requests(void);
/* Disconnects every connected handle / reconnects every handle that was up. Returns the count. */
int inv_capi_drive_disconnect(void);
int inv_capi_drive_reconnect(void);
/* Makes the next "create", "connect" or "request" fail with -err. */
void inv_capi_drive_fail_next(const char *step, int err);
void inv_capi_drive_reset(void);

/* A card's sensor entries as a text description, one entry a line ('#' starts a comment):
 *   sensor temp|volt|curr INDEX name=TEXT [model=N inst=N addr=N ctrl=N data=N ctrl2=N mux=N data2=N
 *          channel=N dir=N pd_inst=N mul=N div=N min_low=N min_high=N pd=N scale=N rov_data=N rov=N
 *          skip=0|1 devobj=0|1]
 * Numbers are decimal or 0x hex; each optional key sets its part's flag (model the device data).
 * 0 with the entry, ENOENT for a blank or comment line, EINVAL for a bad one (reason in why). */
int inv_eid_parse_line(const char *line, inv_eid_t *eid, inv_eid_data_t *data, char *why, size_t why_size);
/* Where a card keeps that description (the machine path; the simulation maps it into the card's view). */
#define INV_SENSOR_DESCRIPTION_PATH "/etc/swd/sensors.inv"
/* Adds every entry of the description file to the card's description (a route processor's, line,
 * fabric or system controller card's; not the chassis's or a power module's): the number added
 * (an entry already there is not added again), or -1 with errno (ENOENT
 * when there is no file, EINVAL for a bad line or more than INV_SENSOR_ENTRIES_MAX entries, reason
 * in why: nothing of a bad file is added). */
enum { INV_SENSOR_ENTRIES_MAX = 1024 };
int inv_eid_table_load(const char *path, char *why, size_t why_size);

#ifdef __cplusplus
}
#endif
#endif
