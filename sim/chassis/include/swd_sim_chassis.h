/*
 * The simulated chassis: one small state file ("chassis.state" in the simulation root) mapped by
 * every process of the chassis (the card processes' register models and `swd_sim`). All fields
 * are 32-bit words changed with atomics only, so processes never need a lock to share it.
 */
#ifndef SWD_SIM_CHASSIS_H
#define SWD_SIM_CHASSIS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SWD_SIM_MAGIC 0x53574443u /* "SWDC" */
#define SWD_SIM_VERSION 1u
#define SWD_SIM_SLOTS 32
#define SWD_SIM_CMD_RING 64
#define SWD_SIM_POST_SCRIPT 16
#define SWD_SIM_STATE_FILE "chassis.state"
#define SWD_SIM_CARD_FILE "card.conf"
#define SWD_SIM_LATENCY_NEVER 0xFFFFFFFFu

/* Card kinds, as the card record numbers them. */
enum { SWD_SIM_KIND_LC = 0, SWD_SIM_KIND_RP = 1, SWD_SIM_KIND_FC = 3, SWD_SIM_KIND_SC = 14, SWD_SIM_KIND_NONE = 255 };

/* Who or what last reset a card (kept with the reset-cause bits). */
enum {
    SWD_SIM_OP_NONE = 0,
    SWD_SIM_OP_COLD = 1,
    SWD_SIM_OP_WARM = 2,
    SWD_SIM_OP_POWER_OFF = 3,
    SWD_SIM_OP_POWER_ON = 4,
    SWD_SIM_OP_BOOT_MODE = 5,
    SWD_SIM_OP_SYSTEM_RESET = 6,
};

typedef struct swd_sim_slot {
    uint32_t kind;         /* SWD_SIM_KIND_* */
    uint32_t present;      /* card inserted */
    uint32_t power;        /* 1 powered */
    uint32_t reset_cause;  /* bits the card's reset-cause register shows after its next reset */
    uint32_t reset_count;  /* resets applied to the card so far */
    uint32_t last_op;      /* SWD_SIM_OP_* */
    uint32_t boot_mode;    /* BIOS boot mode last set */
    uint32_t post_pos;     /* position in the POST-code script; restarts on every reset */
    uint32_t post_len;
    uint32_t post_script[SWD_SIM_POST_SCRIPT];
    uint32_t fpga_id;
    uint32_t fpga_rev;
    uint32_t board_type;
    uint32_t pci_dev_id;   /* 0x100 or 0x101 */
    uint32_t bar_lo, bar_hi;
    uint32_t ha_status;    /* RP: HA status shown to the peer (low 7 bits of its command register) */
    uint32_t arb;          /* arbitration bits (0x10 holds mastership) */
    uint32_t peer_warm_req; /* RP: warm-reset requests received from the peer */
    uint32_t pending;      /* remote commands queued for this card, not yet applied to its window */
    /* Slices and fabric devices the card's I/O FPGA powers, resets and watches, and how they show
     * on the card's PCI buses (lspci). */
    uint32_t devs;         /* slices | fabric devices << 8 | functions per slice << 16 | per fabric device << 24 */
    uint32_t dev_ids;      /* PCI device id of a slice | of a fabric device << 16 (vendor 14e4) */
    uint32_t dev_ready;    /* powered and out of reset now: slice bits 0..7, fabric bits 8..15 */
    uint32_t dev_visible;  /* ready at the last PCI rescan */
    uint32_t fault_armed;  /* fault code written to the fault-injection register: the next power-up fails */
    uint32_t post_t0_ms;   /* chassis time of the last reset: the POST script plays from there */
    uint32_t post_sw;      /* SWD_SIM_POST_SW | code: the last code the card's software reported */
    uint32_t spare[1];
} swd_sim_slot_t;

#define SWD_SIM_DEV_SLICES(d) ((d) & 0xFFu)
#define SWD_SIM_DEV_FABRIC(d) (((d) >> 8) & 0xFFu)
#define SWD_SIM_DEV_SLICE_FNS(d) (((d) >> 16) & 0xFFu)
#define SWD_SIM_DEV_FABRIC_FNS(d) (((d) >> 24) & 0xFFu)

/* A remote command as a relay register delivered it. */
typedef struct swd_sim_cmd {
    uint32_t seq;       /* 1-based; 0 = empty entry */
    uint32_t from_slot;
    uint32_t to_slot;
    uint32_t cmd;       /* console-redirect or RP-to-RP command byte */
    uint32_t op;        /* SWD_SIM_OP_* it means */
    uint32_t applied;   /* 1 once the target card's window saw it */
} swd_sim_cmd_t;

