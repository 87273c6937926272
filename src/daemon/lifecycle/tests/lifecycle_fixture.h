// The lifecycle's tests: recording doubles of the parts it calls (FPD engine, stub senders,
// plug-in registry, management export) and a fixture with a rack of cards whose machines run the
// real callbacks. Time is the stepped simulation clock; queued events run when a test drains.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iofpga_lib.h"
#include "slotwarden_fsm.h"
#include "slotwarden_fsm_callbacks.h"
#include "swd_core.h"
#include "swd_hal.h"
#include "swd_lifecycle.h"
#include "swd_seams.h"

struct Sent {
    void *client;
    uint32_t xid;
    uint32_t trigger;
    uint32_t kind;
    uint32_t card_event;
    uint32_t slot;
    std::string text;      // entry text, "<none>" when absent
    uint32_t presence_map;
};

struct Fakes {
    // FPD engine
    int discover_rc = 0;
    std::string discover_err;
    enum { READ_DONE, READ_BUSY, READ_NOTHING } read_result = READ_DONE;
    std::vector<uint32_t> read_versions, spiflash_init, register_eids, report_data, drv_init, obfl_registered;
    // plug-ins, management export
    bool plugins_ready = true;
    int isr_threads = 0;
    int mgbl_launches = 0;
    // stub senders
    std::vector<Sent> oir_sent;
    std::vector<std::pair<void *, uint32_t>> hw_arb_sent;  // client, xid
    std::vector<void *> disconnects;
    // syslog
    struct Msg {
        uint64_t id;
        int severity;
        std::string text;
    };
    std::vector<Msg> syslog;
};
extern Fakes fakes;

// A fake rack client handle: its address is the handle.
struct FakeClient {
    long pid;
    std::string argv0;
};

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A rack of the given slots (slot, card type); the local card is slot 27 (an RP) unless the
    // list sets it. Every card gets its machine in IDLE (the local one in GET_IOFPGA_INFO unless
    // local_state says otherwise).
    void make_rack(std::initializer_list<std::pair<uint32_t, uint32_t>> slots, bool machines = true);
    swd_card_info_t *card(uint32_t slot);
    swd_card_sm_data_t *sm(uint32_t slot) { return &card(slot)->sm_data; }
    void **user(uint32_t slot) { return slotwarden_fsm_user(sm(slot)->machine); }
    uint32_t state(uint32_t slot) { return sm(slot)->machine->state; }
    // Puts a card's machine and hooks in state, as if a transition had left it there.
    void force_state(uint32_t slot, uint32_t st);
    // Runs every queued event on this thread.
    void drain();
    // Moves the clock, runs the expired timers, then the events they queued.
    void advance_s(uint64_t seconds);
    // Milliseconds until the card's state timer expires, -1 when it does not run.
    int64_t timer_left_ms(uint32_t slot);
    // A registered rack-scope client in table entry i.
    FakeClient *add_client(uint32_t i, uint32_t client_slot, uint32_t mask, uint32_t xid, bool registered = true);
    std::vector<std::string> event_hist_texts(uint32_t slot);  // "E<event>" / "T<transition>" oldest first
    size_t count_msgs(uint64_t id) const;
    static std::string trace_text(vtrace_hdl_t h);

    levm_t *loop = nullptr;
    swd_hal_vft_t hal{};
    std::vector<swd_card_info_t *> remote;
    std::vector<FakeClient *> clients;
};
