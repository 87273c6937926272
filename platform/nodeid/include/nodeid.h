/*
 * Node ids: an 8-byte value naming a node of the system (rack type and number, slot type and
 * number, and a sub-module). Copied by value; create/destroy are kept for the callers' ownership
 * conventions. Text form "<rack>/<slot>" (sub-module 0) or "<rack>/<slot>/<sub>".
 */
#ifndef NODEID_H
#define NODEID_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nodeid {
    uint8_t rack_type;
    uint8_t slot_type;
    uint16_t rack_num;
    uint16_t slot_num;
    uint16_t sub;
} nodeid_t;

/* A rack: rack_type << 16 | rack_num; 0 is rack 0 of type 0. */
typedef uint32_t nodeid_rack_t;

#define NODEID_MAX_RACK 0xFFFEu
#define NODEID_MAX_SLOT 0xFFFEu
#define NODEID_MAX_TYPE 0xFFu
/* Longest text form: "65534/65534/65534". */
#define NODEID_STR_MAX 24

/* All return 0, or an errno value (22 for a bad argument, 34 for a number out of range, 28 when
 * the text does not fit). */
int nodeid_rack_create(uint32_t rack_type, uint32_t rack_num, nodeid_rack_t *rack);
int nodeid_RACK_to_str_external(nodeid_rack_t rack, char *buf, size_t size);
int nodeid_create(nodeid_rack_t rack, uint32_t slot_num, uint32_t sub, nodeid_t *out);
/* Copies src into *dst. */
int nodeid_create0(nodeid_t *dst, const nodeid_t *src);
void nodeid_destroy(nodeid_t *id);
int nodeid_valid(const nodeid_t *id);
/* 0 when equal, else <0 / >0 in (rack, slot, sub) order. */
int nodeid_compare(const nodeid_t *a, const nodeid_t *b);
int nodeid_to_str_external(nodeid_t id, char *buf, size_t size);
int nodeid_from_str_external(const char *text, nodeid_t *out);
/* rack number, slot number, sub-module */
int nodeid_extract_fields(nodeid_t id, uint32_t *rack_num, uint32_t *slot_num, uint32_t *sub);
int nodeid_extract_fields2(nodeid_t id, uint32_t *rack_type, uint32_t *rack_num, uint32_t *slot_type,
                           uint32_t *slot_num);

#ifdef __cplusplus
}
#endif
#endif
