// The node-scope service on its "Node CAPI" thread. Every request addresses the local card only.
#include "swd_node_service.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "iofpga_access.h"
#include "iofpga_lib.h"
#include "swd_capi_service.h"
#include "swd_core.h"
#include "swd_daemon.h"
#include "swd_records.h"
#include "swd_seams.h"
#include "swd_spiflash.h"
#include "swd_trace.h"
#include "swd_util.h"
#include "vtrace.h"

// Serves node-scope clients from one event loop: card information, hardware arbitration notices,
// I/O FPGA register access, resets and SPI flash operations, all for the local card. The service
// thread registers its callbacks, activates the server and then publishes its loop; from there
// each request runs as a callback on that thread. Most requests are answered before the callback
// returns, but a flash operation is handed to a thread of its own, which answers later through the
// claimed sfop block. The client-info lock guards what is shared with other threads: the
// notification table and the client handles in the sfop blocks.
#define TP (SWD_TP_BASE_NODE + __COUNTER__)

namespace {

constexpr uint32_t kTextLen = 128;
// The larger text size. claim_block formats up to this many bytes, so its caller must pass a
// buffer of at least kReasonLen; the register access helpers stay within kTextLen.
constexpr uint32_t kReasonLen = SWD_ERRBUF_LEN;
constexpr size_t kPathMax = 254;  // the block's buffer holds 256 bytes

using client_t = slotwarden_node_client_handle;

std::atomic<levm_t *> service_loop{nullptr};
vidl_vipc_endpoint listening{};  // written before service_loop is published
// Accepted connections; touched on the service thread only. A connection refused for the limit
// is never in here, so a disconnect the stub may still deliver for it changes nothing.
// Never destroyed: the service thread runs on while the process exits.
std::set<client_t *> &accepted = *new std::set<client_t *>;
pthread_once_t lock_once = PTHREAD_ONCE_INIT;

// Presence bits are packed eight to a byte, lowest bit first: bit 10 is bit 2 of present[1]. An
// optional field means something only if its bit is set, so requests are tested with this before
// the field is used.
template <typename R> bool has(const R &r, unsigned bit) { return (r.present[bit / 8] >> (bit % 8)) & 1u; }
template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }

void init_lock() { pthread_mutex_init(&swd_cb.node_capi_client_info_lock, nullptr); }

void lock() { swd_node_client_info_lock(); }
void unlock() { swd_node_client_info_unlock(); }

// Looks up the client's program name and PID for the traces. It reads the handle, so it has to be
// built while the handle still exists, that is before any handle_destroy call.
struct Who : SwdClientName<client_t> {
    explicit Who(client_t *c) : SwdClientName(c, slotwarden_node_client_get_client_argv0, slotwarden_node_client_get_pid) {}
};

void trace_call(const char *cb, client_t *c) {
    Who w(c);
    // One trace point serves every callback that calls this, since TP expands here once; the
    // callback name in the text tells them apart.
    vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI]: CAPI %s, client %s (PID=%ld,hdl=%p)\n", cb, w.name, w.pid,
                static_cast<void *>(c));
}

int default_thread_create(void *(*body)(void *), void *arg) {
    pthread_t t;
    int rc = pthread_create(&t, nullptr, body, arg);
    // Detached because nobody joins the thread: its resources are released when it ends. A failure
    // is returned as pthread_create's error number, and no thread exists then.
    if (rc == 0) pthread_detach(t);
    return rc;
}

// The checks every register access of a client goes through. 0 when the access may go ahead;
// else the return code, with the text and the reply's slot set.
int check_slot_device(bool has_slot, uint32_t slot, bool has_dev, uint32_t dev, char *text, uint32_t *reply_slot,
                      bool *slot_ok) {
    // A request without a slot means the local card. The reply slot is filled in even for a
    // refusal, and slot_ok says only that the number is in range. On card 3, slot 40 gives slot_ok
    // false; slot 7 gives slot_ok true but is still refused below as a remote card.
    const uint32_t local = local_card_info.slot;
    *slot_ok = false;
    *reply_slot = has_slot ? slot : local;
    if (has_slot && slot > 31) {
        snprintf(text, kTextLen, "Invalid slot value of %d received", int(slot));
        return 1;
    }
    *slot_ok = true;
    // Device 0 is the only one accepted, and leaving the device out has the same effect as naming
    // it.
    if (has_dev && dev != 0) {
        snprintf(text, kTextLen, "Device %d is not supported", int(dev));
        return 1;
    }
    if (*reply_slot != local) {
        snprintf(text, kTextLen, "Slot %d is not local node, operation not supported for remote card",
                 int(*reply_slot));
        return 1;
    }
    return 0;
}

