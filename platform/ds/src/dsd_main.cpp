// swd_dsd: the directory daemon. Publishers and registered clients connect on a Unix socket in
// the run directory; what a connection published is withdrawn when it closes.
#include "ds_internal.h"
#include "vtrace.h"

#include <malloc.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

using namespace ferrowel_ds_impl;

namespace {

// What one connection may hold in the directory; past these its request is refused.
constexpr size_t kMaxServicesPerPeer = 32;
constexpr uint32_t kMaxPublishBytes = 64 * 1024;  // one service's encoded record
constexpr size_t kMaxRegistrationsPerPeer = 256;
// What all connections together may hold: each record and registration counts at its encoded
// size plus what keeping it costs. A chassis's directory holds a few hundred small records; this
// leaves room for thousands, and 8 connections filled to their own bounds take it all.
constexpr uint64_t kMaxHeldBytes = 16u * 1024 * 1024;
constexpr uint64_t kKeepCost = 256;
// Largest message taken from a client: a publish past kMaxPublishBytes is still answered with
// -EMSGSIZE up to this size; a larger announcement closes the connection before anything is
// allocated for it.
constexpr uint32_t kMaxMessage = kWireHeader + 4 * kMaxPublishBytes;

struct Peer;

// Where a change could not be told to every registered party: how many, and the first reason.
struct Undelivered {
    uint32_t parties = 0;
    int first = 0;
};

struct Daemon {
    levm_t *loop = nullptr;
    vipc_handle_t *listener = nullptr;
    Registry registry;
    std::set<Peer *> peers;
    Undelivered undelivered;  // of the change being made (the registry tells the sinks in its call)
    uint64_t held = 0;        // bytes all peers' records and registrations count for
};
Daemon g_daemon;

struct Peer final : Sink {
    Daemon *d;
    vipc_handle_t *conn;
    std::map<std::string, uint64_t> published;  // service -> bytes counted
    std::map<uint32_t, uint64_t> registered;    // registration id -> bytes counted
    Peer(Daemon *dd, vipc_handle_t *c) : d(dd), conn(c) {}

    uint64_t held() const {
        uint64_t n = 0;
        for (const auto &[k, v] : published) n += v;
        for (const auto &[k, v] : registered) n += v;
        return n;
    }
    // Whether the directory can take bytes more once freed are given back; says why not.
    bool fits(uint64_t bytes, uint64_t freed, const char *what) const {
        if (d->held - freed + bytes <= kMaxHeldBytes) return true;
        fprintf(stderr, "swd_dsd: %s refused: the directory holds %llu bytes of records (at most %llu)\n", what,
                static_cast<unsigned long long>(d->held), static_cast<unsigned long long>(kMaxHeldBytes));
        return false;
    }

