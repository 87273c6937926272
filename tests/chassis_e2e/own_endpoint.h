// For a stub client's directory filter: every card publishes its node-scope services at its own
// address, and a card's process takes its own card's.
#ifndef SWD_TESTS_OWN_ENDPOINT_H
#define SWD_TESTS_OWN_ENDPOINT_H

#include <cstdint>

#include "ferrowel_ds.h"
#include "vipc.h"

namespace chassis_e2e {

// The entry at this process's node address (SWD_NODE_ADDR); false when the answer has none.
inline bool own_endpoint(const vidl_ds_service_entry *entries, uint32_t count, vidl_vipc_endpoint *ep) {
    for (uint32_t i = 0; i < count; ++i) {
        *ep = vidl_vipc_endpoint{};
        if (entries[i].endpoint &&
            vidl_vipc_endpoint_decode_ext(ep, entries[i].endpoint, entries[i].endpoint_size, nullptr, nullptr, 0) == 0 &&
            ep->ip_addr == vipc_node_addr())
            return true;
    }
    return false;
}

// A transport already connected or on its way needs no other endpoint.
inline bool settled(vipc_handle_t *t) { return t && (vipc_is_connected(t) || vipc_is_connecting(t)); }

}  // namespace chassis_e2e

#endif
