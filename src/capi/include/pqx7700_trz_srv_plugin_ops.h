/* Trust-anchor access service "pqx7700_trz_srv_plugin": four request/response pairs. */
#ifndef PQX7700_TRZ_SRV_PLUGIN_OPS_H
#define PQX7700_TRZ_SRV_PLUGIN_OPS_H

#include "swd_capi.h"

/* Names the service and lists its messages; the stub macros expand the two tables into typed
   senders, callback setters and descriptor rows. Each client request n is answered by server reply
   n. */
#define PQX7700_TRZ_SRV_PLUGIN_SERVICE "pqx7700_trz_srv_plugin"

/* X is the macro applied to each row and P the name prefix, so one table serves declarations and
   definitions alike. */
#define PQX7700_TRZ_SRV_PLUGIN_C2S(X, P)                                                            \
    X(P, 1, write_req, vidl_pqx7700_trz_srv_plugin_write_req, REQ, 0, none)                         \
    X(P, 2, read_req, vidl_pqx7700_trz_srv_plugin_read_req, REQ, 0, none)                           \
    X(P, 3, reset_req, vidl_pqx7700_trz_srv_plugin_reset_req, REQ, 0, none)                         \
    X(P, 4, mbx_read_req, vidl_pqx7700_trz_srv_plugin_mbx_read_req, REQ, 0, none)

/* Ids count separately in each direction; the sixth column, not the equal id, ties read_resp to
   read_req. */
#define PQX7700_TRZ_SRV_PLUGIN_S2C(X, P)                                                            \
    X(P, 1, write_resp, vidl_pqx7700_trz_srv_plugin_write_resp, REPLY, 1, write_req)                \
    X(P, 2, read_resp, vidl_pqx7700_trz_srv_plugin_read_resp, REPLY, 2, read_req)                   \
    X(P, 3, reset_resp, vidl_pqx7700_trz_srv_plugin_reset_resp, REPLY, 3, reset_req)                \
    X(P, 4, mbx_read_resp, vidl_pqx7700_trz_srv_plugin_mbx_read_resp, REPLY, 4, mbx_read_req)

#endif
