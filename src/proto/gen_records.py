#!/usr/bin/env python3
"""Generates the IPC record structures, their descriptors and their exported operations from the
record table (records.def).

    gen_records.py --table records.def --header OUT.h --source OUT.cpp [--expect N]

The header holds the C structures (members in field order, then the presence bitmap), the
presence-bit constants, the prototypes of the four operations per record and layout assertions
for 64-bit targets; the source holds the descriptors and the operations (thin engine calls).
"""
import argparse
import re
import sys

SCALARS = {
    # kind: (C type, size, align, engine kind)
    "uint32": ("uint32_t", 4, 4, "VIDL_KIND_UINT32"),
    "int32": ("int32_t", 4, 4, "VIDL_KIND_UINT32"),
    "bool": ("uint8_t", 1, 1, "VIDL_KIND_BOOL"),
    "uint64": ("uint64_t", 8, 8, "VIDL_KIND_UINT64"),
    "fixed32": ("uint32_t", 4, 4, "VIDL_KIND_FIXED32"),
}
PTR = 8  # layout assertions are for LP64 targets
NAME = re.compile(r"^[a-z_][a-z0-9_]*$")


class TableError(Exception):
    pass


def align(v, a):
    return (v + a - 1) // a * a


class Record:
    def __init__(self, name, line):
        self.name, self.line = name, line
        self.fields = []  # (number, member, kind, repeated)
        self.members = []  # (c declaration, member name, offset)
        self.size = self.align = self.present_offset = 0


def parse(path):
    records, current = [], None
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            where = f"{path}:{lineno}"
            if words[0] == "record":
                if len(words) != 2 or not NAME.match(words[1]):
                    raise TableError(f"{where}: expected 'record <name>'")
                current = Record(words[1], where)
                records.append(current)
                continue
            if current is None:
                raise TableError(f"{where}: field outside a record")
            repeated = len(words) == 4 and words[2] == "repeated"
            if len(words) != (4 if repeated else 3):
                raise TableError(f"{where}: expected '<number> <member> [repeated] <kind>'")
            try:
                number = int(words[0])
            except ValueError:
                raise TableError(f"{where}: bad field number {words[0]!r}")
            member, kind = words[1], words[-1]
            if not NAME.match(member):
                raise TableError(f"{where}: bad member name {member!r}")
            if not 1 <= number < (1 << 29):
                raise TableError(f"{where}: field number {number} out of range")
            if current.fields and number <= current.fields[-1][0]:
                raise TableError(f"{where}: field numbers must rise")
            if repeated and kind in ("bool", "int32", "uint64", "string", "bytes"):
                raise TableError(f"{where}: repeated {kind} is not a supported kind")
            current.fields.append((number, member, kind, repeated))
    return records


def lay_out(records):
    by_name = {}
    for rec in records:
        if rec.name in by_name:
            raise TableError(f"{rec.line}: record {rec.name} listed twice")
        off, algn, names = 0, 1, set()

        def place(decl, member, size, a):
            nonlocal off, algn
            if member in names:
                raise TableError(f"{rec.line}: member name {member} used twice in {rec.name}")
            names.add(member)
            off = align(off, a)
            rec.members.append((decl, member, off))
            off += size
            algn = max(algn, a)

        for number, member, kind, repeated in rec.fields:
            if kind in SCALARS and not repeated:
                ctype, size, a, _ = SCALARS[kind]
                place(f"{ctype} {member}", member, size, a)
            elif kind == "string":
                place(f"char *{member}", member, PTR, PTR)
            elif kind == "bytes":
                place(f"uint8_t *{member}", member, PTR, PTR)
                place(f"uint64_t {member}_size", member + "_size", 8, 8)
            elif repeated:
                if kind in SCALARS:
                    ctype = SCALARS[kind][0]
                else:
                    if kind not in by_name:
                        raise TableError(f"{rec.line}: {kind} must be listed before {rec.name}")
                    ctype = kind
                place(f"{ctype} *{member}", member, PTR, PTR)
                place(f"uint32_t {member}_count", member + "_count", 4, 4)
            else:
                if kind not in by_name:
                    raise TableError(f"{rec.line}: unknown kind or record {kind!r} in {rec.name}")
                nested = by_name[kind]
                place(f"{kind} {member}", member, nested.size, nested.align)
        if rec.fields:
            rec.present_offset = off
            off += (len(rec.fields) + 7) // 8
        else:
            rec.members.append(("uint8_t unused_", "unused_", 0))
            off, rec.present_offset = 1, 1
        rec.align = algn
        rec.size = align(off, algn)
        by_name[rec.name] = rec
    return by_name


def engine_kind(kind, repeated):
    if repeated:
        return {"uint32": "VIDL_KIND_REP_UINT32", "fixed32": "VIDL_KIND_REP_FIXED32"}.get(
            kind, "VIDL_KIND_REP_NESTED")
    if kind in SCALARS:
        return SCALARS[kind][3]
    return {"string": "VIDL_KIND_STRING", "bytes": "VIDL_KIND_BYTES"}.get(kind, "VIDL_KIND_NESTED")


