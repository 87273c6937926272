/*
 * The card hardware-abstraction table: 65 operation slots followed by a name text, filled by the
 * installed build's swd_hal_vft_init. A NULL slot means the operation is not supported on this
 * card. The slots the daemon core calls carry their types here; the others are placeholders of
 * pointer size until their callers need them (the layout does not change when they are typed).
 */
#ifndef SWD_HAL_H
#define SWD_HAL_H

#include "swd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Counts the operation pointers only; the name text comes after them, so the table is 66 pointers
   long. The last assertion below ties this number to the struct: adding or removing a slot without
   changing it stops the build. */
#define SWD_HAL_SLOT_COUNT 65

typedef int (*hal_process_bp_mac_addr_blk_fn)(const uint8_t *mac_base, int mac_count, const char *serial,
                                              swd_chassis_info_t *chassis, char *errbuf, uint32_t size);
/* The result comes back as the int, with errbuf and size giving the slot a bounded place for a
   reason text. The card is passed as a writable record. */
typedef int (*hal_get_card_idprom_fn)(char *errbuf, uint32_t size, uint8_t reserved, swd_card_info_t *card,
                                      int32_t *security_type);
/* Like the slot 29 type but without the reserved byte, so card is the third argument here and the
   fourth there. A cast between the two types would misplace card and security_type. */
typedef int (*hal_get_card_db_idprom_fn)(char *errbuf, uint32_t size, swd_card_info_t *card,
                                         int32_t *security_type);
/* The size argument bounds errbuf, not image, so the caller and the build must agree on the image
   length by other means. The slot is one byte here while swd_read_chassis_idprom takes 32 bits: a
   slot of 256 would arrive as 0, so range checks belong before the call. */
typedef int (*hal_get_chassis_idprom_fn)(char *errbuf, uint32_t size, uint8_t *image, uint8_t rp_slot,
                                         uint8_t card_flags, int32_t *security_type);
/* This type and the next return nothing, so a caller cannot learn of a failure from the call
   itself. */
typedef void (*hal_process_card_idprom_fn)(dc_idprom_info_t *record, swd_card_info_t *card);
typedef void (*hal_check_chassis_idprom_fn)(dc_idprom_info_t *record, swd_chassis_info_t *chassis);
typedef uint8_t (*hal_start_a_timer_fn)(uint32_t timer_id, void **timer_arg);
typedef int (*hal_init_card_fn)(swd_card_info_t *card);
typedef int (*hal_init_rack_db_fn)(swd_rack_db_t *db);
typedef int (*hal_init_hw_arb_fn)(swd_card_info_t *card, swd_cb_t *cb, char *errbuf, uint32_t size);
typedef int (*hal_get_card_presence_map_fn)(swd_card_info_t *card, uint32_t *map, char *errbuf, uint32_t size);
typedef int (*hal_card_shutting_down_hdlr_fn)(swd_card_info_t *card, char *errbuf, uint32_t size);
typedef int (*hal_init_bootldr_flash_fn)(swd_card_info_t *card);
typedef int (*hal_set_card_capability_fn)(swd_card_info_t *card);
/* One type serves both slot 44 (get) and slot 45 (set), and cfg is writable in both. A build that
   stores the two functions the wrong way round therefore still compiles. */
typedef int (*hal_bootup_fault_injection_cfg_fn)(swd_card_info_t *card, swd_bootup_fault_inj_cfg_t *cfg, char *errbuf,
                                                 uint32_t size);
typedef int (*hal_init_stats_spiflash_fn)(swd_card_info_t *card);
typedef int (*hal_asic_mac_startup_fix_fn)(uint32_t board_type);

/* One device of a card's SPI-flash map (slot 27 returns a map's first entry). */
typedef struct spiflash_map_entry {
    /* The entry holds bare pointers for its two names, so the texts must live as long as the map
       that refers to them. */
    const char *image_name;
    uint32_t md_object_id;
    uint32_t dev_type;
    /* These are 32-bit values, so an end computed as start + size can wrap: 0xFFFFF000 + 0x1000
       gives 0. Compare size with the room left after start instead of adding first. */
    uint32_t start;
    uint32_t size;
    uint32_t md_size;
    uint32_t md_offset;
    uint32_t sig_size;
    uint32_t sig_offset;
    const char *fpd_name;
    uint32_t upg_thread;
} spiflash_map_entry_t;

