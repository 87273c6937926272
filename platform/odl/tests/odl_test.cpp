// The agent stand-in as a card's daemon meets it: a handle on its loop, a commit through swd_mgmt
// validated and pulled there, a refusal with its text, the session socket and its failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "levm.h"
#include "odl.h"
#include "vtrace.h"

namespace {

// Tests the agent from both ends: as the daemon, through handles whose callbacks run on one shared
// loop thread, and as the operator, by running the swd_mgmt tool or calling the odl_drive
// functions. The loop, its directory and the configuration handle are created on first use and
// live until the process ends. Handles are made and destroyed by items queued on the loop while
// the test thread waits. Pulls run on the loop, not in the committing call, so a test drains the
// loop before it reads what was pulled.
constexpr uint32_t kOdlNs = 0x1234;

struct Card {
    std::string top, run;
    levm_t *loop = nullptr;
    std::thread th;
};

Card &card() {
    static Card *c = [] {
        auto *k = new Card;
        char tmpl[] = "/tmp/odl_test.XXXXXX";
        k->top = mkdtemp(tmpl);
        k->run = k->top + "/slot3/run";
        // mkdir makes one level, so slot3 comes before run. The 3 must match the slot that mgmt()
        // passes, from which the tool builds its socket path.
        mkdir((k->top + "/slot3").c_str(), 0700);
        mkdir(k->run.c_str(), 0700);
        setenv("SWD_RUN_DIR", k->run.c_str(), 1);
        vtrace_set_process_name("slotwarden");
        k->loop = levm_create("card", 0);
        k->th = std::thread([l = k->loop] { levm_block(l); });
        k->th.detach();
        return k;
    }();
    return *c;
}

// Waits until the loop has worked off three items, one after another, so that work which queued
// further work gets its turn too. Called on the loop thread it would wait for itself forever.
void drain() {
    for (int i = 0; i < 3; i++) {
        std::promise<void> p;
        levm_delayed_ev_item_enqueue(card().loop, [](void *a) { static_cast<std::promise<void> *>(a)->set_value(); }, &p);
        p.get_future().wait();
    }
}

std::string g_pulled;   // what the last pull read
bool g_refuse = false;  // the validation point's answer
int g_pulls = 0;

// Writes what it read as text: the number of entries, then for each a space and its num, then a
// colon and its name. A part that is absent or fails to read is left out, so "2 7:seven 2" is two
// entries, the second without a name.
int pull(odl_handle_t, int sock, uint64_t) {
    g_pulls++;
    if (kvs_set_namespace(sock, kOdlNs)) return -1;
    int n = 0;
    kvs_num_instances(sock, &n, "/l");
    g_pulled = std::to_string(n);
    for (int i = 0; i < n; i++) {
        char path[64], text[16] = "";
        uint32_t v = 0;
        snprintf(path, sizeof path, "/l[%d]/num", i);
        if (kvs_exists(sock, path) == 1 && kvs_get_u_int32(sock, &v, path) == 0) g_pulled += " " + std::to_string(v);
        snprintf(path, sizeof path, "/l[%d]/name", i);
        if (kvs_get_str(sock, text, sizeof text, path) == 0) g_pulled += std::string(":") + text;
    }
    return 0;
}

int validate(mgmtdb_trans_ctx_t *t, mgmtdb_keypath_t *, mgmtdb_value_t *, void *) {
    if (!g_refuse) return 0;
    mgmtdb_trans_seterr(t, "not today ");
    return -1;
}

// Made once and shared by the tests. The queued function has no captures, so its arguments travel
// in Arg on this stack, which stays valid because the wait ends only after set_value().
odl_handle_t handle() {
    static odl_handle_t h = [] {
        odl_handle_t made = nullptr;
        card();
        std::promise<void> p;
        struct Arg { odl_handle_t *h; std::promise<void> *p; } a{&made, &p};
        levm_delayed_ev_item_enqueue(card().loop, [](void *v) {
            auto *arg = static_cast<Arg *>(v);
            EXPECT_EQ(0, odl_handle_create(arg->h, card().loop, "svc_test", nullptr, 0));
            EXPECT_EQ(0, odl_conf_register_namespace(*arg->h, 0, pull, kOdlNs, "l"));
            odl_valpoint_t vp{"vp", validate, *arg->h};
            EXPECT_EQ(0, odl_oper_register_valpoint(*arg->h, &vp));
            EXPECT_EQ(0, odl_conf_activate(*arg->h));
            arg->p->set_value();
        }, &a);
        p.get_future().wait();
        drain();
        return made;
    }();
    return h;
}

// Runs the tool through the shell, which splits args at the spaces, with stderr merged into the
// output. Returns its exit status, or -1 if popen fails or the command does not exit normally.
int mgmt(const std::string &args, std::string *out = nullptr) {
    const std::string cmd = std::string(SWD_MGMT_TOOL) + " " + card().top + " 3 " + args + " 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    char buf[512];
    std::string text;
    while (f && fgets(buf, sizeof buf, f)) text += buf;
    const int st = f ? pclose(f) : -1;
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Odl, CommitFromTheCommandIsValidatedThenPulledOnTheHandlesLoop) {
    ASSERT_NE(nullptr, handle());
    // Holds only if no commit came before, so this test has to run ahead of the others that
    // commit.
    EXPECT_EQ(1, g_pulls); // the first pull at activation
    std::string out;
    ASSERT_EQ(0, mgmt("commit 0x1234 /l[0]/num=7 /l[0]/name=seven /l[1]/num=2", &out)) << out;
    drain();
    EXPECT_EQ("2 7:seven 2", g_pulled);
    EXPECT_EQ(0, mgmt("show 0x1234", &out));
    EXPECT_EQ("/l[0]/num=7\n/l[0]/name=seven\n/l[1]/num=2\n", out);

    g_refuse = true;
    EXPECT_EQ(1, mgmt("commit 0x1234 /l[0]/num=8", &out));
    EXPECT_EQ("swd_mgmt: refused not today \n", out);
    g_refuse = false;
    drain();
    EXPECT_EQ("2 7:seven 2", g_pulled); // the database kept the accepted configuration

    struct { const char *args; int rc; } bad[] = {
        {"commit 0x1234 l[0]/num=1", 2}, {"commit nothex /l=1", 2}, {"show", 2}, {"frob 0x1", 2}};
    for (auto &b : bad) EXPECT_EQ(b.rc, mgmt(b.args)) << b.args;
}

TEST(Odl, ReadsAndTheirInjectedFailures) {
    handle();
    odl_conf_leaf_t leaves[] = {{"/l[0]/num", "x"}};
    char why[64];
    ASSERT_EQ(0, odl_drive_commit(kOdlNs, leaves, 1, why, sizeof why, 5000));
    drain();
    EXPECT_EQ("1", g_pulled); // "x" is no number: its read failed
    // Armed before the commit, since the pull runs on the loop soon after it. Only the read of the
    // name fails, so the result is "1 1" and not "1 1:n".
    odl_drive_fail_next("kvs:/l[0]/name");
    odl_conf_leaf_t named[] = {{"/l[0]/num", "1"}, {"/l[0]/name", "n"}};
    ASSERT_EQ(0, odl_drive_commit(kOdlNs, named, 2, why, sizeof why, 5000));
    drain();
    EXPECT_EQ("1 1", g_pulled);
    EXPECT_EQ(std::string("value of another type"), mgmtdb_strerror(2));
    EXPECT_EQ(-2, rivet_set_namespace(12345, 1, kOdlNs)); // no such session
}

} // namespace

