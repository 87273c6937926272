#!/usr/bin/env python3
"""Generates the card state machine's tables and entry points from the model files.

Reads model/states.tsv, model/events.tsv and model/transitions.tsv, checks every count and shape
the machine is known to have, and writes:
  slotwarden_fsm_ids.h        id enums, the event X-macro, the entry-point declarations
  slotwarden_fsm_callbacks.h  every daemon callback the tables name (the one place they are declared)
  slotwarden_fsm_tables.cpp   name tables, dispatch tables, trace templates, the 339 entry points
  slotwarden_fsm_recorder.cpp a recording definition of every callback (test executables only)
Any failed check stops the build with a message naming what is wrong.
"""
import argparse
import os
import sys

N_STATES, N_EVENTS, N_TRANSITIONS = 58, 113, 1218
N_TRACE_POINTS = 3339
TP_FUNC_FIRST, TP_FUNC_LAST = 365, 3112
# The numbering rule gives the transition functions two places more than their block holds; the
# two places left over take the two numbers that no other line uses.
TP_SPILL = [359, 360]
EXPECTED_FUNC_PLACES = 2750

# Facts that only the prose states, kept here so that a model edit cannot silently drop them.
DATA_EVENTS = {37: 'ev_power_rail_failed', 93: 'ev_parse_fpd_eid_error'}
NO_LOG_HOOK = {339, 365, 373, 380}
# Client requests whose poster waits for an answer: when no row takes them the daemon is told.
REQUEST_EVENTS = {5: 'ev_cold_reset_req', 6: 'ev_power_on_req', 7: 'ev_power_off_req',
                  27: 'ev_warm_reset_req', 105: 'ev_zapdisk_req'}
HOOKS = ['swd_fsm_log_event', 'swd_fsm_log_async_event', 'swd_fsm_log_transition',
         'swd_fsm_state_change_trace', 'swd_fsm_trans_state_change_trace']
EXPECTED_CALLBACKS = {'guards': 13, 'actions': 102, 'entry': 38, 'hooks': 5}

# Transitions per event, and per group of events.
PER_EVENT = [7, 1, 50, 3, 36, 36, 35, 3, 14, 17, 10, 13, 14, 12, 14, 12, 24, 24, 24, 21, 22, 12, 22, 30,
             35, 35, 35, 27, 13, 22, 9, 11, 1, 9, 1, 1, 10, 14, 14, 24, 1, 1, 4, 4, 5, 5, 6, 7, 7, 7, 9,
             9, 12, 12, 19, 19, 19, 19, 13, 6, 6, 6, 6, 6, 6, 3, 3, 3, 14, 14, 14, 14, 14, 14, 14, 14,
             14, 14, 14, 14, 3, 4, 5, 1, 12, 14, 1, 1, 1, 1, 1, 4, 1, 9, 9, 1, 1, 3, 1, 1, 4, 2, 1, 2,
             4, 4, 1, 1, 1, 1, 1, 1, 1]
GROUPS = [([1, 2, 3, 4, 8], 64), ([5, 6, 7], 107), (list(range(9, 18)), 130), (list(range(18, 24)), 125),
          ([24, 25, 26], 100), ([27, 28, 29, 30], 97),
          (list(range(31, 40)) + [53, 54, 59], 107), (list(range(40, 48)) + list(range(60, 65)), 80),
          (list(range(48, 53)), 39), (list(range(55, 59)), 76), (list(range(65, 87)), 222),
          (list(range(87, 114)), 59)]
# Host interface-health events 69..80 share one table: per From state a guarded and a recovery row.
HEALTH_TEMPLATE = [('WAIT_FIRST_EVENT', 124), ('WAIT_CARD_INFO', 188), ('CARD_INFO_SYNCED', 249),
                   ('CARD_BOOT_TIMEOUT', 286), ('HOST_OS_RUNNING', 849), ('WAIT_SYSADMIN_VM_READY', 995),
                   ('SYSADMIN_VM_FAILED', 1044)]
