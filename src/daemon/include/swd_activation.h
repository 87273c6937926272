// How every IPC server of the daemon is published: transport attributes {1, 3} and {2, 1}, its
// scope and, where given, the node's address. C++ only (the services' sources).
#pragma once

#include <cstdint>

#include "ferrowel_ds.h"

struct SwdActivation {
    vidl_ds_attribute attrs[2] = {};
    ferrowel_ds_activation act = FERROWEL_DS_ACTIVATION_INIT;

    // with_ip: the endpoint carries ip (else the transport picks the address of the scope).
    SwdActivation(int32_t scope, bool with_ip, uint32_t ip) {
        attrs[0].id = 1;
        attrs[0].value = 3;
        attrs[1].id = 2;
        attrs[1].value = 1;
        act.scope = scope;
        if (with_ip) {
            act.endpoint.ip_addr = ip;
            act.endpoint.present[0] = 1u << VIDL_VIPC_ENDPOINT_IP_ADDR_BIT;
        }
        act.attributes = attrs;
        act.attributes_count = 2;
    }
    SwdActivation(const SwdActivation &) = delete;
    SwdActivation &operator=(const SwdActivation &) = delete;
};