/* Flash layout slots the firmware-upgrade engine calls. */
typedef const spiflash_map_entry_t *(*hal_get_spiflash_map_fn)(uint32_t card_type, uint32_t board_type, uint32_t kind,
                                                               uint32_t *entries, uint8_t *is_signed,
                                                               uint32_t *fpd_count);
/* Slots 28, 42, 47 and 62 are still void * in the table, as is slot 27, so a caller converts the
   pointer to the matching type here before calling. The compiler cannot check that conversion; a
   wrong type means undefined behaviour. */
typedef uint32_t (*hal_get_spmap_type_fn)(uint32_t dev_type);
typedef uint32_t (*hal_get_flash_bp_type_fn)(uint32_t board_type, uint32_t dev_type, char *errbuf, uint32_t size);
typedef uint8_t (*hal_flash_wp_by_dip_switch_fn)(void);
typedef int (*hal_get_group_type_fn)(uint32_t board_type);

/* One named I/O FPGA register of the groups that slots 22-26 give; a NULL name ends a group. */
typedef struct swd_iofpga_reg_name {
    const char *name;
    uint32_t offset;
    uint32_t instance;
} swd_iofpga_reg_name_t;
/* No count is returned, so the NULL name is the only end of the group: with names at indexes 0 and
   1 and NULL at index 2, a walk yields two registers. A build that leaves out the closing entry
   sends the walk past the array. */
typedef int (*hal_get_iofpga_reg_group_fn)(const swd_iofpga_reg_name_t **out, swd_card_info_t *card);

/* A slot's position is its contract between the daemon and the build that fills the table, so
   members must not be reordered. Test a slot for NULL before calling it. With 8-byte pointers slot
   14 lies at byte 112 and the name at byte 520. */
