/*
 * Finds hardware by scanning inv_hwinfo_table from the start and hands out handles that pair a
 * table row with a copy of the request. Rows are pointers into the table and outlive the handle,
 * while the request pointer is valid only until the handle is closed.
 */
#include "inv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

struct inv_parser_hdl {
    const inv_hwinfo_t *row;
    inv_parser_hw_req_t req;
};

extern "C" {

uint32_t platform_get_inv_hwtype_from_pd_hwtype(uint32_t pd_hw_type) {
    for (unsigned i = 0; i < inv_hwinfo_table_size; i++)
        if (inv_hwinfo_table[i].pd_hw_type == pd_hw_type) return inv_hwinfo_table[i].pi_hw_type;
    return 0;
}

const inv_hwinfo_t *platform_get_inv_hwinfo(uint32_t hw_type, uint32_t pd_hw_type, const char *pid) {
    for (unsigned i = 0; i < inv_hwinfo_table_size; i++) {
        const inv_hwinfo_t &r = inv_hwinfo_table[i];
        if (r.pi_hw_type != hw_type || r.pd_hw_type != pd_hw_type) continue;
        // A row without a PID matches even a null pid. The first match wins, so such a row hides
        // later rows of the same two types.
        if (!r.pid || (pid && strcmp(r.pid, pid) == 0)) return &r;
    }
    return nullptr;
}

inv_parser_hdl_t *inv_parser_open_xml_file_v2(int, const inv_parser_hw_req_t *req) {
    if (!req || !memchr(req->pid, 0, sizeof(req->pid))) {
        errno = EINVAL;
        return nullptr;
    }
    // Only the two type codes select the row; the requested PID is kept in the handle but not
    // compared.
    const inv_hwinfo_t *row = nullptr;
    for (unsigned i = 0; i < inv_hwinfo_table_size && !row; i++)
        if (inv_hwinfo_table[i].pi_hw_type == req->pi_hw_type && inv_hwinfo_table[i].pd_hw_type == req->pd_hw_type)
            row = &inv_hwinfo_table[i];
    if (!row) {
        errno = ENOENT;
        return nullptr;
    }
    // The card's sensor entries come with its description: read once, when the card has them.
    static std::once_flag sensors_read;
    // Runs at the first open that finds its hardware and is not repeated, even if the load fails.
    // A missing file is silent, other failures are printed, and the open goes on either way.
    std::call_once(sensors_read, [] {
        char why[256] = "";
        if (inv_eid_table_load(INV_SENSOR_DESCRIPTION_PATH, why, sizeof why) < 0 && errno != ENOENT)
            fprintf(stderr, "inventory: sensor entries not read: %s\n", why[0] ? why : strerror(errno));
    });
    auto *h = new (std::nothrow) inv_parser_hdl{row, *req};
    if (!h) errno = ENOMEM;
    return h;
}

void inv_parser_close_xml_file(inv_parser_hdl_t *h) { delete h; }

const inv_hwinfo_t *inv_parser_get_hwinfo(const inv_parser_hdl_t *h) { return h ? h->row : nullptr; }
const inv_parser_hw_req_t *inv_parser_get_request(const inv_parser_hdl_t *h) { return h ? &h->req : nullptr; }

} // extern "C"
