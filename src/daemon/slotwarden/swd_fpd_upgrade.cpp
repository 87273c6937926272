// FPD driver binding and the upgrade queue. The driver's callbacks run on whatever thread the
// driver uses; an upgrade request becomes a queue message of card and device indexes, which the
// "FPD Upgrade" thread checks against the card records before it claims the device's operation
// block and starts the handler. One request per device at a time: a second one is refused while
// the first waits in the queue or runs.
#include "swd_fpd_upgrade.h"

#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "iofpga_access.h"
#include "swd_core.h"
#include "swd_daemon.h"
#include "swd_fpd_vpmi.h"
#include "swd_hal.h"
#include "swd_msgs.h"
#include "swd_node_service.h"
#include "swd_obfl.h"
#include "swd_seams.h"
#include "swd_spiflash.h"
#include "swd_trace.h"
#include "swd_util.h"
#include "vtrace.h"

#define TP (SWD_TP_BASE_FPD_DRV + __COUNTER__)

// The queue is created with this message size, and swd_fpd_upgrade_take refuses a message of
// another length, so both ends depend on it.
static_assert(sizeof(swd_fpd_upg_msg_t) == 32, "a queued request is 32 bytes on every target");

namespace {

// Read once per driver init by swd_fpd_drv_init_one, which keeps the single bit in
// card->golden_locking.
constexpr uint32_t kGoldenLockReg = 0x30C, kGoldenLockBit = 30;
constexpr uint32_t kFlagsFpdProgram = SWD_SFOP_FLAG_FORCE | SWD_SFOP_FLAG_COMPARE | 0x8;
// The code handed to the driver's download callback for a request that was accepted but whose
// handler did not start.
constexpr uint32_t kCodeNotStarted = 11;
// The attribute bits the driver may set, 0x1E together; other bits it passes are dropped. The
// trace in swd_fpd_drv_set_attribute_cb names each of them.
constexpr uint32_t kAttrBits = 0x10 | 0x2 | 0x4 | 0x8;

// Stays -1 when the queue could not be opened. Atomic because init stores it while driver threads
// may be loading it in the request callback.
std::atomic<mqd_t> queue_fd{mqd_t(-1)};
// Set once inside the call_once of swd_fpd_upgrade_init and left alone afterwards, so the pointer
// from swd_fpd_upgrade_queue_name stays good after init.
std::string queue_name;
// A request of the device waits in the queue: the FPD record's request fields are its.
std::atomic<uint8_t> queued[SWD_MAX_SLOTS][SWD_SFOP_MAX];

const char *loc_of(const swd_card_info_t *card) { return card->location_name; }

// Returns a string by value because the buffer is local; callers use c_str() within the same trace
// call, while the temporary still lives.
std::string eid_text(const inv_eid_t *eid) {
    char buf[128];
    return eid ? inv_util_dump_inv_eid_to_string(eid, buf, sizeof buf) : "(none)";
}

// The FPD of an EID on the local card, and that card; NULL (traced by the lookup) when unknown.
fpd_data_t *fpd_of(const inv_eid_t *eid, swd_card_info_t **card) {
    *card = swd_fpd_get_card_info(SWD_FPD_LOCAL_CARD_INDEX);
    // *card is set even when the FPD is not found, which lets a caller tell an unknown card from
    // an unknown FPD.
    return *card ? swd_fpd_find_data_by_eid(SWD_FPD_LOCAL_CARD_INDEX, eid) : nullptr;
}

// The checks of the state, status, abort, failure-log and attribute callbacks: the EID, then the
// callback's other pointer (args_ok false when it is NULL).
fpd_data_t *checked_fpd(const inv_eid_t *eid, swd_card_info_t **card, bool args_ok = true) {
    if (!eid) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Null EID received\n");
        return nullptr;
    }
    fpd_data_t *fpd = fpd_of(eid, card);
    if (!fpd) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Failed to get FPD data for EDI %s\n", eid_text(eid).c_str());
        return nullptr;
    }
    if (!args_ok) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Null pointer received\n");
        return nullptr;
    }
    return fpd;
}

const char *yes_no(bool v) { return v ? "YES" : "NO"; }

// Which record of the card says whether the device type runs its backup image, and its text.
struct BackupSource {
    // A NULL flag means the device type has no backup record; both users test it before reading
    // through it.
    const uint8_t *flag = nullptr;
    const char *text = nullptr;
    bool bootldr = false;
};
// Lists fewer types than swd_fpd_get_running_version: type 3 takes its running version from
// bootldr but has no backup source here. Types 10 and 14 share one record, which matters to
// swd_fpd_log_backup_loaded.
BackupSource backup_source(const swd_card_info_t *card, uint32_t dev_type) {
    switch (dev_type) {
    case 0: return {&card->iofpga[0].running_backup, card->iofpga[0].backup_text};
    case 2: return {&card->bootldr.running_backup, card->bootldr.backup_text, true};
    case 4: case 8: return {&card->iofpga[1].running_backup, card->iofpga[1].backup_text};
    case 6: return {&card->iofpga[2].running_backup, card->iofpga[2].backup_text};
    case 10: case 14: return {&card->xilinx_flash.running_backup, card->xilinx_flash.backup_text};
    case 12: return {&card->stats_flash.running_backup, card->stats_flash.backup_text};
    default: return {};
    }
}

