/*
 * For threads that wait on a channel by spinning: the pause between two looks, and whether
 * spinning can pay at all.
 */
#ifndef VITC_SPIN_H
#define VITC_SPIN_H

#include <sched.h>

/* One pause of a spinning wait: it yields the core's resources to its sibling thread and eases
 * the exit from the loop. */
static inline void vitc_cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

/* False when the calling thread may run on one CPU only: whoever it waits for cannot run while
 * it spins. */
static inline int vitc_spin_pays(void) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return !(sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) <= 1);
}

#endif
