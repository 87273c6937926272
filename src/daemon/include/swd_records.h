/*
 * The daemon's process-wide records: control block, card record, rack database and chassis
 * record, with the types embedded in them. This is the one definition shared by the daemon, the
 * hardware-abstraction builds, the I/O FPGA library and the plug-ins: they all resolve the
 * globals declared at the end by name in the daemon's process.
 *
 * Plain C layout, usable from C and C++. No constructors: a zero-filled record is the valid
 * initial state. Fields read by one thread while another writes them without a lock (presence
 * map, roles, POST codes, shutdown and connection flags) are single aligned words or bytes; use
 * the swd_atomic_* helpers below on them.
 */
#ifndef SWD_RECORDS_H
#define SWD_RECORDS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "dc_idprom.h"
#include "nodeid.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Sizes and fixed values --------------------------------------------------------------- */

#define SWD_MAX_SLOTS 32u
#define SWD_SLOT_LOCAL_ALIAS 0xFFFEu /* "this card", where a caller may mean it */
#define SWD_IDPROM_SIZE 676u
#define SWD_IOFPGA_INST_MAX 4u
#define SWD_PID_LEN 20u              /* char[20]: at most 19 characters stored ... */
#define SWD_PID_COPY_MAX 18u         /* ... and at most 18 taken from an IDPROM */
#define SWD_SERIAL_LEN 12u           /* char[12]: at most 11 characters */
#define SWD_LOCATION_LEN 32u
#define SWD_MAC_LEN 6u
#define SWD_ERRBUF_LEN 256u
#define SWD_RACK_CLIENTS_MAX 100u
#define SWD_HW_ARB_NOTIF_MAX 100u
#define SWD_SFOP_MAX 15u
#define SWD_FPD_MAX 15u
#define SWD_OBFL_CLIENTS_MAX 12u
#define SWD_OIR_HIST_SIZE 256u
#define SWD_EVENT_HIST_SIZE 256u
#define SWD_NOTIF_HIST_SIZE 64u
#define SWD_NOTIF_CLIENTS_MAX 100u
#define SWD_PWRDM_MAX 10u

/* swd_card_type_t */
enum { SWD_CARD_TYPE_LC = 0, SWD_CARD_TYPE_RP = 1, SWD_CARD_TYPE_FC = 3, SWD_CARD_TYPE_SC = 14,
       SWD_CARD_TYPE_UNKNOWN = 255 };
typedef uint32_t swd_card_type_t;

/* swd_card_flags_t */
enum {
    SWD_CARD_FLAG_BIOS_BOOT_MODE = 0x2,
    SWD_CARD_FLAG_UBOOT = 0x4,
    SWD_CARD_FLAG_MTS_INTR = 0x8,
    SWD_CARD_FLAG_ALT_BOARD_TYPE = 0x10,
    SWD_CARD_FLAG_DEVOBJ_SENSORS = 0x20,
    SWD_CARD_FLAG_FIXED_40 = 0x40,
    SWD_CARD_FLAG_USB_BOOT = 0x80,
    SWD_CARD_FLAG_DIAG_BOOT = 0x100,
    SWD_CARD_FLAG_NO_PRIMARY_BOOTLDR_PROG = 0x200,
    SWD_CARD_FLAG_SC_PRESENCE_CHECK = 0x800,
};
typedef uint32_t swd_card_flags_t;

/* swd_hw_arb_role_t */
enum { SWD_HW_ARB_ROLE_NONE = 0, SWD_HW_ARB_ROLE_MASTER = 1, SWD_HW_ARB_ROLE_SLAVE = 2 };
typedef uint32_t swd_hw_arb_role_t;

/* swd_debug_flags_t (command-line options -r, -p, -e) */
enum { DISABLE_RECOVER_RESET = 2, DISABLE_FAILURE_POWER_OFF = 4, DISABLE_EJECTOR_SHUTDOWN = 8 };
typedef uint32_t swd_debug_flags_t;

