// A scriptable fake of the master's rack-scope service for the client tools' tests: a directory
// daemon of the test's own, the service on the loopback address, a card list and per-slot answers
// set by each case, and the requests it received, one text each. The tools run as child
// processes (chassis_run::run_captured) and find it through SWD_DS_SOCKET.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../platform/ipc/tests/loop_fixture.h"
#include "../../../../sim/tests/chassis_run.h"
#include "fake_directory.h"
#include "slotwarden_rack_capi_server.h"

namespace fake_rack {

using chassis_run::cat;

// Acts as a rack service whose whole state is the global Script: card list, one word per slot,
// refusals. Each request arrives as a callback on the loop, is recorded as text, and is then
// answered from the script by the slot it asks for. A set that is not refused writes its word back
// into the script, so a later get in the same case reads it. Replies borrow texts from the script
// instead of copying them, so Server::reset, which replaces it, belongs between tool runs.
template <typename R> void set_bit(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }
template <typename R> bool bit(const R &r, unsigned b) { return (r.present[b / 8] >> (b % 8)) & 1u; }

// slot, card_type and board_type have no default, unlike the numbers after pid, so a case has to
// give them.
struct Card {
    uint32_t slot, card_type, board_type;
    std::string pid;
    uint32_t hw_major = 1, hw_minor = 0, role = 0;
};

// A refusal: the acknowledgement's status and text.
struct Refusal {
    // 0 means no refusal: the acknowledgement then reports success and the text is dropped.
    int32_t status;
    std::string text;
};

struct Script {
    std::vector<Card> cards;
    // A non-zero value lets the map disagree with the list: 0x6 with only slot 1 listed announces
    // a card in slot 2 that has no entry.
    uint32_t presence = 0;  // 0: the listed cards' slots
    // A slot without a word reads as 0, and that first read adds the entry.
    std::map<uint32_t, uint32_t> values;       // margining word per slot
    std::map<uint32_t, Refusal> refuse;        // get and set refusals per slot
    // Keyed by the slot asked for. It changes only the slot named in the reply; refusal and word
    // still follow the request.
    std::map<uint32_t, uint32_t> reply_slot;   // a get/set reply naming another slot
    // One outcome for card resets of whatever slot, since on_reset does not look at the refuse
    // map.
    Refusal reset{0, ""};
    bool silent = false;                       // nothing is answered
};

inline Script script;
inline std::mutex mu;
inline std::vector<std::string> requests;

inline void record(const std::string &r) {
    std::lock_guard<std::mutex> g(mu);
    requests.push_back(r);
}
// Values are printed as signed, so 0xFFFFFFFF reads "-1", while an absent field is a lone "-".
inline std::string opt(bool present, uint32_t v) { return present ? std::to_string(int32_t(v)) : std::string(1, '-'); }

// The status bit is set on success too, so the tool gets an explicit 0. error_text points into r,
// which therefore has to live until the reply is sent.
inline void fill_ack(vidl_swd_req_ack &ack, const Refusal *r) {
    set_bit(ack, VIDL_SWD_REQ_ACK_STATUS_BIT);
    if (r == nullptr || r->status == 0) return;
    ack.status = r->status;
    if (!r->text.empty()) {
        ack.error_text = const_cast<char *>(r->text.c_str());
        set_bit(ack, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
    }
}
// Null when the slot has no entry. The pointer leads into script.refuse and holds only until the
// script is replaced.
inline const Refusal *refusal(uint32_t slot) {
    auto it = script.refuse.find(slot);
    return it == script.refuse.end() ? nullptr : &it->second;
}
inline uint32_t answered_slot(uint32_t slot) {
    auto it = script.reply_slot.find(slot);
    return it == script.reply_slot.end() ? slot : it->second;
}

// Entries keep the order of the script's cards, and a slot listed twice is sent twice, so a case
// can test how a tool treats duplicates.
inline void on_oir(slotwarden_rack_client_handle *c, vidl_register_oir_info_msg *m, uint32_t xid) {
    record(cat("oir mask=", opt(bit(m->rec, VIDL_REGISTER_OIR_INFO_EVENT_MASK_BIT), m->rec.event_mask)));
    if (script.silent) return;
    std::vector<vidl_oir_info_entry> e(script.cards.size());
    uint32_t presence = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        const Card &k = script.cards[i];
        vidl_cardinfo &ci = e[i].cardinfo;
        ci.slot = k.slot, ci.card_type = k.card_type, ci.board_type = k.board_type;
        // Lent from the script without a copy; the cast is needed because the field takes a
        // non-const pointer.
        ci.pid = const_cast<char *>(k.pid.c_str());
        ci.hw_ver_major = k.hw_major, ci.hw_ver_minor = k.hw_minor, ci.role = k.role;
        for (unsigned b : {VIDL_CARDINFO_SLOT_BIT, VIDL_CARDINFO_CARD_TYPE_BIT, VIDL_CARDINFO_BOARD_TYPE_BIT,
                           VIDL_CARDINFO_PID_BIT, VIDL_CARDINFO_HW_VER_MAJOR_BIT, VIDL_CARDINFO_HW_VER_MINOR_BIT,
                           VIDL_CARDINFO_ROLE_BIT})
            set_bit(ci, b);
        set_bit(e[i], VIDL_OIR_INFO_ENTRY_CARDINFO_BIT);
        // Shifting a 32-bit word by 32 or more is undefined, so a card in a higher slot is listed
        // but gets no presence bit. Cards in slots 0 and 3 give 0x9.
        if (k.slot < 32) presence |= 1u << k.slot;
    }
    vidl_oir_info oi{};
    oi.entries = e.data();
    oi.entries_count = uint32_t(e.size());
    oi.presence_map = script.presence ? script.presence : presence;
    set_bit(oi, VIDL_OIR_INFO_ENTRIES_BIT);
    set_bit(oi, VIDL_OIR_INFO_PRESENCE_MAP_BIT);
    slotwarden_rack_oir_info(c, &oi, 0, 0, xid);
}

inline void on_get(slotwarden_rack_client_handle *c, vidl_dev_peek_msg *m, uint32_t xid) {
    const auto &r = m->rec;
    // The address is printed as it stands, without a look at its presence bit, so it never shows
    // as "-".
    record(cat("get dev=", opt(bit(r, VIDL_DEV_PEEK_DEVICE_BIT), r.device), " slot=", opt(bit(r, VIDL_DEV_PEEK_SLOT_BIT), r.slot),
               " addr=", r.address));
    if (script.silent) return;
    vidl_dev_peek_done d{};
    fill_ack(d.ack, refusal(r.slot));
    // A refused get carries the slot's word as well; the acknowledgement alone tells the refusal.
    d.slot = answered_slot(r.slot), d.address = r.address, d.data = script.values[r.slot];
    for (unsigned b : {VIDL_DEV_PEEK_DONE_ACK_BIT, VIDL_DEV_PEEK_DONE_SLOT_BIT, VIDL_DEV_PEEK_DONE_ADDRESS_BIT,
                       VIDL_DEV_PEEK_DONE_DATA_BIT})
        set_bit(d, b);
    slotwarden_rack_get_vmarg_cfg_done(c, &d, 1, 0, xid);
}

inline void on_set(slotwarden_rack_client_handle *c, vidl_dev_poke_msg *m, uint32_t xid) {
    const auto &r = m->rec;
    record(cat("set dev=", opt(bit(r, VIDL_DEV_POKE_DEVICE_BIT), r.device), " slot=", opt(bit(r, VIDL_DEV_POKE_SLOT_BIT), r.slot),
               " addr=", r.address, " data=", opt(bit(r, VIDL_DEV_POKE_DATA_BIT), r.data)));
    if (script.silent) return;
    vidl_dev_poke_done d{};
    const Refusal *no = refusal(r.slot);
    fill_ack(d.ack, no);
    // Stored only if the slot has no refusal entry. After a set of 5 on slot 3 a get there returns
    // 5; a refused set leaves the earlier word in place.
    if (no == nullptr) script.values[r.slot] = r.data;
    // The reply echoes the requested word even when it was refused and not stored.
    d.slot = answered_slot(r.slot), d.address = r.address, d.data = r.data;
    for (unsigned b : {VIDL_DEV_POKE_DONE_ACK_BIT, VIDL_DEV_POKE_DONE_SLOT_BIT, VIDL_DEV_POKE_DONE_ADDRESS_BIT,
                       VIDL_DEV_POKE_DONE_DATA_BIT})
        set_bit(d, b);
    slotwarden_rack_set_vmarg_cfg_done(c, &d, 1, 0, xid);
}

inline void on_reset(slotwarden_rack_client_handle *c, vidl_card_reset_msg *m, uint32_t xid) {
    const auto &r = m->rec;
    record(cat("reset mode=", opt(bit(r, VIDL_CARD_RESET_RESET_MODE_BIT), r.reset_mode), " slot=",
               opt(bit(r, VIDL_CARD_RESET_SLOT_BIT), r.slot), " boot=", opt(bit(r, VIDL_CARD_RESET_BOOT_MODE_BIT), r.boot_mode)));
    if (script.silent) return;
    vidl_card_reset_done d{};
    // With the default status 0, fill_ack stops after the status bit and the reset is accepted.
    fill_ack(d.ack, &script.reset);
    // The boot mode is not echoed; a case finds it only in the recorded text. The slot bit is set
    // below even if the request named no slot.
    d.reset_mode = r.reset_mode, d.slot = r.slot;
    for (unsigned b : {VIDL_CARD_RESET_DONE_ACK_BIT, VIDL_CARD_RESET_DONE_RESET_MODE_BIT, VIDL_CARD_RESET_DONE_SLOT_BIT})
        set_bit(d, b);
    slotwarden_rack_card_reset_done(c, &d, 1, 0, xid);
}

// One fake service per test program: started in SetUpTestSuite, stopped in TearDownTestSuite.
class Server {
public:
    void start() {
        // Runs on the loop once the directory is up. Activation comes last because it makes the
        // service reachable, and the handlers have to be in place by then.
        home_.start("swd_fake_rack", [this](levm_t *loop) {
            ASSERT_EQ(0, slotwarden_rack_server_handle_create(&rs_, loop, nullptr));
            // Ends the life of a client handle together with its connection.
            slotwarden_rack_server_set_disconnect_callback(rs_, [](slotwarden_rack_client_handle *c, int32_t) {
                slotwarden_rack_client_handle_destroy(c);
            });
            slotwarden_rack_server_set_register_oir_info_callback(rs_, on_oir);
            slotwarden_rack_server_set_get_vmarg_cfg_callback(rs_, on_get);
            slotwarden_rack_server_set_set_vmarg_cfg_callback(rs_, on_set);
            slotwarden_rack_server_set_card_reset_callback(rs_, on_reset);
            ferrowel_ds_activation act = fake_services::loopback_activation(VIPC_SCOPE_RACK);
            ASSERT_EQ(0, slotwarden_rack_server_activate(rs_, &act));
        });
    }
    void stop() {
        // Runs on the loop while it still exists; Home deletes the loop and stops the directory
        // afterwards.
        home_.stop([this] { slotwarden_rack_server_handle_destroy(rs_); });
    }
    // A fresh script for the next case.
    static void reset(const Script &s) {
        // Covers the texts as well as the script, so seen cannot return requests of the previous
        // case once this is done.
        std::lock_guard<std::mutex> g(mu);
        script = s;
        requests.clear();
    }
    // The copy is taken under the lock and belongs to the caller.
    static std::vector<std::string> seen() {
        std::lock_guard<std::mutex> g(mu);
        return requests;
    }

private:
    fake_services::Home home_;
    slotwarden_rack_server_handle *rs_ = nullptr;
};

}  // namespace fake_rack
