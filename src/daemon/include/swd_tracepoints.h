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
    SWD_TP_BASE_NEXT_FREE = 140, /* first number no area owns yet */
};

#endif