// stderr is discarded, so the text found can only have come from standard output. The tool answers
// --help before it looks for a card, hence none is set up.
TEST(Odl, HelpGoesToStandardOutputAndSucceeds) {
    FILE *f = popen((std::string(SWD_MGMT_TOOL) + " --help 2>/dev/null").c_str(), "r");
    ASSERT_NE(nullptr, f);
    char buf[512];
    std::string text;
    while (fgets(buf, sizeof buf, f)) text += buf;
    const int st = pclose(f);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_NE(std::string::npos, text.find("usage: swd_mgmt ROOT SLOT commit")) << text;
}

// ---- Operational data: callpoints, key ranges, answers ----------------------------------------

namespace {

const char *const kRackPath = "/controller/slotwarden/oir-history/rack";
int g_answers = 1;  // how many answers the test callpoint gives

// A list of one entry. A walk starts with next -1 and gets key "0" with next 0; asking again with
// 0 gets the end, null keys with -1 and -1.
int rack_next(mgmtdb_data_ctx_t *t, mgmtdb_keypath_t *, int64_t next) {
    if (next != -1) return mgmtdb_data_reply_next_key(t, nullptr, -1, -1), 0;
    mgmtdb_value_t k{};
    k.type = MGMTDB_T_STR;
    k.v.s = const_cast<char *>("0");
    mgmtdb_data_reply_next_key(t, &k, 1, 0);
    return 0;
}

// Answers the rack text as two lines, from buffers that are gone once it returns.
int rack_elem(mgmtdb_data_ctx_t *t, mgmtdb_keypath_t *kp) {
    std::string a = "line one", b = "line two";
    mgmtdb_value_t lines[2] = {};
    lines[0].type = lines[1].type = MGMTDB_T_STR;
    lines[0].v.s = a.data();
    lines[1].v.s = b.data();
    mgmtdb_value_t list{};
    list.type = MGMTDB_T_LIST;
    list.v.list.n = 2;
    list.v.list.ptr = lines;
    // The key leaf is answered with the plain string "0", once, whatever g_answers says; other
    // leaves get the list of two lines.
    if (kp->v[0][0].v.tag == odl_model_tag("/controller/slotwarden/oir-history/rack/rack")) {
        list.v.list.n = 1;
        lines[0].v.s = const_cast<char *>("0");
        return mgmtdb_data_reply_value(t, &lines[0]), 0;
    }
    for (int i = 0; i < g_answers; i++) mgmtdb_data_reply_value(t, &list);
    // Same length, so the characters are overwritten in place; an agent that had kept the pointers
    // would show X's to the test.
    a.assign(a.size(), 'X');
    b.assign(b.size(), 'X');
    return 0;
}

// Each call makes a new handle, which the caller destroys with destroy_on_loop(). get_object stays
// null, so a request for it ends in ENOTSUP.
odl_handle_t oper_handle(bool activate) {
    odl_handle_t made = nullptr;
    std::promise<void> p;
    struct Arg { odl_handle_t *h; std::promise<void> *p; bool activate; } a{&made, &p, activate};
    levm_delayed_ev_item_enqueue(card().loop, [](void *v) {
        auto *arg = static_cast<Arg *>(v);
        EXPECT_EQ(0, odl_handle_create(arg->h, card().loop, "svc_oper", nullptr, 0));
        odl_callpoint_t cp{};
        snprintf(cp.name, sizeof cp.name, "oir");
        cp.get_next = rack_next;
        cp.get_elem = rack_elem;
        mgmtdb_value_t lo{}, hi{};
        lo.type = hi.type = MGMTDB_T_STR;
        lo.v.s = const_cast<char *>("0");
        hi.v.s = const_cast<char *>("0a");
        EXPECT_EQ(0, odl_oper_register_range_trans(*arg->h, &cp, 1, &lo, &hi, kRackPath));
        if (arg->activate) {
            EXPECT_EQ(0, odl_oper_activate(*arg->h));
        }
        arg->p->set_value();
    }, &a);
    p.get_future().wait();
    drain();
    return made;
}

// Runs on the loop, like the callbacks, so none of them is in progress while the handle is
// destroyed.
void destroy_on_loop(odl_handle_t h) {
    std::promise<void> p;
    struct Arg { odl_handle_t h; std::promise<void> *p; } a{h, &p};
    levm_delayed_ev_item_enqueue(card().loop, [](void *v) {
        auto *arg = static_cast<Arg *>(v);
        odl_handle_destroy(arg->h);
        arg->p->set_value();
    }, &a);
    p.get_future().wait();
}

// The key path of an element of the rack list: its tag, the rack key (unterminated), the path.
mgmtdb_keypath_t rack_kp(const std::string &rack, const char *leaf, std::string *store) {
    mgmtdb_keypath_t kp{};
    const char *comps[] = {"/controller/slotwarden/oir-history/rack", "/controller/slotwarden/oir-history",
                           "/controller/slotwarden", "/controller"};
    *store = rack + "zzz";
    kp.v[0][0].type = MGMTDB_T_XMLTAG;
    kp.v[0][0].v.tag = odl_model_tag((std::string(kRackPath) + "/" + leaf).c_str());
    kp.v[1][0].type = MGMTDB_T_BUF;
    kp.v[1][0].v.buf.len = uint32_t(rack.size());
    // kp points into *store, which must outlive it. The three z's behind the key are outside len:
    // a reader that ignored len would see "0zzz", beyond the upper bound "0a".
    kp.v[1][0].v.buf.ptr = reinterpret_cast<uint8_t *>(store->data());
    for (int i = 0; i < 4; i++) {
        kp.v[2 + i][0].type = MGMTDB_T_XMLTAG;
        kp.v[2 + i][0].v.tag = odl_model_tag(comps[i]);
    }
    // Leaf, key and four path components, innermost first. drive() computes 6 - 1 - 4 = 1 and
    // finds the key in v[1].
    kp.len = 6;
    return kp;
}

} // namespace

