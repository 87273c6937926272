/*
 * Inventory description parser and hardware-information lookup stand-in. The known hardware is
 * one data table (src/inv_hwinfo_table.cpp); an inventory description is opened for a hardware
 * type and board type found in it.
 */
#ifndef INV_H
#define INV_H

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

#ifdef __cplusplus
}
#endif
#endif
