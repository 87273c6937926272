// The endpoint record: {1 ip_addr, 2 port}, both 32-bit varints, so it fits in 12 bytes.
#include "vipc.h"
#include "vidl_record_ops.h"

namespace {
const vidl_field_desc_t endpoint_fields[] = {
    VIDL_FIELD(vidl_vipc_endpoint, 1, VIDL_KIND_UINT32, ip_addr, nullptr),
    VIDL_FIELD(vidl_vipc_endpoint, 2, VIDL_KIND_UINT32, port, nullptr),
};
}  // namespace

VIDL_RECORD_DESC(vidl_vipc_endpoint, endpoint_fields);
VIDL_RECORD_OPS(vidl_vipc_endpoint, vidl_ops::no_fixup)