uint32_t hw_major_of(const swd_card_info_t *card) { return card->hw_version >> 16; }
uint32_t hw_minor_of(const swd_card_info_t *card) { return card->hw_version & 0xFFFF; }

// Whether the engine reports start and result of this card's request to the driver.
uint8_t is_fpd_upgrade(swd_card_info_t *card) {
    // Starts as yes, takes the HAL hook's answer where there is one, and is then forced to 0 for
    // two boards with early hardware. Board 27061 with hw_version 0x000000C9 is 0.201 and gives 0;
    // 0x000000CA is 0.202 and keeps the earlier answer. The result travels in the message and
    // becomes is_fpd_req in the operation block.
    uint8_t v = 1;
    auto sjtag = swd_hal ? reinterpret_cast<uint8_t (*)(swd_card_info_t *)>(swd_hal->hal_get_fc_sjtag_flag) : nullptr;
    if (sjtag)
        v = sjtag(card);
    else
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: FPDIN: (Case: NOT_FC) \n\n");
    const uint32_t major = hw_major_of(card), minor = hw_minor_of(card);
    if (card->board_type == 27061 && major == 0 && minor <= 201) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: FPDIN: PROTO BOARD UPGRADE NOT VALID for brume-100-base\n\n");
        v = 0;
    } else if (card->board_type == 27068 && major == 0 && minor <= 1) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: FPDIN: PROTO BOARD UPGRADE NOT VALID for brume-mod \n\n");
        v = 0;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP,
                "[FPD]: FPDIN: board_type: %x, is_upgrade: %d, hw_cbits: 0x%lx,0x%lx,0x%lx major_hw_ver %d, minor_hw_ver %d, \n",
                card->board_type, int(v), (unsigned long)card->hw_change_bits[0], (unsigned long)card->hw_change_bits[1],
                (unsigned long)card->hw_change_bits[2], int(major), int(minor));
    return v;
}

// A simulated card's queue is its own: several daemons share the host.
std::string pick_queue_name() {
    const char *env = getenv(SWD_FPD_UPG_QUEUE_ENV);
    if (env && *env) {
        const size_t n = strlen(env);
        // A name needs a leading slash, at least one character after it and no second slash: "/a"
        // is taken, while "/" and "/a/b" are traced and the choice falls through to the names
        // below.
        if (env[0] == '/' && n > 1 && n < NAME_MAX && !strchr(env + 1, '/')) return env;
        char shown[96];
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s=\"%s\" is not a queue name (\"/name\"): using the default\n",
                    SWD_FPD_UPG_QUEUE_ENV, swd_trace_text(env, 64, shown, sizeof shown));
    }
    if (const char *root = swd_sim_root()) {
        // The name depends on nothing but the root path: the same root gives the same 16 hex
        // digits each time, so a restarted daemon finds and unlinks its own leftover queue.
        uint64_t h = 1469598103934665603ull;
        for (const char *p = root; *p; ++p) h = (h ^ uint8_t(*p)) * 1099511628211ull;
        char name[64];
        snprintf(name, sizeof name, "%s.%016llx", SWD_FPD_UPG_QUEUE, (unsigned long long)h);
        return name;
    }
    return SWD_FPD_UPG_QUEUE;
}

// Takes requests one after another for the life of the daemon. It loads the descriptor once, so
// init must store queue_fd before it creates this thread.
void *upgrade_thread(void *) {
    swd_set_thread_name("FPD Upgrade");
    const mqd_t q = queue_fd.load();
    mq_attr attr{};
    if (mq_getattr(q, &attr) != 0) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Unable to open Slotwarden FPD Upgrade Message Queue - %s\n",
                    strerror(errno));
        return nullptr;
    }
    // mq_receive fails with EMSGSIZE when the buffer is smaller than the queue's message size, so
    // the buffer follows the queue's own attribute and is at least one request long.
    std::vector<char> buf(size_t(std::max<long>(attr.mq_msgsize, sizeof(swd_fpd_upg_msg_t))));
    for (;;) {
        const ssize_t n = mq_receive(q, buf.data(), buf.size(), nullptr);
        if (n < 0) {
            // A signal that breaks the wait is no fault of the queue, so the receive is repeated;
            // other errors end the thread.
            if (errno == EINTR) continue;
            vtrace_line(slotwarden_vtrace_fpd, TP,
                        "[FPD] ERROR: Unable to retrieve message from Slotwarden FPD Upgrade Message Queue - %s\n",
                        strerror(errno));
            return nullptr;
        }
        // The result is not needed here: swd_fpd_upgrade_take traces refusals itself and tells the
        // driver where an FPD record is known.
        swd_fpd_upgrade_take(buf.data(), long(n));
    }
}

