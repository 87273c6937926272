/*
 * The seams between the system and the machine. Production code reaches device files, shell
 * commands, register windows, time and the card controller only through these calls, so that the
 * simulation build can redirect them and tests can observe them.
 *
 * Build targets: SWD_TARGET_SIM (default) redirects everything into the simulation root named by
 * the environment variable SWD_SIM_ROOT and refuses device paths when none is set (fail closed: a
 * test running as root must never touch the real "/dev/mem"). SWD_TARGET_HW is the identity.
 */
#ifndef SWD_SEAMS_H
#define SWD_SEAMS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SWD_SIM_ROOT_ENV "SWD_SIM_ROOT"
/* File that `swd_sim create` leaves in a chassis root and in every card view of it. A root
 * without it, or one that resolves to "/", is no simulation root: it is refused. */
#define SWD_SIM_ROOT_MARKER ".swd_sim_root"

/* ---- Paths ------------------------------------------------------------------------------- */

/* Maps a machine path ("/dev/mem", "/sys/class/uio/...", "/proc/cmdline") to the file to open.
 * 0, or ENOENT when the sim target has no usable root, ENAMETOOLONG when out is too small, EINVAL
 * for a path that is not absolute or contains "..". */
int swd_path_map(const char *path, char *out, size_t outlen);
/* The simulation root, or NULL (always NULL in the hw target). NULL too when SWD_SIM_ROOT names no
 * directory, one that resolves to "/" (also "//", "/./", a link to "/"), or one without the
 * SWD_SIM_ROOT_MARKER file: such a value would point the system at this machine itself. */
const char *swd_sim_root(void);
/* open(2)/fopen(3) through the mapping; errno is set on failure. */
int swd_open(const char *path, int flags, mode_t mode);
FILE *swd_fopen(const char *path, const char *mode);

/* ---- Shell commands ---------------------------------------------------------------------- */

/* One runner for every popen/system; the command runs under /bin/sh -c. The sim target puts
 * <root>/bin first on PATH (SWD_SIM_ROOT stays in the child's environment) so the fake tools
 * answer from the chassis state, and refuses to run anything (ENOENT) with no root: the host's
 * own lspci/setpci must never act on this machine. A command longer than SWD_SHELL_CMD_MAX is
 * refused (E2BIG), never cut and run. Build commands from outside words with swd_shell_quote. */
#define SWD_SHELL_CMD_MAX 1024
FILE *swd_popen(const char *cmd, const char *mode);
int swd_pclose(FILE *f);
/* system(3) semantics: the wait status, or -1 with errno. */
int swd_system(const char *cmd);
/* Runs cmd and captures up to outlen-1 bytes of its standard output (terminated; the rest is
 * read and dropped; out may be NULL when outlen is 0). Returns the command's exit code (0..255),
 * or -1 with errno when it could not be run, or ECANCELED when it was killed by a signal. */
int swd_shell_run(const char *cmd, char *out, size_t outlen);
/* Appends word to dst as one single-quoted shell word. 0, or E2BIG when it does not fit. */
int swd_shell_quote(char *dst, size_t dstlen, const char *word);
/* Observation hook for tests: called with every command before it runs. */
typedef void (*swd_shell_observer_fn)(const char *cmd, void *ctx);
void swd_shell_set_observer(swd_shell_observer_fn fn, void *ctx);

/* ---- Register windows -------------------------------------------------------------------- */

/* A device model attached to a mapped window (sim target only). Offsets are relative to the
 * window base. before_read runs before the access reads the window memory and may update it;
 * after_write runs after the access stored the value. width is 1, 2 or 4 (8 for 64-bit). */
typedef struct swd_win_model_ops {
    void (*before_read)(void *ctx, void *base, uint64_t off, unsigned width);
    void (*after_write)(void *ctx, void *base, uint64_t off, unsigned width, uint64_t value);
    void (*release)(void *ctx);
} swd_win_model_ops_t;

