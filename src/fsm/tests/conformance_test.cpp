// Every transition of the model, taken from its source state: the callbacks in order, the chart
// lines at both ends, the state stored. The expectations are computed here from the model files,
// apart from the generated tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "fsm_test_support.h"

namespace {

using fsm_test::Model;
using fsm_test::Row;

// Facts of the machine that the tables do not carry.
const std::set<uint32_t> kNoLogHook = {339, 365, 373, 380};
// A refusal of one of these events is expected to end with an extra swd_fsm_unhandled_request
// line; other refused events leave no such line.
const std::set<std::string> kRequests = {"ev_cold_reset_req", "ev_power_on_req", "ev_power_off_req",
                                         "ev_warm_reset_req", "ev_zapdisk_req"};

// Rows with "none" or "otherwise" are taken without a question, so they add no guard line to the
// expected log. An "otherwise" row works as the fallback only through its place after the guarded
// rows.
bool guarded(const Row &r) { return r.guard != "none" && r.guard != "otherwise"; }

// Rows come back in model order, which is the order in which their guards are asked. The pointers
// lead into md.rows itself, and the sweep below compares them by address, so returning copies
// would break it. Event "-" selects the completions of a transient state.
std::vector<const Row *> alternatives(const Model &md, const std::string &ev, const std::string &from) {
    std::vector<const Row *> out;
    for (auto &r : md.rows)
        if (r.event == ev && r.from == from) out.push_back(&r);
    return out;
}

// The rc starts as a refusal and turns 0 only when a stable state is reached. final_state and the
// last_ fields mean something only then; after a refusal check_call does not look at them.
struct Expected {
    int rc = -1;
    uint32_t final_state = 0;
    std::vector<std::string> log;
    std::vector<uint32_t> taken;          // alternatives (and completions) taken, in order
    std::string first_label, first_note;  // source line of the call's first transition
    std::string last_label, last_note;    // its sink line
};

// A small second interpreter of the model: run() picks the alternative, complete() carries on
// through transient states, and both write the callbacks they expect into x.log in call order. One
// Sim serves one call, since x is never cleared.
struct Sim {
    const Model &md;
    std::map<std::string, int> answers;
    Expected x;