/* swd_notif_kind_t */
enum { EV_INSERTED = 1, EV_REMOVED = 2, EV_STATE_CHANGE = 4, EV_RESET_NOTIF = 8,
       EV_FSM_STATE_SYNC = 16 };
typedef uint32_t swd_notif_kind_t;

/* OIR event of the history ring and of a card's state-machine data */
enum { SWD_OIR_NONE = 0, SWD_OIR_DISCOVERED = 1, SWD_OIR_INSERTED = 2, SWD_OIR_REMOVED = 3 };

/* bootup_fault_injection_t */
enum {
    SWD_BOOTUP_FI_NONE = 0,
    SWD_BOOTUP_FI_SLICE_POWER_UP = 1,
    SWD_BOOTUP_FI_SLICE_OUT_OF_RESET = 2,
    SWD_BOOTUP_FI_SLICE_PCI_SCAN = 3,
    SWD_BOOTUP_FI_FABRIC_POWER_UP = 4,
    SWD_BOOTUP_FI_FABRIC_OUT_OF_RESET = 5,
    SWD_BOOTUP_FI_FABRIC_PCI_SCAN = 6,
};
typedef uint32_t bootup_fault_injection_t;

/* Power-domain states */
enum { SWD_PWRDM_DISABLED = 0, SWD_PWRDM_ON = 1, SWD_PWRDM_OFF = 2, SWD_PWRDM_POWERING_DOWN = 3,
       SWD_PWRDM_ERROR = 4, SWD_PWRDM_INVALID = 5 };

/* Block-protection region type */
enum { SWD_BP_UPPER_HALF = 0, SWD_BP_LOWER_HALF = 1, SWD_BP_FULL = 2, SWD_BP_NONE = 3 };

/* ---- Lock-free single-word fields ---------------------------------------------------------- */

