// A scriptable fake of a card's node-scope service for the SPI-flash tools' tests: the local card's
// information and the answers to upgrade-device requests (progress replies, then the final one)
// set by each case, and the requests it received, one text each. Like fake_rack.h, behind a
// directory daemon of the test's own, found by the tools through SWD_DS_SOCKET.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../platform/ipc/tests/loop_fixture.h"
#include "../../../../sim/tests/chassis_run.h"
#include "fake_directory.h"
#include "slotwarden_node_capi_server.h"

namespace fake_node {

using chassis_run::cat;

// Serves a node-scope service whose answers come from one global Script, and keeps a text of each
// request for the test to read back. Server::reset installs the script, a tool then runs, the
// callbacks answer it on the loop, and Server::seen returns what arrived. A callback records its
// request before it looks at the script, so an unanswered request still leaves a trace. Record
// fields count only when their presence bit is set: set_bit and bit reach it by byte and
// remainder, bit 10 being mask 4 in byte 1. Call reset between tool runs, since the callbacks read
// the script while they answer.
template <typename R> void set_bit(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }
template <typename R> bool bit(const R &r, unsigned b) { return (r.present[b / 8] >> (b % 8)) & 1u; }

struct LocalCard {
    uint32_t slot = 1, card_type = 0, board_type = 0x6982, hw_major = 1, hw_minor = 0;
    uint32_t iofpgas = 1;  // entries of the I/O FPGA list
    int32_t status = 0;    // a refused card-info request
};

// One final answer, after its progress texts ("" : a progress reply without text).
struct Answer {
    // The result and the values below go into the final reply alone; progress replies carry rc 0
    // whatever is set here.
    int32_t rc = 0;
    uint32_t version = 0, build_date = 0, image_size = 0;
    bool active = false;
    std::string info, error;
    std::vector<std::string> progress;
    // Kept apart from the bytes, so a case can send metadata that is present but empty.
    bool has_metadata = false;
    std::vector<uint8_t> metadata;
    // Signed 64-bit, so -1 can mean unset while each uint32_t value, 0 included, can still be
    // forced into the replies to make them differ from the request.
    int64_t device = -1, command = -1, slot = -1;  // -1: the request's
};

struct Script {
    LocalCard card;
    std::map<std::pair<uint32_t, uint32_t>, Answer> answers;  // by (command, device); else rc 0
    std::map<int, Answer> nth;                                // by request number from 1, first
    // The request is recorded but gets no reply, and an upgrade request met this way does not use
    // up a number of nth.
    bool silent = false;
};

inline Script script;
// Guards the request texts, which the loop appends to while the test thread copies or clears them.
inline std::mutex mu;
inline std::vector<std::string> requests;
// Upgrade requests since the last reset that were not met with silence. It is incremented before
// the lookup, so the first one has key 1 in nth.
inline int upgrades = 0;

inline void record(const std::string &r) {
    std::lock_guard<std::mutex> g(mu);
    requests.push_back(r);
}
// An absent field becomes "-", so a case can tell a field left out from one sent as 0.
inline std::string opt(bool present, uint32_t v) { return present ? std::to_string(v) : std::string(1, '-'); }

inline void on_cardinfo(slotwarden_node_client_handle *c, vidl_get_cardinfo_msg *, uint32_t xid) {
    record("cardinfo");
    if (script.silent) return;
    const LocalCard &k = script.card;
    vidl_cardinfo ci{};
    ci.slot = k.slot, ci.card_type = k.card_type, ci.board_type = k.board_type;
    ci.hw_ver_major = k.hw_major, ci.hw_ver_minor = k.hw_minor;
    for (unsigned b : {VIDL_CARDINFO_SLOT_BIT, VIDL_CARDINFO_CARD_TYPE_BIT, VIDL_CARDINFO_BOARD_TYPE_BIT,
                       VIDL_CARDINFO_HW_VER_MAJOR_BIT, VIDL_CARDINFO_HW_VER_MINOR_BIT})
        set_bit(ci, b);
    // The entries are zeroed; only their number comes from the script. With 0 the list and its bit
    // are left out altogether. The vector has to live until the reply is sent, because ci points
    // into it.
    std::vector<vidl_iofpga_info> f(k.iofpgas);
    if (!f.empty()) {
        ci.iofpga = f.data();
        ci.iofpga_count = uint32_t(f.size());
        set_bit(ci, VIDL_CARDINFO_IOFPGA_BIT);
    }
    // A refusal still carries the filled record; only the status beside it changes.
    slotwarden_node_cardinfo(c, &ci, 1, k.status, xid);
}

// Answers with the progress replies and then the final one, all under the request's xid. The base
// record d holds just device, command, slot and rc 0 while progress is sent; the final values are
// added afterwards so that no progress reply shows them.
inline void on_upgrade(slotwarden_node_client_handle *c, vidl_upgrade_device_msg *m, uint32_t xid) {
    const auto &r = m->rec;
    // The path is printed only with both its bit and a non-null pointer. A request with device 3
    // and command 1 alone gives "upg dev=3 path=- cmd=1 flags=- slot=-".
    record(cat("upg dev=", opt(bit(r, VIDL_UPGRADE_DEVICE_DEVICE_BIT), r.device), " path=",
               bit(r, VIDL_UPGRADE_DEVICE_IMAGE_PATH_BIT) && r.image_path ? r.image_path : "-", " cmd=",
               opt(bit(r, VIDL_UPGRADE_DEVICE_COMMAND_BIT), r.command), " flags=", opt(bit(r, VIDL_UPGRADE_DEVICE_FLAGS_BIT), r.flags),
               " slot=", opt(bit(r, VIDL_UPGRADE_DEVICE_SLOT_BIT), r.slot)));
    if (script.silent) return;
    // A copy of the chosen answer, or the plain rc 0 one if neither map matches. The replies point
    // at its texts and bytes, so it must outlive the last send.
    Answer a;
    // The counter moves on even when nth has no match: with an entry for 2 only, the first request
    // falls through to answers and the second takes that entry.
    if (auto n = script.nth.find(++upgrades); n != script.nth.end())
        a = n->second;
    else if (auto k = script.answers.find({r.command, r.device}); k != script.answers.end())
        a = k->second;
    vidl_upgrade_device_done d{};
    d.device = a.device >= 0 ? uint32_t(a.device) : r.device;
    d.command = a.command >= 0 ? uint32_t(a.command) : r.command;
    d.slot = a.slot >= 0 ? uint32_t(a.slot) : r.slot;
    for (unsigned b : {VIDL_UPGRADE_DEVICE_DONE_DEVICE_BIT, VIDL_UPGRADE_DEVICE_DONE_COMMAND_BIT, VIDL_UPGRADE_DEVICE_DONE_SLOT_BIT,
                       VIDL_UPGRADE_DEVICE_DONE_RC_BIT})
        set_bit(d, b);
    for (const std::string &p : a.progress) {
        vidl_upgrade_device_done pr = d;
        if (!p.empty()) {
            pr.progress_text = const_cast<char *>(p.c_str());
            set_bit(pr, VIDL_UPGRADE_DEVICE_DONE_PROGRESS_TEXT_BIT);
        }
        slotwarden_node_upgrade_device_done(c, &pr, 0, 0, xid);
    }
    d.rc = a.rc, d.version = a.version, d.build_date = a.build_date, d.image_size = a.image_size, d.active = a.active;
    for (unsigned b : {VIDL_UPGRADE_DEVICE_DONE_VERSION_BIT, VIDL_UPGRADE_DEVICE_DONE_BUILD_DATE_BIT,
                       VIDL_UPGRADE_DEVICE_DONE_IMAGE_SIZE_BIT, VIDL_UPGRADE_DEVICE_DONE_ACTIVE_BIT})
        set_bit(d, b);
    // An empty text leaves its bit clear, so the tool sees no text instead of an empty one.
    if (!a.info.empty()) d.info_text = const_cast<char *>(a.info.c_str()), set_bit(d, VIDL_UPGRADE_DEVICE_DONE_INFO_TEXT_BIT);
    if (!a.error.empty()) d.error_text = const_cast<char *>(a.error.c_str()), set_bit(d, VIDL_UPGRADE_DEVICE_DONE_ERROR_TEXT_BIT);
    if (a.has_metadata) {
        d.metadata = a.metadata.data();
        d.metadata_size = a.metadata.size();
        set_bit(d, VIDL_UPGRADE_DEVICE_DONE_METADATA_BIT);
    }
    slotwarden_node_upgrade_device_done(c, &d, 1, 0, xid);
}

// One fake service per test program: started in SetUpTestSuite, stopped in TearDownTestSuite.
class Server {
public:
    void start() {
        // Home brings the directory up before this lambda runs, so the service has somewhere to
        // publish. The callbacks are set before activation, so the first client already finds
        // them.
        home_.start("swd_fake_node", [this](levm_t *loop) {
            ASSERT_EQ(0, slotwarden_node_server_handle_create(&ns_, loop, nullptr));
            // Client handles are released here, when their connection ends.
            slotwarden_node_server_set_disconnect_callback(ns_, [](slotwarden_node_client_handle *c, int32_t) {
                slotwarden_node_client_handle_destroy(c);
            });
            slotwarden_node_server_set_get_cardinfo_callback(ns_, on_cardinfo);
            slotwarden_node_server_set_upgrade_device_callback(ns_, on_upgrade);
            ferrowel_ds_activation act = fake_services::loopback_activation(VIPC_SCOPE_NODE);
            ASSERT_EQ(0, slotwarden_node_server_activate(ns_, &act));
        });
    }
    void stop() {
        // The handle is destroyed on the loop it was created on, before Home deletes that loop and
        // stops the directory.
        home_.stop([this] { slotwarden_node_server_handle_destroy(ns_); });
    }
    // A fresh script for the next case.
    static void reset(const Script &s) {
        // Script, texts and counter change under one lock, so the next case starts with an empty
        // record and request number 1.
        std::lock_guard<std::mutex> g(mu);
        script = s;
        requests.clear();
        upgrades = 0;
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    static std::vector<std::string> seen() {
        std::lock_guard<std::mutex> g(mu);
        return requests;
    }
    const std::string &dir() const { return home_.dir(); }

private:
    fake_services::Home home_;
    slotwarden_node_server_handle *ns_ = nullptr;
};

}  // namespace fake_node
