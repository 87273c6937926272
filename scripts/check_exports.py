#!/usr/bin/env python3
"""Checks what every deliverable of a build exports against its lists in cmake/exports/.

For each deliverable (a line "name<TAB>type<TAB>file" of the manifest the build writes):
  - every exported name must be in NAME.txt (its contract) or NAME.added.txt (exported on purpose
    beyond the contract); a name of NAME.txt that is not exported is an error too;
  - two libraries that can load into one process must not export the same name, since the first
    definition would win silently. Libraries on one line of alternatives.txt never share a process
    (one family table, one table build per process), and names in shared.txt may be exported by
    several libraries on purpose.
A deliverable without NAME.txt fails when it is listed in known.txt; a newer one is reported, with
the names it shares with other libraries, and passes until its list is added (then it is checked
like the others). --strict makes every missing list and every clash an error.

Programs export only what they define for the libraries they load: copies of library data
(copy relocations), libc's versioned names and libstdc++'s template instantiations (an executable
always interposes those) are not the program's own names.
"""
import argparse
import fnmatch
import os
import subprocess
import sys

# Names every executable or shared object carries from the toolchain, not from our code.
TOOLCHAIN = {"_init", "_fini", "_edata", "_end", "__bss_start", "_IO_stdin_used", "__data_start", "data_start",
             "__dso_handle", "_start", "main", "__libc_csu_init", "__libc_csu_fini", "__end__", "__bss_start__",
             "__bss_end__", "_bss_end__"}
# Sanitizer instrumentation (ODR indicators and the like) in the sanitizer builds.
TOOL_PREFIXES = ("__odr_asan", "__asan_", "__ubsan_", "__sancov_", "__sanitizer_")
STD_PREFIXES = ("_ZNSt", "_ZNKSt", "_ZSt", "_ZTISt", "_ZTSSt", "_ZTVSt", "_ZGVZNSt", "_ZZNSt", "_ZZNKSt",
                "_ZN9__gnu_cxx", "_ZNK9__gnu_cxx", "_ZTIN9__gnu_cxx", "_ZTSN9__gnu_cxx", "_ZTVN9__gnu_cxx",
                "_ZTVN10__cxxabiv1", "_ZGVNSt")


def read_list(path):
    names = []
    if not os.path.exists(path):
        return names
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line)
    return names


def exported(nm, path):
    out = subprocess.run([nm, "-D", "--defined-only", path], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"{nm} failed on {path}: {out.stderr.strip()}")
    names = {}
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names[parts[2]] = parts[1]
    return names


def copy_relocated(readelf, path):
    out = subprocess.run([readelf, "-rW", path], capture_output=True, text=True)
    names = set()
    for line in out.stdout.splitlines():
        if "_COPY" in line:
            parts = line.split()
            if len(parts) >= 5:
                names.add(parts[4].split("@")[0])
    return names


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--lists", required=True, help="the cmake/exports folder")
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--readelf", default="readelf")
    ap.add_argument("--arch", default=os.environ.get("SWD_EXPORTS_ARCH", ""),
                    help="arm: the names of NAME.arm.txt are not expected")
    ap.add_argument("--strict", action="store_true", help="a deliverable without a list fails, known or not")
    a = ap.parse_args()

    known = set(read_list(os.path.join(a.lists, "known.txt")))
    shared = set(read_list(os.path.join(a.lists, "shared.txt")))
    alternatives = [set(line.split()) for line in read_list(os.path.join(a.lists, "alternatives.txt"))]
    errors, notes = [], []

    deliverables = []
    with open(a.manifest) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 3 and parts[1] in ("SHARED_LIBRARY", "EXECUTABLE"):
                deliverables.append(parts)

    libs = {}
    for name, kind, path in deliverables:
        if not os.path.exists(path):
            errors.append(f"{name}: not built ({path})")
            continue
        if kind == "SHARED_LIBRARY":
            libs[name] = exported(a.nm, path)

    lib_names = set()
    for names in libs.values():
        lib_names |= set(names)

    own, kinds, listed = {}, {}, set()
    for name, kind, path in deliverables:
        if not os.path.exists(path):
            continue
        if kind == "SHARED_LIBRARY":
            names = {n for n in libs[name] if n not in TOOLCHAIN and not n.startswith(TOOL_PREFIXES)}
        else:
            copies = copy_relocated(a.readelf, path)
            names = {n for n in exported(a.nm, path) if "@" not in n and n not in copies and n not in TOOLCHAIN
                     and not n.startswith(STD_PREFIXES + TOOL_PREFIXES)}
        own[name] = names
        kinds[name] = libs[name] if kind == "SHARED_LIBRARY" else exported(a.nm, path)
        contract_file = os.path.join(a.lists, name + ".txt")
        if not os.path.exists(contract_file):
            msg = (f"{name}: no export list: add cmake/exports/{name}.txt (its contract, one name a line) and, "
                   f"for names exported on purpose beyond it, cmake/exports/{name}.added.txt; "
                   f"it exports {len(names)} names now")
            (errors if (a.strict or name in known) else notes).append(msg)
            continue
        listed.add(name)
        contract = set(read_list(contract_file))
        if a.arch:
            contract -= set(read_list(os.path.join(a.lists, f"{name}.{a.arch}.txt")))
        added_file = os.path.join(a.lists, name + ".added.txt")
        added = set(read_list(added_file))
        # An added list may hold shell patterns (a program that exports a whole core: "*").
        patterns = [p for p in added if any(c in p for c in "*?[")]
        for n in sorted(n for n in names - contract - added if not any(fnmatch.fnmatchcase(n, p) for p in patterns)):
            errors.append(f"{name}: exports {n}, which is in neither {name}.txt nor {name}.added.txt")
        for n in sorted(contract - names):
            errors.append(f"{name}: does not export {n} of its contract")

    # One process may hold every library of the build except alternatives of one another, and
    # any program with the libraries it loads.
    def apart(x, y):
        return any(x in g and y in g for g in alternatives)

    owners = {}
    for name, names in own.items():
        for n in names:
            owners.setdefault(n, []).append(name)
    for n, who in sorted(owners.items()):
        # A unique symbol (u: an inline variable or a function's static) is one object per
        # process by design: the loader merges the copies.
        if len(who) < 2 or n in shared or all(kinds[x].get(n) == "u" for x in who):
            continue
        clash = sorted({x for x in who for y in who if x != y and not apart(x, y)})
        if clash:
            msg = f"{n}: exported by {', '.join(clash)}, which can load into one process"
            # Until a library has its list nothing of it is hidden yet: its clashes are reported
            # with it and count once it has one.
            if a.strict or all(x in listed for x in clash):
                errors.append(msg)
            else:
                notes.append(msg)

    for m in notes:
        print("note: " + m)
    for e in errors:
        print("error: " + e)
    print(f"{len(own)} deliverables checked, {len(errors)} errors, {len(notes)} without a list yet")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