// A register access refused by the library's window check is the client's fault: its own code.
int access_result(int rc, uint32_t offset, const char *what, char *text) {
    // The client can tell its own mistake from a hardware failure by the code: 22 for a bad
    // offset, 1 for any other error, which is reported with its strerror text.
    if (rc == 22) {
        snprintf(text, kTextLen, "Invalid register offset 0x%x: not a 4-byte register inside the I/O FPGA window",
                 offset);
        return 22;
    }
    snprintf(text, kTextLen, "PCI memory %s failed: %s", what, strerror(rc));
    return 1;
}

std::string image_dirs() {
    const char *env = getenv(SWD_IMAGE_DIRS_ENV);
    if (env && *env) return env;
#ifdef SWD_TARGET_SIM
    const char *root = swd_sim_root();
    // With no simulation root the list is empty, and inside() rejects an empty directory, so no
    // path is allowed.
    return root ? std::string(root) + "/images" : std::string();
#else
    return SWD_IMAGE_DIRS_DEFAULT;
#endif
}

// The path passed in must already be resolved, since only the directory is resolved here. A
// directory that is relative or does not exist allows nothing.
bool inside(const std::string &resolved, const std::string &dir) {
    char real[PATH_MAX];
    if (dir.empty() || dir[0] != '/' || !realpath(dir.c_str(), real)) return false;
    std::string d = real;
    if (d == "/") return false;  // a directory list naming "/" allows nothing rather than everything
    // The character after the prefix must be a slash, so a directory /images accepts /images/a.bin
    // but not /images2/a.bin. The directory itself is refused too, as the path has to be longer.
    return resolved.size() > d.size() && resolved.compare(0, d.size(), d) == 0 && resolved[d.size()] == '/';
}

bool inside_any(const std::string &resolved) {
    std::string dirs = image_dirs();
    size_t pos = 0;
    // Walks the colon-separated list; the last entry ends at the string's end. For "/a:/b" (5
    // characters) the entries start at 0 and 3, then pos becomes 6 and the loop stops. An empty
    // entry is passed to inside(), which refuses it.
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        if (inside(resolved, dirs.substr(pos, end - pos))) return true;
        pos = end + 1;
    }
    return false;
}

// The busy check and the claim of the block form one locked step: two requests never both get a
// block. Without the lock neither can be judged: the request is refused, nothing claimed. 0 when
// the block is the request's now, else the answer's code with its text.
int claim_block(sfop_cb_t &b, client_t *c, uint32_t xid, const vidl_upgrade_device &req, uint32_t dev_type,
                bool has_path, char *text) {
    const uint32_t slot = local_card_info.slot;
    // The requester's name is looked up before the lock is taken, which keeps the locked part
    // shorter.
    Who me(c);
    if (swd_node_client_info_lock() != 0) {
        snprintf(text, kReasonLen, "SPI flash operation not started: the client lock is not available");
        vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI ERROR]: %s\n", text);
        return 16;
    }
    if (swd_spiflash_card_busy_locked(&local_card_info, c)) {
        // Cut to the reply's text field where the names are long.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
        if (b.client_hdl) {
            // A block with a client handle is reported by that client's name and PID. The handle
            // is read under the lock, and the disconnect callback clears and destroys handles
            // under the same lock, so it cannot vanish halfway.
            Who holder(static_cast<client_t *>(b.client_hdl));
            snprintf(text, kTextLen,
                     "SPI flash operation already in progress in %s by client %s (PID=%ld), cannot start another "
                     "operation for client %s (PID=%ld)",
                     swd_get_slot_location_str(slot), holder.name, holder.pid, me.name, me.pid);
        } else {
            snprintf(text, kTextLen,
                     "SPI flash operation already in progress in %s by FPD %s operation, cannot start another "
                     "operation for client %s (PID=%ld)",
                     swd_get_slot_location_str(slot), swd_spiflash_cmd_name(b.cmd), me.name, me.pid);
        }
#pragma GCC diagnostic pop
        swd_node_client_info_unlock();
        vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI]: %s\n", text);
        return 4;
    }
    b.is_fpd_req = 0;
    // The handle and the request id are what a later answer needs, because the request callback
    // has returned by the time the operation ends.
    b.client_hdl = c;
    b.req_id = xid;
    memset(b.path_buf, 0, sizeof b.path_buf);
    b.path = nullptr;
    // The path is copied into the block because the handler thread works on after the request
    // message's callback is over. A request without a path leaves b.path null, which differs from
    // an empty string.
    if (has_path) {
        snprintf(b.path_buf, sizeof b.path_buf, "%.*s", int(kPathMax), req.image_path);
        b.path = b.path_buf;
    }
    b.cmd = req.command;
    b.flags = req.flags;
    b.dev_type = dev_type;
    b.slot = slot;
    b.erase_pct = b.prog_pct = b.read_pct = 0;
    b.aux = req.op_param;
    b.me_version = req.me_version;
    swd_node_client_info_unlock();
    return 0;
}

} // namespace

