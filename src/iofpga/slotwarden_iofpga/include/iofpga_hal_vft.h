/*
 * The I/O FPGA table: everything that differs between the two platform families in how the
 * I/O FPGA is found and how slices, fabric devices, flash access and a few board controls are
 * wired. A family library owns the static table (iofpga_hal_common_init); the build installed as
 * libiofpga_vft binds it and fills the instance-mapping slots (iofpga_hal_vft_init).
 */
#ifndef IOFPGA_HAL_VFT_H
#define IOFPGA_HAL_VFT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defines the C interface between the access library and the family libraries: the instance
   records, the access descriptions and the table of function slots. iofpga_hal_vft_init hands out
   the bound table, its first slot fills the instance list, and the access library maps those
   records and stores how many it mapped. After that, a slice or fabric slot typically fills a
   description with an instance, registers and masks, and the library does the register access
   itself. The records and the slot order are a binary contract, so both sides must be built from
   the same definitions. */
#define IOFPGA_INST_MAX 4
#define IOFPGA_ALL_DEVS 0xFFFFu
#define IOFPGA_INIT_TEXT_LEN 256u  /* texts of the mapping slots */
#define IOFPGA_SLOT_TEXT_LEN 128u  /* texts the access library hands to the other slots */

/* Only a pointer to it is stored, so the incomplete type is enough and no other header is needed. */
struct swd_uio_info;

/* One I/O FPGA instance (index = instance number). */
typedef struct iofpga_pci_inst {
    uint8_t id;
    /* Set by the mapping slot once the device is found and opened. It does not mean that the
       window is mapped yet; base tells that. */
    uint8_t valid;
    uint32_t dev_id;
    /* Device path with its terminator, so at most 15 characters. It is used as a string both for
       the mapping and in traces. */
    char dev_name[16];
    /* Null for a window that is reached through /dev/mem. */
    struct swd_uio_info *uio_info;
    /* Opened by the mapping slot, then copied to the control block, where -1 stands for an
       instance that was not found. */
    int32_t fd;
    /* Window length in bytes, and the limit that each register offset is tested against. */
    uint32_t map_size;
    uint32_t pci_base;
    /* Where the window starts in the device. For instance 0 of the modular build it lies 0x8000000
       above pci_base, so 0xA0000000 gives 0xA8000000; for the Mendoro instance the two are equal. */
    uint32_t map_offset;
    /* Filled by the access library, not by the mapping slot. Register access is refused with 6
       while it is null. */
    void *base;
} iofpga_pci_inst_t;

/* Access descriptions returned by the slice and fabric slots; zeroed before they are filled. */
typedef struct iofpga_pwr_ctrl {
    uint32_t inst, reg, mask, pwrdm_idx;
} iofpga_pwr_ctrl_t;
typedef struct iofpga_pwr_status {
    /* Both masks apply to the same register. The fabric code looks at failure_mask only when no
       powered_mask bit is set. */
    uint32_t inst, reg, powered_mask, failure_mask;
} iofpga_pwr_status_t;
typedef struct iofpga_reset_ctrl {
    /* A zero reg1 means that there is no first step, and a zero reg2 means that the reset line is
       in reg1. In both cases mask2 selects the line. */
    uint32_t inst, reg1, mask1, reg2, mask2, pcie_reset_mask;
    /* Nonzero when setting the mask2 bits asserts the reset, zero when clearing them does. */
    uint8_t active_high;
} iofpga_reset_ctrl_t;
typedef struct iofpga_slice_health {
    uint32_t inst, reg, cpll_mask, ucpll_mask, rov_mask, rov_shift;
} iofpga_slice_health_t;
typedef struct iofpga_fabric_health {
    /* A set bit means locked. A zero cpll_mask or pcupll_mask skips that PLL, but a zero
       lcpll_mask entry reads as not locked when the LCPLLs are checked. */
    uint32_t inst, reg, cpll_mask, pcupll_mask, lcpll_mask[4];
} iofpga_fabric_health_t;
typedef struct iofpga_fabric_rov {
    /* mask selects the field at its place in the register, before the shift: mask 0x1C0 and shift
       6 turn 0x0C5 into 0x0C0 and then 3. */
    uint32_t inst, reg, mask, shift;
} iofpga_fabric_rov_t;
typedef struct iofpga_reg_scratch {
    uint32_t inst, reg;
} iofpga_reg_scratch_t;

/* A slot may be null, and the access library tests for that before it calls one. Slots that fill a
   description answer 0 when it is filled, 1 when the board has no such thing, and another code on
   an error. */