# Sites entering each transient state.
ENTERING = {'CHECK_IOFPGA_STATUS': {312, 314}, 'OBFL_INIT': {330, 347},
            'REGISTER_FPD_EID': {332, 357, 369, 438, 345}, 'FPD_DATA_INIT': {363},
            'FPD_DRV_INIT': {371, 379}, 'FPD_INIT_FAILED': {334, 364},
            'PROCESS_PENDING_RESET': {953, 955, 1072, 1088, 1090, 1092, 1094, 1097, 1099, 1101}}
NO_ENTRY_HANDLER = {'INSERTED', 'CARD_INFO_SYNCED', 'CARD_BOOT_TIMEOUT', 'GET_IOFPGA_INFO',
                    'IOFPGA_ACCESS_FAILED', 'READ_IDPROM', 'UNSUPPORTED_CARD', 'WAIT_OBFL_CONNECT',
                    'WAIT_VPMI_CONNECT', 'FPD_INIT_FAILED', 'POWER_UP_FAILED', 'BOOTLDR_FAILED',
                    'NETBOOTING_FAILED', 'BOOTLDR_STOPPED', 'HOST_OS_BOOT_FAILED', 'IMAGE_INSTALL_FAILED',
                    'SYSADMIN_VM_FAILED', 'PROCESS_PENDING_RESET', 'BAD_SLOT_CONNECTION',
                    'SECURE_BOOT_FAILED'}