def header(records):
    out = ["/* Generated by gen_records.py from records.def: do not edit. */",
           "#ifndef VIDL_RECORDS_H", "#define VIDL_RECORDS_H", "",
           "#include <stddef.h>", "#include <stdint.h>", "", '#include "vidl_engine.h"', "",
           "#ifdef __cplusplus", 'extern "C" {', "#endif", "",
           f"#define VIDL_RECORD_COUNT {len(records)}", ""]
    out.append("/* X(record) for every record type, in table order. */")
    out.append("#define VIDL_FOR_EACH_RECORD(X) \\")
    out += [f"    X({r.name}) \\" for r in records]
    out.append("")
    for rec in records:
        out.append(f"typedef struct {rec.name} {{")
        for (decl, _member, _off) in rec.members:
            out.append(f"    {decl};")
        if rec.fields:
            out.append(f"    uint8_t present[{(len(rec.fields) + 7) // 8}];")
        out.append(f"}} {rec.name};")
        if rec.fields:
            up = rec.name.upper()
            out.append("enum {")
            for bit, (number, member, _k, _r) in enumerate(rec.fields):
                out.append(f"    {up}_{member.upper()}_BIT = {bit}, /* field {number} */")
            out.append("};")
        out.append(f"extern const vidl_record_desc_t {rec.name}_desc;")
        out.append(f"uint64_t {rec.name}_encode_ext(const {rec.name} *rec, uint8_t *buf, uint64_t len, "
                   "vidl_iovec_t *iov, uint32_t *iovcnt, uint32_t flags);")
        out.append(f"int32_t {rec.name}_decode_ext({rec.name} *rec, const uint8_t *in, uint64_t len, "
                   "vidl_alloc_fn alloc, void *ctx, uint32_t flags);")
        out.append(f"int32_t {rec.name}_duplicate({rec.name} *dst, const {rec.name} *src, "
                   "vidl_alloc_fn alloc, void *ctx);")
        out.append(f"void {rec.name}_free_ext({rec.name} *rec, vidl_free_fn free_fn, void *ctx, "
                   "uint32_t flags);")
        out.append("")
    out += ["/* The layouts peers and callers rely on (64-bit targets). */",
            "#ifdef __cplusplus", "#define VIDL_LAYOUT_ASSERT(e) static_assert(e, #e)", "#else",
            "#define VIDL_LAYOUT_ASSERT(e) _Static_assert(e, #e)", "#endif",
            "#if UINTPTR_MAX == UINT64_MAX"]
    for rec in records:
        out.append(f"VIDL_LAYOUT_ASSERT(sizeof({rec.name}) == {rec.size});")
        if rec.fields:
            for (_decl, member, off) in rec.members:
                out.append(f"VIDL_LAYOUT_ASSERT(offsetof({rec.name}, {member}) == {off});")
            out.append(f"VIDL_LAYOUT_ASSERT(offsetof({rec.name}, present) == {rec.present_offset});")
    out += ["#endif", "", "#ifdef __cplusplus", "}", "#endif", "", "#endif", ""]
    return "\n".join(out)


def source(records):
    out = ["// Generated by gen_records.py from records.def: do not edit.",
           '#include "vidl_records.h"', '#include "vidl_codec.h"', ""]
    asserts = []
    for rec in records:
        if rec.fields:
            out.append(f"static constexpr vidl_field_desc_t {rec.name}_fields[] = {{")
            for bit, (number, member, kind, repeated) in enumerate(rec.fields):
                ek = engine_kind(kind, repeated)
                nested = f"&{kind}_desc" if ek in ("VIDL_KIND_NESTED", "VIDL_KIND_REP_NESTED") else "nullptr"
                out.append(f"    {{{number}, {ek}, 0, {bit}, offsetof({rec.name}, {member}), {nested}}},")
                if kind == "bytes":
                    checks = (f"offsetof({rec.name}, {member}_size) == "
                              f"vidl::bytes_len_off(offsetof({rec.name}, {member}))")
                    asserts.append(f"static_assert({checks});")
                elif repeated:
                    checks = (f"offsetof({rec.name}, {member}_count) == "
                              f"vidl::count_off(offsetof({rec.name}, {member}))")
                    asserts.append(f"static_assert({checks});")
            out.append("};")
            fields, present = f"{rec.name}_fields", f"offsetof({rec.name}, present)"
        else:
            fields, present = "nullptr", f"sizeof({rec.name})"
        out.append(f'extern "C" constexpr vidl_record_desc_t {rec.name}_desc = {{"{rec.name}", '
                   f"sizeof({rec.name}), {present}, {len(rec.fields)}, {fields}}};")
        out.append("")
    out.append("// The engine finds the second member of each pair by the rule the header follows.")
    out += asserts
    out.append("")
    out.append("VIDL_FOR_EACH_RECORD(VIDL_DEFINE_OPS)")
    out.append("")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--table", required=True)
    ap.add_argument("--header", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--expect", type=int, help="number of records the table must hold")
    args = ap.parse_args()
    try:
        records = parse(args.table)
        lay_out(records)
        if args.expect is not None and len(records) != args.expect:
            raise TableError(f"{args.table}: {len(records)} records, expected {args.expect}")
    except (TableError, OSError) as e:
        print(f"gen_records.py: {e}", file=sys.stderr)
        return 1
    for path, text in ((args.header, header(records)), (args.source, source(records))):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