typedef struct iofpga_hal_vft {
    /* list must have IOFPGA_INST_MAX entries, and err and dbg IOFPGA_INIT_TEXT_LEN bytes each, as
       no size is passed. */
    int (*iofpga_hal_pci_init)(iofpga_pci_inst_t *list, char *err, char *dbg);                         /* 0 */
    uint32_t (*iofpga_hal_get_inst_count)(void);                                                       /* 1 */
    /* Called after the instances are mapped, and again with one more when the Mendoro instance is
       added. */
    void (*iofpga_hal_set_inst_count)(uint32_t count);                                                 /* 2 */
    uint32_t (*iofpga_hal_get_iofpga_inst)(uint32_t fpd_dev_type);                                     /* 3 */
    uint32_t (*iofpga_hal_get_iofpga_dev_type)(uint32_t inst);                                         /* 4 */
    uint32_t (*iofpga_hal_get_iofpga_spi_base)(uint32_t inst, uint32_t board_type);                    /* 5 */
    int (*iofpga_hal_flash_dev_type_check)(uint32_t fpd_dev_type);                                     /* 6 */
    int (*iofpga_hal_get_dip_switch_position)(uint32_t board_type, uint8_t *position, uint32_t fpd_dev_type,
                                              char *text, uint32_t size);                              /* 7 */
    uint32_t (*iofpga_hal_get_slice_count)(uint32_t board_type);                                       /* 8 */
    uint32_t (*iofpga_hal_get_num_slices)(uint32_t board_type);                                        /* 9 */
    int (*iofpga_hal_slice_power_ctrl)(uint32_t board_type, uint32_t slice, iofpga_pwr_ctrl_t *rec, char *text,
                                       uint32_t size);                                                 /* 10 */
    int (*iofpga_hal_slice_get_power_status)(uint32_t board_type, uint32_t slice, iofpga_pwr_status_t *rec,
                                             char *text, uint32_t size);                               /* 11 */
    int (*iofpga_hal_slice_reset_ctrl)(uint32_t board_type, uint32_t slice, iofpga_reset_ctrl_t *rec, char *text,
                                       uint32_t size);                                                 /* 12 */
    int (*iofpga_hal_slice_check_health)(uint32_t board_type, uint32_t slice, iofpga_slice_health_t *rec,
                                         char *text, uint32_t size);                                   /* 13 */
    int (*iofpga_hal_slice_get_pci_dev_count)(uint32_t board_type, uint32_t *count, char *text, uint32_t size); /* 14 */
    int (*iofpga_hal_slice_pre_pci_scan)(uint32_t board_type, uint32_t slice, char *text, uint32_t size);  /* 15 */
    int (*iofpga_hal_slice_pci_rescan)(uint32_t board_type, uint32_t slice, char *text, uint32_t size);    /* 16 */
    int (*iofpga_hal_slice_pci_inband)(uint32_t board_type, uint32_t slice, uint8_t create, char *text,
                                       uint32_t size);                                                 /* 17 */
    uint32_t (*iofpga_hal_get_fabric_dev_count)(uint32_t board_type);                                  /* 18 */
    /* Bounds the device numbers that the fabric calls accept. An answer of 0 is legal and still
       lets device 0 through to the other slots, which then give the soft answer. */
    uint32_t (*iofpga_hal_get_num_fabric_devs)(uint32_t board_type);                                   /* 19 */
    /* Takes no device number: the fabric power calls work on the board as a whole. */
    int (*iofpga_hal_fabric_power_ctrl)(uint32_t board_type, iofpga_pwr_ctrl_t *rec, char *text, uint32_t size); /* 20 */
    int (*iofpga_hal_fabric_get_power_status)(uint32_t board_type, iofpga_pwr_status_t *rec, char *text,
                                              uint32_t size);                                          /* 21 */
    /* Serves both the reset operations and the reset status, so one description has to fit writing
       and reading. */
    int (*iofpga_hal_fabric_reset_ctrl)(uint32_t board_type, uint32_t dev, iofpga_reset_ctrl_t *rec, char *text,
                                        uint32_t size);                                                /* 22 */
    int (*iofpga_hal_fabric_check_health)(uint32_t board_type, uint64_t hw_change, uint32_t dev,
                                          iofpga_fabric_health_t *rec, char *text, uint32_t size);     /* 23 */
    int (*iofpga_hal_fabric_get_rov_cfg)(uint32_t board_type, uint32_t dev, iofpga_fabric_rov_t *rec, char *text,
                                         uint32_t size);                                               /* 24 */
    int (*iofpga_hal_fabric_get_pci_dev_count)(uint32_t board_type, uint32_t *count, char *text, uint32_t size); /* 25 */
    /* Runs only after a release that passed the health check; its answer becomes the result of the
       whole reset. A null slot means that no such step is needed. */
    int (*iofpga_hal_fabric_post_reset)(uint32_t board_type, uint32_t dev, char *text, uint32_t size);     /* 26 */
    /* dev may also be the reserved value for all devices. */
    int (*iofpga_hal_fabric_pci_rescan)(uint32_t board_type, uint32_t dev, char *text, uint32_t size);     /* 27 */
    int (*iofpga_hal_inject_power_up_failure)(uint32_t board_type, uint32_t fault_type, char *text,
                                              uint32_t size);                                          /* 28 */
    int (*iofpga_hal_system_wide_reset)(void);                                                         /* 29 */
    int (*iofpga_hal_toggle_dip_switch)(uint32_t fpd_dev_type, uint8_t close, char *text, uint32_t size); /* 30 */
    int (*iofpga_hal_pcie_reset_ctrl)(uint32_t board_type, uint32_t reg2_read, const iofpga_reset_ctrl_t *rec,
                                      uint32_t *reg2_value, uint8_t clearing);                         /* 31 */
    /* size is 16 bits wide here, so a length above 65535 would be cut. */
    int (*iofpga_hal_check_pll_lock)(uint32_t board_type, uint32_t rp_pdb_type, uint32_t arg, uint8_t *locked,
                                     char *text, uint16_t size);                                       /* 32 */
    int (*iofpga_hal_stats_reset_ctrl)(uint32_t board_type, uint32_t zero, iofpga_reg_scratch_t *scratch,
                                       char *text, uint32_t size);                                     /* 33 */
    /* text and size come before board_type, unlike in the other slots. size and board_type have
       the same type, so the compiler does not notice when they are swapped. */
    int (*iofpga_hal_set_plx_port_capability)(char *text, uint32_t size, uint32_t board_type, uint8_t cap); /* 34 */
    int (*iofpga_hal_slice_pci_rescan_required)(uint32_t board_type, uint32_t zero, char *text, uint32_t size); /* 35 */
    /* Runs after slot 0 on the same list and fills entry 3. When it is null, the access library
       answers 95. */
    int (*iofpga_hal_pci_init_mendoro)(iofpga_pci_inst_t *list, char *err, char *dbg, uint32_t board_type); /* 36 */
    const char *name;
} iofpga_hal_vft_t;