TEST(OdlOper, CallpointsAnswerOnceWithinTheirRangeAfterActivation) {
    handle();
    odl_handle_t idle = oper_handle(false);
    std::string store;
    mgmtdb_keypath_t kp = rack_kp("0", "text", &store);
    odl_reply_t r{};
    EXPECT_EQ(ENOENT, odl_drive_get_elem(kRackPath, &kp, &r, 5000));  // registered, not activated
    destroy_on_loop(idle);

    odl_handle_t h = oper_handle(true);
    ASSERT_EQ(0, odl_drive_get_elem(kRackPath, &kp, &r, 5000));
    ASSERT_EQ(ODL_REPLY_VALUE, r.kind);
    ASSERT_EQ(2u, r.value.v.list.n);
    EXPECT_STREQ("line two", r.value.v.list.ptr[1].v.s);  // copied during the answer
    odl_reply_free(&r);
    // Range "0".."0a": "0/1" lies inside, "1/1" and "0b" outside.
    for (auto [key, inside] : std::vector<std::pair<std::string, bool>>{{"0/1", true}, {"1/1", false}, {"0b", false}}) {
        kp = rack_kp(key, "text", &store);
        ASSERT_EQ(0, odl_drive_get_elem(kRackPath, &kp, &r, 5000)) << key;
        // Outside the range the agent answers not found by itself: the call still returns 0 and
        // by_agent is 1, with rack_elem() never run.
        EXPECT_EQ(inside ? 0 : 1, r.by_agent) << key;
        odl_reply_free(&r);
    }
    // A callpoint that answers twice, or never, is at fault.
    kp = rack_kp("0", "text", &store);
    for (int answers : {2, 0}) {
        g_answers = answers;
        EXPECT_EQ(EPROTO, odl_drive_get_elem(kRackPath, &kp, &r, 5000)) << answers;
        EXPECT_EQ(answers, r.replies);
        odl_reply_free(&r);
    }
    // Back to one answer, as the walk below runs the same rack_elem() and any other count would be
    // an error.
    g_answers = 1;
    EXPECT_EQ(ENOTSUP, odl_drive_get_object(kRackPath, &kp, &r, 5000));

    // The show command walks the list: its key, then its elements.
    std::string out;
    EXPECT_EQ(0, mgmt("/controller/slotwarden/oir-history", &out));
    EXPECT_EQ("/controller/slotwarden/oir-history/rack[0]/rack\n0\n\n"
              "/controller/slotwarden/oir-history/rack[0]/text\nline one\nline two\n\n", out);
    EXPECT_EQ(1, mgmt("/controller/nowhere", &out));
    EXPECT_NE(std::string::npos, out.find("not a path of the model")) << out;
    destroy_on_loop(h);
    EXPECT_EQ(1, mgmt("/controller/slotwarden/oir-history", &out));  // nobody serves it now
}