extern "C" {

swd_node_thread_create_fn swd_node_sfop_thread_create = default_thread_create;

// Expects an already resolved path: symbolic links and ".." are not followed here. Null gives 0.
int swd_node_path_in_image_dirs(const char *resolved) { return resolved && inside_any(resolved) ? 1 : 0; }

levm_t *swd_node_service_loop(void) { return service_loop.load(); }
int swd_node_service_endpoint(vidl_vipc_endpoint *ep) {
    // The loop pointer doubles as the ready flag. It is stored after the endpoint is written, so a
    // caller that sees it set also sees the complete endpoint.
    if (!service_loop.load() || !ep) return -1;
    *ep = listening;
    return 0;
}
int swd_node_connected_clients(void) { return int(accepted.size()); }

// Returns 0 if the path may be used, 2 if an image to be read cannot be found, and 22 for any
// other refusal, with the reason in why. The path must not be null; swd_upgrade_device_cb tests
// that first.
int swd_node_check_image_path(const char *path, uint32_t cmd, char *why, size_t size) {
    // Looks at no more than 255 characters: one past the limit is enough to know that the path is
    // too long, however long it is.
    const size_t len = strnlen(path, kPathMax + 1);
    if (len == 0 || len > kPathMax) {
        snprintf(why, size, "Image path is empty or longer than %zu characters", kPathMax);
        return 22;
    }
    // As the reply and the trace show it: a path cannot start a forged line of its own there.
    char shown_buf[SWD_TRACE_TEXT_ROOM(kPathMax)];
    const char *shown = swd_trace_text(path, kPathMax, shown_buf, sizeof shown_buf);
    if (path[0] != '/') {
        snprintf(why, size, "Image path %s is not absolute", shown);
        return 22;
    }
    const bool dump = cmd == SWD_SFOP_DUMP_IMAGE || cmd == SWD_SFOP_DUMP_FLASH;
    struct stat st;
    char real[PATH_MAX];
    // lstat sees the name itself, so a dangling symbolic link counts as existing and is then
    // refused because realpath fails. It is not mistaken for a free name that a dump may create.
    if (lstat(path, &st) == 0) {
        // An existing name: it must be (or lead to) a regular file inside the directories.
        if (!realpath(path, real) || stat(real, &st) != 0 || !S_ISREG(st.st_mode)) {
            snprintf(why, size, "Image path %s is not a regular file", shown);
            return 22;
        }
        // Every existing file is refused for a dump; the tests only choose the most telling
        // reason. Other commands go on to the directory check with the resolved path.
        if (dump) {
            struct stat lst;
            // A second lstat on the given path is needed because st by now describes the file the
            // path leads to, not a link.
            if (lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
                snprintf(why, size, "Image path %s is a symbolic link: a dump never writes through one", shown);
                return 22;
            }
            // A hard link has no path of its own to check: the file may live outside the image
            // directories under another name, and a dump would overwrite it there.
            if (st.st_nlink > 1) {
                snprintf(why, size, "Image path %s has %lu hard links: a dump never writes into a shared file",
                         shown, static_cast<unsigned long>(st.st_nlink));
                return 22;
            }
            // A dump makes a new file: what is there already stays as it is.
            snprintf(why, size, "Image path %s exists already: a dump never overwrites a file", shown);
            return 22;
        }
    } else if (dump && errno == ENOENT) {
        // A dump may create its file: its directory decides.
        std::string dir(path, strrchr(path, '/') - path);
        // A file directly under the root, such as /x.bin, leaves an empty directory part, which
        // has to become "/" before it can be resolved.
        if (dir.empty()) dir.push_back('/');
        if (!realpath(dir.c_str(), real)) {
            snprintf(why, size, "Image directory of %s does not exist", shown);
            return 22;
        }
        // The file does not exist yet, so realpath cannot resolve it. The resolved directory and
        // the last name are joined instead: for /link/new.bin with /link leading to /images, the
        // check below sees /images/new.bin. The extra slash is left out when the directory is the
        // root.
        std::string r = std::string(real) + (strcmp(real, "/") ? "/" : "") + (strrchr(path, '/') + 1);
        snprintf(real, sizeof real, "%s", r.c_str());
    } else {
        snprintf(why, size, "Image file %s not found", shown);
        return 2;
    }
    // Judged on the resolved path, so a link or ".." inside an image directory that leads
    // elsewhere is refused as well.
    if (!inside_any(real)) {
        snprintf(why, size, "Image path %s is outside the image directories", shown);
        return 22;
    }
    return 0;
}

void swd_node_connect_cb(client_t *c, slotwarden_node_server_handle *, int32_t status) {
    if (status != 0) {
        vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI ERROR]: failure in client %p connection with error %d\n",
                    static_cast<void *>(c), int(status));
        return;
    }
    // Taken before the limit check because the refusal below destroys the handle after tracing the
    // name.
    Who w(c);
    if (accepted.size() >= SWD_NODE_MAX_CLIENTS) {
        vtrace_line(slotwarden_vtrace_node_capi, TP,
                    "[NODE CAPI ERROR]: CAPI %s, client %s (PID=%ld,hdl=%p) connection rejected due to max connection "
                    "of %d reached\n",
                    "swd_node_connect_cb", w.name, w.pid, static_cast<void *>(c), int(SWD_NODE_MAX_CLIENTS));
        slotwarden_node_client_disconnect(c, nullptr);
        slotwarden_node_client_handle_destroy(c);
        return;
    }
    // Membership in this set is what makes the disconnect callback act on a handle, so it is added
    // only once the connection is kept.
    accepted.insert(c);
    vtrace_line(slotwarden_vtrace_node_capi, TP,
                "[NODE CAPI]: CAPI %s, client %s (PID=%ld,hdl=%p) connection accepted (total clients connected = %d)\n",
                "swd_node_connect_cb", w.name, w.pid, static_cast<void *>(c), int(accepted.size()));
}

