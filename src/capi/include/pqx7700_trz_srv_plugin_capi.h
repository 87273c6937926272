/* The client library of the pqx7700_trz_srv_plugin service. */
#ifndef PQX7700_TRZ_SRV_PLUGIN_CAPI_H
#define PQX7700_TRZ_SRV_PLUGIN_CAPI_H

#include "pqx7700_trz_srv_plugin_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

SWD_CAPI_CLIENT_DECLS(pqx7700_trz_srv_plugin, PQX7700_TRZ_SRV_PLUGIN_C2S, PQX7700_TRZ_SRV_PLUGIN_S2C)

#ifdef __cplusplus
}
#endif
#endif