/* Has to change together with the struct when a slot is added or removed. */
#define IOFPGA_HAL_VFT_SLOTS 37
#ifdef __cplusplus
/* With 8-byte pointers name must be at 296, with 4-byte pointers at 148. This catches a wrong
   number of slots but not two slots that changed places. */
static_assert(offsetof(iofpga_hal_vft_t, name) == IOFPGA_HAL_VFT_SLOTS * sizeof(void (*)(void)),
              "37 slots, then the name");
#endif

/* Family library: the address of its static table. 0, or 22 without a pointer. */
int iofpga_hal_common_init(iofpga_hal_vft_t **table);
/* Installed build: binds the family table with this build's mapping slots. 0, or 22. */
int iofpga_hal_vft_init(iofpga_hal_vft_t **table);

/* Family exports besides the table. */
int halvorn_hal_get_dip_switch_position(uint32_t board_type, uint8_t *position, uint32_t fpd_dev_type, char *text,
                                        uint32_t size);
/* Has the signature of slot 7, so it can be put in the table or called directly. */
int pqx7k_hal_get_dip_switch_position(uint32_t board_type, uint8_t *position, uint32_t fpd_dev_type, char *text,
                                      uint32_t size);
/* Has the signature of slot 31. */
int pqx7k_hal_pcie_reset_ctrl(uint32_t board_type, uint32_t reg2_read, const iofpga_reset_ctrl_t *rec, uint32_t *reg2_value,
                              uint8_t clearing);

/* Mapping slots of the two builds. */
int pqx7k_iohal_pci_init(iofpga_pci_inst_t *list, char *err, char *dbg);
/* Has the signature of slot 36, and is bound together with pqx7k_iohal_pci_init by the modular
   build. */
int pqx7k_iohal_pci_init_mendoro(iofpga_pci_inst_t *list, char *err, char *dbg, uint32_t board_type);
int halvorn_iohal_pci_init(iofpga_pci_inst_t *list, char *err, char *dbg);

#ifdef __cplusplus
}
#endif
#endif
