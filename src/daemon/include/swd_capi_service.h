// What the daemon's IPC services share: how a server is published, and how a client is named in
// the traces. C++ only (the services' sources).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "ferrowel_ds.h"

// A server's publication: transport attributes {1, 3} and {2, 1}, its scope and, where given, the
// node's address.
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

// A client as the traces name it: the base name of its program and its process id (from the
// handshake), "unknown" and 0 for no client. The name points into the client's handshake text, so
// a request's trace copies nothing; it is valid while the client handle is.
template <typename Client> struct SwdClientName {
    const char *name;
    long pid;
    SwdClientName(Client *c, const char *(*argv0_of)(Client *), int64_t (*pid_of)(Client *)) {
        const char *argv0 = c ? argv0_of(c) : nullptr;
        const char *slash = argv0 ? strrchr(argv0, '/') : nullptr;
        name = argv0 ? (slash ? slash + 1 : argv0) : "unknown";
        pid = c ? long(pid_of(c)) : 0;
    }
};
