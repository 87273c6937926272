/*
 * FPD driver library stand-in: the field-programmable-device driver that owns the operator's FPD
 * upgrade flow. A process registers each of its FPDs (fpd_drv_init, one registration record per
 * FPD); the driver then calls the record's seven callbacks (versions, upgrade requests, state,
 * status, abort, failure-log lines, attributes), and hands every upgrade request an image-download
 * callback of its own through which the process reports start and result. An engine that needs
 * longer than the request's time-out asks the driver to move the deadline on.
 *
 * The driver's side is played by tests in the process (fpd_drv_stub_* controls and records,
 * fpd_drv_drive_* calls into the registered callbacks), and from outside through a small command
 * (swd_fpd_drv) on the stream socket "<run dir>/fpd_drv_<process>.sock", which the stand-in's own
 * thread serves once a first FPD is registered.
 */
#ifndef FPD_DRV_H
#define FPD_DRV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FPD_DRV_EAGAIN 11 /* the driver cannot take the request now: try again */

struct inv_eid;  /* the FPD's inventory EID (70 bytes), the registering process's */
struct fpd_data; /* the registering process's FPD record, handed back untouched */

/* A pointer in a record of fixed offsets: 8 bytes on every target. */
#define FPD_DRV_PTR(type, name) union { type name; uint64_t name##_slot; }

typedef struct fpd_drv_upgrade_req fpd_drv_upgrade_req_t;
typedef int (*fpd_drv_get_image_version_cb_t)(const struct inv_eid *eid, uint32_t *image_ver /* 6 words */);
typedef int (*fpd_drv_upgrade_request_cb_t)(const fpd_drv_upgrade_req_t *req);
typedef int (*fpd_drv_set_attribute_cb_t)(const struct inv_eid *eid, const uint32_t *flags);
typedef int (*fpd_drv_abort_cb_t)(const struct inv_eid *eid);
typedef int (*fpd_drv_set_state_cb_t)(const struct inv_eid *eid, uint32_t state);
typedef int (*fpd_drv_report_status_cb_t)(const struct inv_eid *eid, uint32_t *state, uint32_t *percent);
typedef int (*fpd_drv_obfl_log_cb_t)(const struct inv_eid *eid, const char *text);
/* code: 3 started, 5 done, 6 failed, 13 failed with engine result 30/33/34, 11 could not start. */
typedef int (*fpd_drv_image_download_cb_t)(void *drv_ctx, struct fpd_data *fpd, uint32_t code, const char *text);

/* Registration record (368 bytes, zeroed by the caller, given by offset). */
#define FPD_DRV_REG_SIZE 368
#define FPD_DRV_NAME_MAX 25
#define FPD_DRV_CARD_NAME_MAX 128
typedef struct fpd_drv_reg {
    uint8_t eid[70];                                           /* 0: copy of the inventory EID */
    char name[FPD_DRV_NAME_MAX];                               /* 70 */
    uint8_t reserved0;
    uint32_t name_len;                                         /* 96 */
    uint32_t reserved1;
    uint8_t node_id[8];                                        /* 104 */
    uint8_t reserved2[32];
    uint32_t board_type;                                       /* 144 */
    char card_name[FPD_DRV_CARD_NAME_MAX];                     /* 148 */
    uint32_t hw_major;                                         /* 276 */
    uint32_t hw_minor;                                         /* 280 */
    uint32_t reserved3;
    FPD_DRV_PTR(void *, user_data);                            /* 288: the caller's event loop */
    FPD_DRV_PTR(fpd_drv_get_image_version_cb_t, get_image_version); /* 296 */
    FPD_DRV_PTR(fpd_drv_upgrade_request_cb_t, upgrade_request);     /* 304 */
    FPD_DRV_PTR(fpd_drv_set_attribute_cb_t, set_attribute);         /* 312 */
    FPD_DRV_PTR(fpd_drv_abort_cb_t, abort_cb);                      /* 320 */
    FPD_DRV_PTR(fpd_drv_set_state_cb_t, set_state);                 /* 328 */
    FPD_DRV_PTR(fpd_drv_report_status_cb_t, report_status);         /* 336 */
    FPD_DRV_PTR(fpd_drv_obfl_log_cb_t, obfl_log);                   /* 344 */
    uint8_t reserved4[16];
} fpd_drv_reg_t;

/* Upgrade request record handed to the upgrade-request callback (by offset). */
struct fpd_drv_upgrade_req {
    FPD_DRV_PTR(const struct inv_eid *, eid);                  /* 0 */
    FPD_DRV_PTR(const char *, image_path);                     /* 8 */
    uint8_t reserved0[8];
    uint32_t timeout;                                          /* 24: seconds */
    uint32_t ver_major;                                        /* 28 */
    uint32_t ver_minor;                                        /* 32 */
    uint32_t reserved1;
    FPD_DRV_PTR(fpd_drv_image_download_cb_t, download_cb);     /* 40 */
    uint8_t reserved2[40];
    uint32_t me_version;                                       /* 88 */
    uint32_t reserved3;
};

