/* The client library of the slotwarden_rack service. */
#ifndef SLOTWARDEN_RACK_CAPI_H
#define SLOTWARDEN_RACK_CAPI_H

#include "slotwarden_rack_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

SWD_CAPI_CLIENT_DECLS(slotwarden_rack, SLOTWARDEN_RACK_C2S, SLOTWARDEN_RACK_S2C)

#ifdef __cplusplus
}
#endif
#endif
