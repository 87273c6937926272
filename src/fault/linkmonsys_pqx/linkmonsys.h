// The PCIe link monitor's pieces, for its program and its tests.
#ifndef LINKMONSYS_H
#define LINKMONSYS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "platform_local.h"
#include "pm.h"
#include "vtrace.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One event of the AER event server: 480 bytes, little-endian. */
typedef struct linkmon_aer_event {
    uint32_t instance;
    uint8_t rsvd0[8];
    uint32_t vendor, device, bus, devnum, function;
    uint32_t kind;
    uint8_t rsvd1[16];
    uint32_t fls, ls, nls;
    uint8_t rsvd2[4];
    uint32_t ues, nues, uem, uesv;
    uint8_t rsvd3[12];
    uint32_t pvendor, pdevice, pbus, pdevnum, pfunction;
    uint8_t rsvd4[72];
    uint32_t flags;
    uint64_t tic;
    uint8_t rsvd5[8];
    uint32_t nicerr;
    uint8_t rsvd6[100];
    char hwid[40];
    char name[128];
} linkmon_aer_event_t;

#define LINKMON_EVENT_SIZE 480
#define LINKMON_PORT 11000
#define LINKMON_DEFAULT_SERVER "127.0.0.1"
#define LINKMON_MAX_FAILURES 100
#define LINKMON_RETRY_MS 2000
#define LINKMON_LOG_FILE "/var/log/linkmonsys.log"
enum { LINKMON_EV_LINK = 0x1, LINKMON_EV_UE = 0x2, LINKMON_EV_BAR = 0x4, LINKMON_EV_PNIC = 0x8 };
enum { LINKMON_LOG_FILE_TARGET = 0, LINKMON_LOG_STDOUT = 1, LINKMON_LOG_STDERR = 2 };

extern vtrace_hdl_t linkmon_trace;
extern FILE *stdpcie;
extern uint32_t pcie_debug_level;
extern uint32_t max_pcie_logfile_len;
extern pm_handle_t pm_handle;
extern uint64_t my_nodeid;
extern pthread_t linkmon_tid;
extern uint8_t linkmonsys_pm_shutdown_started;
/* Where the event server listens (the address is the thread's argument) and the log file. */
extern uint16_t linkmonsys_server_port;
extern const char *linkmonsys_log_path;

void *linkmonsys_wait_thread(void *server_address);
void linkmonsys_callback_handler(const linkmon_aer_event_t *ev);
void linkmonsys_pm_process_upd_evt_cb(pm_handle_t h, const pm_process_update_event_msg_t *msg, uint32_t id);
void log_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_message2(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The platform-local service's node id: the first one registers the fault library, starts the
 * event thread and sets the soak times; later ones are only kept. */
void linkmonsys_nodeid_cb(platform_local_handle_t h, const platform_local_nodeid_msg_t *msg, void *ctx, int status);
/* The fault of a record: 0 with tag, name (64 bytes) and raise set, or non-zero when none. */
int linkmonsys_get_fault_details(const linkmon_aer_event_t *ev, uint64_t *tag, char *name, int *raise);
/* One connection to the server: 0 closed by the server, 5 short send or record, 89 address not
 * decodable, else the failing call's errno. */
int linkmonsys_wait_once(const char *server_address);
/* Opens the log (target, level); closes it. */
void linkmonsys_open_log(int target, uint32_t level);
void linkmonsys_close_log(void);
/* Ends the event thread after its current attempt (tests). */
void linkmonsys_stop_wait_thread(void);
/* The whole program. */
int linkmonsys_main(int argc, char **argv);

#ifdef __cplusplus
}
static_assert(sizeof(linkmon_aer_event_t) == LINKMON_EVENT_SIZE, "the event record is 480 bytes");
static_assert(offsetof(linkmon_aer_event_t, vendor) == 12 && offsetof(linkmon_aer_event_t, kind) == 32, "device");
static_assert(offsetof(linkmon_aer_event_t, fls) == 52 && offsetof(linkmon_aer_event_t, ues) == 68, "status");
static_assert(offsetof(linkmon_aer_event_t, uesv) == 80 && offsetof(linkmon_aer_event_t, pvendor) == 96, "parent");
static_assert(offsetof(linkmon_aer_event_t, flags) == 188 && offsetof(linkmon_aer_event_t, tic) == 192, "flags");
static_assert(offsetof(linkmon_aer_event_t, nicerr) == 208 && offsetof(linkmon_aer_event_t, hwid) == 312, "nic");
static_assert(offsetof(linkmon_aer_event_t, name) == 352, "name");
#endif
#endif
