// Pieces several benchmarks measure against: full reads and writes on a socket, and the bare TCP
// ping-pong on loopback that a service's round trip is compared with.
#ifndef SWD_BENCH_UTIL_H
#define SWD_BENCH_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "capi.h"

namespace bench {

// All n bytes, or false when the peer is gone.
inline bool full_io(int fd, void *buf, size_t n, bool write_side) {
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        ssize_t r = write_side ? write(fd, p, n) : read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Where the two ends of a ping-pong run decides much of its time on a shared machine: on one CPU a
// round trip costs the work of both ends, across two it adds waking the other CPU, and the
// scheduler places the ends differently from run to run (two threads of one process tend to share a
// CPU, two processes tend not to). A comparison places both ends of each exchange on the same CPU:
// the last one this process may use (-1 when none is known).
inline int bench_cpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int cpu = -1;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &allowed)) cpu = c;
    return cpu;
}
inline bool pin_thread(pthread_t t, int cpu) {
    if (cpu < 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return pthread_setaffinity_np(t, sizeof one, &one) == 0;
}
// A thread of another process, by its id.
inline bool pin_tid(int tid, int cpu) {
    if (cpu < 0 || tid <= 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(tid, sizeof one, &one) == 0;
}

// A loopback TCP connection, Nagle off on both ends, whose peer answers every out-byte message with
// back bytes. The peer is a thread of this process, or a process of its own where the exchange it
// stands beside crosses processes: switching address spaces costs more than switching threads,
// much more on a virtual machine, and belongs to both sides of such a comparison.
class BareTcpPingPong {
  public:
    enum class Peer { thread, process };
    BareTcpPingPong(size_t out, size_t back, Peer where = Peer::thread)
        : out_(out), back_(back), req_(out, 0xA5), in_(back) {
        ls_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(0x7F000001u);
        socklen_t len = sizeof sa;
        if (bind(ls_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(ls_, 1) != 0 ||
            getsockname(ls_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        if (where == Peer::process) {
            // Buffers before the fork: the child of a threaded process allocates nothing.
            std::vector<uint8_t> in(out_), reply(back_, 0x5A);
            pid_ = fork();
            if (pid_ == 0) {
                serve(ls_, in.data(), out_, reply.data(), back_);
                _exit(0);
            }
            if (pid_ < 0) return;
        } else {
            peer_ = std::thread([this] {
                std::vector<uint8_t> in(out_), reply(back_, 0x5A);
                serve(ls_, in.data(), out_, reply.data(), back_);
            });
        }
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    ~BareTcpPingPong() {
        if (fd_ >= 0) close(fd_);
        if (peer_.joinable()) peer_.join();
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        close(ls_);
    }
    BareTcpPingPong(const BareTcpPingPong &) = delete;
    BareTcpPingPong &operator=(const BareTcpPingPong &) = delete;

    // False when no peer could be set up.
    bool ok() const { return peer_.joinable() || pid_ > 0; }
    // The answering process, -1 when the peer is a thread.
    int peer_pid() const { return pid_; }
    // The answering thread or process (to place it on a CPU of the caller's choosing).
    bool pin_peer(int cpu) { return pid_ > 0 ? pin_tid(pid_, cpu) : pin_thread(peer_.native_handle(), cpu); }
    // One message out and its answer back; false when the exchange broke.
    bool trip() { return full_io(fd_, req_.data(), out_, true) && full_io(fd_, in_.data(), back_, false); }

  private:
    static void serve(int ls, uint8_t *in, size_t out, uint8_t *reply, size_t back) {
        int c = accept(ls, nullptr, nullptr);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        while (full_io(c, in, out, false) && full_io(c, reply, back, true)) {
        }
        close(c);
    }

    size_t out_, back_;
    std::vector<uint8_t> req_, in_;
    int ls_ = -1, fd_ = -1;
    pid_t pid_ = -1;
    std::thread peer_;
};

// Frame sizes the stubs send for a request of msg_id without a record, and for its reply before
// the reply's record: length word, header length word, header.
struct CapiFrames {
    size_t request, reply;
};
inline CapiFrames capi_frames(uint32_t msg_id) {
    vidl_capi_header h;
    vidl_capi_header_clear(&h);
    h.msg_id = msg_id;
    h.xid = 1;
    vidl_bit_set(h.present, VIDL_CAPI_HEADER_MSG_ID_BIT);
    vidl_bit_set(h.present, VIDL_CAPI_HEADER_XID_BIT);
    CapiFrames f{};
    f.request = 4 + 4 + size_t(vidl_capi_header_encode_ext(&h, nullptr, 0, nullptr, nullptr, 0));
    vidl_bit_set(h.present, VIDL_CAPI_HEADER_STATUS_BIT);
    vidl_bit_set(h.present, VIDL_CAPI_HEADER_LAST_BIT);
    f.reply = 4 + 4 + size_t(vidl_capi_header_encode_ext(&h, nullptr, 0, nullptr, nullptr, 0));
    return f;
}

}  // namespace bench

#endif
