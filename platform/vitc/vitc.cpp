// Bounded pointer FIFO with an eventfd that is readable exactly while the FIFO holds entries.
// One mutex guards the ring and the eventfd counter together, so a concurrent put and get can
// never leave the descriptor readable over an empty ring (or silent over a full one).
#include "vitc.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Larger rings are a caller's mistake (a negative int passed as capacity), not a real need.
constexpr uint32_t kMaxCapacity = 1u << 24;

}  // namespace

struct vitc_channel {
    std::mutex mu;
    std::unique_ptr<void *[]> ring;
    uint32_t capacity = 0;
    uint32_t head = 0;
    uint32_t count = 0;
    int efd = -1;

    // The counter only ever holds 0 or 1: raised on empty -> non-empty, cleared on the way back.
    void raise() {
        uint64_t one = 1;
        ssize_t n;
        do {
            n = write(efd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }
    void clear() {
        uint64_t v;
        ssize_t n;
        do {
            n = read(efd, &v, sizeof v);
        } while (n < 0 && errno == EINTR);
    }
};

extern "C" {

int vitc_handle_create(uint32_t capacity, int flags, int a, int b, vitc_handle_t *h) {
    if (h == nullptr) return EINVAL;
    *h = nullptr;
    if (capacity == 0 || capacity > kMaxCapacity || flags != 0 || a != 0 || b != 0) return EINVAL;
    auto ch = new (std::nothrow) vitc_channel;
    if (ch == nullptr) return ENOMEM;
    ch->ring.reset(new (std::nothrow) void *[capacity]);
    if (!ch->ring) {
        delete ch;
        return ENOMEM;
    }
    ch->capacity = capacity;
    ch->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ch->efd < 0) {
        int err = errno;
        delete ch;
        return err;
    }
    *h = ch;
    return 0;
}

int vitc_put(vitc_handle_t h, void *rec) {
    if (h == nullptr) return EINVAL;
    std::lock_guard lock(h->mu);
    if (h->count == h->capacity) return EAGAIN;
    h->ring[(h->head + h->count) % h->capacity] = rec;
    if (h->count++ == 0) h->raise();
    return 0;
}

int vitc_get(vitc_handle_t h, void **rec) {
    if (h == nullptr || rec == nullptr) return EINVAL;
    std::lock_guard lock(h->mu);
    if (h->count == 0) return -1;
    *rec = h->ring[h->head];
    h->head = (h->head + 1) % h->capacity;
    if (--h->count == 0) h->clear();
    return 0;
}

void vitc_handle_destroy(vitc_handle_t h) {
    if (h == nullptr) return;
    close(h->efd);
    delete h;
}

uint32_t vitc_count(vitc_handle_t h) {
    if (h == nullptr) return 0;
    std::lock_guard lock(h->mu);
    return h->count;
}

uint32_t vitc_capacity(vitc_handle_t h) { return h == nullptr ? 0 : h->capacity; }

int vitc_event_fd(vitc_handle_t h) { return h == nullptr ? -1 : h->efd; }

}  // extern "C"