void swd_node_disconnect_cb(client_t *c, int32_t) {
    // A connection refused at the limit was destroyed then: its handle is not touched again.
    if (!accepted.count(c)) return;
    Who w(c);
    // Held until the handle is destroyed. Another thread that uses a client handle under this lock
    // has either finished with it or finds the pointer already cleared.
    lock();
    accepted.erase(c);
    vtrace_line(slotwarden_vtrace_node_capi, TP,
                "[NODE CAPI]: CAPI %s, client %s (PID=%ld,hdl=%p) disconnected (total clients remained = %d)\n",
                "swd_node_disconnect_cb", w.name, w.pid, static_cast<void *>(c), int(accepted.size()));
    // Goes through the whole table without stopping at a match, since a client that registered
    // more than once holds several entries.
    for (swd_hw_arb_notif_entry_t &e : swd_cb.hw_arb_notif) {
        if (e.client_hdl != c) continue;
        e.client_hdl = nullptr;
        e.req_id = 0;
        vtrace_line(slotwarden_vtrace_node_capi, TP,
                    "[NODE CAPI]: Client %s (PID=%ld,hdl=%p) node CAPI connection info for HW arbitration notification "
                    "removed\n",
                    w.name, w.pid, static_cast<void *>(c));
    }
    // A block this client still holds stays busy until the engine releases it; its reply target
    // goes now, so that the engine never answers through a destroyed handle.
    for (sfop_cb_t &b : local_card_info.sfop)
        if (b.client_hdl == c) b.client_hdl = nullptr;
    // Last, after every stored copy of the handle has been cleared and the traces that print its
    // owner are done.
    slotwarden_node_client_handle_destroy(c);
    unlock();
}

// Only traces the error. The tables and the accepted set stay as they are until the disconnect
// callback runs.
void swd_node_error_cb(client_t *c, slotwarden_node_server_handle *, int32_t code) {
    Who w(c);
    vtrace_line(slotwarden_vtrace_node_capi, TP,
                "[NODE CAPI ERROR]: CAPI %s, client %s (PID=%ld,hdl=%p) connection received error code 0x%x\n",
                "swd_node_error_cb", w.name, w.pid, static_cast<void *>(c), unsigned(code));
}

void swd_node_get_cardinfo_cb(client_t *c, vidl_get_cardinfo_msg *, uint32_t xid) {
    trace_call("swd_node_get_cardinfo_cb", c);
    // Both cleared by the builder, the entries as far as it fills them.
    vidl_cardinfo msg;
    // Storage for the card's I/O FPGA entries, supplied by this frame; it has to live until the
    // reply below has been sent.
    vidl_iofpga_info iofpga[SWD_IOFPGA_INST_MAX];
    swd_build_cardinfo_msg(&local_card_info, &msg, iofpga);
    slotwarden_node_cardinfo(c, &msg, 1, 0, xid);
}