/* A factory creates the model for a device file when it is mapped. dev_path is the machine path
 * ("/dev/mem", "/dev/uio3"), offset the mapping offset. Return 0 and fill ops/ctx, or non-zero
 * when it does not model that window. */
typedef int (*swd_win_model_factory_fn)(const char *dev_path, uint64_t offset, size_t size,
                                        const swd_win_model_ops_t **ops, void **ctx);
/* Registers a factory consulted (newest first) by swd_win_map in the sim target. A model
 * library registers from a constructor; the sim target loads the libraries listed (':'-separated
 * paths) in the environment variable SWD_SIM_MODEL_LIBS at its first mapping. 0, or EINVAL /
 * EEXIST (unregister: ENOENT). */
#define SWD_SIM_MODEL_LIBS_ENV "SWD_SIM_MODEL_LIBS"
int swd_win_model_register_factory(swd_win_model_factory_fn fn);
int swd_win_model_unregister_factory(swd_win_model_factory_fn fn);

/* Maps size bytes of the device file at offset (need not be page aligned), shared and
 * read-write. NULL with errno on failure: EINVAL for a size of 0 or a window past 64-bit
 * arithmetic, ENXIO for a window past the end of a plain file, ENOSPC when too many windows are
 * mapped, ELIBACC when a library of SWD_SIM_MODEL_LIBS cannot be loaded, or the error of the
 * path seam / open / mmap. fd_out, when given, receives the descriptor (kept open until unmap). */
void *swd_win_map(const char *dev_path, uint64_t offset, size_t size, int *fd_out);
/* 0, or EINVAL when base/size is not a window of swd_win_map. Releases its model, once no hook of
 * it runs in another thread (unmap, attach and detach wait for those hooks to return). */
int swd_win_unmap(void *base, size_t size);
/* Attaches a model to a window (tests may use any memory they own); replaces and releases any
 * model there. 0, or EINVAL, EEXIST (overlaps another window), ENOSPC. A model's hooks may
 * access other windows but must not map, unmap, attach or detach. */
int swd_win_attach_model(void *base, size_t size, const swd_win_model_ops_t *ops, void *ctx);
/* 0, or ENOENT when no model is attached at base. */
int swd_win_detach_model(void *base);

/* Slow paths of the accessors below (sim target): look up the model covering addr (each thread
 * remembers the windows it used last; no lock is taken while the windows stay as they are). */
void swd_win_hook_read(volatile void *addr, unsigned width);
void swd_win_hook_write(volatile void *addr, unsigned width, uint64_t value);
/* Non-zero while at least one model is attached (cheap test in the inline accessors). */
extern volatile int swd_win_models_active;

/* Accesses a model lets one thread complete without its hooks: those of a transaction the model
 * serialises for that thread (a chip select it holds, say), to registers whose effect the model
 * keeps in the window memory. Per 32-bit register, for aligned 32-bit accesses: */
enum {
    SWD_WIN_FAST_READ = 1,   /* the window memory holds the value: no before_read */
    SWD_WIN_FAST_WRITE = 2,  /* plain storage: no after_write */
    SWD_WIN_FAST_CHANGE = 4, /* after_write only for a value other than the register's last one */
    SWD_WIN_FAST_CALL = 8,   /* the grant's write function instead of after_write */
};
#define SWD_WIN_FAST_MAX 16
typedef struct swd_win_fast {
    uint64_t first;         /* window offset of the first register (a multiple of 4) */
    unsigned count;         /* registers, 4 bytes apart: 1..SWD_WIN_FAST_MAX */
    const uint8_t *modes;   /* count mode sets; at most one of WRITE, CHANGE and CALL each */
    void (*write)(void *ctx, void *base, uint64_t off, uint32_t value); /* for CALL */
    void *ctx;
    /* When not NULL, counts every access completed without the hooks; it must outlive the model
     * (a counter of its library): a thread adds what it counted on its own at its next access
     * through the seam, at the end of its grant, or at swd_win_fast_flush. */
    uint64_t *accesses;
} swd_win_fast_t;
/* From inside a hook: grants the calling thread f's accesses to the window of that hook, until it
 * revokes them, another grant of the thread replaces them, or any window is mapped, unmapped,
 * attached or detached (the thread's accesses then reach the hooks again). The last value of a
 * CHANGE register is the window memory's at the grant, then the thread's own writes: a model
 * that changes such a register itself grants again. The write function runs as a hook of the
 * window. 0, or EINVAL (not inside a hook; registers outside the window; bad modes). */
