/*
 * PCIe fault library: maps PCIe link events and AER uncorrectable errors to fault-manager faults
 * of one monitoring agent per process, and declares or clears them.
 */
#ifndef PCIE_FM_H
#define PCIE_FM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "fm_lib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct levm;

#define PCIE_FM_FAULT_TYPE 59
#define PCIE_FM_NAME_LEN 64
#define PCIE_FM_AGENT_LINKMON 176

typedef struct pcie_fm_ue_fmtag_record {
    uint32_t mask;
    char name[PCIE_FM_NAME_LEN];
    uint64_t tag;
    uint64_t tag2;
} pcie_fm_ue_fmtag_record_t;

typedef enum {
    PCIE_FM_GEN_LINK_DOWN = 0,
    PCIE_FM_GEN_LINK_SPEED = 1,
    PCIE_FM_GEN_LINK_WIDTH = 2,
    PCIE_FM_GEN_UNNAMED_3 = 3,
    PCIE_FM_GEN_UNNAMED_4 = 4,
    PCIE_FM_GEN_LINK_DOWN_SEPARATE = 5,
    PCIE_FM_GEN_AHCI_DEVICE = 6,
    PCIE_FM_GEN_BAR_ERROR = 7,
    PCIE_FM_GEN_PNIC_ERROR = 8,
} pcie_fm_gen_error_t;

int pcie_fm_init(struct levm *loop, const char *process_name, uint64_t node_id, uint32_t agent_id);
int pcie_fm_declare_fault(uint64_t node_id, uint32_t vendor_id, uint32_t device_id, uint32_t instance,
                          const char *log_text, uint64_t fault_tag, bool declare);
int pcie_fm_get_uestatus_to_fmtag_record(uint32_t status, pcie_fm_ue_fmtag_record_t *out);
int pcie_fm_get_gen_error_fault_tag(uint32_t type, uint64_t *tag);
/* name: PCIE_FM_NAME_LEN bytes; "" for a type without a name. */
void pcie_fm_get_gen_error_name(uint32_t type, char *name);
uint32_t pcie_fm_get_alarm_severity(uint64_t fault_tag);
int pcie_fm_get_agent_instance(uint32_t agent_id, uint32_t *instance);
const char *pcie_fm_get_xml(uint32_t agent_id);
int pcie_fm_create_ceid(uint32_t rack, uint32_t slot, uint32_t instance);
uint64_t pcie_fm_default_action_handler(fm_lib_handle_t h, uint64_t fault_id, const frwl_eid_t *object,
                                        const fm_lib_action_t *action, void *data, int *result);
int pcie_fm_gen_error_set_soak_time(uint32_t type, uint32_t soak_ms);
int pcie_fm_set_ue_fault_soak_time(uint32_t ue_mask, uint32_t soak_ms, bool second_tags);
void pcie_fm_unregister(void);
void pcie_fm_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The log lines' prefix: "[%5ld.%06ld] [%s] " (monotonic time, local "%D %T" date; tag, when not
 * NULL, follows the date) into buf, always terminated; "" when the monotonic clock cannot be
 * read. The link monitor's log shares it. */
void pcie_fm_log_prefix(char *buf, size_t size, const char *tag);
/* The node id's 8 bytes as the platform's node-id record and back. */
uint64_t pcie_fm_nodeid_to_u64(const void *nodeid);

#ifdef __cplusplus
}
#endif
#endif