void swd_node_reg_hw_arb_notif_cb(client_t *c, vidl_register_hw_arb_notif_msg *, uint32_t xid) {
    trace_call("swd_node_reg_hw_arb_notif_cb", c);
    lock();
    swd_hw_arb_notif_entry_t *free_entry = nullptr;
    // An entry is free when its client handle is null, whatever its request id holds. The same
    // client is not looked for, so a second registration takes a second entry with its own request
    // id.
    for (swd_hw_arb_notif_entry_t &e : swd_cb.hw_arb_notif)
        if (!e.client_hdl) {
            free_entry = &e;
            break;
        }
    if (!free_entry) {
        // When the table is full the reply carries an empty record with no presence bits set, and
        // the error -4 tells the client that it was not registered.
        vidl_hw_arb_info empty{};
        slotwarden_node_hw_arb_info(c, &empty, 1, -4, xid);
        vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI ERROR]: CAPI register_hw_arb_notif_cb too many clients\n");
        unlock();
        return;
    }
    free_entry->client_hdl = c;
    free_entry->req_id = xid;
    unlock();
    vidl_hw_arb_info info{};
    info.slot = local_card_info.slot;
    // The role is read after the entry is stored. In the other order, a change between the two
    // steps would be missing from this reply and would also find no entry to notify. The load is
    // atomic because the role is not protected by the lock released above.
    info.role = swd_atomic_load_u32(&local_card_info.hw_arb_role);
    mark(info, VIDL_HW_ARB_INFO_SLOT_BIT);
    mark(info, VIDL_HW_ARB_INFO_ROLE_BIT);
    slotwarden_node_hw_arb_info(c, &info, 0, 0, xid);
}

void swd_node_unreg_hw_arb_notif_cb(client_t *c, vidl_unregister_hw_arb_notif_msg *, uint32_t xid) {
    trace_call("swd_node_unreg_hw_arb_notif_cb", c);
    Who w(c);
    lock();
    for (swd_hw_arb_notif_entry_t &e : swd_cb.hw_arb_notif) {
        if (e.client_hdl != c) continue;
        vtrace_line(slotwarden_vtrace_node_capi, TP,
                    "[NODE CAPI]: Unregistered client %s (PID=%ld,hdl=%p) from HW arbitration notifications\n",
                    w.name, w.pid, static_cast<void *>(c));
        // Clearing the handle is enough to free the entry; the stale request id is overwritten at
        // the next registration.
        e.client_hdl = nullptr;
    }
    unlock();
    vidl_swd_req_ack ack{};
    // Status 0 is sent even if the client had no entry, so unregistering twice does no harm.
    ack.status = 0;
    mark(ack, VIDL_SWD_REQ_ACK_STATUS_BIT);
    slotwarden_node_unregistered_hw_arb_notif(c, &ack, 1, 0, xid);
}

void swd_node_dev_peek_cb(client_t *c, vidl_dev_peek_msg *m, uint32_t xid) {
    const vidl_dev_peek &req = m->rec;
    char text[kTextLen] = "";
    vidl_dev_peek_done done{};
    bool slot_ok = false;
    // Sets done.slot as well, on refusal too, so the reply names the slot that was asked for or
    // the local one.
    int rc = check_slot_device(has(req, VIDL_DEV_PEEK_SLOT_BIT), req.slot, has(req, VIDL_DEV_PEEK_DEVICE_BIT),
                               req.device, text, &done.slot, &slot_ok);
    uint32_t value = 0;
    if (rc == 0) {
        int err = iofpga_pci_read_memory(req.address, &value);
        if (err != 0) {
            rc = access_result(err, req.address, "read", text);
            // Reset so that a failed read reports 0 and not whatever the library may have left in
            // value.
            value = 0;
        }
    }
    done.ack.status = rc;
    mark(done.ack, VIDL_SWD_REQ_ACK_STATUS_BIT);
    if (rc != 0) {
        // Points into this frame without copying, so the reply has to be sent before the function
        // returns.
        done.ack.error_text = text;
        mark(done.ack, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
        vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI ERROR]: %s\n", text);
    }
    // The address is echoed for any slot number in range, even if the access was refused, and is 0
    // for an invalid slot. All four fields are marked present either way, so a client must look at
    // the ack status before it believes the data.
    done.address = slot_ok ? req.address : 0;
    done.data = value;
    mark(done, VIDL_DEV_PEEK_DONE_ACK_BIT);
    mark(done, VIDL_DEV_PEEK_DONE_SLOT_BIT);
    mark(done, VIDL_DEV_PEEK_DONE_ADDRESS_BIT);
    mark(done, VIDL_DEV_PEEK_DONE_DATA_BIT);
    slotwarden_node_dev_peek_done(c, &done, 1, 0, xid);
}

