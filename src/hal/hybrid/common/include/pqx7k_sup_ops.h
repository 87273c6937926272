/*
 * Operations of the cards that arbitrate in pairs, the route processors (slots 27 and 28) and the
 * system controllers (29 and 30): hardware arbitration, the arbitration check, the shutting-down
 * handler, POST codes, peer slot and presence; and the system controller's view of the chassis
 * (interrupt registration and dispatch, presence map, POST code of a slot). C linkage throughout.
 */
#ifndef PQX7K_SUP_OPS_H
#define PQX7K_SUP_OPS_H

#include <stdint.h>

#include "pqx7k_card_ops.h"
#include "swd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Card-controller interrupt events as the MTS client delivers them (504 bytes). */
#define CCTRL_INTR_LIST_MAX 40u
typedef struct cctrl_intr_entry {
    uint32_t cause;
    uint32_t enable;
    uint32_t clear;
} cctrl_intr_entry_t;
typedef struct cctrl_intr_info {
    uint32_t count;
    cctrl_intr_entry_t entry[CCTRL_INTR_LIST_MAX];
} cctrl_intr_info_t;
typedef struct cctrl_mts_evt {
    uint32_t dev_id;
    uint32_t intr_num;
    uint32_t node;
    uint32_t sap;
    cctrl_intr_info_t intr;
    uint32_t opcode;
} cctrl_mts_evt_t;

/* Card-controller commands (platform card-control library, sse_call). */
#define CCTRL_CMD_REG_INTR 0x538u
#define CCTRL_CMD_CLEAR_INTR 0x339u
#define CCTRL_CMD_ENABLE_INTR 0x338u
/* The interrupt registration record. */
typedef struct cctrl_reg_intr_req {
    uint32_t word0; /* 0xFE000000 */
    uint32_t word1; /* 0x7FF */
    uint16_t bit;
    uint16_t reserved;
    uint32_t zero;
} cctrl_reg_intr_req_t;

/* Route processors. */
int pqx7k_hal_rp_init_hw_arb(swd_card_info_t *card, swd_cb_t *cb, char *errbuf, uint32_t size);        /* 4 */
int pqx7k_hal_rp_chk_hw_arb_state(swd_card_info_t *card, int32_t *role, char *errbuf, uint32_t size);   /* 5 */
int pqx7k_hal_rp_card_shutting_down_hdlr(swd_card_info_t *card, char *errbuf, uint32_t size);         /* 18 */
int pqx7k_hal_rp_send_post_code_to_sc(uint32_t code, char *errbuf, uint32_t size);                    /* 10 */
int pqx7k_hal_rp_get_peer_slot(uint32_t slot, int32_t *peer);                                         /* 19 */
int pqx7k_hal_rp_chk_peer_presence(uint8_t *present, char *errbuf, uint32_t size);                    /* 20 */
/* Slot 55, the shared library's copy (the route-processor build knows one board type more). */
int pqx7k_hal_suported_card_check_in_chassis(swd_rack_db_t *db, char *errbuf, uint32_t size);

/* System controllers. */
int pqx7k_hal_sc_enable_interrupts(swd_card_info_t *card, int instance, char *errbuf, uint32_t size);   /* 1 */
int reg_intr_with_cctrl_klm(uint32_t bit, char *errbuf, uint32_t size);
int pqx7k_hal_sc_dispatch_interrupt(swd_card_info_t *card, void *event, int event_size, char *errbuf,
                                    uint32_t size);                                                     /* 8 */
int pqx7k_hal_sc_init_hw_arb(swd_card_info_t *card, swd_cb_t *cb, char *errbuf, uint32_t size);        /* 4 */
int pqx7k_hal_sc_chk_hw_arb_state(swd_card_info_t *card, int32_t *role, char *errbuf, uint32_t size);   /* 5 */
int pqx7k_hal_sc_card_shutting_down_hdlr(swd_card_info_t *card, char *errbuf, uint32_t size);         /* 18 */
int pqx7k_hal_sc_get_card_presence_map(swd_card_info_t *card, uint32_t *map, char *errbuf, uint32_t size); /* 6 */
int pqx7k_hal_sc_get_card_post_code(swd_card_info_t *card, uint32_t *code, char *errbuf, uint32_t size); /* 7 */
int pqx7k_hal_sc_send_post_code_to_sc(uint32_t code, char *errbuf, uint32_t size);                    /* 10 */
int pqx7k_hal_sc_get_peer_slot(uint32_t slot, int32_t *peer);                                         /* 19 */
int pqx7k_hal_sc_chk_peer_presence(uint8_t *present, char *errbuf, uint32_t size);                    /* 20 */

#ifdef __cplusplus
}

namespace pqx7k::ops {

// Route-processor type check with the build's list of known types (pqx7k_card_ops.h's Variant).
int rp_type_check(Variant v, swd_rack_db_t *db, char *errbuf, uint32_t size);

// The system controller's own 32-bit build reads no FPGA id: its layout is always the
// system controller's. The shared library's copy also serves the hybrid route processor.
enum class ScVariant { shared, arm_build };
#ifdef SWD_ARM
constexpr ScVariant kScBuildVariant = ScVariant::arm_build;
#else
constexpr ScVariant kScBuildVariant = ScVariant::shared;
#endif
int sc_enable_interrupts(ScVariant v, swd_card_info_t *card, char *errbuf, uint32_t size);
int sc_presence_map(ScVariant v, swd_card_info_t *card, uint32_t *map, char *errbuf, uint32_t size);
int sc_post_code(ScVariant v, swd_card_info_t *card, uint32_t *code, char *errbuf, uint32_t size);

// 0, or the access's code with what (a format of strerror's text) in errbuf.
int read_reg(uint32_t off, uint32_t *v, const char *what, char *errbuf, uint32_t size);
int write_reg(uint32_t off, uint32_t v, const char *what, char *errbuf, uint32_t size);

} // namespace pqx7k::ops
#endif

#endif
