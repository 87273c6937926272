/*
 * Replaces the services around the lifecycle code with recording doubles and gives the tests a
 * rack to drive. The doubles write what they are called with into the global fakes, and some take
 * their answer from it, so a test scripts fakes first and reads it afterwards. SetUp builds the
 * loop, timer tree and state machine set, make_rack then adds cards and machines, and TearDown
 * takes it all apart in a fixed order. Time moves when a test steps the clock, and events are
 * handled when the queue is drained, so tests decide when both happen.
 */
#include "lifecycle_fixture.h"

#include <cstdlib>
#include <cstring>

#include "fsa_set.h"
#include "slotwarden_node_capi_server.h"
#include "slotwarden_rack_capi_server.h"
#include "swd_plugin.h"
#include "swd_seams.h"
#include "swd_trace.h"
#include "vtrace.h"
#include "ysm.h"

// One global, because the doubles are plain C functions without a context argument. SetUp replaces
// it whole, so records do not carry over between tests.
Fakes fakes;

// ---- Doubles of the parts the lifecycle calls ------------------------------------------------------

extern "C" {
// The card is changed as well as the call recorded, so code that looks at spi_access_ready finds
// the instance set up.
void swd_init_spiflash_hw_info(swd_card_info_t *card, uint32_t inst) {
    fakes.spiflash_init.push_back(inst);
    card->iofpga[inst].spi_access_ready = 1;
}
int swd_fpd_discover_eids(swd_card_info_t *, char *errbuf, uint32_t size) {
    // errbuf is written on failure alone. The "%s" keeps a percent sign in a scripted text from
    // being read as a format.
    if (fakes.discover_rc) snprintf(errbuf, size, "%s", fakes.discover_err.c_str());
    return fakes.discover_rc;
}
// Answers through the event queue, as a later reply would, so the handler that asked finishes
// before the machine sees the result. With a read_result other than these two no event is posted.
void swd_fpd_read_versions(swd_card_info_t *card) {
    fakes.read_versions.push_back(card->slot);
    slotwarden_fsm *m = card->sm_data.machine;
    if (fakes.read_result == Fakes::READ_DONE) slotwarden_fsm_asynchronous_schedule_on_ev_get_fpd_info_done(m, 0, m->id);
    if (fakes.read_result == Fakes::READ_BUSY) slotwarden_fsm_asynchronous_schedule_on_ev_fpd_dev_busy(m, 0, m->id);
}
// A weak definition gives way to an ordinary one at link time. In a test that links the real
// function, register_eids therefore stays empty.
__attribute__((weak)) void swd_fpd_register_eids(swd_card_info_t *card) { fakes.register_eids.push_back(card->slot); }
__attribute__((weak)) void swd_fpd_report_all_data(swd_card_info_t *card) { fakes.report_data.push_back(card->slot); }
void swd_fpd_drv_init_all(swd_card_info_t *card) { fakes.drv_init.push_back(card->slot); }
__attribute__((weak)) bool swd_fpd_vpmi_is_connected(uint32_t) { return false; }
const char *swd_spiflash_image_name(uint32_t, uint32_t dev_type) {
    // One static buffer for all calls: the name holds until the next call, so a caller must use it
    // before asking for another.
    static char name[32];
    snprintf(name, sizeof name, "IMG%u", dev_type);
    return name;
}
// Weak: the actions test links the real failure-logging and platform-management clients.
__attribute__((weak)) bool swd_obfl_is_connected(uint32_t) { return false; }
__attribute__((weak)) void swd_obfl_register_slot(uint32_t slot) { fakes.obfl_registered.push_back(slot); }
void swd_mgbl_rack_scope_launch(void) { fakes.mgbl_launches++; }
bool swd_check_for_all_plugins_ready(void) { return fakes.plugins_ready; }
void swd_plugins_start_isr_handler_thread(void) { fakes.isr_threads++; }

int32_t slotwarden_rack_oir_info(slotwarden_rack_client_handle *c, const vidl_oir_info *msg, uint8_t, int32_t,
                                 uint32_t xid) {
    Sent s{c, xid, msg->trigger, 0, 0, 0, "<none>", msg->presence_map};
    if (msg->entries_count == 1) {
        const vidl_oir_info_entry &e = msg->entries[0];
        s.kind = e.event;
        s.card_event = e.card_event;
        s.slot = e.cardinfo.slot;
        // The text counts only when its presence bit is set.
        if (vidl_bit_test(e.present, VIDL_OIR_INFO_ENTRY_TEXT_BIT)) s.text = e.text;
    }
    fakes.oir_sent.push_back(s);
    return 0;
}
// The handle is cast straight back to FakeClient, so tests must use FakeClient pointers wherever a
// rack client handle is expected.
int64_t slotwarden_rack_client_get_pid(slotwarden_rack_client_handle *c) {
    return reinterpret_cast<FakeClient *>(c)->pid;
}
const char *slotwarden_rack_client_get_client_argv0(slotwarden_rack_client_handle *c) {
    return reinterpret_cast<FakeClient *>(c)->argv0.c_str();
}
int32_t slotwarden_rack_client_disconnect(slotwarden_rack_client_handle *c, void *) {
    fakes.disconnects.push_back(c);
    return 0;
}
// Keeps who was told and under which request id; the message itself is dropped.
int32_t slotwarden_node_hw_arb_info(slotwarden_node_client_handle *c, const vidl_hw_arb_info *, uint8_t, int32_t,
                                   uint32_t xid) {
    fakes.hw_arb_sent.push_back({c, xid});
    return 0;
}
// Fixed answers that never look at the handle, so here a node client need not be a FakeClient.
int64_t slotwarden_node_client_get_pid(slotwarden_node_client_handle *) { return 77; }
const char *slotwarden_node_client_get_client_argv0(slotwarden_node_client_handle *) { return "/usr/bin/tool"; }

// Two guards are built with the other guards; until then the tests give them their plain meaning.
// Weak, so that the real ones replace them once they exist.
__attribute__((weak)) int swd_fsm_if_oir_insert_notif_not_done(void **user) {
    return static_cast<swd_card_sm_data_t *>(*user)->initial_notif_sent != 1;
}
__attribute__((weak)) int swd_fsm_if_card_is_local_node(void **user) {
    // Compares addresses, not slot numbers: the local card is the one global object, and remote
    // cards are allocated by make_rack.
    return static_cast<swd_card_sm_data_t *>(*user)->card == &local_card_info;
}
}