void swd_node_dev_poke_cb(client_t *c, vidl_dev_poke_msg *m, uint32_t xid) {
    const vidl_dev_poke &req = m->rec;
    char text[kTextLen] = "";
    vidl_dev_poke_done done{};
    bool slot_ok = false;
    int rc = check_slot_device(has(req, VIDL_DEV_POKE_SLOT_BIT), req.slot, has(req, VIDL_DEV_POKE_DEVICE_BIT),
                               req.device, text, &done.slot, &slot_ok);
    if (slot_ok) {
        Who w(c);
        // Traced before the outcome is known, so a poke refused for its device or for a remote
        // slot leaves a record of the value too.
        vtrace_line(slotwarden_vtrace_node_capi, TP,
                    "[NODE CAPI]: CAPI %s, client %s (PID=%ld,hdl=%p) poke for presence map = 0x%x \n",
                    "swd_node_dev_poke_cb", w.name, w.pid, static_cast<void *>(c), req.data);
    }
    if (rc == 0) {
        // The library's result decides: 22 means the offset was rejected, and anything else
        // nonzero is reported as a failed write.
        int err = iofpga_pci_write_memory(req.address, req.data);
        if (err != 0) rc = access_result(err, req.address, "write", text);
    }
    done.ack.status = rc;
    mark(done.ack, VIDL_SWD_REQ_ACK_STATUS_BIT);
    if (rc != 0) {
        done.ack.error_text = text;
        mark(done.ack, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
        vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI ERROR]: %s\n", text);
    }
    done.address = slot_ok ? req.address : 0;
    // This is the requested value sent back, not a read-back of the register; the ack status says
    // whether it was written.
    done.data = slot_ok ? req.data : 0;
    mark(done, VIDL_DEV_POKE_DONE_ACK_BIT);
    mark(done, VIDL_DEV_POKE_DONE_SLOT_BIT);
    mark(done, VIDL_DEV_POKE_DONE_ADDRESS_BIT);
    mark(done, VIDL_DEV_POKE_DONE_DATA_BIT);
    slotwarden_node_dev_poke_done(c, &done, 1, 0, xid);
}

void swd_node_card_reset_cb(client_t *c, vidl_card_reset_msg *m, uint32_t xid) {
    trace_call("swd_node_card_reset_cb", c);
    const vidl_card_reset &req = m->rec;
    const uint32_t mode = req.reset_mode;
    // A missing field and the explicit NONE value are treated alike, as "no boot mode given".
    const uint32_t boot = has(req, VIDL_CARD_RESET_BOOT_MODE_BIT) ? req.boot_mode : SWD_BIOS_BOOT_MODE_NONE;
    const bool boot_given = boot != SWD_BIOS_BOOT_MODE_NONE;
    const bool boot_capable = (local_card_info.flags & SWD_CARD_FLAG_BIOS_BOOT_MODE) != 0;
    const uint32_t type = local_card_info.card_type;
    const uint32_t local = local_card_info.slot;
    char text[kReasonLen] = "";
    int rc = 0;

    // Sets status 2, meaning that the request was turned down and nothing was started. A failed
    // hardware call gets status 1 from run.
    auto refuse = [&](const char *fmt, auto... args) {
        rc = 2;
        // A message without arguments is printed through "%s", so a percent sign in it would stay
        // plain text.
        if constexpr (sizeof...(args) == 0)
            snprintf(text, sizeof text, "%s", fmt);
        else
            snprintf(text, sizeof text, fmt, args...);
        vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI ERROR]: %s\n", text);
    };
    // The hardware call is the argument, so it has already run and filled text by the time this
    // body traces it. Returns true on success, which lets set_boot_mode gate the reset that
    // follows.
    auto run = [&](int result) {
        if (result != 0) {
            rc = 1;
            vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI ERROR]: %s\n", text);
        }
        return result == 0;
    };
    auto set_boot_mode = [&] {
        vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI]: Setting BIOS boot mode to %d for local node\n",
                    int(boot));
        return run(iofpga_local_set_bios_boot_mode(type, boot, text, sizeof text));
    };

    // The service acts on this card alone: a request naming another slot must not reset this one.
    if (has(req, VIDL_CARD_RESET_SLOT_BIT) && req.slot != local && req.slot != SWD_SLOT_LOCAL_ALIAS) {
        refuse("Slot %d is not local node, operation not supported for remote card", int(req.slot));
    } else if (mode == SWD_RESET_COLD) {
        // A cold reset takes no boot mode on any card, so the card's capability flag is not
        // consulted here.
        if (boot_given) {
            rc = 2;
            snprintf(text, sizeof text, "BIOS boot mode not supported for CARD_COLD_RESET mode");
            vtrace_line(slotwarden_vtrace_node_capi, TP,
                        "[NODE CAPI ERROR]: BIOS boot mode setting not supported for CARD_COLD_RESET mode\n");
        } else {
            vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI]: Card COLD_RESET started on local node\n");
            run(iofpga_local_cold_reset(type, text, sizeof text));
        }
    } else if (mode == SWD_RESET_WARM || mode == SWD_RESET_POWER_OFF) {
        // A boot mode the card cannot take is refused rather than dropped before a reset.
        if (boot_given && !boot_capable) {
            refuse("BIOS boot mode not supported on this card, %s not started",
                   mode == SWD_RESET_WARM ? "WARM_RESET" : "POWER_OFF");
        } else if (!boot_given || set_boot_mode()) {
            // Reached only if no boot mode was asked for or it has just been set. If setting it
            // fails, no reset is started and the reply carries status 1 with that failure's text.
            if (mode == SWD_RESET_WARM) {
                vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI]: Card WARM_RESET started on local node\n");
                run(iofpga_local_warm_reset(type, text, sizeof text));
            } else {
                vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI]: Card POWER_OFF started on local node\n");
                run(iofpga_local_power_off(type, text, sizeof text));
            }
        }
    } else if (mode == SWD_RESET_SET_BOOT_MODE) {
        if (!boot_given)
            refuse("No BIOS boot mode given, nothing set");
        else if (!boot_capable)
            refuse("BIOS boot mode not supported on this card");
        else
            set_boot_mode();
    } else if (mode == SWD_RESET_ZAPDISK) {
        refuse("ZAPDISK not supported by the node-scope service");
    } else {
        rc = 2;
        snprintf(text, sizeof text, "Reset mode not supported");
        vtrace_line(slotwarden_vtrace_node_capi, TP,
                    "[NODE CAPI ERROR]: Received reset request with unsupported reset mode of %d\n", int(mode));
    }

    vidl_card_reset_done done{};
    done.ack.status = rc;
    mark(done.ack, VIDL_SWD_REQ_ACK_STATUS_BIT);
    if (rc != 0) {
        done.ack.error_text = text;
        mark(done.ack, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
    }
    done.reset_mode = mode;
    // The reply names the local slot even if the request was refused for naming another, and the
    // boot mode field holds NONE if none was given.
    done.slot = local;
    done.boot_mode = boot;
    mark(done, VIDL_CARD_RESET_DONE_ACK_BIT);
    mark(done, VIDL_CARD_RESET_DONE_RESET_MODE_BIT);
    mark(done, VIDL_CARD_RESET_DONE_SLOT_BIT);
    mark(done, VIDL_CARD_RESET_DONE_BOOT_MODE_BIT);
    slotwarden_node_card_reset_done(c, &done, 1, 0, xid);
}

