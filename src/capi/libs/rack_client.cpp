// libslotwarden_rack_capi: the service's table over the shared stub runtime.
#include "slotwarden_rack_capi.h"
#include "capi_define.h"

SWD_CAPI_CLIENT_DEFS(slotwarden_rack, SLOTWARDEN_RACK_SERVICE, SLOTWARDEN_RACK_C2S, SLOTWARDEN_RACK_S2C)
