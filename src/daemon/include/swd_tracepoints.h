/*
 * Trace-point numbering of the daemon: every trace call site has a number of its own below
 * SWD_TRACE_POINT_COUNT (1242). Each source area owns a block and numbers its call sites from the
 * block's base; a new area takes the next free block here.
 */
#ifndef SWD_TRACEPOINTS_H
#define SWD_TRACEPOINTS_H

enum {
    SWD_TP_BASE_RECORDS = 0,     /* records, slot lookup, OIR ring */
    SWD_TP_BASE_TRACE = 20,      /* trace-buffer set-up */
    SWD_TP_BASE_IDPROM = 40,     /* IDPROM reading */
    SWD_TP_BASE_CARD = 100,      /* card helpers */
    SWD_TP_BASE_MAIN = 140,      /* start-up, options, fatal path */
    SWD_TP_BASE_PM = 220,        /* process-manager client */
    SWD_TP_BASE_PLFM = 260,      /* platform-local client */
    SWD_TP_BASE_LIFECYCLE = 300, /* lifecycle: timers, timeout table, machine set-up */
    SWD_TP_BASE_NO_ENGINE = 340, /* a build configured without the flash engine */
    SWD_TP_BASE_FSM_HOOKS = 380, /* lifecycle: state hooks and entry handlers */
    SWD_TP_BASE_FSM_EVENTS = 460, /* lifecycle: event hooks and event history */
    SWD_TP_BASE_NOTIFY = 480,    /* lifecycle: client notifications */
    SWD_TP_BASE_MGBL = 540,      /* management data export */
    SWD_TP_END_MGBL = 640,
    SWD_TP_BASE_NEXT_FREE = 640, /* first number no area owns yet */
};

#endif