// Clears the waiting mark of one device, so the next request for it can be queued. The range test
// keeps indexes outside the table from writing past it.
void release(uint32_t slot, uint32_t dev) {
    if (slot < SWD_MAX_SLOTS && dev < SWD_SFOP_MAX) queued[slot][dev].store(0);
}

} // namespace

extern "C" {

const char *swd_fpd_upgrade_queue_name(void) { return queue_name.c_str(); }

void swd_fpd_upgrade_init(void) {
    static std::once_flag once;
    // Later calls do nothing, also when the first one failed to open the queue or start the
    // thread; nothing here is tried a second time.
    std::call_once(once, [] {
        queue_name = pick_queue_name();
        const char *name = queue_name.c_str();
        // A queue left by an earlier run would make the exclusive open below fail, so its name is
        // removed first. An error for a name that does not exist is of no interest.
        mq_unlink(name);
        mq_attr attr{};
        attr.mq_maxmsg = SWD_FPD_UPG_QUEUE_DEPTH;
        attr.mq_msgsize = sizeof(swd_fpd_upg_msg_t);
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Creating message queue %s: flags=%d, maxmsg = %d, mgsize = %d, curmsg = %d\n",
                    name, int(attr.mq_flags), int(attr.mq_maxmsg), int(attr.mq_msgsize), int(attr.mq_curmsgs));
        // Exclusive and private: a queue someone else made between the unlink and the open is not
        // taken, and no other user can put requests in.
        const mqd_t q = mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
        if (q == mqd_t(-1)) {
            // Saved before the getrlimit calls, which may change errno. The limits go into the
            // message because on Linux a queue's size counts against RLIMIT_MSGQUEUE and its
            // descriptor against RLIMIT_NOFILE.
            const int err = errno;
            rlimit mq{}, nofile{};
            getrlimit(RLIMIT_MSGQUEUE, &mq);
            getrlimit(RLIMIT_NOFILE, &nofile);
            char text[SWD_ERRBUF_LEN];
            snprintf(text, sizeof text,
                     "Failed to open message queue %s - %s (errno = %d, RLIMIT_MSGQUEUE: soft %d / hard %d, RLIMIT_NOFILE: soft %d / hard %d)",
                     name, strerror(err), err, int(mq.rlim_cur), int(mq.rlim_max), int(nofile.rlim_cur),
                     int(nofile.rlim_max));
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s\n", text);
            swd_syslog_init_failure(text);
        } else {
            // The daemon holds the queue now; without a name nothing is left behind when it ends.
            mq_unlink(name);
            queue_fd = q;
        }
        // The client is started even when the queue failed to open. Upgrade requests are then
        // refused with 22 in the request callback, while version and status callbacks do not need
        // the queue.
        if (swd_fpd_client_start() != 0) return;
        if (queue_fd.load() == mqd_t(-1)) return;
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Starting Slotwarden FPD Upgrade thread ...\n");
        pthread_t t;
        const int rc = pthread_create(&t, nullptr, upgrade_thread, nullptr);
        if (rc != 0) {
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Failed to created Slotwarden FPD Upgrade thread - %s\n",
                        strerror(rc));
            return;
        }
        // Nobody joins this thread, so it is detached and its resources go when it ends.
        pthread_detach(t);
    });
}

// Tells the driver, through the download callback of the block's FPD, that an accepted request did
// not start. A failure of that callback is traced and goes no further, as there is nobody else to
// report it to.
void swd_fpd_notify_download_failure(const sfop_cb_t *blk, const char *text) {
    if (!blk) return;
    const int rc = swd_fpd_call_download_cb(blk->fpd, kCodeNotStarted, text);
    if (rc != 0)
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD] ERROR: Error returned by the fpd_drv_image_download_cb routine (rc = 0x%x) for error = '%s'\n",
                    unsigned(rc), text ? text : "");
}