void swd_upgrade_device_cb(client_t *c, vidl_upgrade_device_msg *m, uint32_t xid) {
    trace_call("swd_upgrade_device_cb", c);
    const vidl_upgrade_device &req = m->rec;
    const uint32_t idx = req.device, cmd = req.command, slot = local_card_info.slot;
    char text[kReasonLen] = "";
    int rc = 0;
    const bool has_path = has(req, VIDL_UPGRADE_DEVICE_IMAGE_PATH_BIT) && req.image_path;
    // "Every device" is the whole flash of device 0's chip: only a whole-flash dump reads it, and
    // it takes device 0's block.
    const bool whole_flash = idx == SWD_SFOP_DEV_ALL && cmd == SWD_SFOP_CMD_DUMP_FLASH;
    // Picks the block to claim, while the reply keeps the client's own device value: a whole-flash
    // dump uses block 0 but is answered with SWD_SFOP_DEV_ALL.
    const uint32_t blk_idx = whole_flash ? 0 : idx;

    if (idx >= SWD_SFOP_MAX && !whole_flash) {
        // Checked first: the block index comes from the client.
        rc = 22;
        snprintf(text, sizeof text, "Invalid device index %u", idx);
    } else if (has_path && (rc = swd_node_check_image_path(req.image_path, cmd, text, sizeof text)) != 0) {
    } else {
        sfop_cb_t &b = local_card_info.sfop[blk_idx];
        // On a refusal the block belongs to somebody else or was not claimed, so it must not be
        // finished here; only the code and the text go into the reply.
        rc = claim_block(b, c, xid, req, blk_idx, has_path, text);
        if (rc == 0) {
            // From a successful start on, the block belongs to the new thread and this callback
            // must not touch it again.
            if (swd_node_sfop_thread_create(swd_spiflash_handler_thread, &b) == 0) {
                vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI]: Slotwarden SPI Flash Handler thread started\n");
                return;  // the handler thread answers
            }
            rc = 17;
            snprintf(text, sizeof text, "Failed to start SPI Flash Handler thread");
            vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI]: %s\n", text);
            // The block was claimed above and no thread will release it, so it is given back here.
            // Otherwise it would stay busy for later requests. The answer itself is sent below.
            swd_spiflash_finish(&b, nullptr);
        }
    }
    // Codes 4, 16 and 17 were traced where they arose; only the argument and path refusals still
    // need a trace.
    if (rc == 22 || rc == 2) vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI ERROR]: %s\n", text);

    // Only refusals and failed starts get here, because a started operation has already returned.
    // Every such request still gets exactly one reply from this callback.
    vidl_upgrade_device_done done{};
    done.device = idx;
    done.rc = rc;
    done.command = cmd;
    done.slot = slot;
    mark(done, VIDL_UPGRADE_DEVICE_DONE_DEVICE_BIT);
    mark(done, VIDL_UPGRADE_DEVICE_DONE_RC_BIT);
    mark(done, VIDL_UPGRADE_DEVICE_DONE_COMMAND_BIT);
    mark(done, VIDL_UPGRADE_DEVICE_DONE_SLOT_BIT);
    if (rc != 0) {
        done.error_text = text;
        mark(done, VIDL_UPGRADE_DEVICE_DONE_ERROR_TEXT_BIT);
    }
    slotwarden_node_upgrade_device_done(c, &done, 1, 0, xid);
}

