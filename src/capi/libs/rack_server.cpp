// libslotwarden_rack_capi_server: the service's table over the shared stub runtime.
#include "slotwarden_rack_capi_server.h"
#include "capi_define.h"

SWD_CAPI_SERVER_DEFS(slotwarden_rack, SLOTWARDEN_RACK_SERVICE, SLOTWARDEN_RACK_C2S, SLOTWARDEN_RACK_S2C)