int swd_win_fast_grant(const swd_win_fast_t *f);
/* From inside a hook: ends the calling thread's grant, if it is one of the hooked window. */
void swd_win_fast_revoke(void);
/* Adds the accesses the calling thread completed inline to its grant's counter. */
void swd_win_fast_flush(void);

/* The calling thread's grant as the inline 32-bit accessors test it (kept by the seam): READ,
 * WRITE and unchanged CHANGE accesses complete there, CALL writes go straight to
 * swd_win_fast_call; all are counted in pending. Valid while swd_win_generation is gen (any
 * change of the windows voids it). Initial-exec: the accessors read it at every access without
 * a call. */
typedef struct swd_win_fast_tls {
    uint32_t gen;
    uint32_t reads, writes, changes, calls; /* bit i: register i has the mode */
    uintptr_t lo;                    /* address of register 0 */
    uintptr_t count;                 /* registers; 0: no grant */
    uint64_t pending;
    uint32_t last[SWD_WIN_FAST_MAX];  /* CHANGE registers' last values */
} swd_win_fast_tls_t;
extern __thread swd_win_fast_tls_t swd_win_fast_tls __attribute__((tls_model("initial-exec")));
extern volatile uint32_t swd_win_generation;
/* A CALL register of the calling thread's grant written (the accessor has stored the value):
 * runs the grant's write function as a hook of its window, or takes the hooks' path should the
 * windows have changed meanwhile. */
void swd_win_fast_call(volatile void *addr, uint32_t value);

#ifdef SWD_TARGET_SIM
/* The register of the calling thread's grant at p, or a number past them all for an address
 * outside the grant or not 4-aligned (rotated right by two, its low bits land on top). */
static inline uintptr_t swd_win_fast_reg(const swd_win_fast_tls_t *t, volatile void *p) {
    const uintptr_t d = (uintptr_t)p - t->lo;
    return (d >> 2) | (d << (sizeof(uintptr_t) * 8 - 2));
}
/* Non-zero when the calling thread's grant completes this aligned 32-bit access. A grant valid in
 * the current generation implies a model attached: the accessors test it before
 * swd_win_models_active. */
static inline int swd_win_fast_read32(volatile void *p) {
    swd_win_fast_tls_t *t = &swd_win_fast_tls;
    const uintptr_t i = swd_win_fast_reg(t, p);
    if (i >= t->count || !((t->reads >> i) & 1) || t->gen != swd_win_generation) return 0;
    ++t->pending;
    return 1;
}
static inline int swd_win_fast_write32(volatile void *p, uint32_t v) {
    swd_win_fast_tls_t *t = &swd_win_fast_tls;
    const uintptr_t i = swd_win_fast_reg(t, p);
    if (i >= t->count || t->gen != swd_win_generation) return 0;
    const uint32_t bit = 1u << i;
    if ((t->writes & bit) || ((t->changes & bit) && t->last[i] == v)) {
        ++t->pending;
        return 1;
    }
    if (!(t->calls & bit)) return 0;
    swd_win_fast_call(p, v);
    return 1;
}
#endif