/* Image-version record the get-image-version callback fills, in this order. */
enum { FPD_DRV_VER_RUN_MAJOR, FPD_DRV_VER_RUN_MINOR, FPD_DRV_VER_RUN_FLAGS, FPD_DRV_VER_INST_MAJOR,
       FPD_DRV_VER_INST_MINOR, FPD_DRV_VER_INST_FLAGS, FPD_DRV_VER_WORDS };

/* Registers one FPD: 0 with the FPD's own driver context, else an error code (22 for a NULL
 * argument, or the answer a test scripted) and no context. */
int fpd_drv_init(const fpd_drv_reg_t *reg, void **drv_ctx);
/* Moves the upgrade deadline of the FPD's context on by seconds. 0 done, FPD_DRV_EAGAIN try again,
 * 22 not a context of this driver. */
int fpd_drv_extend_timeout(void *drv_ctx, uint32_t seconds);
/* After a card's FPDs are registered: the card's controllers, and upgrades at insertion, may be
 * upgraded through the driver. */
void fpd_controller_fw_upgrade_enable(void);
void fpd_oir_enable_upgrade(void);

/* ---- Controls and records for tests ------------------------------------------------------- */
/* The next n extension calls answer codes[0..n-1] (copied; at most 64), then 0 again. */
void fpd_drv_stub_script_extend(const int *codes, size_t n);
/* Calls since the last script or reset; the seconds of the last call. */
unsigned fpd_drv_stub_extend_calls(void);
uint32_t fpd_drv_stub_last_extend_seconds(void);
/* The next n inits answer rcs[0..n-1] (a non-zero answer registers nothing), then 0 again. */
void fpd_drv_stub_script_init(const int *rcs, size_t n);
/* Successful registrations in the order of their inits (kept for the process's life: their
 * contexts stay valid). 0 with a copy of the record and its context, -1 past the last. */
size_t fpd_drv_stub_registration_count(void);
int fpd_drv_stub_registration(size_t index, fpd_drv_reg_t *out, void **drv_ctx);
/* Init calls, successful or not. */
unsigned fpd_drv_stub_init_calls(void);
unsigned fpd_drv_stub_controller_fw_calls(void);
unsigned fpd_drv_stub_oir_calls(void);
/* The next n download-callback calls answer rcs[0..n-1], then 0. */
void fpd_drv_stub_script_download(const int *rcs, size_t n);
/* Clears the scripts, counters and download events; registrations stay. */
void fpd_drv_stub_reset(void);

/* One call of the driver's image-download callback. */
typedef struct fpd_drv_download_event {
    void *drv_ctx;
    struct fpd_data *fpd;
    uint32_t code;
    char text[256];
    char thread[16];                  /* name of the calling thread */
    char name[FPD_DRV_NAME_MAX];      /* the FPD's registered name ("" for an unknown context) */
} fpd_drv_download_event_t;
size_t fpd_drv_stub_download_count(void);
int fpd_drv_stub_download_event(size_t index, fpd_drv_download_event_t *out);

/* ---- The driver's calls into a registered FPD's callbacks ---------------------------------- */
/* name picks the newest registration of that FPD name; name NULL calls the newest registration's
 * callback with a NULL EID. Each returns the callback's answer, or FPD_DRV_NO_FPD when no such
 * registration exists. */
#define FPD_DRV_NO_FPD (-1000)
int fpd_drv_drive_get_version(const char *name, uint32_t *image_ver);
/* Flags of fpd_drv_drive_upgrade: send no request record, or one without download callback. */
enum { FPD_DRV_NULL_REQUEST = 0x1, FPD_DRV_NULL_DOWNLOAD_CB = 0x2 };
int fpd_drv_drive_upgrade(const char *name, const char *image_path, uint32_t timeout, uint32_t ver_major,
                          uint32_t ver_minor, uint32_t me_version, unsigned flags);
int fpd_drv_drive_set_state(const char *name, uint32_t state);
int fpd_drv_drive_report_status(const char *name, uint32_t *state, uint32_t *percent);
int fpd_drv_drive_abort(const char *name);
int fpd_drv_drive_obfl_log(const char *name, const char *text);
int fpd_drv_drive_set_attribute(const char *name, const uint32_t *flags);
/* Waits (real time) for the final status (5, 6, 11 or 13) the named FPD reports after its last
 * upgrade request driven here: 0 with that call, -1 when none came in time. */
int fpd_drv_drive_wait_final(const char *name, uint32_t timeout_ms, fpd_drv_download_event_t *out);

/* The command socket's file name in the run directory, for a process name. */
#define FPD_DRV_SOCKET_FMT "fpd_drv_%s.sock"

#ifdef __cplusplus
}
#endif
#endif
