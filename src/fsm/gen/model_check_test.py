#!/usr/bin/env python3
"""The generator accepts the model as checked in and rejects every damaged copy of it."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def tsv_edit(fn):
    def apply(d):
        p = os.path.join(d, 'transitions.tsv')
        lines = open(p, encoding='utf-8').read().split('\n')
        open(p, 'w', encoding='utf-8').write('\n'.join(fn(lines)))
    return apply


def file_edit(name, old, new):
    def apply(d):
        p = os.path.join(d, name)
        s = open(p, encoding='utf-8').read()
        assert old in s, (name, old)
        open(p, 'w', encoding='utf-8').write(s.replace(old, new, 1))
    return apply


def row(lines, tid):
    for i, l in enumerate(lines):
        if l.split('\t')[0] == str(tid):
            return i
    raise KeyError(tid)


def drop(tid):
    return tsv_edit(lambda ls: ls[:row(ls, tid)] + ls[row(ls, tid) + 1:])


def change(tid, col, value):
    def f(ls):
        i = row(ls, tid)
        c = ls[i].split('\t')
        c[col] = value
        ls[i] = '\t'.join(c)
        return ls
    return tsv_edit(f)


DAMAGE = {
    'a transition missing': drop(1),
    'an id twice': change(2, 0, '1'),
    'an id out of range': change(2, 0, '1219'),
    'a transition moved to another event': change(1, 3, 'ev_present'),
    'an interface-health row off its pattern': change(857, 7, 'CARD_READY'),
    'an unguarded row before a guarded one': change(3, 5, 'none'),
    'a no-log-hook transition changed': change(339, 7, 'CARD_READY'),
    'a completion removed': drop(1128),
    'a site entering a transient state added': change(1, 7, 'OIR_INSERT_NOTIF'),
    'an unknown state': change(1, 7, 'NOWHERE'),
    'a new guard': change(3, 5, 'swd_fsm_if_something_else'),
    'a data flag lost': file_edit('events.tsv', '"\tdata\n', '"\t-\n'),
    'an entry handler added': file_edit('states.tsv', '\tINSERTED\t"Card is inserted in the system"\t-',
                                        '\tINSERTED\t"Card is inserted in the system"\tswd_fsm_inserted_st_entry_hndlr'),
    'a state transient no longer': file_edit('states.tsv', 'transient\tyes', 'transient\tno'),
    'an unterminated text': file_edit('events.tsv', '"Card is unsupported"', '"Card is unsupported'),
}


def run(gen, d):
    return subprocess.run([sys.executable, gen, '--model', d, '--out', d, '--check-only'],
                          capture_output=True, text=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--gen', required=True)
    ap.add_argument('--model', required=True)
    a = ap.parse_args()
    failures = 0
    r = run(a.gen, a.model)
    if r.returncode != 0:
        print('the checked-in model is rejected: ' + r.stderr)
        failures += 1
    for what, damage in DAMAGE.items():
        with tempfile.TemporaryDirectory() as d:
            for f in ('states.tsv', 'events.tsv', 'transitions.tsv'):
                shutil.copy(os.path.join(a.model, f), d)
            damage(d)
            r = run(a.gen, d)
            if r.returncode == 0 or 'model rejected' not in r.stderr:
                print('accepted a model with %s' % what)
                failures += 1
            else:
                print('%-50s -> %s' % (what, r.stderr.strip().split(': ', 2)[-1]))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
