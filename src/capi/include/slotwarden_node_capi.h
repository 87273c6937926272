/* The client library of the slotwarden_node service. */
#ifndef SLOTWARDEN_NODE_CAPI_H
#define SLOTWARDEN_NODE_CAPI_H

#include "slotwarden_node_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

SWD_CAPI_CLIENT_DECLS(slotwarden_node, SLOTWARDEN_NODE_C2S, SLOTWARDEN_NODE_S2C)

#ifdef __cplusplus
}
#endif
#endif
