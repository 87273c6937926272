// Firmware (FPD) requests of the diagnostics service's FPD client and the upgrade thread.
//
// An accepted item is requested (1) until an upgrade thread runs it (2) and reports it done (3) or
// failed (5); every way out of a thread's work puts it back to idle (0), because any item that is
// not idle closes its supply's bus to the rest of the plug-in. Upgrades run one at a time, in the
// order accepted. A thread names its items by supply, index and the supply's item epoch, and
// touches an item only under the FPD mutex while the epoch still matches: removal or an inventory
// rebuild of the supply (which may free the array) ends its claim.
#include "psu_fpd.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "psu_firmware.h"
#include "psu_internal.h"
#include "psu_part2.h"
#include "psu_vdui.h"
#include "swd_seams.h"

namespace psu {
namespace {

constexpr uint32_t kBusySleeps = 21, kBusySleepMs = 5;
constexpr uint32_t kOpSetFpga = 12;
constexpr uint32_t kNoVersion = UINT32_MAX;
constexpr const char kBusyText[] =
    "Cannot process FPD upgrade request as another upgrade operation is still in progress. Please retry later.";

uint32_t g_epoch[PSU_MAX];       // a supply's items were reset or rebuilt (FPD mutex)
uint32_t g_in_library[PSU_MAX];  // a thread is in the firmware library on the supply (FPD mutex)
std::atomic<uint32_t> g_threads{0};
// One upgrade at a time: the library's protocols assume the supply and its bus master are theirs.
pthread_mutex_t g_upgrade_mu = PTHREAD_MUTEX_INITIALIZER;
psu_fw_progress_fn g_progress_cell = pem_fpd_progress;

struct Job {
    uint32_t psu, fpd, epoch;
};

// The item a job names, while it is still the item that was accepted. Under the FPD mutex.
psu_fpd_info_t *live(const Job &j) {
    if (!valid_psu(j.psu) || g_epoch[j.psu] != j.epoch) return nullptr;
    psu_pem_info_t &pm = psu_cb.pem[j.psu];
    return pm.fpd && j.fpd < pm.fpd_cnt ? &pm.fpd[j.fpd] : nullptr;
}

void *fpd_client() { return __atomic_load_n(&psu_cb.client[kClientFpd], __ATOMIC_ACQUIRE); }

// Back to idle: the item opens its supply's bus again. Under the FPD mutex.
void release(psu_fpd_info_t &f) {
    f.state = 0;
    f.progress = 0;
    f.changed_ms = swd_now_ms();
    f.req_major = f.req_minor = kNoVersion;
    std::memset(f.path, 0, sizeof f.path - 1);
}

void release_all(const std::vector<Job> &jobs) {
    FpdLock l;
    for (const Job &j : jobs)
        if (psu_fpd_info_t *f = live(j)) release(*f);
}

// "card/type/class/subtype/index path" of an EID, for traces and texts.
const char *eid_text(const inv_frwl_eid_t &e, char *buf, size_t len) {
    std::snprintf(buf, len, "%u/%u/%u/%u/%u %.*s", e.card, e.type, e.cls, e.subtype, e.index, int(sizeof e.path), e.path);
    return buf;
}

// The supply an EID's slot (its card field) names, or -1.
int32_t psu_of(const inv_frwl_eid_t &e) { return halvorn_psu_plugin_is_pem_slot(e.card); }

// The index of the supply's item with that EID, or -1. Under the FPD mutex.
int32_t find_item(const psu_pem_info_t &pm, const inv_frwl_eid_t &e) {
    for (uint32_t i = 0; pm.fpd && i < pm.fpd_cnt; ++i)
        if (same_entity(pm.fpd[i].eid, e)) return int32_t(i);
    return -1;
}

void fill_common(vdui_fpga_data_t &r, const psu_pem_info_t &pm, const psu_fpd_info_t &f) {
    r.state = f.state;
    r.hw_major = pm.hw_major, r.hw_minor = pm.hw_minor;
    r.time_sec = f.changed_ms / 1000;
}

// Why an image path from a client is not taken, or nullptr: it must name a regular file, reached
// without a link at its end, by an absolute path. A FIFO or a device never reaches the library.
const char *image_refusal(const char *path, char *why, size_t len) {
    if (path[0] != '/') return "is not an absolute path";
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return "is a symbolic link";
        std::snprintf(why, len, "cannot be opened - %s", std::strerror(errno));
        return why;
    }
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular ? nullptr : "is not a regular file";
}

void *pem_fpd_upg_thread(void *arg);

// Starts one thread for the jobs, which it runs in order. 0 or PSU_RC_INVALID.
uint64_t start_jobs(std::vector<Job> jobs) {
    const char *fn = "halvorn_start_pem_fpd_upg_thread";
    {
        FpdLock l;
        if (!fpd_client_connected) {
            terr("%s: FPD client is disconnected.\n", fn);
            return PSU_RC_INVALID;
        }
    }
    auto *own = new (std::nothrow) std::vector<Job>(std::move(jobs));
    if (!own) {
        terr("Failed to start PEM FPD upgrade thread - %s\n", std::strerror(ENOMEM));
        return PSU_RC_INVALID;
    }
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    g_threads.fetch_add(1);
    pthread_t t;
    const int rc = pthread_create(&t, &a, pem_fpd_upg_thread, own);
    pthread_attr_destroy(&a);
    if (rc) {
        g_threads.fetch_sub(1);
        delete own;
        terr("Failed to start PEM FPD upgrade thread - %s\n", std::strerror(rc));
        return PSU_RC_INVALID;
    }
    return 0;
}

// One item's upgrade, from the requested state back to idle.
void run_job(const Job &j) {
    const char *fn = "pem_fpd_upg_thread";
    char path[sizeof(psu_fpd_info_t::path)] = "";
    uint32_t code = 0, dev = 0;
    {
        FpdLock l;
        psu_fpd_info_t *f = live(j);
        if (!f) {
            tmain("PM[%d] FPD %d was reset before its upgrade.\n", j.psu, j.fpd);
            return;
        }
        tmain("PM[%d] FPD %s Started.....\n", j.psu, f->path);
        if (!fpd_client_connected) {
            terr("%s: FPD client is disconnected.\n", fn);
            return release(*f);
        }
        if (f->state != 1) {
            terr("%s: PSU %d FPD not ready for upgrade.\n", fn, j.psu);
            return release(*f);
        }
        f->state = 2;
        f->changed_ms = swd_now_ms();
        std::memcpy(path, f->path, sizeof path);
        path[sizeof path - 1] = '\0';
        code = fpd_vendor_code(j.psu);
        dev = f->dev_id;
        ++g_in_library[j.psu];
        halvorn_vdui_notify_pem_fpd_upg_status(j.psu, j.fpd, 1, nullptr);
    }
    char err[500] = "";
    const int rc = psu_upgrade_fw(int(j.psu), code, int(dev), path, &g_progress_cell, err, sizeof err);
    uint32_t word = 0;
    const int vrc = rc ? 0 : psu_get_fw_ver(int(j.psu), int(code), &word, err, sizeof err);
    {
        FpdLock l;
        --g_in_library[j.psu];
        psu_fpd_info_t *f = live(j);
        if (!f) {
            // Removed (or rebuilt) meanwhile: the item it had is gone, and so is its report.
            terr("%s: PSU %d FPD %d was reset during its upgrade; rc %d.\n", fn, j.psu, j.fpd, rc);
            return;
        }
        char text[500] = "";
        const char *why = nullptr;
        if (rc) {
            terr("%s: PSU %d FPD failed: (%s).\n", fn, j.psu, err);
            f->state = 5;
            f->progress = 100;
            why = err;
        } else if (vrc) {
            terr("%s: PSU %d  psu_get_fw_ver_multi_mcu failed (err:%s).\n", fn, j.psu, err);
            f->state = 5;
            why = err;
        } else {
            f->progress = 100;
            uint32_t major = 0, minor = 0;
            if (!translate_version(word, code, dev, &major, &minor)) {
                std::snprintf(text, sizeof text,
                              "PSU %d FW version cannot be checked after FPD: no version rule for vendor code %d, device %d.",
                              j.psu, code, dev);
                terr("%s\n", text);
                f->state = 5;
                why = text;
            } else if (major == f->req_major && minor == f->req_minor) {
                tmain("PSU %d FPD is successful.\n", j.psu);
                f->state = 3;
                f->run_major = f->sec_major = major;
                f->run_minor = f->sec_minor = minor;
            } else {
                terr("FW version is not updated after FPD upgrade, expected %d/%d, readback %d/%d.\n", f->req_major,
                     f->req_minor, major, minor);
                std::snprintf(text, sizeof text, "PSU %d FW version mismatch after FPD, Expected:%d.%d, Readback:%d.%d.",
                              j.psu, f->req_major, f->req_minor, major, minor);
                f->state = 5;
                why = text;
            }
        }
        if (f->state == 5) f->req_major = f->run_major, f->req_minor = f->run_minor;
        f->changed_ms = swd_now_ms();
        halvorn_vdui_notify_pem_fpd_upg_status(j.psu, j.fpd, 1, why);
        release(*f);
    }
    // After the release, so that the LED pass finds the supply's bus open again.
    if (!rc) halvorn_psu_plugin_sync_led_state(j.psu, 1);
}

// The thread "PEM FPD THREAD": the jobs of one request, in order.
void *pem_fpd_upg_thread(void *arg) {
    std::unique_ptr<std::vector<Job>> jobs(static_cast<std::vector<Job> *>(arg));
    pthread_setname_np(pthread_self(), "PEM FPD THREAD");
    pthread_mutex_lock(&g_upgrade_mu);
    for (const Job &j : *jobs) run_job(j);
    pthread_mutex_unlock(&g_upgrade_mu);
    jobs.reset();
    g_threads.fetch_sub(1);
    return nullptr;
}

// Answers that cannot carry lists.
void refuse_info(vdui_client_t *client, int status, uint32_t req_id) {
    vdui_resp_get_fpga_info(client, nullptr, nullptr, 0, status, req_id);
}
void refuse_set(vdui_client_t *client, const char *text, int status, uint32_t req_id) {
    terr("%s\n", text);
    vdui_resp_set_fpga_info(client, nullptr, nullptr, 0, text, status, req_id);
}

} // namespace