namespace {

// Keeps the message id next to the text, so that count_msgs can count by id without matching
// words.
void capture(const ysm_msg_rec_t *rec, int severity, const char *text, void *) {
    fakes.syslog.push_back({rec->msg_id, severity, text});
}

// Set up once for the whole test program, not per test: the run directory, the trace buffers and
// the stepped clock.
class Env : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp writes the chosen name into this array, so it must be writable and not a string
        // literal.
        char tmpl[] = "/tmp/swd_lifecycle_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("SWD_RUN_DIR", dir_.c_str(), 1);
        ASSERT_EQ(0, swd_create_trace_buffers());
        swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    }
    // The negation and cast discard the result of system without a compiler warning.
    void TearDown() override { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }

private:
    std::string dir_;
};
// Registered during static initialisation, before the tests run. The test library owns the object
// and deletes it.
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new Env);

} // namespace

// The globals are zeroed before anything is built on them, which leaves the local card's machine
// pointer null until make_rack makes one. The loop must exist before the timers and the machine
// set, which both take it.
void LifecycleTest::SetUp() {
    memset(&swd_cb, 0, sizeof swd_cb);
    memset(&local_card_info, 0, sizeof local_card_info);
    rack_db = nullptr;
    fakes = Fakes{};
    hal = swd_hal_vft_t{};
    // The table belongs to the fixture, so a test can fill in entries of hal and TearDown resets
    // the pointer.
    swd_hal = &hal;
    ysm_set_capture(capture, nullptr);
    local_card_info.slot = 27;
    local_card_info.card_type = SWD_CARD_TYPE_RP;
    loop = levm_create("lifecycle_test", 0);
    ASSERT_NE(nullptr, loop);
    ASSERT_EQ(0, swd_timer_init(loop));
    swd_fsm_cfg_init(&swd_fsm_cfg);
    slotwarden_fsm_infra_init(loop);
}

void LifecycleTest::TearDown() {
    // Capture goes first, so messages logged by the last drain do not reach fakes. The drain comes
    // before the machines are freed, so no queued event is left for a machine that is gone.
    ysm_set_capture(nullptr, nullptr);
    drain();
    std::vector<swd_card_info_t *> all = remote;
    all.push_back(&local_card_info);
    for (swd_card_info_t *c : all) {
        // Cards have no machine when make_rack was told to skip them. A machine leaves the set
        // before it is freed, and the set is destroyed after the last one has gone.
        if (c->sm_data.machine) {
            slotwarden_fsm_remove_from_set(c->sm_data.machine);
            free(c->sm_data.machine);
            c->sm_data.machine = nullptr;
            pthread_mutex_destroy(&c->sm_data.fsm_mutex);
        }
    }
    fsa_schedulable_set_destroy(swd_fsm_set);
    swd_fsm_set = nullptr;
    levm_attach_tree_timer(loop, swd_timer_cb.tree, nullptr, 0, 0, 0, nullptr);
    mgd_timer_tree_free(swd_timer_cb.tree);
    // Zeroed so that the next test's swd_timer_init does not find pointers to the freed tree.
    memset(&swd_timer_cb, 0, sizeof swd_timer_cb);
    levm_destroy(loop);
    for (swd_card_info_t *c : remote) delete c;
    remote.clear();
    for (FakeClient *c : clients) delete c;
    delete rack_db;
    rack_db = nullptr;
    swd_hal = nullptr;
}

