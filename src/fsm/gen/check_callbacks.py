#!/usr/bin/env python3
"""Checks that the symbols the state-machine library leaves for the process to resolve are exactly
the callbacks declared in the generated callback header (besides what the libraries it loads
provide)."""
import argparse
import re
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--lib', required=True)
    ap.add_argument('--header', required=True)
    a = ap.parse_args()
    out = subprocess.run(['nm', '-D', '--undefined-only', a.lib], check=True, capture_output=True, text=True).stdout
    provided = set()  # by the libraries the library itself loads (C runtime, sanitizers, trace facility)
    for line in subprocess.run(['ldd', a.lib], check=True, capture_output=True, text=True).stdout.splitlines():
        parts = line.split('=>')
        path = parts[1].split('(')[0].strip() if len(parts) == 2 else ''
        if path.startswith('/'):
            syms = subprocess.run(['nm', '-D', '--defined-only', path], capture_output=True, text=True).stdout
            provided.update(l.split()[-1].split('@')[0] for l in syms.splitlines() if l.strip())
    undefined = set()
    for line in out.splitlines():
        sym = line.split()[-1]
        if '@' in sym or sym.startswith('_') or sym in provided:
            continue
        undefined.add(sym)
    text = open(a.header, encoding='utf-8').read()
    declared = set(re.findall(r'^(?:void|int) (\w+)\(', text, re.M))
    ok = True
    for s in sorted(undefined - declared):
        print('library needs %s, which the callback header does not declare' % s)
        ok = False
    for s in sorted(declared - undefined):
        print('callback header declares %s, which the library never calls' % s)
        ok = False
    print('%d callbacks declared, %d left to the process' % (len(declared), len(undefined)))
    if len(declared) != 159:
        print('want 158 table callbacks and the unhandled-request report')
        ok = False
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