// Turns one queue message into a running handler: check the message, find card and FPD, claim the
// device's operation block, clear the waiting mark, start the thread. Returns 0 when the handler
// was started, 4 when another flash operation holds the card, 22 for a request that does not fit,
// and 11 for a missing card or a failed start.
int swd_fpd_upgrade_take(const void *data, long len) {
    swd_fpd_upg_msg_t m;
    if (!data || len != long(sizeof m)) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Upgrade request of %ld bytes refused: a request is %d bytes\n",
                    len, int(sizeof m));
        return 22;
    }
    // Copied out because the receive buffer is plain bytes with no promise of the struct's
    // alignment. The length was checked first, so the copy stays inside the buffer.
    memcpy(&m, data, sizeof m);
    // slot and dev_type index the queued marks and the card's operation blocks further down, so
    // they are checked before either is touched.
    if (m.slot >= SWD_MAX_SLOTS || m.dev_type >= SWD_SFOP_MAX || m.cmd != SWD_SFOP_CMD_PROGRAM) {
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD] ERROR: Upgrade request refused: slot %u, device type %u, command %u out of range\n", m.slot,
                    m.dev_type, m.cmd);
        return 22;
    }
    swd_card_info_t *card = swd_get_card_info(m.slot);
    if (!card) {
        // Without the card there is no FPD record, hence no driver to tell.
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Cannot find card info structure for %s\n",
                    swd_get_slot_location_str(m.slot));
        release(m.slot, m.dev_type);
        return 11;
    }
    fpd_data_t *fpd = nullptr;
    // The message names the FPD by device type, not by table position, since a discovery between
    // queuing and taking may have rebuilt the table. The first record of that type is used.
    for (uint32_t i = 0; i < std::min(card->fpd_count, SWD_FPD_MAX) && !fpd; ++i)
        if (card->fpd[i].dev_type == m.dev_type) fpd = &card->fpd[i];
    if (!fpd) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Upgrade request refused: %s has no FPD of device type %u\n",
                    loc_of(card), m.dev_type);
        release(m.slot, m.dev_type);
        return 22;
    }
    sfop_cb_t blk{};
    blk.is_fpd_req = m.is_fpd_upgrade ? 1 : 0;
    blk.cmd = m.cmd;
    blk.flags = m.flags;
    blk.dev_type = m.dev_type;
    blk.slot = m.slot;
    blk.fpd = fpd;
    // The message has no room for a path, so it comes from the FPD record. The waiting mark has
    // kept a second request from overwriting it since this one was accepted.
    blk.path = fpd->image_path;
    blk.fpd_req_num = m.req_num;
    blk.me_version = m.me_version;
    const char *img = swd_spiflash_image_name(m.slot, m.dev_type);
    // Claim first, release second. From the claim on, swd_spiflash_fpd_busy answers for the
    // device; clearing the mark earlier would leave a gap in which a second request could
    // overwrite the record's path and versions.
    const int claimed = swd_spiflash_claim_fpd_block(card, &blk);
    release(m.slot, m.dev_type);
    if (claimed != 0) {
        char text[SWD_ERRBUF_LEN];
        if (claimed == 4)
            snprintf(text, sizeof text, "%s upgrade not started: an SPI flash operation is in progress on %s", img,
                     loc_of(card));
        else
            snprintf(text, sizeof text, "%s upgrade not started: Unable to copy rcv_sfop_cb to card sfop_cb", img);
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s: %s\n", loc_of(card), text);
        // The request callback has already returned 0 to the driver, so the download callback is
        // the way left to report that the upgrade did not start.
        swd_fpd_notify_download_failure(&blk, text);
        return claimed == 4 ? 4 : 11;
    }
    // The handler gets the card's own block, since blk goes away when this function returns while
    // the thread runs on.
    sfop_cb_t *card_blk = &card->sfop[m.dev_type];
    if (fpd->upg_timeout && fpd->drv_ctx) swd_fpd_extend_timeout(fpd, img);
    // Stored before the handler runs: its final report to the driver can come before this thread
    // would get back from starting it, and a reader must then see the request it answers.
    const uint32_t prev_req = swd_atomic_load_u32(&card->fpd_last_req_num);
    if (m.is_fpd_upgrade) swd_atomic_store_u32(&card->fpd_last_req_num, m.req_num);
    const int rc = swd_node_sfop_thread_create(swd_spiflash_handler_thread, card_blk);
    if (rc != 0) {
        // The number was stored ahead of the start, so a failed start puts the previous one back;
        // otherwise the card would show a request that never ran.
        if (m.is_fpd_upgrade) swd_atomic_store_u32(&card->fpd_last_req_num, prev_req);
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Failed to start SPI flash upgrade thread\n");
        // The claimed block is finished before the driver hears of the failure, and the notice
        // uses the local blk, because card_blk is no longer this request's after that.
        swd_spiflash_finish(card_blk, nullptr);
        swd_fpd_notify_download_failure(&blk, "Failed to start SPI flash upgrade thread");
        return 11;
    }
    return 0;
}

// ---- Driver binding -----------------------------------------------------------------------------

