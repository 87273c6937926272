/*
 * Implements the test support: loops on threads of their own, a recorder for transport events, and
 * raw sockets that bypass the transport. Handlers run Recorder::handler, which answers waiting
 * messages, copies and frees buffers, then queues an event under a mutex; test threads take events
 * out through wait. Pair builds on this by starting a listener and a client and waiting for both
 * connection events. Handles carry a plain pointer to their Recorder, so it must outlive them.
 */
#include "loop_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>

namespace ipc_test {

// If creation fails the constructor throws before the thread starts, and the destructor does not
// run.
LoopThread::LoopThread(const char *name) : loop_(levm_create(name, 0)) {
    if (loop_ == nullptr) throw std::runtime_error("levm_create failed");
    thread_ = std::thread([this] { levm_block(loop_); });
}

// The join must come between the other two steps: destroying the loop earlier would pull it from
// under the thread still blocked in it.
LoopThread::~LoopThread() {
    levm_exit_from_block(loop_, 0);
    thread_.join();
    levm_destroy(loop_);
}

namespace {
void run_item(void *arg) { (*static_cast<std::function<void()> *>(arg))(); }
}  // namespace

// The queued item is a local passed by address, and waiting on the promise keeps it alive until it
// has run. Calling this from the loop thread itself would hang, since the item could never start.
void LoopThread::run(const std::function<void()> &fn) {
    std::promise<void> done;
    std::function<void()> item = [&] {
        fn();
        done.set_value();
    };
    if (levm_delayed_ev_item_enqueue(loop_, run_item, &item) != 0) throw std::runtime_error("enqueue");
    done.get_future().wait();
}

void Recorder::handler(vipc_handle_t *h, int ev, int err, void *buf, uint32_t len, uint32_t) {
    auto *self = static_cast<Recorder *>(vipc_handle_get_user_context(h));
    Event e{h, ev, err, len, {}, levm_on_loop_thread(vipc_get_levm(h)) != 0};
    if (ev == VIPC_EV_MSG_WAITING && !(self->skip && self->skip(len))) {
        void *rx = malloc(len);
        self->receive_result = vipc_receive(h, rx, len, 0, 0);
        // A refused receive leaves the buffer with us. An accepted one comes back with the
        // RECEIVED event and is freed below.
        if (self->receive_result != 0) free(rx);
    }
    if ((ev == VIPC_EV_RECEIVED || ev == VIPC_EV_SENT) && buf != nullptr) {
        auto *p = static_cast<uint8_t *>(buf);
        e.data.assign(p, p + len);
    }
    // Sent buffers are freed here too, so tests must send memory from malloc, such as that of
    // malloc_copy, and must not free it themselves.
    if (ev == VIPC_EV_SENT || ev == VIPC_EV_RECEIVED) free(buf);
    std::lock_guard g(self->mu_);
    self->events_.push_back(std::move(e));
    // Waiters may look for different events, so all of them are woken to search again.
    self->cv_.notify_all();
}

// Searches before sleeping, so an event recorded earlier is found at once. The oldest match is
// removed and a later wait cannot see it again; a timeout gives nullopt. pred runs with mu_ held
// and must not call back into this recorder.
std::optional<Event> Recorder::wait(const std::function<bool(const Event &)> &pred, int timeout_ms) {
    std::unique_lock lk(mu_);
    std::optional<Event> found;
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (pred(*it)) {
                found = std::move(*it);
                events_.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<Event> Recorder::wait_ev(vipc_handle_t *h, int ev, int timeout_ms) {
    return wait([&](const Event &e) { return (h == nullptr || e.h == h) && e.ev == ev; }, timeout_ms);
}

// Counts only events still queued, not those a wait has taken out. A null h matches every handle.
size_t Recorder::count(vipc_handle_t *h, int ev) {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (const Event &e : events_) n += (h == nullptr || e.h == h) && e.ev == ev;
    return n;
}

// The frame word is the payload length in big-endian order: 300 bytes give 0, 0, 1, 44 in front of
// the payload.
std::vector<uint8_t> frame_of(const std::string &payload) {
    uint32_t n = uint32_t(payload.size());
    // Sized once: g++ 12 at -O2 misreads an insert after a 4-byte initialiser as out of bounds.
    std::vector<uint8_t> v(4 + payload.size());
    v[0] = uint8_t(n >> 24);
    v[1] = uint8_t(n >> 16);
    v[2] = uint8_t(n >> 8);
    v[3] = uint8_t(n);
    std::copy(payload.begin(), payload.end(), v.begin() + 4);
    return v;
}

void *malloc_copy(const std::vector<uint8_t> &bytes) {
    void *p = malloc(bytes.size());
    memcpy(p, bytes.data(), bytes.size());
    return p;
}

vidl_vipc_endpoint loopback(uint32_t port, uint32_t addr) {
    vidl_vipc_endpoint ep{};
    vipc_endpoint_set(&ep, addr, port);
    return ep;
}

vipc_handle_t *listen_on(levm_t *loop, Recorder *rec, vidl_vipc_endpoint *bound) {
    vipc_handle_t *h = nullptr;
    if (vipc_handle_create(0, &h) != 0) return nullptr;
    // Set before attaching, because the handler casts this context to a Recorder and uses it
    // without a null check.
    vipc_handle_set_user_context(h, rec);
    *bound = loopback(0);
    if (levm_attach_vipc_handle(loop, h, Recorder::handler, 0, 0, 0) != 0 || vipc_bind(h, 0, bound, rec) != 0) {
        vipc_handle_destroy(h);
        return nullptr;
    }
    return h;
}

// A non-null result means only that the connect was started; its outcome arrives as a
// VIPC_EV_CONNECTED event with err.
vipc_handle_t *connect_to(levm_t *loop, Recorder *rec, const vidl_vipc_endpoint &ep) {
    vipc_handle_t *h = nullptr;
    if (vipc_handle_create(0, &h) != 0) return nullptr;
    vipc_handle_set_user_context(h, rec);
    if (levm_attach_vipc_handle(loop, h, Recorder::handler, 0, 0, 0) != 0 || vipc_connect(h, 0, &ep, rec) != 0) {
        vipc_handle_destroy(h);
        return nullptr;
    }
    return h;
}

Pair::Pair(levm_t *server_loop, Recorder *srec, levm_t *client_loop, Recorder *crec) {
    listener = listen_on(server_loop, srec, &ep);
    client = listener == nullptr ? nullptr : connect_to(client_loop, crec, ep);
    if (client == nullptr) return;
    auto up = crec->wait_ev(client, VIPC_EV_CONNECTED);
    // The accepted handle is not known in advance, so it is taken from the event. Excluding client
    // matters when both sides share one recorder.
    auto acc = srec->wait([&](const Event &e) { return e.ev == VIPC_EV_CONNECTED && e.h != client; });
    if (up && up->err == 0 && up->on_loop_thread && acc && acc->err == 0 && acc->on_loop_thread) server = acc->h;
}

// Also clears up a half-built pair, where the handles never obtained are still null.
Pair::~Pair() {
    for (vipc_handle_t *h : {client, server, listener})
        if (h != nullptr) vipc_handle_destroy(h);
}

int raw_connect(const vidl_vipc_endpoint &ep, uint32_t source) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (source != 0) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        // The source port stays 0, so the kernel picks one; only the address is fixed.
        src.sin_addr.s_addr = htonl(source);
        if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ep.ip_addr);
    sa.sin_port = htons(uint16_t(ep.port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool raw_write(int fd, const std::vector<uint8_t> &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += size_t(w);
    }
    return true;
}

// The deadline is fixed once and each round polls only for what remains, so a peer that keeps
// sending cannot stretch the wait. Pending data is read and dropped; a recv error, such as a
// reset, counts as closed too.
bool raw_sees_eof(int fd, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) return false;
        char c[4096];
        ssize_t r = recv(fd, c, sizeof c, 0);
        if (r <= 0) return true;
    }
}

}  // namespace ipc_test