class ModelError(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise ModelError(msg)


def read_tsv(path, ncols):
    rows = []
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            cols = line.split('\t')
            check(len(cols) == ncols, '%s:%d: %d columns, want %d' % (path, n, len(cols), ncols))
            for i, c in enumerate(cols):
                if c.startswith('"'):
                    check(len(c) >= 2 and c.endswith('"'), '%s:%d: unterminated text' % (path, n))
                    cols[i] = c[1:-1]
            rows.append((n, cols))
    return rows


def load(model):
    states, events, trans = {}, {}, {}
    for n, (i, name, desc, entry, hook, transient) in read_tsv(os.path.join(model, 'states.tsv'), 6):
        check(i.isdigit() and int(i) not in states, 'states.tsv:%d: bad or repeated id %s' % (n, i))
        check(hook in ('ordinary', 'transient') and transient in ('yes', 'no'), 'states.tsv:%d: bad flags' % n)
        states[int(i)] = dict(name=name, desc=desc, entry=None if entry == '-' else entry,
                              thook=hook == 'transient', transient=transient == 'yes')
    for n, (i, name, desc, data) in read_tsv(os.path.join(model, 'events.tsv'), 4):
        check(i.isdigit() and int(i) not in events, 'events.tsv:%d: bad or repeated id %s' % (n, i))
        check(data in ('data', '-'), 'events.tsv:%d: bad data flag' % n)
        events[int(i)] = dict(name=name, desc=desc, data=data == 'data')
    order = []
    for n, (i, name, desc, ev, frm, guard, acts, to) in read_tsv(os.path.join(model, 'transitions.tsv'), 8):
        check(i.isdigit() and int(i) not in trans, 'transitions.tsv:%d: bad or repeated id %s' % (n, i))
        t = dict(id=int(i), name=name, desc=desc, event=None if ev == '-' else ev, frm=frm, guard=guard,
                 actions=[] if acts == '-' else acts.split(','), to=to, line=n)
        trans[int(i)] = t
        order.append(t)
    return states, events, trans, order


def validate(states, events, trans, order):
    check(sorted(states) == list(range(1, N_STATES + 1)), 'states must be 1..%d' % N_STATES)
    check(sorted(events) == list(range(1, N_EVENTS + 1)), 'events must be 1..%d' % N_EVENTS)
    check(sorted(trans) == list(range(1, N_TRANSITIONS + 1)), 'transitions must be 1..%d, each once' % N_TRANSITIONS)
    sid = {s['name']: i for i, s in states.items()}
    eid = {e['name']: i for i, e in events.items()}
    check(len(sid) == N_STATES and len(eid) == N_EVENTS, 'state or event names repeat')
    check(len({t['name'] for t in order}) == N_TRANSITIONS, 'transition names repeat')
    check({i for i, e in events.items() if e['data']} == set(DATA_EVENTS), 'data events must be %s' % sorted(DATA_EVENTS))
    for i, n in list(DATA_EVENTS.items()) + list(REQUEST_EVENTS.items()):
        check(events[i]['name'] == n, 'event %d must be %s' % (i, n))
    check(not any(s['name'] in NO_ENTRY_HANDLER for s in states.values() if s['entry']), 'entry handler on a state that has none')
    check(sum(1 for s in states.values() if not s['entry']) == len(NO_ENTRY_HANDLER), 'states without entry handler must be %d' % len(NO_ENTRY_HANDLER))
    for t in order:
        check(t['frm'] in sid and t['to'] in sid, 'transitions.tsv:%d: unknown state' % t['line'])
        check(t['event'] is None or t['event'] in eid, 'transitions.tsv:%d: unknown event' % t['line'])
        check(t['guard'] in ('none', 'otherwise') or t['guard'].startswith('swd_fsm_if_'), 'transitions.tsv:%d: bad guard' % t['line'])
        t['ev'] = eid[t['event']] if t['event'] else 0
        t['f'], t['t'] = sid[t['frm']], sid[t['to']]

    comps = [t for t in order if t['ev'] == 0]
    alts = [t for t in order if t['ev'] != 0]
    check(len(comps) == 12 and len(alts) == 1206, 'want 12 completions and 1206 alternatives, have %d and %d' % (len(comps), len(alts)))
    transient = {i for i, s in states.items() if s['transient']}
    check(len(transient) == 8, 'want 8 transient states')
    check({t['f'] for t in comps} == transient, 'every transient state, and only those, has completions')
    check(all(t['f'] not in transient for t in alts), 'an event leaves a transient state')
    check(all(len(t['actions']) <= 1 for t in comps), 'a completion has at most one action')
    # per-event and per-group totals
    cnt = [0] * (N_EVENTS + 1)
    for t in alts:
        cnt[t['ev']] += 1
    for e in range(1, N_EVENTS + 1):
        check(cnt[e] == PER_EVENT[e - 1], 'event %d (%s) has %d transitions, want %d' % (e, events[e]['name'], cnt[e], PER_EVENT[e - 1]))
    for evs, total in GROUPS:
        check(sum(cnt[e] for e in evs) == total, 'events %s: want %d transitions' % (evs, total))
    # host interface-health template
    for k in range(12):
        e = 69 + k
        en = events[e]['name']
        rows = sorted((t for t in alts if t['ev'] == e), key=lambda t: t['id'])
        want = []
        for frm, base in HEALTH_TEMPLATE:
            stem = 'tr_%s_to_%s' % (frm.lower(), en)
            want.append((base + 2 * k, stem, frm, 'swd_fsm_if_recovery_reset_retry_exhausted', 'HOST_OS_BOOT_FAILED'))
            want.append((base + 2 * k + 1, stem + '_recovery', frm, 'otherwise', 'RECOVERY_RESET'))
        got = [(t['id'], t['name'], t['frm'], t['guard'], t['to']) for t in rows]
        check(got == sorted(want), 'event %d does not follow the interface-health table' % e)
        check(all(t['actions'] == ['swd_fsm_%s_handler' % en] for t in rows), 'event %d: wrong action' % e)
    # alternative lists: unguarded only last; "none" alone; "otherwise" after a guard
    lists = {}
    for t in order:
        lists.setdefault((t['ev'], t['f']), []).append(t)
    for (e, f), lst in lists.items():
        for i, t in enumerate(lst):
            if t['guard'] == 'none':
                check(len(lst) == 1, 'transition %d: "none" in a list of %d' % (t['id'], len(lst)))
            elif t['guard'] == 'otherwise':
                check(i == len(lst) - 1 and i > 0, 'transition %d: "otherwise" not last after a guard' % t['id'])
    # transient sites
    sites = {}
    for t in order:
        if t['t'] in transient:
            sites.setdefault(t['to'], set()).add(t['id'])
    oir = sites.pop('OIR_INSERT_NOTIF', set())
    check(len(oir) == 23 and all(trans[i]['event'] == 'ev_card_info_synced' for i in oir), 'OIR_INSERT_NOTIF: want 23 sites on ev_card_info_synced')
    check(sites == ENTERING, 'sites entering transient states differ: %s' % sites)
    # completion chains end: a transient state reached by a completion always completes
    for t in comps:
        if t['t'] in transient:
            check(any(c['guard'] in ('none', 'otherwise') for c in comps if c['f'] == t['t']),
                  'completion %d enters %s, which may fail to complete' % (t['id'], t['to']))
    for i in NO_LOG_HOOK:
        t = trans[i]
        check(t['event'] == 'ev_timer_expired' and t['f'] == t['t'], 'transition %d: expected an ev_timer_expired self-transition' % i)
    # callbacks
    guards = {t['guard'] for t in order if t['guard'].startswith('swd_')}
    acts_plain = {a for t in order for a in t['actions'] if not (t['ev'] in DATA_EVENTS)}
    acts_data = {a for t in order for a in t['actions'] if t['ev'] in DATA_EVENTS}
    check(not (acts_plain & acts_data), 'an action is used with and without event data: %s' % (acts_plain & acts_data))
    entries = {s['entry'] for s in states.values() if s['entry']}
    got = dict(guards=len(guards), actions=len(acts_plain | acts_data), entry=len(entries), hooks=len(HOOKS))
    check(got == EXPECTED_CALLBACKS, 'callback counts %s, want %s' % (got, EXPECTED_CALLBACKS))
    return dict(sid=sid, eid=eid, comps=comps, alts=alts, lists=lists, transient=transient,
                guards=sorted(guards), acts_plain=sorted(acts_plain), acts_data=sorted(acts_data),
                entries=sorted(entries))


def c_str(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def msc(kind, label=None, note=None, event=None):
    ent = 'entity_id="$n/$p/$T/slotwarden_fsm:%d"'
    if kind == 'source' or kind == 'sink':
        push = 'push_source="true" @msc_source' if kind == 'source' else 'pop_source="true" @msc_sink'
        return ('@msc_event %s label="%s" time="$S" note="%s" type="CircleEvent" color="FFFF00" radius="0.7" %s '
                'pairing_id="$n_$p_%%p" type="Transition" straight="true" stroke_width="2.0"\n' % (ent, label, note, push))
    if kind == 'completion':
        return '@msc_event %s label="%s" time="$S" note="%s" type="CircleEvent" color="00FF00" radius="0.5"\n' % (ent, label, note)
    if kind == 'illegal':
        return ('@msc_event %s label="Illegal state value" time="$S" type="Error" '
                'note="Illegal state value %%d. Potential memory corruption"\n' % ent)
    if kind == 'nomatch':
        return ('@msc_event %s label="No matching transition" time="$S" type="Error" '
                'note="State %%s doesn\'t have any outgoing transition handling event %s"\n' % (ent, event))
    if kind == 'schedule_error':
        return '@msc_event %s label="Schedule error" time="$S" type="Error" note="Schedule error %%d"\n' % ent
    # messages: (poster side?, type, note)
    shape = {'async_source': (True, 'AsyncMessage', 'priority=%d'), 'async_sink': (False, 'AsyncMessage', ''),
             'sync_source': (True, 'SyncMessage', ''), 'sync_sink': (False, 'SyncMessage', '')}[kind]
    poster, mtype, mnote = shape
    return ('@msc_event %s label="%s" label_style="italic" time="$S"%s type="%s" @msc_%s pairing_id="$n_$p_%%p" '
            'type="DefaultInteraction"\n' % ('entity_id="$n/$p/$T"' if poster else ent, event,
                                              ' note="%s"' % mnote if mnote else '', mtype,
                                              'source' if poster else 'sink'))


def number_places(states, events, trans, m):
    """Trace points of the transition functions: per event, per state, per alternative its source
    line, then for a transient target the completion lines and sink line of every completion path,
    else its sink line; then the function's illegal-state and no-match lines."""
    comps_of = {}
    for c in m['comps']:
        comps_of.setdefault(c['f'], []).append(c)

    def block(x):  # places one entry into transient state x writes, with each completion's offset
        size, offs = 0, []
        for c in comps_of[x]:
            offs.append(size)
            size += 1 + (block(c['t'])[0] if c['t'] in m['transient'] else 1)
        return size, offs

    fmt = {}
    seq = []

    def place(text):
        seq.append(text)
        return len(seq) - 1

    def walk_completions(x):
        for c in comps_of[x]:
            place(msc('completion', states[x]['name'], c['name']))
            if c['t'] in m['transient']:
                walk_completions(c['t'])
            else:
                place(msc('sink', states[c['t']]['name'], c['name']))

    ev_tp = {}
    for e in range(1, N_EVENTS + 1):
        for f in range(1, N_STATES + 1):
            for a in m['lists'].get((e, f), []):
                a['tp_index'] = place(msc('source', states[f]['name'], a['name']))
                if a['t'] in m['transient']:
                    walk_completions(a['t'])
                else:
                    place(msc('sink', states[a['t']]['name'], a['name']))
        ev_tp[e] = (place(msc('illegal')), place(msc('nomatch', event=events[e]['name'])))
    check(len(seq) == EXPECTED_FUNC_PLACES, 'transition functions write %d places, want %d' % (len(seq), EXPECTED_FUNC_PLACES))
    numbers = list(range(TP_FUNC_FIRST, TP_FUNC_LAST + 1)) + TP_SPILL
    check(len(numbers) == len(seq), 'trace-point numbering does not fit')
    for i, text in enumerate(seq):
        fmt[numbers[i]] = text
    for a in m['alts']:
        a['tp'] = numbers[a['tp_index']]
    ev_tp = {e: (numbers[i], numbers[j]) for e, (i, j) in ev_tp.items()}
    # the engine finds completion and sink places by offset, so one alternative's places must be
    # numbered without a gap
    for a in m['alts']:
        n = 1 + (block(a['t'])[0] if a['t'] in m['transient'] else 1)
        check(numbers[a['tp_index'] + n - 1] == a['tp'] + n - 1, 'transition %d: places not contiguous' % a['id'])
    for e in range(1, N_EVENTS + 1):
        name = events[e]['name']
        for tp, text in ((2 * e - 1, msc('async_sink', event=name)), (2 * e, msc('schedule_error')),
                         (243 + e, msc('async_source', event=name)), (3111 + 2 * e, msc('sync_source', event=name)),
                         (3112 + 2 * e, msc('sync_sink', event=name))):
            check(tp not in fmt and tp < N_TRACE_POINTS, 'trace point %d used twice' % tp)
            fmt[tp] = text
    blocks = {x: block(x) for x in m['transient']}
    return fmt, ev_tp, blocks


def emit_ids(out, states, events, trans):
    L = ['/* Generated from the state-machine model; do not edit. */',
         '#ifndef SLOTWARDEN_FSM_IDS_H', '#define SLOTWARDEN_FSM_IDS_H', '', '#ifdef __cplusplus', 'extern "C" {', '#endif', '',
         'struct slotwarden_fsm;', '']
    for space, items, last in (('state', [(i, states[i]['name']) for i in sorted(states)], N_STATES + 1),
                               ('event', [(i, events[i]['name']) for i in sorted(events)], N_EVENTS + 1),
                               ('transition', [(i, trans[i]['name']) for i in sorted(trans)], N_TRANSITIONS + 1)):
        L.append('typedef enum slotwarden_fsm_%s {' % space)
        L.append('    slotwarden_fsm_%s___none = 0,' % space)
        for i, n in items:
            L.append('    slotwarden_fsm_%s_%s = %d,' % (space, n, i))
        L.append('    slotwarden_fsm_%s___last = %d' % (space, last))
        L.append('} slotwarden_fsm_%s;' % space)
        L.append('')
    L.append('/* X(id, name, has_data) for every event, in id order. */')
    L.append('#define SLOTWARDEN_FSM_EVENT_LIST(X) \\')
    for i in sorted(events):
        L.append('    X(%d, %s, %d)%s' % (i, events[i]['name'], 1 if events[i]['data'] else 0, ' \\' if i < N_EVENTS else ''))
    L.append('')
    for i in sorted(events):
        n = events[i]['name']
        extra = ', void *data' if events[i]['data'] else ''
        L.append('int slotwarden_fsm_schedule_on_%s(struct slotwarden_fsm *m%s);' % (n, extra))
        L.append('int slotwarden_fsm_schedule_on_%s_internal(struct slotwarden_fsm *m%s);' % (n, extra))
        L.append('int slotwarden_fsm_asynchronous_schedule_on_%s(struct slotwarden_fsm *m%s, int priority, int arg);' % (n, extra))
    L += ['', '#ifdef __cplusplus', '}', '#endif', '#endif', '']
    write(out, 'slotwarden_fsm_ids.h', L)


def emit_callbacks(out, m):
    L = ['/* Generated from the state-machine model; do not edit.',
         ' * Every callback the state machine makes into the daemon. The daemon defines them and exports',
         ' * them from its executable; the library leaves them unresolved. user is the address of the',
         ' * machine record\'s user slot. */',
         '#ifndef SLOTWARDEN_FSM_CALLBACKS_H', '#define SLOTWARDEN_FSM_CALLBACKS_H', '', '#include <stdint.h>', '',
         '#ifdef __cplusplus', 'extern "C" {', '#endif', '',
         '/* hooks */',
         'void swd_fsm_log_event(void **user, uint32_t tid, uint32_t from, uint32_t to, uint32_t event);',
         'void swd_fsm_log_async_event(void **user, void *data, uint32_t tid, uint32_t from, uint32_t to, uint32_t event);',
         'void swd_fsm_log_transition(void **user, uint32_t tid, uint32_t from, uint32_t to);',
         'void swd_fsm_state_change_trace(void **user, uint32_t tid, uint32_t to);',
         'void swd_fsm_trans_state_change_trace(void **user, uint32_t tid, uint32_t to);',
         '/* A client request (reset, power, zapdisk) that the current state does not take: the daemon',
         ' * answers the waiting client with a failure. result is -1 (no transition) or -2 (illegal state). */',
         'void swd_fsm_unhandled_request(void **user, uint32_t event, uint32_t state, int result);',
         '', '/* guards: non-zero when the condition holds */']
    L += ['int %s(void **user);' % g for g in m['guards']]
    L += ['', '/* actions */']
    L += ['void %s(void **user);' % a for a in m['acts_plain']]
    L += ['/* actions of the data-carrying events: they take the event data over */']
    L += ['void %s(void **user, void *data);' % a for a in m['acts_data']]
    L += ['', '/* entry handlers */']
    L += ['void %s(void **user);' % a for a in m['entries']]
    L += ['', '#ifdef __cplusplus', '}', '#endif', '#endif', '']
    write(out, 'slotwarden_fsm_callbacks.h', L)


def emit_tables(out, states, events, trans, m, fmt, ev_tp, blocks):
    L = ['// Generated from the state-machine model; do not edit.', '#include "kovl_engine.h"', '',
         'namespace kovl {', '']

    def table(name, n, get, last):
        L.append('const char *const %s[%d] = {' % (name, n + 2))
        L.append('    %s,' % c_str(get(0)))
        for i in range(1, n + 1):
            L.append('    %s,' % c_str(get(i)))
        L.append('    %s,' % c_str(last))
        L.append('};')

    table('kStateNames', N_STATES, lambda i: states[i]['name'] if i else 'slotwarden_fsm_state___none', 'slotwarden_fsm_state___last')
    table('kStateDescriptions', N_STATES, lambda i: states[i]['desc'] if i else '', '')
    table('kEventNames', N_EVENTS, lambda i: events[i]['name'] if i else 'slotwarden_fsm_event___none', 'slotwarden_fsm_event___last')
    table('kEventDescriptions', N_EVENTS, lambda i: events[i]['desc'] if i else '', '')
    table('kTransitionNames', N_TRANSITIONS, lambda i: trans[i]['name'] if i else 'slotwarden_fsm_transition___none', 'slotwarden_fsm_transition___last')
    table('kTransitionDescriptions', N_TRANSITIONS, lambda i: trans[i]['desc'] if i else '', '')
    L.append('')
    # actions pool
    actions = []

    def act_ref(t):
        first = len(actions)
        for a in t['actions']:
            actions.append('{nullptr, %s}' % a if t['ev'] in DATA_EVENTS else '{%s, nullptr}' % a)
        return first, len(t['actions'])

    comp_rows, state_comp = [], {}
    for x in sorted(m['transient']):
        cs = [c for c in m['comps'] if c['f'] == x]
        state_comp[x] = (len(comp_rows), len(cs))
        for c, off in zip(cs, blocks[x][1]):
            af, an = act_ref(c)
            comp_rows.append('{%d, %d, %s, %d, %d, %d}' % (c['id'], c['t'], c['guard'] if c['guard'].startswith('swd_') else 'nullptr', af, an, off))
    alt_rows, index = [], {}
    for e in range(1, N_EVENTS + 1):
        for f in range(1, N_STATES + 1):
            lst = m['lists'].get((e, f), [])
            if lst:
                index[(e, f)] = (len(alt_rows), len(lst))
            for a in lst:
                af, an = act_ref(a)
                guard = a['guard'] if a['guard'].startswith('swd_') else 'nullptr'
                alt_rows.append('{%d, %d, %d, %s, %d, %d, %d}' % (a['id'], a['t'], 0 if a['id'] in NO_LOG_HOOK else 1,
                                                                 guard, af, an, a['tp']))
    L.append('const ActionRef kActions[%d] = {' % max(1, len(actions)))
    L += ['    %s,' % a for a in actions]
    L.append('};')
    L.append('const Completion kCompletions[%d] = {' % len(comp_rows))
    L += ['    %s,' % r for r in comp_rows]
    L.append('};')
    L.append('const Alternative kAlternatives[%d] = {' % len(alt_rows))
    L += ['    %s,' % r for r in alt_rows]
    L.append('};')
    L.append('const StateInfo kStates[%d] = {' % (N_STATES + 2))
    L.append('    {nullptr, 0, 0, 0, 0},')
    for i in range(1, N_STATES + 1):
        s = states[i]
        cf, cn = state_comp.get(i, (0, 0))
        L.append('    {%s, %d, %d, %d, %d},' % (s['entry'] or 'nullptr', 1 if s['thook'] else 0, 1 if s['transient'] else 0, cf, cn))
    L.append('    {nullptr, 0, 0, 0, 0},')
    L.append('};')
    L.append('const EventInfo kEvents[%d] = {' % (N_EVENTS + 2))
    L.append('    {0, 0, 0, 0},')
    for e in range(1, N_EVENTS + 1):
        L.append('    {%d, %d, %d, %d},' % (1 if events[e]['data'] else 0, 1 if e in REQUEST_EVENTS else 0, ev_tp[e][0], ev_tp[e][1]))
    L.append('    {0, 0, 0, 0},')
    L.append('};')
    L.append('const AltSpan kIndex[%d][%d] = {' % (N_EVENTS + 1, N_STATES + 1))
    for e in range(0, N_EVENTS + 1):
        cells = ['{%d, %d}' % index.get((e, f), (0, 0)) for f in range(0, N_STATES + 1)]
        L.append('    {%s},' % ', '.join(cells))
    L.append('};')
    L.append('const char *const kTraceFormat[%d] = {' % N_TRACE_POINTS)
    for tp in range(N_TRACE_POINTS):
        L.append('    %s,' % (c_str(fmt[tp]).replace('\n', '\\n') if tp in fmt else 'nullptr'))
    L.append('};')
    L += ['', '} // namespace kovl', '', 'extern "C" {']
    for e in range(1, N_EVENTS + 1):
        n = events[e]['name']
        if events[e]['data']:
            L.append('int slotwarden_fsm_schedule_on_%s(slotwarden_fsm *m, void *data) { return kovl::sync_entry(m, %d, data); }' % (n, e))
            L.append('int slotwarden_fsm_schedule_on_%s_internal(slotwarden_fsm *m, void *data) { return kovl::run_event(m, %d, data); }' % (n, e))
            L.append('int slotwarden_fsm_asynchronous_schedule_on_%s(slotwarden_fsm *m, void *data, int priority, int arg) { return kovl::async_entry(m, %d, data, priority, arg); }' % (n, e))
        else:
            L.append('int slotwarden_fsm_schedule_on_%s(slotwarden_fsm *m) { return kovl::sync_entry(m, %d, nullptr); }' % (n, e))
            L.append('int slotwarden_fsm_schedule_on_%s_internal(slotwarden_fsm *m) { return kovl::run_event(m, %d, nullptr); }' % (n, e))
            L.append('int slotwarden_fsm_asynchronous_schedule_on_%s(slotwarden_fsm *m, int priority, int arg) { return kovl::async_entry(m, %d, nullptr, priority, arg); }' % (n, e))
    L += ['}', '']
    write(out, 'slotwarden_fsm_tables.cpp', L)


def emit_recorder(out, m):
    L = ['// Generated from the state-machine model; do not edit. Test executables only.',
         '#include "slotwarden_fsm_callbacks.h"', '#include "fsm_recorder.h"', '', 'extern "C" {',
         'void swd_fsm_log_event(void **u, uint32_t tid, uint32_t from, uint32_t to, uint32_t ev) { fsm_rec::log_event(u, tid, from, to, ev); }',
         'void swd_fsm_log_async_event(void **u, void *d, uint32_t tid, uint32_t from, uint32_t to, uint32_t ev) { fsm_rec::log_async_event(u, d, tid, from, to, ev); }',
         'void swd_fsm_log_transition(void **u, uint32_t tid, uint32_t from, uint32_t to) { fsm_rec::log_transition(u, tid, from, to); }',
         'void swd_fsm_state_change_trace(void **u, uint32_t tid, uint32_t to) { fsm_rec::state_change(u, tid, to, false); }',
         'void swd_fsm_trans_state_change_trace(void **u, uint32_t tid, uint32_t to) { fsm_rec::state_change(u, tid, to, true); }',
         'void swd_fsm_unhandled_request(void **u, uint32_t ev, uint32_t st, int rc) { fsm_rec::unhandled_request(u, ev, st, rc); }']
    L += ['int %s(void **u) { return fsm_rec::guard("%s", u); }' % (g, g) for g in m['guards']]
    L += ['void %s(void **u) { fsm_rec::call("%s", u, nullptr); }' % (a, a) for a in m['acts_plain'] + m['entries']]
    L += ['void %s(void **u, void *d) { fsm_rec::data_call("%s", u, d); }' % (a, a) for a in m['acts_data']]
    L += ['}', '']
    write(out, 'slotwarden_fsm_recorder.cpp', L)


def write(out, name, lines):
    path = os.path.join(out, name)
    text = '\n'.join(lines)
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--model', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--check-only', action='store_true')
    args = ap.parse_args()
    try:
        states, events, trans, order = load(args.model)
        m = validate(states, events, trans, order)
        fmt, ev_tp, blocks = number_places(states, events, trans, m)
    except (ModelError, OSError) as e:
        print('fsm_gen: model rejected: %s' % e, file=sys.stderr)
        return 1
    if args.check_only:
        return 0
    os.makedirs(args.out, exist_ok=True)
    emit_ids(args.out, states, events, trans)
    emit_callbacks(args.out, m)
    emit_tables(args.out, states, events, trans, m, fmt, ev_tp, blocks)
    emit_recorder(args.out, m)
    return 0


if __name__ == '__main__':
    sys.exit(main())
