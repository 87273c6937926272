// PMBus call-out table, the daemon's hardware-access lock and the card-control device.
#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <pthread.h>

#include "hal_internal.h"
#include "pmbus_bus.h"
#ifndef SWD_ARM
#include "sse.h"
#endif
#include "swd_seams.h"

// The bus library lives in the daemon's process; without it a call-out answers ENOSYS rather
// than failing the binding of the whole table.
extern "C" {
__attribute__((weak)) int pmbio_read(pmbio_dev_t *dev, char *err, uint32_t err_len);
__attribute__((weak)) int pmbio_write(pmbio_dev_t *dev, char *err, uint32_t err_len);
__attribute__((weak)) int pmbio_master_slave_read(pmbio_dev_t *dev, char *err, uint32_t err_len);
}

namespace pqx7k {
namespace {

// Points into the daemon's control block and is not owned here, so that block must outlive all
// users of the lock. Null until pqx7k_hal_set_hw_access_lock runs.
pthread_mutex_t *g_hw_lock;
#ifndef NDEBUG
// Per-thread and debug-only: it feeds the assert in pqx7k_hw_access_lock and plays no part in the
// locking itself.
thread_local bool t_holds_hw_lock;
#endif

#ifndef SWD_ARM
int klm_fd = -1; // -1: not open (0 is a valid descriptor)
// Guards the first open of klm_fd, so two threads arriving together cannot both open the device.
pthread_mutex_t g_klm_fd_mu = PTHREAD_MUTEX_INITIALIZER;
#endif

// An undefined weak symbol has address 0, so fn is null when the bus library is absent. Otherwise
// the library's own result passes through unchanged.
int call_bus(int (*fn)(pmbio_dev_t *, char *, uint32_t), pmbio_dev_t *dev, char *errbuf, uint32_t size) {
    if (!fn) {
        set_reason(errbuf, size, "PMBus access library not loaded");
        return ENOSYS;
    }
    return fn(dev, errbuf, size);
}

// Lets the failure traces run for a null device without dereferencing it.
const char *last_op(pmbio_dev_t *dev) { return dev ? dev->last_op : ""; }

} // namespace
} // namespace pqx7k

using namespace pqx7k;