    int send(Op op, uint32_t arg, int32_t status, const vidl_record_desc_t *desc, const void *rec) {
        int rc = wire_send(conn, op, arg, status, desc, rec);
        // A client that does not read its notifications is dropped rather than queued for.
        if (rc == -EAGAIN || rc == -ENOMEM) {
            fprintf(stderr, "swd_dsd: dropping a client that does not take messages (%d)\n", rc);
            vipc_disconnect(conn, nullptr);
        }
        return rc;
    }
    int tell(Op op, uint32_t reg_id, const vidl_ds_service_publish_info &info) {
        int rc = send(op, reg_id, 0, &vidl_ds_service_publish_info_desc, &info);
        if (rc != 0) {
            fprintf(stderr, "swd_dsd: could not tell registration %u about \"%s\" (%s)\n", reg_id,
                    info.service_name != nullptr ? info.service_name : "", strerror(-rc));
            if (d->undelivered.parties++ == 0) d->undelivered.first = rc;
        }
        return rc;
    }
    int notify(uint32_t reg_id, const vidl_ds_service_publish_info &info) override {
        return tell(kNotify, reg_id, info);
    }
    int notify_deleted(uint32_t reg_id, const char *service) override {
        vidl_ds_service_publish_info info{};
        info.service_name = const_cast<char *>(service);
        vidl_bit_set(info.present, 0);
        return tell(kNotifyDeleted, reg_id, info);
    }
    // After the answer to a change: the publisher hears when not everyone could be told.
    void report() {
        Undelivered u = d->undelivered;
        d->undelivered = Undelivered{};
        if (u.parties != 0) send(kUndelivered, u.parties, u.first, nullptr, nullptr);
    }
};

vidl_ds_registration reg_of(uint32_t id) {
    vidl_ds_registration r{};
    r.id = id;
    vidl_bit_set(r.present, 0);
    return r;
}

void handle_message(Peer *p, const void *buf, uint32_t len) {
    WireMsg m;
    if (!wire_parse(buf, len, &m)) {
        fprintf(stderr, "swd_dsd: malformed message (%u bytes); closing the connection\n", len);
        vipc_disconnect(p->conn, nullptr);
        return;
    }
    Registry &reg = p->d->registry;
    switch (m.op) {
    case kPublish: {
        vidl_ds_service_publish_info info{};
        int rc = m.body_len > kMaxPublishBytes ? -EMSGSIZE : wire_decode(m, &vidl_ds_service_publish_info_desc, &info);
        if (rc == 0 && (info.service_name == nullptr || *info.service_name == 0)) rc = -EINVAL;
        if (rc == 0) {
            bool has = false;
            if (reg.published_by(p, info.service_name, &has) >= kMaxServicesPerPeer && !has) rc = -ENOSPC;
        }
        const uint64_t cost = m.body_len + kKeepCost;
        uint64_t replaced = 0;
        if (rc == 0) {
            auto it = p->published.find(info.service_name);
            replaced = it != p->published.end() ? it->second : 0;
            if (!p->fits(cost, replaced, "publish")) rc = -ENOSPC;
        }
        uint32_t id = reg.next_id();
        p->d->undelivered = Undelivered{};
        if (rc == 0) rc = reg.publish(p, info);
        if (rc == 0) {
            p->d->held = p->d->held - replaced + cost;
            p->published[info.service_name] = cost;
        }
        if (rc != 0) fprintf(stderr, "swd_dsd: publish refused (%s)\n", strerror(-rc));
        vidl_ds_registration r = reg_of(id);
        p->send(kPublished, m.arg, rc, &vidl_ds_registration_desc, &r);
        p->report();
        record_free(&vidl_ds_service_publish_info_desc, &info);
        break;
    }
    case kWithdraw:
    case kRegister: {
        vidl_ds_service_query q{};
        int rc = wire_decode(m, &vidl_ds_service_query_desc, &q);
        if (rc == 0) rc = check_query(q);
        if (m.op == kWithdraw) {
            p->d->undelivered = Undelivered{};
            if (rc == 0) rc = reg.withdraw(p, q.service_name);
            if (rc == 0) {
                auto it = p->published.find(q.service_name);
                if (it != p->published.end()) {
                    p->d->held -= it->second;
                    p->published.erase(it);
                }
            }
            p->send(kWithdrawn, m.arg, rc, nullptr, nullptr);
            p->report();
        } else {
            if (rc == 0 && reg.registrations_of(p) >= kMaxRegistrationsPerPeer) {
                fprintf(stderr, "swd_dsd: registration refused: the client holds %zu already\n",
                        kMaxRegistrationsPerPeer);
                rc = -ENOSPC;
            }
            const uint64_t cost = m.body_len + kKeepCost;
            if (rc == 0 && !p->fits(cost, 0, "registration")) rc = -ENOSPC;
            uint32_t id = rc == 0 ? reg.next_id() : 0;
            vidl_ds_registration r = reg_of(id);
            p->send(kRegistered, m.arg, rc, &vidl_ds_registration_desc, &r);
            if (rc == 0) {
                reg.add_registration(id, p, p, q);
                p->registered[id] = cost;
                p->d->held += cost;
            }
        }
        record_free(&vidl_ds_service_query_desc, &q);
        break;
    }
    case kUnregister: {
        vidl_ds_registration r{};
        int rc = wire_decode(m, &vidl_ds_registration_desc, &r);
        if (rc == 0) rc = reg.remove_registration(p, r.id);
        if (rc == 0) {
            auto it = p->registered.find(r.id);
            if (it != p->registered.end()) {
                p->d->held -= it->second;
                p->registered.erase(it);
            }
        }
        p->send(kUnregistered, m.arg, rc, &vidl_ds_registration_desc, &r);
        break;
    }
    default:
        fprintf(stderr, "swd_dsd: unexpected message kind %u; closing the connection\n", m.op);
        vipc_disconnect(p->conn, nullptr);
        break;
    }
}

void on_event(vipc_handle_t *h, int ev, int err, void *buf, uint32_t len, uint32_t) {
    Daemon *daemon = &g_daemon;
    void *ctx = vipc_handle_get_user_context(h);
    if (h == daemon->listener) {
        if (ev == VIPC_EV_CONNECTED) fprintf(stderr, "swd_dsd: accept failed (%d)\n", err);
        return;
    }
    if (ctx == daemon) {  // a new connection still carries the listener's context
        if (ev != VIPC_EV_CONNECTED) return;
        auto *p = new Peer(daemon, h);
        daemon->peers.insert(p);
        vipc_handle_set_user_context(h, p);
        return;
    }
    auto *p = static_cast<Peer *>(ctx);
    if (wire_buffer_event(h, ev, err, buf, len, [&](const void *b, uint32_t n) { handle_message(p, b, n); }))
        return;
    if (ev == VIPC_EV_DISCONNECTED) {
        const uint64_t held = p->held();
        daemon->held -= held;
        daemon->registry.drop_owner(p);
        daemon->peers.erase(p);
        vipc_handle_destroy(h);
        delete p;
        // What a large holder kept goes back to the system, not only to the allocator: the heap
        // would otherwise stay at its peak after the connections that filled it are gone.
        if (held >= kMaxPublishBytes) malloc_trim(0);
    }
}

void on_signal(int fd, uint32_t, void *ctx) {
    signalfd_siginfo si;
    if (read(fd, &si, sizeof si) > 0) levm_exit_from_block(static_cast<levm_t *>(ctx), 0);
}

void usage(FILE *f) {
    fprintf(f,
            "usage: swd_dsd [--socket PATH]   run the directory daemon until SIGINT/SIGTERM\n"
            "       swd_dsd --help | -h\n"
            "The socket is PATH, else $SWD_DS_SOCKET, else <run directory>/" FERROWEL_DS_SOCKET_NAME
            " (run directory: $SWD_RUN_DIR, else $SWD_SIM_ROOT/run; on the hardware target else /run/slotwarden).\n"
            "Exit status: 0 stopped, 1 cannot run (reason on standard error), 2 bad command line.\n");
}

int usage() {
    usage(stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::string path;
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else {
            return usage();
        }
    }
    if (path.empty()) {
        const char *env = getenv("SWD_DS_SOCKET");
        const std::string run = vtrace_run_dir();
        if ((env == nullptr || *env == 0) && run.empty()) {
            fprintf(stderr, "swd_dsd: no socket path: give --socket PATH, set SWD_DS_SOCKET, or a run directory "
                            "(SWD_RUN_DIR, SWD_SIM_ROOT)\n");
            return 1;
        }
        path = env != nullptr && *env != 0 ? env : run + "/" + FERROWEL_DS_SOCKET_NAME;
        if (!run.empty()) mkdir(run.c_str(), 0755);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);

    Daemon &d = g_daemon;
    d.loop = levm_create("swd_dsd", 0);
    if (d.loop == nullptr || sfd < 0 || vipc_handle_create(0, &d.listener) != 0) {
        fprintf(stderr, "swd_dsd: cannot set up (%s)\n", strerror(errno));
        return 1;
    }
    vipc_handle_set_name(d.listener, "swd_dsd");
    vipc_set_max_message_size(d.listener, kMaxMessage);  // connections inherit it
    levm_attach_fd(d.loop, sfd, EPOLLIN, on_signal, d.loop);
    int rc = levm_attach_vipc_handle(d.loop, d.listener, on_event, 0, 0, 0);
    if (rc == 0) rc = vipc_bind_path(d.listener, path.c_str(), &d);
    if (rc == -EADDRINUSE) {
        fprintf(stderr, "swd_dsd: another directory daemon answers on \"%s\"; not starting\n", path.c_str());
        return 1;
    }
    if (rc != 0) {
        fprintf(stderr, "swd_dsd: cannot listen on \"%s\" (%s)\n", path.c_str(), strerror(-rc));
        return 1;
    }
    printf("swd_dsd: listening on %s\n", path.c_str());
    fflush(stdout);
    levm_block(d.loop);
    vipc_handle_destroy(d.listener);  // removes the socket file, if it is still ours
    for (Peer *p : d.peers) {
        vipc_handle_destroy(p->conn);
        delete p;
    }
    d.peers.clear();
    levm_detach_fd(d.loop, sfd);
    close(sfd);
    levm_destroy(d.loop);
    return 0;
}