typedef struct swd_sim_state {
    uint32_t magic, version, size;
    uint32_t redirect_latency_ms; /* console-redirect busy time; SWD_SIM_LATENCY_NEVER = never taken */
    char scenario[32];
    uint32_t cmd_seq;             /* last sequence number handed out */
    uint32_t system_resets;
    uint32_t clock_ms;            /* chassis time: ms since `swd_sim run` started its clock */
    uint32_t run_pid;             /* process of the `swd_sim run` driving the chassis, 0 = none */
    uint32_t arb_owner[2];        /* slot holding mastership: [0] route processors, [1] system controllers; 0 none */
    uint32_t spare[2];
    swd_sim_slot_t slots[SWD_SIM_SLOTS];
    swd_sim_cmd_t cmds[SWD_SIM_CMD_RING];
} swd_sim_state_t;

/* Creates the state file at path, zeroed and marked empty in every slot; EEXIST when anything (a
 * link too) is already there. */
int swd_sim_state_create(const char *path, swd_sim_state_t **out);
/* Maps an existing state file; EINVAL when it is not one of ours or of another version. */
int swd_sim_state_open(const char *path, swd_sim_state_t **out);
/* The same, read-only: for looking at a chassis without write access to it. */
int swd_sim_state_open_ro(const char *path, const swd_sim_state_t **out);
void swd_sim_state_close(const swd_sim_state_t *st);

uint32_t swd_sim_load(const uint32_t *w);
void swd_sim_store(uint32_t *w, uint32_t v);
uint32_t swd_sim_fetch_add(uint32_t *w, uint32_t v);
uint32_t swd_sim_fetch_or(uint32_t *w, uint32_t v);

/* Hands a remote command to the chassis: updates the target slot (power, reset cause, counts, POST
 * position, boot mode) and queues it for the target card's window. EINVAL for a slot out of range. */
int swd_sim_deliver(swd_sim_state_t *st, uint32_t from_slot, uint32_t to_slot, uint32_t cmd, uint32_t op,
                    uint32_t reset_cause_bits);
/* Takes the oldest command queued for slot that its window has not seen; 0 when one was taken. */
int swd_sim_take_pending(swd_sim_state_t *st, uint32_t slot, swd_sim_cmd_t *out);

/* POST-code boot scripts: each entry is a code shown from a time after the card's reset on. A
 * script whose last entry is marked failed stops there and the card never reports itself ready. */
#define SWD_SIM_POST_CODE(w) ((w) & 0xFFu)
#define SWD_SIM_POST_MS(w) (((w) >> 8) & 0x7FFFFFu)
#define SWD_SIM_POST_FAILED 0x80000000u
#define SWD_SIM_POST_MAX_MS 0x7FFFFFu
#define SWD_SIM_POST_SW 0x100u
/* Parses "CODE@MS,CODE@MS,...[!]" (at most SWD_SIM_POST_SCRIPT entries, times not decreasing, a
 * trailing '!' marks the boot failed at its last code) into script/len. 0, or EINVAL with the reason. */
int swd_sim_post_parse(const char *text, uint32_t *script, uint32_t *len, char *why, size_t why_size);
/* Where a card's boot stands now: the code it shows (the software's own report wins over the
 * script), whether its boot finished (script played to its end, not failed) and the entry reached. */
typedef struct swd_sim_post_now {
    uint32_t code;
    uint32_t booted;
    uint32_t failed;
    uint32_t pos;
} swd_sim_post_now_t;
swd_sim_post_now_t swd_sim_post_at(const swd_sim_state_t *st, uint32_t slot);
/* Ends a card's mastership and arbitration request (reset, power-off, removal). */
void swd_sim_arb_release(swd_sim_state_t *st, uint32_t slot);

const char *swd_sim_kind_name(uint32_t kind);
const char *swd_sim_op_name(uint32_t op);

/* The card a process of the simulation plays, from "<view>/card.conf". */
typedef struct swd_sim_card {
    uint32_t slot;
    uint32_t kind;
    uint64_t bar;        /* first PCI memory address */
    uint64_t bar3;       /* third one (trust-anchor window), 0 when none */
    uint32_t pci_dev_id;
    char chassis[512];   /* absolute path of the chassis state file */
} swd_sim_card_t;
/* Parses a card file. 0, ENOENT, or EINVAL for a malformed one (line number in *bad_line). */
int swd_sim_card_load(const char *path, swd_sim_card_t *card, int *bad_line);

#ifdef __cplusplus
}
#endif
#endif
