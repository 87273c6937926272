// What a client handle and a server's per-connection record share: one connection, its pending
// table, its callbacks and the receive path. The two sides differ only in what a failure does.
#ifndef SWD_CAPI_PEER_H
#define SWD_CAPI_PEER_H

#include "capi_runtime.h"

#include <atomic>

namespace swd_capi {

struct Callbacks {
    GenFn generic[5] = {};                    // by Generic
    GenFn cells[kMaxIds + 1][kMaxIds + 1] = {};  // [incoming message id][operation of the entry]
};

// RAII for a locked transport mutex that the paths below hand around and release early.
class Lock {
public:
    explicit Lock(vipc_handle_t *t) : mu_(t != nullptr ? vipc_get_mutex(t) : nullptr) { lock(); }
    ~Lock() { unlock(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    void lock() {
        if (mu_ != nullptr && !held_) {
            pthread_mutex_lock(mu_);
            held_ = true;
        }
    }
    void unlock() {
        if (held_) {
            held_ = false;
            pthread_mutex_unlock(mu_);
        }
    }

private:
    pthread_mutex_t *mu_;
    bool held_ = false;
};

struct Peer {
    const ServiceDesc *svc = nullptr;
    Callbacks cb;
    vipc_handle_t *t = nullptr;
    levm_t *loop = nullptr;
    capi_table pending{};
    int32_t error = 0;
    void *user_ctx = nullptr;
    std::atomic<bool> destroying{false};
    bool hs_pending = false;
    std::atomic<bool> user_disc{false};  // set by a disconnect from any thread, read on the loop
    uint64_t peer_pid = 0;
    uint32_t peer_ip = 0;
    uint32_t own_ip = 0;
    char *peer_argv0 = nullptr;
    char *peer_version = nullptr;
    char *opt_text = nullptr;  // option 3
    char *hs_name = nullptr;   // option 4: the name sent and expected in the handshake

    virtual ~Peer();
    virtual void *app_handle() = 0;
    virtual const Direction &incoming() const = 0;
    // Side-specific outcomes, each called with no lock held.
    virtual void handshake_done(vipc_handle_t *t, bool accepted) = 0;
    // A handshake when none is pending: handled as a first one (client), or a protocol error.
    virtual bool repeats_handshake() const = 0;
    virtual void handshake_repeated(vipc_handle_t *t) = 0;
    virtual void early_message(vipc_handle_t *t) = 0;
    virtual void bad_header(vipc_handle_t *t, bool was_pending) = 0;
    virtual void bad_payload(vipc_handle_t *t) = 0;
    virtual void transfer_failed(vipc_handle_t *t, int32_t code) = 0;  // -9, -10
    virtual void no_receive_buffer(vipc_handle_t *t) = 0;
    virtual void receive_gone(vipc_handle_t *t) = 0;
    virtual void connection_event(vipc_handle_t *t, Lock &lk, int err) = 0;
    virtual void lost(vipc_handle_t *t, Lock &lk, int err, uint32_t flags) = 0;
    // A frame other than the handshake arrived on an established connection (loop thread).
    virtual void spoke() {}

    const char *expected_name() const { return hs_name != nullptr ? hs_name : svc->name; }
    void call_generic(Generic which, int32_t code, void *ctx, void *server = nullptr);
    // The transport's events for this connection; t is the handler's own argument, so a destroy
    // from a callback (which forgets this->t) cannot pull it away mid-event.
    void on_event(vipc_handle_t *t, int ev, int err, void *buf, uint32_t len, uint32_t flags);
    void on_frame(vipc_handle_t *t, Lock &lk, uint8_t *buf, uint32_t len);
    int32_t send(uint32_t id, const void *rec, uint8_t last, int32_t status, uint32_t xid, void *req_ctx,
                 const Direction &out, bool *backlog_full = nullptr);
    void set_text(char **slot, const char *text);
    int32_t set_option(int32_t option, uintptr_t value);
    void release_texts();
};

// Whether a received header is one a correct peer could have sent: at most
// CAPI_HEADER_MAX_ENCODED bytes, no text or bytes field above 256, well-formed fields. Read
// without decoding, so that nothing is allocated for a header that is refused.
bool header_within_limits(const uint8_t *p, uint32_t len);
// A copy of a peer's text fit for traces: control characters written as \n, \r, \t or \xNN.
char *printable_copy(const char *text);

void release_later(levm_t *loop, void (*fn)(void *), void *p);
void print_null(const ServiceDesc *svc, const char *what);

}  // namespace swd_capi

#endif