typedef struct swd_hal_vft {
    hal_init_card_fn hal_init_card;           /* 0 */
    void *hal_enable_interrupts;              /* 1 */
    void *hal_board_interrupt_handler;        /* 2 */
    hal_init_rack_db_fn hal_init_rack_db;     /* 3 */
    hal_init_hw_arb_fn hal_init_hw_arb;       /* 4 */
    void *hal_chk_hw_arb_state;               /* 5 */
    hal_get_card_presence_map_fn hal_get_card_presence_map; /* 6 */
    void *hal_get_card_post_code;             /* 7 */
    void *hal_dispatch_interrupt;             /* 8 */
    void *hal_send_post_code_to_fsm;          /* 9 */
    void *hal_send_post_code_to_sc;           /* 10 */
    void *hal_check_fpga_primary_image;       /* 11 */
    void *hal_check_bootldr_primary_image;    /* 12 */
    void *hal_get_bootldr_info_str;           /* 13 */
    hal_process_bp_mac_addr_blk_fn hal_process_bp_mac_addr_blk; /* 14 */
    void *hal_get_plugin_list;                /* 15 */
    void *hal_get_sensor_value;               /* 16 */
    void *hal_set_sensor_value;               /* 17 */
    hal_card_shutting_down_hdlr_fn hal_card_shutting_down_hdlr; /* 18 */
    void *hal_get_peer_slot;                  /* 19 */
    void *hal_chk_peer_presence;              /* 20 */
    void *hal_interrupt_polling;              /* 21 */
    void *hal_get_iofpga_reg_card_specific;   /* 22 */
    void *hal_get_iofpga_reg_card_ctrl;       /* 23 */
    void *hal_get_iofpga_reg_card_interrupt;  /* 24 */
    void *hal_get_iofpga_reg_card_scratch;    /* 25 */
    void *hal_get_iofpga_reg_card_dev_acc;    /* 26 */
    void *hal_get_spiflash_map;               /* 27 */
    void *hal_get_spmap_type;                 /* 28 */
    hal_get_card_idprom_fn hal_get_card_idprom;         /* 29 */
    hal_get_card_db_idprom_fn hal_get_card_db_idprom;   /* 30 */
    hal_get_chassis_idprom_fn hal_get_chassis_idprom;   /* 31 */
    /* The two reserved members hold places 32 and 33. Dropping one would move every later slot
       down by one, which the assertion for slot 41 would be the first in slot order to catch. */
    void *reserved_32;                        /* 32 */
    void *reserved_33;                        /* 33 */
    hal_process_card_idprom_fn hal_process_card_idprom;   /* 34 */
    hal_check_chassis_idprom_fn hal_check_chassis_idprom; /* 35 */
    hal_init_bootldr_flash_fn hal_init_bootldr_flash; /* 36 */
    void *hal_get_common_callout_vft;         /* 37 */
    void *hal_sensor_supported;               /* 38 */
    hal_set_card_capability_fn hal_set_card_capability; /* 39 */
    void *hal_get_upgradable_list;            /* 40 */
    hal_start_a_timer_fn hal_start_a_timer;   /* 41 */
    void *hal_get_flash_bp_type;              /* 42 */
    void *hal_get_vmarg_config;               /* 43 */
    hal_bootup_fault_injection_cfg_fn hal_get_bootup_fault_injection_cfg; /* 44 */
    hal_bootup_fault_injection_cfg_fn hal_set_bootup_fault_injection_cfg; /* 45 */
    void *hal_decode_reset_reason;            /* 46 */
    void *hal_flash_wp_by_dip_switch;         /* 47 */
    void *hal_iofpga_get_version;             /* 48 */
    void *hal_auto_fpd_upgrade_on_reload;     /* 49 */
    void *hal_unlock_me_region;               /* 50 */
    void *hal_skip_me_region;                 /* 51 */
    void *hal_controller_fw_supported;        /* 52 */
    hal_init_stats_spiflash_fn hal_init_stats_spiflash; /* 53 */
    void *hal_set_flash_clock_pwm;            /* 54 */
    void *hal_supported_card_check_in_chassis;/* 55 */
    hal_asic_mac_startup_fix_fn hal_asic_mac_startup_fix; /* 56 */
    void *hal_trz_reset_device;               /* 57 */
    void *hal_trz_platform_read;              /* 58 */
    void *hal_trz_platform_write;             /* 59 */
    void *hal_trz_mailbox_read;               /* 60 */
    void *hal_get_fc_sjtag_flag;              /* 61 */
    void *hal_get_group_type;                 /* 62 */
    void *hal_seq_get_fw_ver;                 /* 63 */
    void *hal_seq_set_fw;                     /* 64 */
    /* Not an operation: code that walks the table as an array of slots must stop at index 64,
       before this text pointer. */
    const char *name;
} swd_hal_vft_t;

/* Each assertion catches a member inserted or removed anywhere before its slot: an extra one after
   slot 44 passes the check for 44 but fails the one for 56. Swapping two unchecked neighbours,
   such as 15 and 16, keeps all offsets and goes unnoticed, so the numbers beside the members need
   checking by eye. */
SWD_STATIC_ASSERT(offsetof(swd_hal_vft_t, hal_process_bp_mac_addr_blk) == 14 * sizeof(void *), "slot 14");
SWD_STATIC_ASSERT(offsetof(swd_hal_vft_t, hal_get_card_idprom) == 29 * sizeof(void *), "slot 29");
SWD_STATIC_ASSERT(offsetof(swd_hal_vft_t, hal_start_a_timer) == 41 * sizeof(void *), "slot 41");
SWD_STATIC_ASSERT(offsetof(swd_hal_vft_t, hal_card_shutting_down_hdlr) == 18 * sizeof(void *), "slot 18");
SWD_STATIC_ASSERT(offsetof(swd_hal_vft_t, hal_get_bootup_fault_injection_cfg) == 44 * sizeof(void *), "slot 44");
SWD_STATIC_ASSERT(offsetof(swd_hal_vft_t, hal_asic_mac_startup_fix) == 56 * sizeof(void *), "slot 56");
SWD_STATIC_ASSERT(offsetof(swd_hal_vft_t, name) == SWD_HAL_SLOT_COUNT * sizeof(void *), "65 slots, then the name");

/* The bound table (the daemon's global). */
extern swd_hal_vft_t *swd_hal;

/* Entry every build exports. */
void swd_hal_vft_init(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb);

#ifdef __cplusplus
}
#endif
#endif