static inline uint32_t swd_atomic_load_u32(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static inline void swd_atomic_store_u32(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
static inline uint8_t swd_atomic_load_u8(const uint8_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static inline void swd_atomic_store_u8(uint8_t *p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

/* ---- Types owned by other parts of the system, in the form the records need ---------------- */

struct swd_card_info;
struct slotwarden_fsm;    /* machine record of the state-machine library */
struct mgd_timer_leaf;    /* managed timer leaf */
struct levm;              /* event loop */

typedef struct swd_timeval {
    int64_t tv_sec;
    int64_t tv_usec;
} swd_timeval_t;

/* Flash progress: type 0 program, 1 erase, 2 read. */
typedef void (*swd_flash_progress_cb_t)(void *ctx, uint32_t type, uint32_t iteration, uint32_t total);

/* Flash block descriptor of an FPGA flash, handed to the flash drivers. */
typedef struct fpga_block {
    uint32_t instance;
    uint64_t pci_base;
    uint64_t pci_size;
    char uio_name[64];
    uint32_t bp_type;                 /* block-protection region type */
    swd_flash_progress_cb_t progress_cb;
    void *progress_ctx;
    volatile void *mapped_base;
} fpga_block_t;

/* Boot-loader flash control block, built by hardware-abstraction slot 36; its layout is the
 * boot-loader flash library's (bootflash.h). */
typedef struct bootldr_spidrv_cb bootldr_spidrv_cb_t;

/* Boot-loader version and state of a card. */
typedef struct swd_bootldr_info {
    uint32_t version;
    uint16_t ver_major;
    uint16_t ver_minor;
    uint16_t ver_third;
    uint8_t running_backup;
    char backup_text[128];
} swd_bootldr_info_t;

/* Flash information of the Xilinx FPGA and of the statistics FPGA. */
typedef struct swd_fpga_flash_info {
    uint32_t version;
    uint16_t ver_major;
    uint16_t ver_minor;
    uint8_t flash_access_ready;
    uint8_t running_backup;
    char backup_text[128];
    fpga_block_t *flash_blk;
} swd_fpga_flash_info_t;

/* SPI-flash operation block, one per flash device of a card (index = FPD device type). */
struct spiflash_map_entry;
struct fpd_data;
typedef struct sfop_cb {
    uint8_t is_fpd_req;               /* 1: an FPD driver request; 0: a node-scope client's */
    void *client_hdl;                 /* node-scope client, NULL when none waits */
    uint32_t req_id;
    uint32_t cmd;                     /* sfop_cmd_t; 0: idle */
    uint32_t flags;                   /* SWD_SFOP_FLAG_* */
    uint32_t dev_type;
    uint32_t slot;
    const struct spiflash_map_entry *map_entry;
    char *path;                       /* NULL, path_buf, or the FPD record's image path */
    uint8_t temp_copy;                /* a decompressed copy of the image exists */
    uint32_t image_size;
    char *temp_path;                  /* owned while temp_copy is set */
    struct fpd_data *fpd;
    uint8_t md_supported;
    uint8_t ver_header;
    uint8_t sep_erase;
    uint8_t erase_pct;
    uint8_t prog_pct;
    uint8_t read_pct;
    uint32_t aux;                     /* copied from the request, not read by the engine */
    uint32_t fpd_req_num;
    char path_buf[256];
    uint32_t me_version;
} sfop_cb_t;

/* One field-programmable device of a card. */
enum { SWD_FPD_INIT_NOT_READY = 0, SWD_FPD_INIT_READY = 1, SWD_FPD_DRV_INIT_DONE = 2 };
/* Version words of an FPD: never read (installed only), unknown or failed to read. */
#define SWD_FPD_VER_NOT_READ 0xFFFFEEEEu
#define SWD_FPD_VER_UNKNOWN 0xFFFFFFFFu
#define SWD_INV_EID_LEN 70
typedef struct fpd_data {
    uint32_t dev_type;
    /* the FPD's inventory EID (the inventory library's 70-byte inv_eid_t, copied whole, never
     * read here); card_index says which card */
    uint16_t eid[SWD_INV_EID_LEN / 2];
    uint32_t version;
    uint32_t state;
    char name[25];
    uint8_t name_len;
    uint8_t eid_registered;           /* 1 once the platform-management service acknowledged it */
    uint32_t init_state;              /* SWD_FPD_INIT_* */
    /* installed and running versions (SWD_FPD_VER_*); written under the FPD records' lock */
    uint32_t inst_major;
    uint32_t inst_minor;
    uint32_t run_major;
    uint32_t run_minor;
    uint32_t build_date;              /* year << 16 | month << 8 | day */
    uint32_t image_size;
    uint8_t cold_reset;               /* the installed image runs only after a cold reset */
    uint8_t pending_cold_reset;
    void *drv_ctx;                    /* FPD driver context of the device */
    uint32_t upg_timeout;             /* seconds the driver extends an upgrade by */
    uint32_t progress;                /* overall upgrade progress, percent */
    char image_path[256];
    /* registration with the platform-management service; eid is the FPD's inventory instance */
    uint32_t card_index;              /* 0xFFFE the local card, else the slot */
    uint32_t upg_seq;                 /* orders registration (highest first) and driver init */
    uint32_t rereg_count;             /* re-registrations done, never reset while the record lives */
    uint32_t hw_major;
    uint32_t hw_minor;
    uint32_t attr_flags;
    uint8_t present;
    /* the driver's image-download callback of the last upgrade request: start (3) and result of
     * the engine's operation; non-zero answers are only traced */
    int (*download_cb)(void *drv_ctx, struct fpd_data *fpd, uint32_t code, const char *text);
    uint32_t req_major;               /* version of the last upgrade request */
    uint32_t req_minor;
    uint8_t backup_logged;            /* the syslog message that a backup image runs went out */
    uint8_t sig_valid_failed;         /* the image's secure-boot signature check failed */
} fpd_data_t;

/* Power-domain table. */
typedef struct swd_pwrdm_entry {
    char name[64];
    int32_t state;
    char fail_desc[256];
} swd_pwrdm_entry_t;
typedef struct swd_pwrdm_info {
    swd_pwrdm_entry_t entry[SWD_PWRDM_MAX];
    uint32_t count;
} swd_pwrdm_info_t;

/* On-board failure logging registrations. */
typedef struct swd_obfl_entry {
    uint32_t client_id;
    uint32_t reg_state;
} swd_obfl_entry_t;

/* A card event: last event of a card, data of two machine events, payload of notices. */
typedef struct swd_card_event {
    uint32_t event;
    uint32_t reason;
    char text[256];
    uint64_t time;
    char requester[32];
    char requester_name[64];
} swd_card_event_t;

/* ---- State-machine data of a card ------------------------------------------------------------ */

typedef struct swd_fsm_event_hist_rec {
    uint32_t seq;
    uint32_t state;
    uint32_t event;
    uint32_t transition;
    swd_timeval_t time;
    char text[256];
} swd_fsm_event_hist_rec_t;

typedef struct swd_notif_client {
    void *client_hdl;
    char name[128];
    uint32_t client_slot;
} swd_notif_client_t;

typedef struct swd_notif_hist_rec {
    uint32_t notif_type;
    uint32_t card_event;
    swd_timeval_t time;
    char desc[256];
    uint32_t num_clients;
    swd_notif_client_t clients[SWD_NOTIF_CLIENTS_MAX];
} swd_notif_hist_rec_t;

typedef struct swd_card_sm_data {
    struct slotwarden_fsm *machine;   /* first: callbacks reach the data through the machine */
    pthread_mutex_t fsm_mutex;
    uint32_t last_traced_state;
    uint32_t cur_state;
    struct swd_card_info *card;
    struct mgd_timer_leaf *state_timer;
    uint8_t initial_notif_sent;
    uint8_t powered_on_notif_sent;
    uint8_t fpd_eid_parsed;
    uint8_t fpd_data_init_done;
    uint8_t fpd_drv_init_done;
    uint8_t card_ok_notif_sent;
    uint32_t fpd_dev_ready_retries;
    uint32_t fpd_eid_reg_retries;
    uint32_t recovery_reset_count;
    uint32_t oir_event_type;
    swd_fsm_event_hist_rec_t event_hist[SWD_EVENT_HIST_SIZE];
    uint32_t event_hist_first;
    uint32_t event_hist_next;
    uint32_t event_hist_seq;
    swd_notif_hist_rec_t notif_hist[SWD_NOTIF_HIST_SIZE];
    uint32_t notif_hist_first;
    uint32_t notif_hist_next;
    uint32_t notif_hist_count;
    uint8_t warm_reset_in_progress;
    int64_t warm_reset_start;         /* time_t, kept 64-bit on every target */
} swd_card_sm_data_t;

/* ---- Card record ----------------------------------------------------------------------------- */

typedef struct swd_iofpga_info {
    uint32_t revision;
    char name[32];
    uint16_t ver_major;
    uint16_t ver_minor;
    uint32_t reset_reason;
    uint8_t running_backup;
    char backup_text[128];
    struct alt_fpga_block *flash_blk; /* the instance's flash block (Altera layout), NULL before set-up */
    /* firmware-upgrade engine */
    uint8_t flash_mfr_id;
    uint8_t flash_dev_type;
    uint32_t flash_size;
    uint8_t spi_access_ready;
} swd_iofpga_info_t;

/* What a waiting request's client handle becomes when that client disconnects: the request stays
 * (its card still carries it out and refuses other requests meanwhile), nobody is answered. Never a
 * real handle, never dereferenced, never in the rack client table. */
extern unsigned char swd_rack_client_gone_mark;
#define SWD_RACK_CLIENT_GONE ((void *)&swd_rack_client_gone_mark)

typedef struct swd_pending_reset_req {
    void *client_hdl;                 /* NULL: no request waits; SWD_RACK_CLIENT_GONE: its client left */
    uint32_t req_id;
    uint32_t reset_mode;              /* swd_card_reset_mode_t */
    int32_t boot_mode;                /* swd_bios_boot_mode_t */
    uint8_t answered;
} swd_pending_reset_req_t;

typedef struct swd_vmarg_client {
    void *client_hdl;                 /* NULL: none waits; SWD_RACK_CLIENT_GONE: its client left */
    uint32_t req_id;
} swd_vmarg_client_t;

typedef struct swd_card_info {
    uint32_t card_type;
    uint32_t flags;
    uint32_t hw_arb_role;
    uint32_t board_type;
    uint32_t hw_version;
    char pid[SWD_PID_LEN];
    uint32_t slot;
    char serial_num[SWD_SERIAL_LEN];
    uint8_t mac_start[SWD_MAC_LEN];
    uint8_t mac_end[SWD_MAC_LEN];
    swd_iofpga_info_t iofpga[SWD_IOFPGA_INST_MAX];
    uint32_t iofpga_inst_count;
    swd_bootldr_info_t bootldr;
    bootldr_spidrv_cb_t *bootldr_spidrv_cb;
    uint8_t me_region_unlocked;
    uint8_t raw_idprom[SWD_IDPROM_SIZE];
    uint8_t idprom_read;
    char location_name[SWD_LOCATION_LEN];
    uint8_t db_raw_idprom[SWD_IDPROM_SIZE];
    uint8_t db_idprom_read;
    swd_card_event_t last_card_event;
    void *card_daemon_client;         /* under rack_capi_client_info_lock */
    swd_card_sm_data_t sm_data;
    uint32_t post_code;
    swd_pending_reset_req_t pending_reset;
    pthread_mutex_t reset_capi_lock;
    void *inv_handle;
    sfop_cb_t sfop[SWD_SFOP_MAX];
    fpd_data_t fpd[SWD_FPD_MAX];
    uint32_t fpd_count;
    swd_vmarg_client_t vmarg_client;
    pthread_mutex_t vmarg_capi_lock;
    swd_pwrdm_info_t pwrdm;
    uint64_t hw_change_bits[3];       /* [0] from the IDPROM */
    swd_obfl_entry_t obfl[SWD_OBFL_CLIENTS_MAX];
    swd_fpga_flash_info_t xilinx_flash;
    swd_fpga_flash_info_t stats_flash;
    uint8_t hw_state_ok;
    /* firmware-upgrade engine and trust-anchor access */
    uint32_t golden_locking;
    uint32_t fpd_req_counter;
    uint32_t fpd_last_req_num;
    pthread_mutex_t trz_access_lock;  /* initialised at start-up; held by every trust-anchor user */
} swd_card_info_t;

/* ---- Control block --------------------------------------------------------------------------- */

typedef struct swd_iofpga_inst {
    uint32_t pci_base;
    int32_t fd;                       /* -1 when not mapped */
} swd_iofpga_inst_t;

typedef struct swd_rack_client_entry {
    void *client_hdl;                 /* NULL: free */
    uint32_t client_slot;
    uint8_t oir_registered;
    uint32_t oir_req_id;
    uint32_t oir_event_mask;          /* swd_notif_kind_t bits, 3 when none given */
    uint8_t chassisinfo_pending;
    uint32_t chassisinfo_req_id;
} swd_rack_client_entry_t;

typedef struct swd_hw_arb_notif_entry {
    void *client_hdl;                 /* NULL: free */
    uint32_t req_id;
} swd_hw_arb_notif_entry_t;

typedef struct swd_bootup_fault_inj_cfg {
    uint32_t type;                    /* bootup_fault_injection_t */
    uint32_t failure_option;
    uint32_t consecutive_failure_count;
    uint32_t failure_after_reload_count;
} swd_bootup_fault_inj_cfg_t;

typedef struct swd_cb {
    uint32_t card_presence_map;       /* first word: hardware-abstraction slot 6 writes it */
    swd_iofpga_inst_t iofpga_inst[SWD_IOFPGA_INST_MAX];
    uint32_t node_ip_addr;
    uint8_t node_ip_valid;
    nodeid_t nodeid;
    uint8_t nodeid_valid;
    uint32_t rack_num;
    uint8_t respawned;
    uint8_t became_master;
    void *rack_server_hdl;
    void *devobj_list;
    void *devobj_mutex_list;
    void *sensor_devobj_list;
    void *rack_client_hdl;
    uint8_t rack_client_connected;
    swd_rack_client_entry_t rack_clients[SWD_RACK_CLIENTS_MAX];
    swd_hw_arb_notif_entry_t hw_arb_notif[SWD_HW_ARB_NOTIF_MAX];
    pthread_mutex_t rack_capi_client_info_lock;
    pthread_mutex_t node_capi_client_info_lock;
    struct levm *main_levm;
    uint8_t shutdown;
    pthread_mutex_t hw_access_lock;
    uint32_t debug_flags;             /* swd_debug_flags_t */
    swd_bootup_fault_inj_cfg_t bootup_fault_inj_cfg;
    swd_pwrdm_info_t *pwrdm_info;     /* &local_card_info.pwrdm */
    uint32_t slice_hmon_enable_mask;
    uint32_t fabric_hmon_enable_mask;
    uint32_t rp_board_type;
    int32_t iofpga_access_tid;        /* 0xDEADBEEF while the check is off */
    uint8_t iofpga_access_check;
    /* sensor service: device lock cache and path-lock tree, and the power-supply thread */
    void *devobj_lock_cache;
    void *devobj_path_lock_tree;
    uint32_t psu_thread_id;
} swd_cb_t;

/* ---- Rack database --------------------------------------------------------------------------- */

typedef struct swd_rack_slot {
    uint8_t valid;
    uint8_t present;
    swd_card_info_t *card;
} swd_rack_slot_t;

typedef struct swd_oir_hist_rec {
    swd_timeval_t time;
    uint32_t event;
    char location[SWD_LOCATION_LEN];
    uint32_t slot;
    char pid[19];
    char serial_num[13];              /* 12 characters and the terminator: no serial is cut */
} swd_oir_hist_rec_t;

typedef struct swd_rack_db {
    swd_rack_slot_t slot[SWD_MAX_SLOTS];
    uint32_t presence;
    swd_oir_hist_rec_t oir_hist[SWD_OIR_HIST_SIZE];
    uint32_t oir_tail;                /* oldest record */
    uint32_t oir_head;                /* next record goes here */
} swd_rack_db_t;

/* ---- Chassis record -------------------------------------------------------------------------- */

typedef struct swd_slot_mac_range {
    uint8_t valid;
    uint8_t first[SWD_MAC_LEN];
    uint8_t last[SWD_MAC_LEN];
    uint16_t count;
} swd_slot_mac_range_t;

typedef struct swd_chassis_info {
    uint32_t chassis_type;
    uint32_t pd_chassis_type;
    char serial_num[SWD_SERIAL_LEN];
    uint32_t hw_version;
    uint8_t raw_idprom[SWD_IDPROM_SIZE];
    uint8_t idprom_read;
    char pid[19];
    uint8_t mac_base[SWD_MAC_LEN];
    uint8_t mac_end[SWD_MAC_LEN];
    uint16_t mac_count;
    swd_slot_mac_range_t slot_mac[SWD_MAX_SLOTS];
} swd_chassis_info_t;

/* ---- Layout others rely on ------------------------------------------------------------------- */

#ifdef __cplusplus
#define SWD_STATIC_ASSERT static_assert
#else
#define SWD_STATIC_ASSERT _Static_assert
#endif
SWD_STATIC_ASSERT(offsetof(swd_cb_t, card_presence_map) == 0, "presence map is the first word of swd_cb");
SWD_STATIC_ASSERT(offsetof(swd_cb_t, iofpga_inst) == 4, "I/O FPGA instance table follows the presence map");
SWD_STATIC_ASSERT(sizeof(swd_iofpga_inst_t) == 8, "instance entry is {u32 pci_base, s32 fd}");
SWD_STATIC_ASSERT(offsetof(swd_card_sm_data_t, machine) == 0, "machine is the first field of sm_data");
SWD_STATIC_ASSERT(offsetof(swd_chassis_info_t, chassis_type) == 0, "chassis type is the first word");
SWD_STATIC_ASSERT(sizeof(nodeid_t) == 8, "node id is 8 bytes");
SWD_STATIC_ASSERT(sizeof(swd_timeval_t) == 16, "history time stamps are 64-bit seconds and microseconds");
SWD_STATIC_ASSERT(sizeof(swd_oir_hist_rec_t) == 88, "OIR history record is 88 bytes");
SWD_STATIC_ASSERT(sizeof(swd_bootup_fault_inj_cfg_t) == 16, "fault-injection configuration is four u32");
SWD_STATIC_ASSERT(SWD_IDPROM_SIZE == DC_IDPROM_SIZE, "one raw IDPROM size");
SWD_STATIC_ASSERT(offsetof(swd_card_info_t, card_daemon_client) < offsetof(swd_card_info_t, sm_data) &&
                  offsetof(swd_card_info_t, sm_data) < offsetof(swd_card_info_t, post_code),
                  "sm_data sits between the daemon client handle and the POST code");

/* ---- Exported globals (defined by the daemon executable) ------------------------------------- */

extern swd_cb_t swd_cb;
extern swd_card_info_t local_card_info;
extern swd_chassis_info_t chassis_info;
extern swd_rack_db_t *rack_db;
/* Process manager's restart count of this process; 0 at the first start after boot. */
extern uint32_t __proc_total_respawn;

/* Trace-buffer handles (vtrace_hdl_t) of the daemon and of the libraries that log for it. */
struct vtrace_ring;
extern struct vtrace_ring *slotwarden_vtrace_main;
extern struct vtrace_ring *slotwarden_vtrace_node_capi;
extern struct vtrace_ring *slotwarden_vtrace_rack_capi;
extern struct vtrace_ring *slotwarden_vtrace_pm;
extern struct vtrace_ring *slotwarden_vtrace_vdui;
extern struct vtrace_ring *slotwarden_vtrace_mgbl;
extern struct vtrace_ring *slotwarden_vtrace_isr;
extern struct vtrace_ring *slotwarden_vtrace_timer;
extern struct vtrace_ring *slotwarden_vtrace_idprom;
extern struct vtrace_ring *slotwarden_vtrace_sm_event;
extern struct vtrace_ring *slotwarden_vtrace_sm_dbg;
extern struct vtrace_ring *slotwarden_vtrace_sm_err;
extern struct vtrace_ring *slotwarden_vtrace_fpd;
extern struct vtrace_ring *slotwarden_vtrace_shelfmgr;
extern struct vtrace_ring *slotwarden_vtrace_devobj;
extern struct vtrace_ring *slotwarden_vtrace_obfl;
extern struct vtrace_ring *slotwarden_vtrace_trz_capi;
extern struct vtrace_ring *iofpga_vtrace_main;
extern struct vtrace_ring *plugin_vtrace_main;
extern struct vtrace_ring *spilib_vtrace_main;
extern struct vtrace_ring *fmlib_vtrace_main;

#ifdef __cplusplus
}
#endif
#endif
