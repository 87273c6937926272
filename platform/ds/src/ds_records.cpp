// Directory records, described for the codec engine.
#include "ferrowel_ds.h"
#include "vidl_record_ops.h"

namespace {
using vidl_ops::no_fixup;

// A field's presence bit is one below its number here: data is field 4, so code that fills an
// attribute by hand sets bit 3.
const vidl_field_desc_t attribute_fields[] = {
    VIDL_FIELD(vidl_ds_attribute, 1, VIDL_KIND_UINT32, id, nullptr),
    VIDL_FIELD(vidl_ds_attribute, 2, VIDL_KIND_UINT32, value, nullptr),
    VIDL_FIELD(vidl_ds_attribute, 3, VIDL_KIND_STRING, text, nullptr),
    VIDL_FIELD(vidl_ds_attribute, 4, VIDL_KIND_BYTES, data, nullptr),
};
const vidl_field_desc_t class_name_fields[] = {
    VIDL_FIELD(vidl_ds_class_name, 1, VIDL_KIND_STRING, name, nullptr),
};
}  // namespace

VIDL_RECORD_DESC(vidl_ds_attribute, attribute_fields);
VIDL_RECORD_DESC(vidl_ds_class_name, class_name_fields);

namespace {
// To the codec the endpoint is plain bytes. It holds a separately encoded vidl_vipc_endpoint,
// which check_publish decodes before the entry is accepted. An entry without an instance reaches
// only registrations that name none.
const vidl_field_desc_t entry_fields[] = {
    VIDL_FIELD(vidl_ds_service_entry, 1, VIDL_KIND_UINT32, reserved, nullptr),
    VIDL_FIELD(vidl_ds_service_entry, 2, VIDL_KIND_BYTES, endpoint, nullptr),
    VIDL_FIELD(vidl_ds_service_entry, 3, VIDL_KIND_UINT32, scope, nullptr),
    VIDL_FIELD(vidl_ds_service_entry, 4, VIDL_KIND_REP_NESTED, attributes, &vidl_ds_attribute_desc),
    VIDL_FIELD(vidl_ds_service_entry, 5, VIDL_KIND_STRING, instance, nullptr),
    VIDL_FIELD(vidl_ds_service_entry, 6, VIDL_KIND_REP_NESTED, class_names, &vidl_ds_class_name_desc),
};
}  // namespace

VIDL_RECORD_DESC(vidl_ds_service_entry, entry_fields);

namespace {
// Also the body of notifications: one list merged from all publishers of the service, or the name
// alone when the last matching entry is gone.
const vidl_field_desc_t publish_fields[] = {
    VIDL_FIELD(vidl_ds_service_publish_info, 1, VIDL_KIND_STRING, service_name, nullptr),
    VIDL_FIELD(vidl_ds_service_publish_info, 2, VIDL_KIND_UINT32, reserved, nullptr),
    VIDL_FIELD(vidl_ds_service_publish_info, 3, VIDL_KIND_REP_NESTED, entries, &vidl_ds_service_entry_desc),
};
// Serves both withdraw and register requests. A withdrawal goes by service_name alone; instance
// narrows a registration.
const vidl_field_desc_t query_fields[] = {
    VIDL_FIELD(vidl_ds_service_query, 1, VIDL_KIND_STRING, service_name, nullptr),
    VIDL_FIELD(vidl_ds_service_query, 2, VIDL_KIND_UINT32, reserved, nullptr),
    VIDL_FIELD(vidl_ds_service_query, 3, VIDL_KIND_STRING, instance, nullptr),
};
// Carries the id in answers to publish and register, and in both directions of unregister. A
// refused registration is answered with id 0.
const vidl_field_desc_t registration_fields[] = {
    VIDL_FIELD(vidl_ds_registration, 1, VIDL_KIND_UINT32, id, nullptr),
};
}  // namespace

// These descriptors stand outside the unnamed namespace because the registry and the daemon refer
// to them by name; the field tables stay private.
VIDL_RECORD_DESC(vidl_ds_service_publish_info, publish_fields);
VIDL_RECORD_DESC(vidl_ds_service_query, query_fields);
VIDL_RECORD_DESC(vidl_ds_registration, registration_fields);

VIDL_RECORD_OPS(vidl_ds_attribute, no_fixup)
VIDL_RECORD_OPS(vidl_ds_class_name, no_fixup)
VIDL_RECORD_OPS(vidl_ds_service_entry, no_fixup)
VIDL_RECORD_OPS(vidl_ds_service_publish_info, no_fixup)
VIDL_RECORD_OPS(vidl_ds_service_query, no_fixup)
VIDL_RECORD_OPS(vidl_ds_registration, no_fixup)
