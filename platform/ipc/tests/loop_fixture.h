// Test support: event loops on their own threads, and a handler that records transport events.
#ifndef IPC_LOOP_FIXTURE_H
#define IPC_LOOP_FIXTURE_H

#include "vipc.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ipc_test {

// A loop blocked on a thread of its own from construction to destruction.
class LoopThread {
public:
    explicit LoopThread(const char *name);
    ~LoopThread();
    levm_t *loop() const { return loop_; }
    // Runs fn on the loop thread and waits for it.
    void run(const std::function<void()> &fn);

private:
    levm_t *loop_;
    std::thread thread_;
};

struct Event {
    vipc_handle_t *h;
    int ev;
    int err;
    uint32_t len;
    std::vector<uint8_t> data;  // event 1: the message; event 0: the buffer sent
    bool on_loop_thread;
};

// Records every event of the handles whose user context it is. Event 6 is answered with a fresh
// buffer unless skip says otherwise; event 0 and 1 buffers are freed after copying.
class Recorder {
public:
    static void handler(vipc_handle_t *h, int ev, int err, void *buf, uint32_t len, uint32_t flags);
    std::function<bool(uint32_t len)> skip;  // true: leave the waiting message unanswered
    // Waits (bounded real time) for the first recorded event matching pred and takes it out.
    std::optional<Event> wait(const std::function<bool(const Event &)> &pred, int timeout_ms = 5000);
    std::optional<Event> wait_ev(vipc_handle_t *h, int ev, int timeout_ms = 5000);
    size_t count(vipc_handle_t *h, int ev);
    int receive_result = 0;  // the last vipc_receive result

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> events_;
};

// A message of the given payload as the transport carries it: [4-byte frame word][payload].
std::vector<uint8_t> frame_of(const std::string &payload);
void *malloc_copy(const std::vector<uint8_t> &bytes);
vidl_vipc_endpoint loopback(uint32_t port, uint32_t addr = 0x7F000001u);
// A listener on 127.0.0.1 with a free port, attached to loop with the recorder.
vipc_handle_t *listen_on(levm_t *loop, Recorder *rec, vidl_vipc_endpoint *bound);
vipc_handle_t *connect_to(levm_t *loop, Recorder *rec, const vidl_vipc_endpoint &ep);
// A listener on 127.0.0.1, a client connected to it and the accepted server side; destroys what
// it holds. ok() once both sides reported the connection.
struct Pair {
    Pair(levm_t *server_loop, Recorder *srec, levm_t *client_loop, Recorder *crec);
    ~Pair();
    bool ok() const { return server != nullptr; }
    vidl_vipc_endpoint ep{};
    vipc_handle_t *listener = nullptr;
    vipc_handle_t *client = nullptr;
    vipc_handle_t *server = nullptr;
};
// A plain blocking TCP socket, optionally from a given source address. -1 on failure.
int raw_connect(const vidl_vipc_endpoint &ep, uint32_t source = 0);
bool raw_write(int fd, const std::vector<uint8_t> &bytes);
// True when the peer closed the socket (bounded wait).
bool raw_sees_eof(int fd, int timeout_ms = 5000);

}  // namespace ipc_test

#endif