    // The question is logged before the answer is known, so guards that refuse show up in the log
    // too. A guard without a set answer refuses.
    int ask(const std::string &g) {
        x.log.push_back(g);
        auto it = answers.find(g);
        return it == answers.end() ? 0 : it->second;
    }
    void enter(uint32_t tid, const std::string &to) {
        // State ids start at 1 and the vector at 0, so state 27 is states[26].
        auto &s = md.states[md.state_id(to) - 1];
        x.log.push_back(std::string(s.transient_hook ? "swd_fsm_trans_state_change_trace " : "swd_fsm_state_change_trace ") +
                        std::to_string(tid) + " " + std::to_string(s.id));
        if (!s.entry.empty()) x.log.push_back(s.entry);
    }
    // Completions of transient state st; false when none is taken.
    bool complete(const std::string &st) {
        // A false result sends run() on to the next alternative. Nothing logged so far is taken
        // back, because the real callbacks have run by then as well.
        for (const Row *c : alternatives(md, "-", st)) {
            if (guarded(*c) && !ask(c->guard)) continue;
            x.log.push_back("swd_fsm_log_transition " + std::to_string(c->id) + " " + std::to_string(md.state_id(st)) +
                            " " + std::to_string(md.state_id(c->to)));
            for (auto &a : c->actions) x.log.push_back(a);
            enter(c->id, c->to);
            x.taken.push_back(c->id);
            // The deeper state's result is final: if it cannot complete, the remaining completions
            // of st are not tried.
            if (md.states[md.state_id(c->to) - 1].transient) return complete(c->to);
            x.final_state = md.state_id(c->to);
            x.last_label = c->to;
            x.last_note = c->name;
            return true;
        }
        return false;
    }
    void run(const std::string &ev, const std::string &from) {
        const uint32_t e = md.event_id(ev);
        const bool data = md.events[e - 1].data;
        for (const Row *a : alternatives(md, ev, from)) {
            if (guarded(*a) && !ask(a->guard)) continue;
            // The listed transitions go straight to their actions and state trace. Transition 365,
            // the timer self-transition in state 19, is one of them.
            if (!kNoLogHook.count(a->id))
                x.log.push_back(std::string(data ? "swd_fsm_log_async_event " : "swd_fsm_log_event ") +
                                std::to_string(a->id) + " " + std::to_string(md.state_id(from)) + " " +
                                std::to_string(md.state_id(a->to)) + " " + std::to_string(e));
            for (auto &act : a->actions) x.log.push_back(act);
            enter(a->id, a->to);
            x.taken.push_back(a->id);
            if (x.first_label.empty()) {
                x.first_label = from;
                x.first_note = a->name;
            }
            if (md.states[md.state_id(a->to) - 1].transient) {
                if (!complete(a->to)) continue;
            } else {
                x.final_state = md.state_id(a->to);
                x.last_label = a->to;
                x.last_note = a->name;
            }
            x.rc = 0;
            return;
        }
        // Reached when no row matched, when every guard refused, or when the transient states
        // entered did not complete. The data release comes before the request report, and the log
        // comparison holds the dispatcher to that order.
        x.rc = -1;
        if (data) x.log.push_back("swd_fsm_free_event_data");
        if (kRequests.count(ev))
            x.log.push_back("swd_fsm_unhandled_request " + std::to_string(e) + " " +
                            std::to_string(md.state_id(from)) + " -1");
    }
};

// Runs event ev from state `from` with the given guard answers and checks everything observable.
void check_call(const std::string &ev, const std::string &from, const std::map<std::string, int> &answers,
                uint32_t must_take) {
    const Model &md = fsm_test::model();
    Sim sim{md, answers, {}};
    sim.run(ev, from);
    const Expected &x = sim.x;
    // Guards against a check that passes without testing its subject: if the chosen answers lead
    // elsewhere, the call is reported and skipped. ASSERT only leaves this function, so the sweep
    // continues.
    ASSERT_TRUE(std::find(x.taken.begin(), x.taken.end(), must_take) != x.taken.end())
        << "the answers chosen do not reach transition " << must_take;

    // The simulation knows only these answers, so the recorder must start with none left from the
    // previous call, and with an empty log.
    fsm_rec::reset();
    for (auto &[g, v] : answers) fsm_rec::set_guard(g, v);
    fsm_test::Machine mc(md.state_id(from));
    int block = 0;
    const uint32_t e = md.event_id(ev);
    const bool data = md.events[e - 1].data;
    fsm_test::mark();
    int rc = fsm_test::post_internal(e, &mc.m, data ? &block : nullptr);
    SCOPED_TRACE(ev + " in " + from + " taking " + slotwarden_fsm_get_transition_name(must_take));
    EXPECT_EQ(rc, x.rc);
    EXPECT_EQ(fsm_rec::log(), x.log);
    // A refused call must leave the source state in the record even if it entered a transient
    // state and ran actions on the way.
    EXPECT_EQ(mc.m.state, x.rc == 0 ? x.final_state : md.state_id(from));
    if (data) {
        EXPECT_EQ(fsm_rec::free_count(&block), 1);
    }
    auto l = fsm_test::lines();
    // front() and back() need a line to exist, and a call owes at least two: its source and its
    // sink.
    ASSERT_GE(l.size(), 2u);
    const std::string id = "slotwarden_fsm:" + std::to_string(mc.m.id);
    EXPECT_NE(l.front().text.find(id + "\" label=\"" + x.first_label + "\""), std::string::npos) << l.front().text;
    EXPECT_NE(l.front().text.find("note=\"" + x.first_note + "\""), std::string::npos) << l.front().text;
    EXPECT_NE(l.front().text.find("push_source"), std::string::npos);
    if (x.rc == 0) {
        EXPECT_NE(l.back().text.find("label=\"" + x.last_label + "\" time=\"$S\" note=\"" + x.last_note + "\""),
                  std::string::npos)
            << l.back().text;
        EXPECT_NE(l.back().text.find("pop_source"), std::string::npos);
        // both ends of the transition carry the same pairing value
        auto pairing = [](const std::string &s) { return s.substr(s.find("pairing_id=")); };
        // Thirty characters cover "pairing_id=", which takes 11, and the 19 after it, leaving out
        // the rest of the line, which may differ. If the key were absent, substr would throw and
        // fail the test.
        EXPECT_EQ(pairing(l.front().text).substr(0, 30), pairing(l.back().text).substr(0, 30));
    }
}

// Builds for each event row a set of guard answers that leads to exactly that row, then leaves the
// comparison to check_call.
TEST(FsmConformance, EveryAlternativeFromItsSourceState) {
    const Model &md = fsm_test::model();
    int checked = 0;
    for (const Row &r : md.rows) {
        if (r.event == "-") continue;
        // earlier guards of the list answer 0, this one 1
        std::map<std::string, int> answers;
        for (const Row *a : alternatives(md, r.event, r.from)) {
            // Rows after this one get no answer; they are asked only if this one falls through,
            // and then refuse.
            if (a == &r) break;
            if (guarded(*a)) answers[a->guard] = 0;
        }
        if (guarded(r)) answers[r.guard] = 1;
        const std::string &to = r.to;
        if (!md.states[md.state_id(to) - 1].transient) {
            check_call(r.event, r.from, answers, r.id);
            ++checked;
            continue;
        }
        // into a transient state: once through each of its completions
        auto comps = alternatives(md, "-", to);
        // For completion k the other guards are set to 0 and its own to 1, but answers fixed by
        // the outer row are kept. State 52 shows the fallback case: its three guards refuse, and
        // transition 1128 is taken without a question.
        for (size_t k = 0; k < comps.size(); ++k) {
            auto a = answers;
            for (size_t j = 0; j < comps.size(); ++j)
                if (guarded(*comps[j]) && !a.count(comps[j]->guard)) a[comps[j]->guard] = j == k ? 1 : 0;
            // a completion that enters another transient state completes through its first path
            for (const Row *n : alternatives(md, "-", comps[k]->to))
                if (guarded(*n) && !a.count(n->guard)) a[n->guard] = 1;
            // The completion's id is what must be taken here, not r.id; otherwise a run ending in
            // a different completion would count as covered.
            check_call(r.event, r.from, a, comps[k]->id);
            ++checked;
        }
    }
    // The floor is 1218 rows less the 12 completions. Each event row counts at least once, and one
    // leading to a transient state counts once per completion.
    EXPECT_GE(checked, 1206);
}

// Every completion is reached by the sweep above at least once.
TEST(FsmConformance, CompletionsAreReachable) {
    const Model &md = fsm_test::model();
    std::set<uint32_t> comps;
    for (auto &r : md.rows)
        if (r.event == "-") comps.insert(r.id);
    EXPECT_EQ(comps.size(), 12u);
    // Collects the transient states that some transition enters, by an event or, in the second
    // loop, by another completion. A completion whose source is not in here could never run.
    std::set<std::string> entered;
    for (auto &r : md.rows)
        if (r.event != "-" && md.states[md.state_id(r.to) - 1].transient) entered.insert(r.to);
    for (auto &r : md.rows)
        if (r.event == "-" && md.states[md.state_id(r.to) - 1].transient) entered.insert(r.to);
    for (auto id : comps) {
        // The search cannot fail, since the id was gathered from the same rows, so the iterator is
        // used unchecked.
        auto it = std::find_if(md.rows.begin(), md.rows.end(), [&](const Row &r) { return r.id == id; });
        EXPECT_TRUE(entered.count(it->from)) << it->name;
    }
}

} // namespace