extern "C" {

// Filled by position, and the three functions share one signature, so the compiler would not
// notice two of them swapped.
const common_callout_vft_t common_callout_vft = {pqx7k_pmbio_read, pqx7k_pmbio_write, pqx7k_pmbio_master_slave_read,
                                                 "PMBIO Callout Function"};

void pqx7k_hal_get_common_callout_vft(const common_callout_vft_t **out) {
    if (out) *out = &common_callout_vft;
}

int pqx7k_pmbio_read(struct pmbio_dev *dev, char *errbuf, uint32_t size) {
    int rc = call_bus(pmbio_read, dev, errbuf, size);
    if (rc) {
        trace_sensor("[PQX7K SENSOR ERROR]: Failure returned by pmbio read err(%d)= %s\n", rc, errbuf ? errbuf : "");
        trace_sensor("[PQX7K SENSOR]: Debug Msg = %s\n", last_op(dev));
    }
    return rc;
}

int pqx7k_pmbio_write(struct pmbio_dev *dev, char *errbuf, uint32_t size) {
    int rc = call_bus(pmbio_write, dev, errbuf, size);
    if (rc) {
        trace_sensor("[PQX7K SENSOR ERROR]: Failure returned by pmbio write err(%d)= %s\n", rc, errbuf ? errbuf : "");
        trace_sensor("[PQX7K SENSOR ERROR]: Debug Msg = %s\n", last_op(dev));
    }
    return rc;
}

int pqx7k_pmbio_master_slave_read(struct pmbio_dev *dev, char *errbuf, uint32_t size) {
    int rc = call_bus(pmbio_master_slave_read, dev, errbuf, size);
    if (rc) {
        trace_sensor("[PQX7K SENSOR ERROR]: Failure returned by pmbio backdoor read err(%d)= %s\n", rc,
                     errbuf ? errbuf : "");
        trace_sensor("[PQX7K SENSOR]: Debug Msg = %s\n", last_op(dev));
    }
    return rc;
}

// The release store pairs with the acquire load in pqx7k_hw_access_lock. A null cb keeps the lock
// set earlier.
void pqx7k_hal_set_hw_access_lock(swd_cb_t *cb) {
    if (cb) __atomic_store_n(&g_hw_lock, &cb->hw_access_lock, __ATOMIC_RELEASE);
}

// Nonzero take locks, 0 unlocks. Before a control block is bound both are no-ops, so early
// hardware access runs unserialised.
void pqx7k_hw_access_lock(uint8_t take) {
    pthread_mutex_t *m = __atomic_load_n(&g_hw_lock, __ATOMIC_ACQUIRE);
    if (!m) return;
    if (take) {
        // The mutex is not recursive: a caller already holding it would deadlock here.
        assert(!t_holds_hw_lock && "hw_access_lock taken twice by one thread");
        if (int rc = pthread_mutex_lock(m)) {
            trace_main("[PQX7K MAIN ERROR]: pthread_mutex_lock for hw_access_lock: rc = 0x%x\n", rc);
            return;
        }
#ifndef NDEBUG
        t_holds_hw_lock = true;
#endif
        return;
    }
    if (int rc = pthread_mutex_unlock(m)) {
        trace_main("[PQX7K MAIN ERROR]: pthread_mutex_unlock for hw_access_lock: rc = 0x%x\n", rc);
        return;
    }
#ifndef NDEBUG
    t_holds_hw_lock = false;
#endif
}

// Follows the ioctl convention of 0, or -1 with errno set. The descriptor is opened on first use
// and kept for later calls; a failed open leaves it at -1, so the next call tries again.
int pqx7k_klm_ioctl(uint32_t request, void *cmd) {
#ifdef SWD_ARM
    (void)request, (void)cmd;
    errno = ENOTSUP;
    return -1;
#else
    int fd;
    {
        pthread_mutex_lock(&g_klm_fd_mu);
        if (klm_fd < 0) klm_fd = swd_open(PQX7K_KLM_DEV, O_RDWR, 0);
        fd = klm_fd;
        // Saved before the unlock and the printf, either of which may change errno.
        int e = errno;
        pthread_mutex_unlock(&g_klm_fd_mu);
        if (fd < 0) {
            printf("ERROR: sse_fd=%d err=%d sse_lib failed to open the /dev/klm_sse\n", fd, e);
            errno = e;
            return -1;
        }
    }
    pqx7k_klm_req_t req{};
    req.status = 0;
    req.cmd = cmd;
    // Taken around the ioctl alone, after the open. A caller must not already hold this lock, as
    // it is not recursive.
    pqx7k_hw_access_lock(1);
    int r = swd_ioctl(fd, request, &req);
    int e = errno;
    pqx7k_hw_access_lock(0);
    if (r == 0 || r == -1) {
        errno = e;
        return r;
    }
    // Other results are read as negated error codes: r = -5 becomes errno 5 with a return of -1.
    errno = -r;
    return -1;
#endif
}

int sprom_cleanup_dev(uint32_t type, uint8_t index, uint16_t size, uint8_t module) {
#ifdef SWD_ARM
    // The system controller has no card controller to clean up through.
    (void)type, (void)index, (void)size, (void)module;
    return ENOTSUP;
#else
    // Fixed record layout: type in bytes 0-3, index in 4, size in 8-9, module in 10, all in host
    // byte order. The remaining bytes stay zero.
    uint8_t rec[32] = {};
    memcpy(rec, &type, 4);
    rec[4] = index;
    memcpy(rec + 8, &size, 2);
    rec[10] = module;
    return sse_call(PQX7K_SSE_SPROM_CLEANUP, rec);
#endif
}

// The argument order differs from sprom_cleanup_dev, which takes index before size and module. All
// are integers, so a mix-up would compile.
int pqx7k_sprom_cleanup(uint32_t type, uint16_t size, uint8_t module, uint8_t index) {
    int rc = sprom_cleanup_dev(type, index, size, module);
    if (rc)
        trace_idprom("[PQX7K IDPROM ERROR]: sprom_cleanup_dev failure returned: err=%d (sprom_tye=%d, sprom_size=%d, "
                     "sprom_index=%d mod_num=%d)\n",
                     rc, int(type), int(size), int(index), int(module));
    return rc;
}

} // extern "C"