// Body of the service thread. A failure during set-up dumps and aborts the process, so the daemon
// does not run on without this service.
void *slotwarden_node_capi_server_thread(void *) {
    swd_set_thread_name("Node CAPI");
    levm_t *loop = levm_create("slotwarden_node_capi", 0);
    if (!loop) {
        vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI ERROR]: Unable to instantiate server levm. Exiting ...\n");
        swd_dump_and_abort();
    }
    slotwarden_node_server_handle *s = nullptr;
    if (int32_t rc = slotwarden_node_server_handle_create(&s, loop, nullptr)) {
        vtrace_line(slotwarden_vtrace_node_capi, TP,
                    "[NODE CAPI ERROR]: Unable to instantiate slotwarden server.exited handle (err=0x%x). Exiting ...\n",
                    unsigned(rc));
        swd_dump_and_abort();
    }
    vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI]: Starting Slotwarden Node Scope CAPI Server\n");
    // All callbacks are in place before the server is activated, so the first client to connect
    // already finds its handlers.
    slotwarden_node_server_set_connect_callback(s, swd_node_connect_cb);
    slotwarden_node_server_set_disconnect_callback(s, swd_node_disconnect_cb);
    slotwarden_node_server_set_error_callback(s, swd_node_error_cb);
    slotwarden_node_server_set_get_cardinfo_callback(s, swd_node_get_cardinfo_cb);
    slotwarden_node_server_set_register_hw_arb_notif_callback(s, swd_node_reg_hw_arb_notif_cb);
    slotwarden_node_server_set_unregister_hw_arb_notif_callback(s, swd_node_unreg_hw_arb_notif_cb);
    slotwarden_node_server_set_dev_peek_callback(s, swd_node_dev_peek_cb);
    slotwarden_node_server_set_dev_poke_callback(s, swd_node_dev_poke_cb);
    slotwarden_node_server_set_card_reset_callback(s, swd_node_card_reset_cb);
    slotwarden_node_server_set_upgrade_device_callback(s, swd_upgrade_device_cb);

    SwdActivation a(VIPC_SCOPE_NODE, false, 0);
    if (slotwarden_node_server_activate(s, &a.act) == -1) {
        levm_destroy(loop);
        vtrace_line(slotwarden_vtrace_node_capi, TP,
                    "[NODE CAPI ERROR]: Unable to activate Slotwarden Node Scope Server. Exiting ...\n");
        swd_dump_and_abort();
    }
    vtrace_line(slotwarden_vtrace_node_capi, TP, "[NODE CAPI]: Slotwarden Node Scope CAPI Server Activated\n");
    vipc_get_local_endpoint(slotwarden_node_server_get_transport(s), &listening);
    // Publishing the loop is the last step: swd_node_service_loop and swd_node_service_endpoint
    // report the service as ready from here on, and the endpoint was stored one line earlier.
    service_loop.store(loop);
    levm_block(loop);
    // The loop is meant to run for the life of the process, so its return is treated as fatal.
    abort();
}

void slotwarden_node_service_start(void) {
    // The lock has to exist before the thread can deliver a callback that takes it. pthread_once
    // keeps a repeated call from initialising a mutex that may be in use.
    pthread_once(&lock_once, init_lock);
    pthread_t t;
    if (pthread_create(&t, nullptr, slotwarden_node_capi_server_thread, nullptr) != 0) {
        vtrace_line(slotwarden_vtrace_node_capi, TP,
                    "[NODE CAPI ERROR]: Failed to created Slotwarden Node Scope CAPI server thread!. Exiting ...\n");
        swd_dump_and_abort();
    }
    // Nothing waits for the service thread, which has no normal end.
    pthread_detach(t);
}

} // extern "C"

// Every call site above took a number of this area's block (the lifecycle's blocks start at 1100).
static_assert(SWD_TP_BASE_NODE + __COUNTER__ < 1000, "trace-point block of the node-scope service");
