/* Every stub library carries this object and nothing reads it; in a process all six resolve to
 * one. Built without the address sanitizer, which would take the shared definition for a clash. */
#include "swd_capi.h"

uint8_t capi_fault_info[8];
