// libpqx7700_trz_srv_plugin_capi: the service's table over the shared stub runtime.
#include "pqx7700_trz_srv_plugin_capi.h"
#include "capi_define.h"

SWD_CAPI_CLIENT_DEFS(pqx7700_trz_srv_plugin, PQX7700_TRZ_SRV_PLUGIN_SERVICE, PQX7700_TRZ_SRV_PLUGIN_C2S, PQX7700_TRZ_SRV_PLUGIN_S2C)