void fpd_items_reset(uint32_t p) {
    if (p < PSU_MAX) ++g_epoch[p];
}

uint32_t fpd_threads_running() { return g_threads.load(); }

} // namespace psu

using namespace psu;

extern "C" {

void halvorn_psu_get_fpd_info_cb(vdui_client_t *client, const vdui_fpga_info_req_t *msg, uint32_t req_id) {
    __atomic_store_n(&psu_cb.client[kClientFpd], static_cast<void *>(client), __ATOMIC_RELEASE);
    const uint32_t n = msg && msg->eids ? msg->count : 0;
    if (!n) {
        terr("Invalid parms: zero eid_cnt.\n");
        return refuse_info(client, -8, req_id);
    }
    if (n > kMaxRequestItems) {
        terr("Invalid parms: %d EIDs, at most %d.\n", n, kMaxRequestItems);
        return refuse_info(client, -8, req_id);
    }
    std::vector<int32_t> results;
    std::vector<vdui_fpga_data_t> recs;
    try {
        results.resize(n);
    } catch (const std::bad_alloc &) {
        terr("Error in calloc result buffer with size=%d\n", int(n * sizeof(int32_t)));
        return refuse_info(client, -4, req_id);
    }
    try {
        recs.resize(n);
    } catch (const std::bad_alloc &) {
        terr("Error in calloc FPD buffer with size=%d\n", int(n * sizeof(vdui_fpga_data_t)));
        return refuse_info(client, -4, req_id);
    }
    tmain("Client=0x%p requesting FPD info for %d devices\n", static_cast<void *>(client), n);
    char text[128];
    for (uint32_t k = 0; k < n; ++k) {
        const inv_frwl_eid_t &e = msg->eids[k];
        const int32_t p = psu_of(e);
        if (p < 0) {
            terr("Can not find PSU EID: (%s).\n", eid_text(e, text, sizeof text));
            results[k] = kResNotFound;
            continue;
        }
        FpdLock l;
        psu_pem_info_t &pm = psu_cb.pem[p];
        const int32_t i = find_item(pm, e);
        if (i < 0) {
            terr("Failed to find EID (%s).\n", eid_text(e, text, sizeof text));
            results[k] = kResNotFound;
            continue;
        }
        psu_fpd_info_t &f = pm.fpd[i];
        f.client_requested = 1;
        tmain("get FPD for pem %d\n", p);
        vdui_fpga_data_t &r = recs[k];
        r.eid = e;
        r.upgradable = f.upgradable;
        fill_common(r, pm, f);
        r.run_major = f.run_major, r.run_minor = f.run_minor;
        r.prog_major = f.sec_major, r.prog_minor = f.sec_minor;
        if ((pm.hw_events & 0x8) || f.blocked) {
            tmain("PSU %d is not ready for FPD. \n", p);
            results[k] = kResNotReady;
        }
    }
    vdui_resp_get_fpga_info(client, recs.data(), results.data(), n, 0, req_id);
}

void halvorn_psu_set_fpd_info_cb(vdui_client_t *client, const vdui_fpga_set_req_t *msg, uint32_t req_id) {
    const uint32_t n = msg && msg->items ? msg->n_items : 0;
    const uint32_t nops = msg && msg->ops ? msg->n_ops : 0;
    char text[600] = "";
    if (!n || !nops) {
        std::snprintf(text, sizeof text, "Invalid EID/OP count (%d/%d).", n, nops);
        return refuse_set(client, text, -8, req_id);
    }
    if (n > kMaxRequestItems || nops > kMaxRequestItems) {
        std::snprintf(text, sizeof text, "Invalid EID/OP count (%d/%d): at most %d.", n, nops, kMaxRequestItems);
        return refuse_set(client, text, -8, req_id);
    }
    std::vector<int32_t> results;
    std::vector<inv_frwl_eid_t> eids;
    std::vector<Job> accepted;
    try {
        results.resize(n);
    } catch (const std::bad_alloc &) {
        return refuse_set(client, "Result buffer Memory allocation failed.", -4, req_id);
    }
    try {
        eids.resize(n);
        accepted.reserve(n);
    } catch (const std::bad_alloc &) {
        terr("Error in calloc EIDs buffer with size=%d\n", int(n * sizeof(inv_frwl_eid_t)));
        return refuse_set(client, "Result EID Memory allocation failed.", -4, req_id);
    }
    tmain("Client=0x%p requesting FPD upgrade for %d devices\n", static_cast<void *>(client), n);
    bool failed = false, refused = false;
    uint32_t sleeps = 0;
    char et[128];
    for (uint32_t k = 0; k < n && !refused; ++k) {
        const vdui_fpga_set_item_t &it = msg->items[k];
        eids[k] = it.eid;
        auto fail = [&](int32_t res) {
            results[k] = res;
            failed = true;
            terr("%s\n", text);
        };
        if (k >= nops || msg->ops[k] != kOpSetFpga) {
            std::snprintf(text, sizeof text,
                          "Invalid operation request of '%d' in request instance %d, the only valid operation type is "
                          "VDUI_REQ_DEVICE_SET_FPGA (%d)",
                          k < nops ? int(msg->ops[k]) : -1, k, kOpSetFpga);
            fail(kResInvalid);
            continue;
        }
        const int32_t p = psu_of(it.eid);
        if (p < 0) {
            std::snprintf(text, sizeof text, "Can not find PSU EID: (%s).", eid_text(it.eid, et, sizeof et));
            fail(kResNotFound);
            continue;
        }
        if (!halvorn_is_pem_active(uint32_t(p))) {
            std::snprintf(text, sizeof text,
                          "PSU %d is not present to perform the requested FPD upgrade operation. EID - %s", p,
                          eid_text(it.eid, et, sizeof et));
            fail(kResNotFound);
            continue;
        }
        if (!std::memchr(it.path, '\0', sizeof it.path)) {
            std::snprintf(text, sizeof text, "Image path provided in request instance %d is longer than %d characters", k,
                          int(sizeof it.path - 1));
            fail(kResInvalid);
            continue;
        }
        struct stat st {};
        if (stat(it.path, &st) != 0) {
            std::snprintf(text, sizeof text, "Cannot access image path \"%s\" provided in request instance %d - %s", it.path,
                          k, std::strerror(errno));
            fail(kResInvalid);
            continue;
        }
        char why[128];
        if (const char *bad = image_refusal(it.path, why, sizeof why)) {
            std::snprintf(text, sizeof text, "Image path \"%s\" provided in request instance %d %s", it.path, k, bad);
            fail(kResInvalid);
            continue;
        }
        tmain("PSU %d FPD info: maj %d min %d path %s EID %s.\n", p, it.major, it.minor, it.path,
              eid_text(it.eid, et, sizeof et));
        psu_pem_info_t &pm = psu_cb.pem[p];
        int32_t i = -1, refusal = kResOk;
        {
            FpdLock l;
            i = find_item(pm, it.eid);
            if (i < 0) {
                std::snprintf(text, sizeof text, "Invalid FPD EID (%s).", eid_text(it.eid, et, sizeof et));
                refusal = kResNotFound;
            } else if (!pm.fpd[i].upgradable) {
                std::snprintf(text, sizeof text, "FPD %s of PSU %d does not take firmware upgrades.", pm.fpd[i].name, p);
                refusal = kResInvalid;
            } else if (pm.fpd[i].blocked || (pm.hw_events & 0x8)) {
                // Off, power not good or input lost: the same answer as the information request's.
                std::snprintf(text, sizeof text, "PSU %d is not ready for FPD.", p);
                refusal = kResNotReady;
            }
        }
        if (refusal != kResOk) {
            fail(refusal);
            continue;
        }
        // Without the FPD mutex: the running upgrade needs it to finish.
        while (halvorn_psu_is_fpd_in_progress(uint32_t(p), uint32_t(i))) {
            if (sleeps == kBusySleeps) {
                refused = true;
                break;
            }
            swd_sleep_ms(kBusySleepMs);
            ++sleeps;
        }
        if (refused) break;
        // Removal and inventory rebuilds run on this thread: the item is still the one found.
        FpdLock l;
        psu_fpd_info_t &f = pm.fpd[i];
        std::snprintf(f.path, sizeof f.path, "%s", it.path);
        f.req_major = uint32_t(it.major), f.req_minor = uint32_t(it.minor);
        f.state = 1;
        f.progress = 0;
        f.changed_ms = swd_now_ms();
        accepted.push_back(Job{uint32_t(p), uint32_t(i), g_epoch[p]});
    }
    if (refused) {
        std::snprintf(text, sizeof text, "%s", kBusyText);
        terr("Cannot process FPD upgrade request from Client=0x%p as another upgrade operation is still in progress\n",
             static_cast<void *>(client));
        for (int32_t &r : results) r = kResRefused;
        release_all(accepted);
        failed = true;
    } else if (!accepted.empty() && start_jobs(accepted)) {
        terr("%s: Failed to start FPD thread.\n", "halvorn_psu_set_fpd_info_cb");
        std::snprintf(text, sizeof text, "Failed to start FPD thread.");
        for (int32_t &r : results)
            if (r == kResOk) r = kResRefused;
        release_all(accepted);
        failed = true;
    }
    vdui_resp_set_fpga_info(client, eids.data(), results.data(), n, failed ? text : nullptr, 0, req_id);
}

uint64_t halvorn_start_pem_fpd_upg_thread(uint32_t p, uint32_t fpd) {
    uint32_t epoch = 0;
    {
        FpdLock l;
        if (!valid_psu(p)) return PSU_RC_INVALID;
        epoch = g_epoch[p];
    }
    return start_jobs({Job{p, fpd, epoch}});
}

void pem_fpd_progress(int p, int dev_id, int percent) {
    if (p < 0 || !valid_psu(uint32_t(p))) return;
    FpdLock l;
    psu_pem_info_t &pm = psu_cb.pem[p];
    for (uint32_t i = 0; pm.fpd && i < pm.fpd_cnt; ++i) {
        psu_fpd_info_t &f = pm.fpd[i];
        if (f.dev_id != dev_id) continue;
        // Only the running item: one reset by a removal is no longer the thread's.
        if (f.state != 2) return;
        f.progress = uint32_t(percent);
        if (percent) halvorn_vdui_notify_pem_fpd_upg_status(uint32_t(p), i, 1, nullptr);
        return;
    }
}

void halvorn_vdui_notify_pem_fpd_upg_status(uint32_t p, uint32_t fpd, uint32_t in_upgrade, const char *text) {
    const char *fn = "halvorn_vdui_notify_pem_fpd_upg_status";
    if (!valid_psu(p)) return;
    // Held across the send: the disconnection waits for it before the server may free the client.
    FpdLock l;
    const psu_pem_info_t &pm = psu_cb.pem[p];
    if (!pm.fpd || fpd >= pm.fpd_cnt) return;
    const psu_fpd_info_t &f = pm.fpd[fpd];
    if (!halvorn_is_pem_active(p) || !f.client_requested) {
        if (f.upgradable) tinfo("PSU %d is not present or not configured.\n", p);
        return;
    }
    auto *client = static_cast<vdui_client_t *>(fpd_client());
    if (!client) return;
    vdui_fpga_data_t r{};
    r.eid = client_eid(p, f.eid);
    r.upgradable = 1;
    fill_common(r, pm, f);
    const bool req = in_upgrade && f.req_major != kNoVersion;
    r.run_major = req ? f.req_major : f.run_major, r.run_minor = req ? f.req_minor : f.run_minor;
    r.prog_major = req ? f.req_major : f.sec_major, r.prog_minor = req ? f.req_minor : f.sec_minor;
    r.progress = f.progress, r.has_progress = 1;
    if (text && f.state == 5) r.has_error_text = 1, std::snprintf(r.error_text, sizeof r.error_text, "%s", text);
    else if (text) r.has_status_text = 1, std::snprintf(r.status_text, sizeof r.status_text, "%s", text);
    tmain("Sending FPD upgrade status notification : upgrade_state %d, upgrade_progress %d version %d/%d\n", f.state,
          f.progress, f.req_major, f.req_minor);
    if (int rc = vdui_notify_fpga_data(client, &r, 1)) terr("%s CAPI message send error=0x%x\n", fn, rc);
}

void halvorn_psu_fpd_notify_status(uint32_t p, uint32_t item) { halvorn_vdui_notify_pem_fpd_upg_status(p, item, 0, nullptr); }

bool translate_version(uint32_t w, uint32_t vendor, uint32_t dev, uint32_t *major, uint32_t *minor) {
    switch (vendor) {
    case 1:
        if (dev != 1) return false;
        *major = w >> 24, *minor = (w >> 8) & 0xFF;
        return true;
    case 11:
    case 13:
    case 14:
        if (dev == 1) *major = w >> 24, *minor = (w >> 16) & 0xFF;
        else if (dev == 2) *major = (w >> 8) & 0xFF, *minor = w & 0xFF;
        else return false;
        return true;
    default: *major = w >> 16, *minor = w & 0xFFFF; return true;
    }
}

} // extern "C"

