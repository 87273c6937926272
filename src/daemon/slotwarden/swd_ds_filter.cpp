/*
 * Decodes the endpoints advertised in a service list and moves one client's connection along it.
 * The run takes entries in list order and decodes each before asking the client whether it wants
 * it, so an undecodable entry is reported and passed over. The client object does the dropping,
 * connecting and tracing; the walk keeps no state of its own between calls.
 */
#include "swd_ds_filter.h"

#include <cerrno>

#include "vipc.h"

int swd_ds_decode_endpoint(const uint8_t *bytes, uint64_t size, uint32_t *ip, uint16_t *port) {
    if (!bytes || size == 0) return EINVAL;
    vidl_vipc_endpoint ep{};
    if (const int32_t rc = vidl_vipc_endpoint_decode_ext(&ep, bytes, size, nullptr, nullptr, 0)) return int(rc);
    const uint8_t both = (1u << VIDL_VIPC_ENDPOINT_IP_ADDR_BIT) | (1u << VIDL_VIPC_ENDPOINT_PORT_BIT);
    if ((ep.present[0] & both) != both || ep.port > 0xFFFF) return EINVAL;
    *ip = ep.ip_addr;
    *port = uint16_t(ep.port);
    return 0;
}

void swd_ds_filter_run(SwdDsFilterClient &c, const swd_ds_advert *entries, uint32_t count, uint32_t cur_ip,
                       uint16_t cur_port) {
    using E = SwdDsFilterClient;
    if (count == 0 || !entries) {
        if (c.live()) c.say(c.drop() ? E::kNoneLeft : E::kNoneLeftFailed, nullptr, 0, 0, 0);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const swd_ds_advert &e = entries[i];
        uint32_t ip = 0;
        uint16_t port = 0;
        if (const int err = swd_ds_decode_endpoint(e.endpoint, e.endpoint_size, &ip, &port)) {
            c.say(E::kDecodeFailed, &e, err, 0, 0);
            continue;
        }
        c.say(E::kEntry, &e, 0, ip, port);
        if (!c.wanted(e)) continue;
        // Asked again for each wanted entry, because a drop or a failed connect earlier in the
        // walk may have changed the answer.
        const bool live = c.live();
        if (live && ip == cur_ip && port == cur_port) {
            c.say(E::kSame, &e, 0, ip, port);
            return;
        }
        if (live) c.say(c.drop() ? E::kOldDropped : E::kOldDropFailed, &e, 0, ip, port);
        if (c.connect(ip, port)) {
            c.say(E::kConnected, &e, 0, ip, port);
            return;
        }
        c.say(E::kConnectFailed, &e, 0, ip, port);
    }
}