void swd_fpd_log_backup_loaded(const char *location, fpd_data_t *fpd, swd_card_info_t *card) {
    // Logs once for each spell on the backup image: backup_logged is set with the message and
    // cleared when the device is found off its backup, so a later fallback is logged again.
    if (!fpd || !card) return;
    const BackupSource src = backup_source(card, fpd->dev_type);
    // Type 14 reads the same xilinx_flash record as type 10, so logging it as well would give two
    // messages for one image.
    if (!src.flag || fpd->dev_type == 14) return;
    bool runs_backup = *src.flag != 0;
    // A trust-anchor card's I/O FPGA backup is the trust-anchor's business.
    if ((fpd->dev_type == 0 || fpd->dev_type == 8) && swd_card_has_trz_fpga(card->board_type)) runs_backup = false;
    if (!runs_backup) {
        fpd->backup_logged = 0;
        return;
    }
    if (fpd->backup_logged) return;
    const ysm_msg_rec_t *rec =
        src.bootldr ? ysm_msg_rec_slotwarden_backup_bootloader_loaded_getfn() : ysm_msg_rec_slotwarden_backup_iofpga_loaded_getfn();
    ysm_errmsg(rec, 3, location, src.text);
    fpd->backup_logged = 1;
}

// Registers one FPD with the driver: clears the old context, refreshes the golden locking value,
// fills the registration record and calls fpd_drv_init. Returns the driver's code, or 22 for a
// NULL argument. On failure drv_ctx stays NULL, which swd_fpd_upgrade_take tests before it extends
// a timeout.
int swd_fpd_drv_init_one(fpd_data_t *fpd, swd_card_info_t *card, void *user_data) {
    if (!fpd || !card) return 22;
    fpd_drv_reg_t reg{};
    fpd->drv_ctx = nullptr;
    // A block some operation holds is left alone: clearing it would pull the request out from
    // under its handler.
    if (swd_node_client_info_lock() == 0) {
        // Both fields are looked at under the client info lock, so the idle test and the clearing
        // cannot be split by another holder of that lock. If the lock cannot be taken, the block
        // is left as it is.
        if (card->sfop[0].cmd == 0 && !card->sfop[0].client_hdl) card->sfop[0] = sfop_cb_t{};
        swd_node_client_info_unlock();
    }
    uint32_t reg_val = 0;
    const int rrc = iofpga_pci_read_memory(kGoldenLockReg, &reg_val);
    if (rrc != 0) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: FPDIN:Unable to read the golden locking status register info (rc=%d)\n\n",
                    rrc);
        // An unreadable register counts as not locked and does not stop the driver init.
        swd_atomic_store_u32(&card->golden_locking, 0);
    } else {
        // Bit 30 alone is kept: a register value of 0x40000000 gives 1, and 0x3FFFFFFF gives 0.
        swd_atomic_store_u32(&card->golden_locking, (reg_val >> kGoldenLockBit) & 1);
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: FPDIN :board_type = %d, reg_val = %x,Golden_locking_data = %d\n\n",
                int(card->board_type), reg_val, int(card->golden_locking));
    const inv_eid_t own = swd_fpd_inv_eid(fpd);
    inv_eid_t copy;
    inv_util_copy_eid_to_eid(&copy, &own);
    memcpy(reg.eid, &copy, sizeof reg.eid);
    static_assert(sizeof reg.eid == sizeof(inv_eid_t), "the record holds a whole inventory EID");
    // The precision limits how much is read as well as written, leaving room for the terminator in
    // reg.name.
    snprintf(reg.name, sizeof reg.name, "%.*s", int(sizeof reg.name - 1), fpd->name);
    reg.name_len = fpd->name_len;
    memcpy(reg.node_id, &swd_cb.nodeid, sizeof reg.node_id);
    reg.board_type = card->board_type;
    snprintf(reg.card_name, sizeof reg.card_name, "%.*s", int(SWD_PID_COPY_MAX), card->pid);
    reg.hw_major = fpd->hw_major;
    reg.hw_minor = fpd->hw_minor;
    reg.user_data = user_data;
    // All seven callbacks are set before fpd_drv_init, since the driver learns them from this
    // record and calls them on threads of its own.
    reg.get_image_version = swd_fpd_drv_get_image_version_cb;
    reg.upgrade_request = swd_fpd_drv_upgrade_request_cb;
    reg.set_attribute = swd_fpd_drv_set_attribute_cb;
    reg.abort_cb = swd_fpd_drv_abort_cb;
    reg.set_state = swd_fpd_drv_set_state_cb;
    reg.report_status = swd_fpd_drv_report_status_cb;
    reg.obfl_log = swd_fpd_drv_obfl_log_cb;
    void *ctx = nullptr;
    const int rc = fpd_drv_init(&reg, &ctx);
    const char *loc = loc_of(card);
    if (rc != 0) {
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD] ERROR: FPD driver init failed for %s on %s: cardname = %s, cardtype=(0x%x), hw_ver=%d.%d, state_set = %s, rc = 0x%x\n",
                    fpd->name, loc, reg.card_name, card->board_type, int(fpd->hw_major), int(fpd->hw_minor),
                    swd_fpd_state_name(fpd->state), unsigned(rc));
    } else {
        // Stored with release order, so a thread that loads the pointer with acquire also sees
        // what fpd_drv_init wrote behind it.
        __atomic_store_n(&fpd->drv_ctx, ctx, __ATOMIC_RELEASE);
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD]: FPD driver init done for %s on %s: cardname = %s, cardtype=(0x%x), hw_ver=%d.%d, state_set=%s\n",
                    fpd->name, loc, reg.card_name, card->board_type, int(fpd->hw_major), int(fpd->hw_minor),
                    swd_fpd_state_name(fpd->state));
    }
    // Runs after a failed init too: which image a device booted from does not depend on the
    // driver.
    swd_fpd_log_backup_loaded(loc, fpd, card);
    return rc;
}