// Two passes, because slotwarden_fsm_init_sm_data gets just a slot number: all cards are in
// rack_db before the first machine is made.
void LifecycleTest::make_rack(std::initializer_list<std::pair<uint32_t, uint32_t>> slots, bool machines) {
    rack_db = new swd_rack_db_t{};
    for (auto [slot, type] : slots) {
        swd_rack_slot_t &e = rack_db->slot[slot];
        e.valid = 1;
        if (slot == local_card_info.slot) {
            // The local card is the global object and is marked present at once. Remote cards are
            // allocated, start out not present and are deleted by TearDown through the remote
            // list.
            e.card = &local_card_info;
            e.present = 1;
            local_card_info.card_type = type;
            continue;
        }
        auto *c = new swd_card_info_t{};
        c->slot = slot;
        c->card_type = type;
        remote.push_back(c);
        e.card = c;
    }
    if (!machines) return;
    for (auto [slot, type] : slots) {
        (void)type;
        slotwarden_fsm_init_sm_data(slot, slot == local_card_info.slot ? slotwarden_fsm_state_GET_IOFPGA_INFO
                                                                        : slotwarden_fsm_state_IDLE);
    }
}

swd_card_info_t *LifecycleTest::card(uint32_t slot) { return swd_get_card_info(slot); }

// Writes all three copies of the state directly, so no hook or handler runs and a running timer
// goes on. An enter of the same state afterwards is a self-transition.
void LifecycleTest::force_state(uint32_t slot, uint32_t st) {
    swd_card_sm_data_t *d = sm(slot);
    d->machine->state = st;
    d->cur_state = st;
    d->last_traced_state = st;
}

void LifecycleTest::drain() {
    // Handles level 0 of the set. The check allows for TearDown after a SetUp that stopped before
    // the set was made.
    if (swd_fsm_set) fsa_set_dispatch(swd_fsm_set->level[0].queue, &swd_fsm_set->level[0]);
}

// One jump, one expiry pass, one drain. A timer armed during the drain counts from the new time,
// so advance_s(60) ends one 2 s wait and not thirty, and tests of repeated waits must loop.
void LifecycleTest::advance_s(uint64_t seconds) {
    swd_clock_advance_ms(seconds * 1000);
    swd_timer_expiry_dispatch(swd_timer_cb.tree, nullptr);
    drain();
}

int64_t LifecycleTest::timer_left_ms(uint32_t slot) {
    mgd_timer_leaf_t *leaf = sm(slot)->state_timer;
    if (!leaf || !mgd_timer_leaf_running(leaf)) return -1;
    // The card's leaf is the only one armed in these tests when they ask.
    return mgd_timer_tree_next_deadline_ms(swd_timer_cb.tree);
}

// Client i gets PID 1000 + i and a path ending in i, so client 0 is 1000 and "/opt/bin/client0".
// TearDown deletes the object, so tests must not.
FakeClient *LifecycleTest::add_client(uint32_t i, uint32_t client_slot, uint32_t mask, uint32_t xid, bool registered) {
    auto *c = new FakeClient{1000 + long(i), "/opt/bin/client" + std::to_string(i)};
    clients.push_back(c);
    swd_rack_client_entry_t &e = swd_cb.rack_clients[i];
    e.client_hdl = c;
    e.client_slot = client_slot;
    e.oir_registered = registered ? 1 : 0;
    e.oir_req_id = xid;
    e.oir_event_mask = mask;
    return c;
}

// Lists the ring from oldest to newest. A record with a nonzero event gives "E" and the event
// name, as in "Eev_present"; one with event 0 is a transition and gives "T" and its name.
std::vector<std::string> LifecycleTest::event_hist_texts(uint32_t slot) {
    std::vector<std::string> out;
    const swd_card_sm_data_t *d = sm(slot);
    for (uint32_t i = d->event_hist_first; i != d->event_hist_next; i = (i + 1) % SWD_EVENT_HIST_SIZE) {
        const swd_fsm_event_hist_rec_t &r = d->event_hist[i];
        out.push_back(r.event ? std::string("E").append(slotwarden_fsm_get_event_name(r.event))
                              : std::string("T").append(slotwarden_fsm_get_transition_name(r.transition)));
    }
    return out;
}

size_t LifecycleTest::count_msgs(uint64_t id) const {
    size_t n = 0;
    // The comparison binds tighter than +=, so each match adds 1 and the rest add 0.
    for (const auto &m : fakes.syslog) n += m.id == id;
    return n;
}

std::string LifecycleTest::trace_text(vtrace_hdl_t h) {
    // Room for 1 MiB of text. The result is cut to the length reported, and to one byte less than
    // the buffer if that length is larger.
    std::string out(1 << 20, '\0');
    size_t n = vtrace_read_text(h, out.data(), out.size());
    out.resize(std::min(n, out.size() - 1));
    return out;
}
