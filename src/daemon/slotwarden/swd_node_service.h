/*
 * The node-scope service: the "Node CAPI" thread serving the card's own processes (card
 * information, hardware-arbitration notices, register peek/poke, local resets, SPI-flash
 * operations), and its callbacks.
 */
#ifndef SWD_NODE_SERVICE_H
#define SWD_NODE_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#include "levm.h"
#include "slotwarden_node_capi_server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Trace points of the node-scope service (block of its own, clear of the shared table's areas). */
#define SWD_TP_BASE_NODE 900

#define SWD_NODE_MAX_CLIENTS 100
/* Reset modes and BIOS boot mode of the node-scope card_reset. */
enum { SWD_RESET_COLD = 1, SWD_RESET_WARM = 2, SWD_RESET_POWER_OFF = 4, SWD_RESET_SET_BOOT_MODE = 11,
       SWD_RESET_ZAPDISK = 12 };
#define SWD_BIOS_BOOT_MODE_NONE 8u
/* SPI-flash commands that write the image path instead of reading it. */
enum { SWD_SFOP_DUMP_IMAGE = 6, SWD_SFOP_DUMP_FLASH = 7 };

/* Directories an upgrade request's image path must lie in (':'-separated, absolute). Unset: the
 * simulation root's "images" directory in the sim target, SWD_IMAGE_DIRS_DEFAULT in hw. */
#define SWD_IMAGE_DIRS_ENV "SWD_IMAGE_DIRS"
#define SWD_IMAGE_DIRS_DEFAULT "/misc/disk1:/harddisk:"

void slotwarden_node_service_start(void);
void *slotwarden_node_capi_server_thread(void *arg);

void swd_node_connect_cb(slotwarden_node_client_handle *c, slotwarden_node_server_handle *s, int32_t status);
void swd_node_disconnect_cb(slotwarden_node_client_handle *c, int32_t status);
void swd_node_error_cb(slotwarden_node_client_handle *c, slotwarden_node_server_handle *s, int32_t code);
void swd_node_get_cardinfo_cb(slotwarden_node_client_handle *c, vidl_get_cardinfo_msg *m, uint32_t xid);
void swd_node_reg_hw_arb_notif_cb(slotwarden_node_client_handle *c, vidl_register_hw_arb_notif_msg *m, uint32_t xid);
void swd_node_unreg_hw_arb_notif_cb(slotwarden_node_client_handle *c, vidl_unregister_hw_arb_notif_msg *m,
                                    uint32_t xid);
void swd_node_dev_peek_cb(slotwarden_node_client_handle *c, vidl_dev_peek_msg *m, uint32_t xid);
void swd_node_dev_poke_cb(slotwarden_node_client_handle *c, vidl_dev_poke_msg *m, uint32_t xid);
void swd_node_card_reset_cb(slotwarden_node_client_handle *c, vidl_card_reset_msg *m, uint32_t xid);
void swd_upgrade_device_cb(slotwarden_node_client_handle *c, vidl_upgrade_device_msg *m, uint32_t xid);

/* Judges an upgrade request's image path: 0, or non-zero with why. Reading commands need an
 * existing regular file; the dump commands a name that does not exist yet; both inside one of the
 * image directories once every link is resolved. */
int swd_node_check_image_path(const char *path, uint32_t cmd, char *why, size_t size);
/* 1 when a path with every link resolved lies inside one of the image directories. */
int swd_node_path_in_image_dirs(const char *resolved);

/* For tests: the service's loop once it runs (NULL before), the accepted-client count, and the
 * thread creation of the SPI-flash handler (replaceable to make it fail). */
levm_t *swd_node_service_loop(void);
/* Where the service listens, once it runs: 0, or -1 before. */
int swd_node_service_endpoint(vidl_vipc_endpoint *ep);
int swd_node_connected_clients(void);
typedef int (*swd_node_thread_create_fn)(void *(*body)(void *), void *arg);
extern swd_node_thread_create_fn swd_node_sfop_thread_create;

/* SPI-flash operation engine (fpd/swd_spiflash.h). */
const char *swd_spiflash_cmd_name(uint32_t cmd);
void *swd_spiflash_handler_thread(void *block);

#ifdef __cplusplus
}
#endif
#endif