// Registers the card's FPDs from the highest upgrade sequence down to 0, then switches on the
// optional driver features the HAL asks for. Calling it again is harmless to finished records,
// because just those in state READY are registered.
void swd_fpd_drv_init_all(swd_card_info_t *card) {
    if (!card) return;
    const char *loc = loc_of(card);
    const uint32_t count = std::min(card->fpd_count, SWD_FPD_MAX);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: FPD init started for card in %s with FPD count of %d\n", loc, int(count));
    // Each registration copies swd_cb.nodeid, so without a valid node ID no FPD is registered and
    // the features below stay untouched.
    if (swd_atomic_load_u8(&swd_cb.nodeid_valid) != 1) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Nodeid not valid for slot %d\n", int(card->slot));
        return;
    }
    // With a count of 3 this visits 2, 1 and 0; testing before the decrement keeps the unsigned
    // counter from wrapping inside the loop. The sequences are expected to be 0 to count - 1: a
    // missing number is traced and skipped, and a record numbered count or higher is not reached.
    for (uint32_t seq = count; seq-- > 0;) {
        fpd_data_t *fpd = nullptr;
        uint32_t index = 0;
        for (uint32_t i = 0; i < count && !fpd; ++i)
            if (card->fpd[i].upg_seq == seq) fpd = &card->fpd[index = i];
        if (!fpd) {
            vtrace_line(slotwarden_vtrace_fpd, TP,
                        "[FPD] ERROR: %s: Could not find FPD image with upgrade sequence of %d to perform FPD driver init\n",
                        loc, int(seq));
            continue;
        }
        // Loaded with acquire, so the fields written before the state became READY are visible to
        // the registration below.
        const uint32_t state = __atomic_load_n(&fpd->init_state, __ATOMIC_ACQUIRE);
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: %s [%d] init state = %d\n", loc, fpd->name, int(index), int(state));
        // A failed init leaves the state at READY, so a later call tries that FPD again.
        if (state == SWD_FPD_INIT_READY && swd_fpd_drv_init_one(fpd, card, swd_fpd_levm) == 0) {
            swd_fpd_data_lock();
            fpd->init_state = SWD_FPD_DRV_INIT_DONE;
            swd_fpd_data_unlock();
        }
    }
    // Both hooks are optional: with no HAL, no hook or an answer of 0, the matching driver feature
    // is not enabled.
    auto controller = swd_hal ? reinterpret_cast<uint8_t (*)(uint32_t)>(swd_hal->hal_controller_fw_supported) : nullptr;
    if (controller && controller(card->board_type)) fpd_controller_fw_upgrade_enable();
    auto on_reload = swd_hal ? reinterpret_cast<uint8_t (*)(void)>(swd_hal->hal_auto_fpd_upgrade_on_reload) : nullptr;
    if (on_reload && on_reload()) fpd_oir_enable_upgrade();
}

// ---- The driver's callbacks ----------------------------------------------------------------------

