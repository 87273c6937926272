// libslotwarden_node_capi: the service's table over the shared stub runtime.
#include "slotwarden_node_capi.h"
#include "capi_define.h"

SWD_CAPI_CLIENT_DEFS(slotwarden_node, SLOTWARDEN_NODE_SERVICE, SLOTWARDEN_NODE_C2S, SLOTWARDEN_NODE_S2C)