static inline uint8_t swd_rd8(volatile void *base, uint64_t off) {
    volatile uint8_t *p = (volatile uint8_t *)((volatile uint8_t *)base + off);
#ifdef SWD_TARGET_SIM
    if (swd_win_models_active) swd_win_hook_read(p, 1);
#endif
    return *p;
}
static inline uint16_t swd_rd16(volatile void *base, uint64_t off) {
    volatile uint16_t *p = (volatile uint16_t *)((volatile uint8_t *)base + off);
#ifdef SWD_TARGET_SIM
    if (swd_win_models_active) swd_win_hook_read(p, 2);
#endif
    return *p;
}
static inline uint32_t swd_rd32(volatile void *base, uint64_t off) {
    volatile uint32_t *p = (volatile uint32_t *)((volatile uint8_t *)base + off);
#ifdef SWD_TARGET_SIM
    if (!swd_win_fast_read32(p) && swd_win_models_active) swd_win_hook_read(p, 4);
#endif
    return *p;
}
static inline void swd_wr8(volatile void *base, uint64_t off, uint8_t v) {
    volatile uint8_t *p = (volatile uint8_t *)((volatile uint8_t *)base + off);
    *p = v;
#ifdef SWD_TARGET_SIM
    if (swd_win_models_active) swd_win_hook_write(p, 1, v);
#endif
}
static inline void swd_wr16(volatile void *base, uint64_t off, uint16_t v) {
    volatile uint16_t *p = (volatile uint16_t *)((volatile uint8_t *)base + off);
    *p = v;
#ifdef SWD_TARGET_SIM
    if (swd_win_models_active) swd_win_hook_write(p, 2, v);
#endif
}
static inline void swd_wr32(volatile void *base, uint64_t off, uint32_t v) {
    volatile uint32_t *p = (volatile uint32_t *)((volatile uint8_t *)base + off);
    *p = v;
#ifdef SWD_TARGET_SIM
    if (!swd_win_fast_write32(p, v) && swd_win_models_active) swd_win_hook_write(p, 4, v);
#endif
}
/* Block copies in 32-bit steps, each step through the model (a tail of len not a multiple of 4
 * goes byte by byte). */
void swd_win_read_block(volatile void *base, uint64_t off, void *dst, size_t len);
void swd_win_write_block(volatile void *base, uint64_t off, const void *src, size_t len);

/* ---- Time -------------------------------------------------------------------------------- */

/* Monotonic now, in the clock of the build (real, or the simulation clock in tests). */
uint64_t swd_now_ms(void);
uint64_t swd_now_us(void);
uint64_t swd_now_ns(void);
void swd_sleep_ms(uint32_t ms);
void swd_sleep_us(uint32_t us);

/* Simulation clock, for tests and the simulated chassis. Mode real: sleeps really sleep.
 * Scaled: every wait takes wait/scale of real time (scale 0 = no real time at all) and the clock
 * advances by the full wait. Stepped: the clock moves only through swd_clock_advance_*; a sleep
 * blocks until the clock has been advanced past its deadline. The environment variable
 * SWD_CLOCK_SCALE (a number, or "step") selects the mode at first use. */
typedef enum { SWD_CLOCK_REAL = 0, SWD_CLOCK_SCALED = 1, SWD_CLOCK_STEPPED = 2 } swd_clock_mode_t;
/* A scale that is negative or not finite is refused (message on stderr, mode unchanged).
 * Changing mode keeps "now" continuous; a simulated clock starts at the real monotonic time. */
void swd_clock_set_mode(swd_clock_mode_t mode, double scale);
swd_clock_mode_t swd_clock_get_mode(void);
/* Re-reads SWD_CLOCK_SCALE (absent = real). 0, or EINVAL for a malformed value (real clock). */
int swd_clock_configure_from_env(void);
/* In real mode an advance moves "now" forward without sleeping. */
void swd_clock_advance_us(uint64_t us);
void swd_clock_advance_ms(uint64_t ms);
/* Threads blocked in a stepped sleep; a test waits (up to real_timeout_ms of real time) until
 * n sleepers are in place before it steps the clock. 0, or ETIMEDOUT. */