int swd_fpd_drv_get_image_version_cb(const inv_eid_t *eid, uint32_t *image_ver) {
    // Gives the driver six words: running major, minor and flags, then the same for the installed
    // image. The versions come from the FPD record, not from the flash, so they are as fresh as
    // the last swd_fpd_read_versions. image_ver must have room for FPD_DRV_VER_WORDS words and is
    // left untouched when 22 is returned.
    if (!eid || !image_ver) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: fpd_eid == NULL || image_ver == NULL\n");
        return 22;
    }
    swd_card_info_t *card = nullptr;
    fpd_data_t *fpd = fpd_of(eid, &card);
    if (!card) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: card_info == NULL\n");
        return 22;
    }
    if (!fpd) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: fpd_data == NULL\n");
        return 22;
    }
    // All four numbers are taken under one lock, so a version pair is not mixed with one being
    // written by swd_fpd_read_versions.
    swd_fpd_data_lock();
    const uint32_t run_major = fpd->run_major, run_minor = fpd->run_minor;
    const uint32_t inst_major = fpd->inst_major, inst_minor = fpd->inst_minor;
    swd_fpd_data_unlock();
    const bool sig_failed = fpd->sig_valid_failed, pending = fpd->pending_cold_reset == 1;
    uint32_t run_flags = 0, inst_flags = 0;
    // An unknown running version takes precedence over a failed signature, so its flag value is
    // not replaced by 0x40.
    if (run_major == SWD_FPD_VER_UNKNOWN && run_minor == SWD_FPD_VER_UNKNOWN)
        run_flags = 0xFFFF0001u;
    else if (sig_failed)
        run_flags = 0x40;
    if (inst_major == SWD_FPD_VER_UNKNOWN && inst_minor == SWD_FPD_VER_UNKNOWN) {
        inst_flags = 0x40;
        // An unknown installed image marks the running side too, unless that already has a flag.
        // Running 1.5 with an unknown installed version and a good signature gives 0x40 for both.
        if (run_flags == 0) run_flags = 0x40;
    } else if (sig_failed && !pending) {
        // While a cold reset is pending, a failed signature is held against the running image
        // alone: the running flag is 0x40 and the installed flag stays 0.
        inst_flags = 0x40;
    }
    const uint32_t out[FPD_DRV_VER_WORDS] = {run_major, run_minor, run_flags, inst_major, inst_minor, inst_flags};
    memcpy(image_ver, out, sizeof out);
    const BackupSource src = backup_source(card, fpd->dev_type);
    vtrace_line(slotwarden_vtrace_fpd, TP,
                "[FPD]: Get image version for %s on %s: running image = %d.%d (flag = 0x%x), download image = %d.%d (flag = 0x%x), bakimg_loaded = %s, sb_sig_valid_failed = %s, pending_cold_reset = %s\n",
                fpd->name, loc_of(card), int(run_major), int(run_minor), run_flags, int(inst_major), int(inst_minor),
                inst_flags, yes_no(src.flag && *src.flag), yes_no(sig_failed), yes_no(pending));
    return 0;
}

// Runs on the driver's thread and does no flash work: it checks the request, reserves the device,
// stores the request in the FPD record and queues a message. A return of 0 means queued; the
// outcome comes later through download_cb.
int swd_fpd_drv_upgrade_request_cb(const fpd_drv_upgrade_req_t *req) {
    if (!req || !req->eid || !req->image_path || !req->download_cb) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Null pointer received\n");
        return 22;
    }
    const inv_eid_t *eid = reinterpret_cast<const inv_eid_t *>(req->eid);
    swd_card_info_t *card = nullptr;
    fpd_data_t *fpd = fpd_of(eid, &card);
    if (!fpd || !card) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Cannot find FPD data for EID %s to perform image upgrade\n",
                    eid_text(eid).c_str());
        return 22;
    }
    const char *loc = loc_of(card);
    const char *img = swd_spiflash_image_name(card->slot, fpd->dev_type);
    vtrace_line(slotwarden_vtrace_fpd, TP,
                "[FPD]: Received FPD upgrade request for %s image on %s: device type %d, version %u.%u, upgrade timeout = %ds (me version = 0x%x) \n",
                img, loc, int(fpd->dev_type), req->ver_major, req->ver_minor, int(req->timeout), req->me_version);
    const uint32_t slot = card->slot, dev = fpd->dev_type;
    // Both values index the queued marks, so they are checked before the exchange below.
    if (slot >= SWD_MAX_SLOTS || dev >= SWD_SFOP_MAX) return 22;
    // One request per device: the FPD record's request fields belong to the one waiting or running.
    uint8_t idle = 0;
    // The mark is taken before the busy test, matching the order in swd_fpd_upgrade_take, which
    // claims before it releases. The other way round, a request could be claimed and unmarked
    // between the two checks, and both would pass.
    if (!queued[slot][dev].compare_exchange_strong(idle, 1) || swd_spiflash_fpd_busy(card, dev)) {
        // A failed exchange writes the found 1 into idle. So 0 here means this call set the mark
        // and the flash was busy, and the mark is its own to clear; with 1 it belongs to the
        // request already waiting and must stay.
        if (idle == 0) release(slot, dev);
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD] ERROR: %s image upgrade request on %s refused: an upgrade of it is already queued or running\n",
                    img, loc);
        return 22;
    }
    // From here to the send the mark is held, so no second request writes these fields. They must
    // be complete before the message goes out, because the upgrade thread may take it at once.
    fpd->download_cb = req->download_cb;
    fpd->req_major = req->ver_major;
    fpd->req_minor = req->ver_minor;
    snprintf(fpd->image_path, sizeof fpd->image_path, "%s", req->image_path);
    fpd->upg_timeout = req->timeout;
    swd_fpd_upg_msg_t m{};
    m.slot = slot;
    m.dev_type = dev;
    m.cmd = SWD_SFOP_CMD_PROGRAM;
    m.flags = kFlagsFpdProgram;
    // The atomic add gives each request of the card its own number, also when requests for
    // different devices come in on several threads.
    m.req_num = __atomic_add_fetch(&card->fpd_req_counter, 1, __ATOMIC_ACQ_REL);
    m.me_version = req->me_version;
    m.is_fpd_upgrade = is_fpd_upgrade(card);
    const mqd_t q = queue_fd.load();
    // The queue is opened without O_NONBLOCK, so a full queue holds the driver's thread here until
    // the upgrade thread has taken a message.
    if (q == mqd_t(-1) || mq_send(q, reinterpret_cast<const char *>(&m), sizeof m, 0) != 0) {
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD] ERROR: Unable to send the upgrade request to the Slotwarden FPD Upgrade Message Queue - %s\n",
                    q == mqd_t(-1) ? "the queue is not open" : strerror(errno));
        // No message went out, so the upgrade thread will not clear the mark; left set, it would
        // block this device's upgrades for good.
        release(slot, dev);
        return 22;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Enqueued %s image upgrade request on %s with request number %d\n", img,
                loc, int(m.req_num));
    return 0;
}