uint32_t psu::fpd_vendor_code(uint32_t p) {
    if (!valid_psu(p)) return 15;
    const psu_pem_info_t &pm = psu_cb.pem[p];
    const uint32_t ct = chassis();
    if (delta_group(ct)) return 1;
    if (lumbo_group(ct) && pm.vendor == 5) return pm.dc ? 7 : 6;
    if (mirrow_group(ct) && pm.vendor == 4) return pm.dc ? 11 : 15;
    if (mirrow_group(ct) && pm.vendor == 5) return pm.dc ? 14 : 13;
    if (lumbo_group(ct) || mirrow_group(ct)) return 15;
    if (std::strstr(pm.serial, "ART")) return 4;
    if (std::strstr(pm.serial, "POG")) return 3;
    if (std::strstr(pm.serial, "PST")) return 5;
    return 15;
}

extern "C" {

int halvorn_psu_is_fpd_in_progress(uint32_t p, uint32_t fpd) {
    if (!valid_psu(p)) return 0;
    FpdLock l;
    const psu_pem_info_t &pm = psu_cb.pem[p];
    return pm.fpd && fpd < pm.fpd_cnt && pm.fpd[fpd].state != 0;
}

// Any item not idle, or an upgrade still in the library after its supply was taken out, keeps
// the supply's bus to the firmware library.
bool halvorn_psu_any_fpd_in_progress(uint32_t p) {
    if (!valid_psu(p)) return false;
    FpdLock l;
    if (g_in_library[p]) return true;
    for (uint32_t i = 0; i < psu_cb.pem[p].fpd_cnt; ++i)
        if (halvorn_psu_is_fpd_in_progress(p, i)) return true;
    return false;
}

int halvorn_psu_fpd_in_progress(void) {
    for (uint32_t p = 0; valid_psu(p); ++p)
        if (halvorn_psu_any_fpd_in_progress(p)) return 1;
    return 0;
}

} // extern "C"