size_t swd_clock_sleepers(void);
int swd_clock_wait_sleepers(size_t n, uint32_t real_timeout_ms);
/* Waits asked for (microseconds), recorded in order while recording is on. swd_clock_recorded
 * copies up to max of them and returns how many are recorded in all. */
void swd_clock_record(int on);
size_t swd_clock_recorded(uint64_t *waits_us, size_t max);
void swd_clock_clear_recorded(void);
/* Listeners are told whenever the clock moves (timer trees re-check their deadlines), from the
 * thread that moved it, one call at a time and with no clock lock held (now/get_mode are safe in
 * a listener). A listener may move the clock or remove itself; remove returns only once no call
 * of that listener is running. So never move the clock or remove a listener while holding a
 * lock that a listener takes. 0, or EINVAL / EEXIST / ENOENT. */
typedef void (*swd_clock_listener_fn)(void *ctx);
int swd_clock_add_listener(swd_clock_listener_fn fn, void *ctx);
int swd_clock_remove_listener(swd_clock_listener_fn fn, void *ctx);

/* ---- UIO lookup (libuio is not packaged) -------------------------------------------------- */

typedef struct swd_uio_info {
    int uio_num;             /* N of /dev/uioN */
    char name[64];           /* contents of .../uioN/name */
    uint64_t map_addr;       /* maps/map0/addr */
    uint64_t map_size;       /* maps/map0/size */
    uint64_t map_offset;     /* maps/map0/offset */
    char dev_path[32];       /* "/dev/uioN" */
} swd_uio_info_t;
/* Finds the UIO device whose name equals name under /sys/class/uio (through the path seam).
 * 0, or ENOENT when none matches, EIO for an unreadable or malformed entry. */
int swd_uio_find_by_name(const char *name, swd_uio_info_t *info);
int swd_uio_get_info(int uio_num, swd_uio_info_t *info);

/* ---- ioctls on devices (both builds) ------------------------------------------------------- */
/* ioctl on a descriptor opened with swd_open: ioctl(2)'s result, or -1 with errno. In the sim
 * target a handler registered for the device's machine path answers instead of the kernel (it
 * returns the result, or -1 with errno set); no handler gives ENOTTY, a descriptor that is not
 * a file of the simulation root EBADF. */
int swd_ioctl(int fd, unsigned long request, void *arg);
typedef int (*swd_ioctl_handler_fn)(const char *dev_path, unsigned long request, void *arg, void *ctx);
/* fn NULL removes the handler. 0, or EINVAL for a path that is not absolute; ENOTSUP in hw. */
int swd_ioctl_register(const char *dev_path, swd_ioctl_handler_fn fn, void *ctx);

/* ---- Port I/O and MSRs of the card-controller device (x86 only) --------------------------- */
#ifndef SWD_ARM
int swd_ioperm(unsigned long from, unsigned long num, int on);
uint8_t swd_inb(uint16_t port);
void swd_outb(uint8_t value, uint16_t port);
uint32_t swd_inl(uint16_t port);
void swd_outl(uint32_t value, uint16_t port);
/* Reads the MSR of cpu (through "/dev/cpu/%d/msr" and the path seam: the 8-byte value at file
 * offset reg, in the sim root a plain file). 0 or errno (EIO when the value is not there). */
int swd_rdmsr(int cpu, uint32_t reg, uint64_t *value);
/* Port I/O in the sim target goes to a registered handler (reads return 0xFF.. otherwise).
 * swd_ioperm there asks the handler with width 0 (port = from, value = num, is_write = on): a
 * non-zero answer is the errno of a refusal; without a handler it succeeds. */
typedef uint32_t (*swd_port_handler_fn)(uint16_t port, unsigned width, int is_write, uint32_t value, void *ctx);
void swd_port_set_handler(swd_port_handler_fn fn, void *ctx);
#endif

#ifdef __cplusplus
}
#endif
#endif