int swd_fpd_drv_set_state_cb(const inv_eid_t *eid, uint32_t state) {
    swd_card_info_t *card = nullptr;
    fpd_data_t *fpd = checked_fpd(eid, &card);
    if (!fpd) return 22;
    // Stored atomically because swd_fpd_drv_report_status_cb loads it without the FPD lock. The
    // clients' report follows the store, so it can carry the new state.
    swd_atomic_store_u32(&fpd->state, state);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Setting FPD state for %s on %s: state = %s (0x%x)\n", fpd->name,
                loc_of(card), swd_fpd_state_name(state), state);
    swd_fpd_report_data(fpd);
    return 0;
}

int swd_fpd_drv_report_status_cb(const inv_eid_t *eid, uint32_t *state, uint32_t *percent) {
    swd_card_info_t *card = nullptr;
    // The pointers are tested inside checked_fpd, so both outputs are written just when an FPD was
    // found and neither pointer is NULL.
    fpd_data_t *fpd = checked_fpd(eid, &card, state && percent);
    if (!fpd) return 22;
    *state = swd_atomic_load_u32(&fpd->state);
    *percent = swd_atomic_load_u32(&fpd->progress);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Reporting upgrade status for %s on %s: state = %s (0x%x), progress = %d%%\n",
                fpd->name, loc_of(card), swd_fpd_state_name(*state), *state, int(*percent));
    return 0;
}

int swd_fpd_drv_abort_cb(const inv_eid_t *eid) {
    swd_card_info_t *card = nullptr;
    fpd_data_t *fpd = checked_fpd(eid, &card);
    if (!fpd) return 22;
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Receiving FPD upgrade ABORT command for %s on %s\n", fpd->name,
                loc_of(card));
    return 0;
}

int swd_fpd_drv_obfl_log_cb(const inv_eid_t *eid, const char *text) {
    swd_card_info_t *card = nullptr;
    fpd_data_t *fpd = checked_fpd(eid, &card, text != nullptr);
    if (!fpd) return 22;
    // Logged under the card index kept in the FPD record, which discovery set to the slot or to
    // the local card's own index.
    swd_obfl_log_fpd(fpd->card_index, text);
    return 0;
}

int swd_fpd_drv_set_attribute_cb(const inv_eid_t *eid, const uint32_t *flags) {
    swd_card_info_t *card = nullptr;
    fpd_data_t *fpd = checked_fpd(eid, &card, flags != nullptr);
    if (!fpd) return 22;
    swd_fpd_data_lock();
    // Bits are added and not taken away: with 0x2 stored, flags of 0x15 are masked to 0x14 and the
    // result is 0x16. The lock keeps two callers from losing each other's bits in this read and
    // write.
    fpd->attr_flags |= *flags & kAttrBits;
    // Copied under the lock, so the trace shows the value this call produced even if another one
    // follows at once.
    const uint32_t attr = fpd->attr_flags;
    swd_fpd_data_unlock();
    auto yn = [](bool v) { return v ? "yes" : "no"; };
    vtrace_line(slotwarden_vtrace_fpd, TP,
                "[FPD]: Setting FPD attribute for %s on %s: Attr: (0x%x), is_golden: %s, is_secure: %s, is_protected: %s, is_hidden: %s\n",
                fpd->name, loc_of(card), attr, yn(attr & 0x10), yn(attr & 0x2), yn(attr & 0x4), yn(attr & 0x8));
    swd_fpd_report_data(fpd);
    return 0;
}

} // extern "C"
