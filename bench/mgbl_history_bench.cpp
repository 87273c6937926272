// The history views of the management data export beside the plainest way to the same text: a
// full notification history (63 records of 100 clients each) and a full event history (255
// records) in their detail form, against the same records formatted by snprintf into one string.
// Compared are CPU time (the view's includes its copy of the ring) and the memory the text takes
// (the view's line buffer and line index) against the text's own size.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "slotwarden_fsm.h"
#include "swd_core.h"
#include "swd_mgbl.h"
#include "swd_trace.h"
#include "swd_util.h"

namespace {

// Formats the same two filled history rings twice, through the swd_mgbl views and through a plain
// snprintf builder, and judges the views by the ratios. main fixes the environment and fills one
// swd_card_sm_data_t; measure then times each view and baseline pair on it and compares the texts.
// Both sides read the same time zone and location, so that setup has to come before the first
// measure call. The limits are inclusive: 1.5 for warm CPU time against snprintf, 2.0 for the
// view's bytes against its text.
constexpr double kTimeLimit = 1.5, kMemLimit = 2.0;

// Seconds of CPU used by the whole process, all threads together; time spent waiting or preempted
// is not counted.
double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Array references keep sizeof equal to the real buffer sizes. The zone comes from TZ, which main
// sets to UTC: 1766040001 gives "2025/12/18 06:40:01" and "UTC". Microseconds are left to the
// callers.
void when(const swd_timeval_t &t, char (&out)[32], char (&zone)[16]) {
    const time_t sec = time_t(t.tv_sec);
    struct tm tm {};
    localtime_r(&sec, &tm);
    strftime(out, sizeof out, "%Y/%m/%d %H:%M:%S", &tm);
    strftime(zone, sizeof zone, "%Z", &tm);
}

// The same lines, formatted one after another into one string.
struct Plain {
    std::string out;
    template <typename... A> void add(const char *fmt, A... args) {
        char line[256];
        const int n = snprintf(line, sizeof line, fmt, args...);
        // snprintf returns the length it wanted, not what it stored: a 300-character line gives
        // 300, but only 255 characters are in the buffer. A negative result adds an empty line.
        out.append(line, size_t(n < 0 ? 0 : n > 255 ? 255 : n));
        out.push_back('\n');
    }
};

std::string plain_notifs(const swd_card_sm_data_t &sm) {
    Plain p;
    // This location has to equal the one main passes to the views, or the texts differ.
    p.add("\nCard State Notification History as seen by Master (%s)", "0/27");
    p.add("State notification buffer info:");
    p.add("\tTotal number of notification recorded: %u", sm.notif_hist_count);
    p.add("\tNumber of state notification available for display: %u\n", 63u);
    // Newest first: main gives higher slots later times, so the walk starts at the last slot and
    // goes down. The fixed 63 holds only for a full ring.
    for (uint32_t k = 0, i = SWD_NOTIF_HIST_SIZE - 1; k < 63; k++, i--) {
        const swd_notif_hist_rec_t &n = sm.notif_hist[i];
        // A line with one space separates records; none precedes the first.
        if (k) p.add(" ");
        char w[32], z[16];
        when(n.time, w, z);
        p.add("%10s: %19s.%06d %s", "TIMESTAMP", w, int(n.time.tv_usec), z);
        p.add("%10s: %s", "NOTIF TYPE", swd_get_event_name_str(n.notif_type));
        p.add("%10s: %s", "EVENT TYPE", swd_get_card_event_str(n.card_event));
        p.add("%10s: %s", "EVENT DESC", n.desc);
        p.add("CLIENTS NOTFIED: %d", int(n.num_clients));
        for (uint32_t c = 0; c < n.num_clients; c++)
            p.add("\t %02d. %s - %s", int(c + 1), n.clients[c].name, swd_get_slot_location_str(n.clients[c].client_slot));
    }
    return p.out;
}

std::string plain_events(const swd_card_sm_data_t &sm) {
    Plain p;
    p.add("\nCard Event History as seen by Master (%s)", "0/27");
    p.add("Event buffer info:");
    p.add("\tTotal number of events recorded: %u", sm.event_hist_seq);
    p.add("\tNumber of events available for display: %u\n", 255u);
    p.add("Current State: %s\n", slotwarden_fsm_get_state_name(sm.cur_state));
    for (uint32_t k = 0, i = SWD_EVENT_HIST_SIZE - 1; k < 255; k++, i--) {
        const swd_fsm_event_hist_rec_t &e = sm.event_hist[i];
        if (k) p.add(" ");
        char w[32], z[16];
        when(e.time, w, z);
        p.add("%10s: %d (record index = %u)", "EVENT #", int(e.seq), i);
        p.add("%10s: %19s.%06d %s", "TIMESTAMP", w, int(e.time.tv_usec), z);
        p.add("%10s: %s", "STATE", slotwarden_fsm_get_state_name(e.state));
        // Event 0 means the record has no event, so the transition's description stands in and the
        // EVENT DESC line is left out. With main's data, slot 3 takes this path and slot 4 prints
        // event 5.
        p.add("%10s: %s", "EVENT", e.event ? slotwarden_fsm_get_event_name(e.event) : slotwarden_fsm_get_transition_description(e.transition));
        if (e.event) p.add("%10s: %s", "EVENT DESC", slotwarden_fsm_get_event_description(e.event));
        if (e.text[0]) p.add("%10s: %s", "ERROR INFO", e.text);
    }
    return p.out;
}

// The text's own size: its characters and a terminator a line.
size_t view_text_size(const swd_mgbl::Text &t) {
    size_t n = 0;
    // The extra 1 matches the newline that measure and Plain put after each line, so for identical
    // texts this sum is also the plain string's size.
    for (size_t i = 0; i < t.count(); i++) n += strlen(t.line(i)) + 1;
    return n;
}

// time holds view-to-baseline ratios, not seconds.
struct Result {
    bench::ColdWarm time;
    double mem = 0;
    bool same = false;
};

// Runs view and baseline back to back in each round, so each ratio compares neighbouring timings.
// The ratios stay in run order because the first round is the cold one.
template <typename View, typename Baseline> Result measure(int runs, View view, Baseline baseline) {
    Result r;
    std::vector<double> ratios;
    for (int i = 0; i < runs; i++) {
        double t0 = cpu_now();
        swd_mgbl::Text t = view();
        // One reading ends the view's time and starts the baseline's. Both results live until the
        // round ends, so freeing them is in neither time.
        double t1 = cpu_now();
        const std::string plain = baseline();
        double t2 = cpu_now();
        ratios.push_back((t1 - t0) / (t2 - t1));
        // The same characters, line for line.
        std::string joined;
        // Built after the last clock reading, so the comparison costs neither side anything.
        for (size_t k = 0; k < t.count(); k++) joined += std::string(t.line(k)) + "\n";
        r.same = joined == plain;
        r.mem = double(t.bytes()) / double(view_text_size(t));
    }
    r.time = bench::cold_warm(ratios);
    return r;
}

std::string fmt(const Result &r) {
    char b[128];
    snprintf(b, sizeof b, "%.2fx cold, %.2fx warm (limit %.1fx)", r.time.cold, r.time.warm, kTimeLimit);
    return b;
}

} // namespace

int main(int argc, char **argv) {
    int runs = 1 + bench::kWarmRuns;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--benchmark_", 0) == 0) continue;
        // atoi gives 0 for text that is no number, so "--runs=abc" ends in the usage message like
        // "--runs=1". Two is the least that leaves a warm run after the cold one.
        if (a.rfind("--runs=", 0) == 0 && std::atoi(a.c_str() + 7) >= 2 && std::atoi(a.c_str() + 7) <= 100) {
            runs = std::atoi(a.c_str() + 7);
            continue;
        }
        std::fprintf(a == "-h" || a == "--help" ? stdout : stderr, "usage: bench_mgbl_history [--runs=N]\n");
        return a == "-h" || a == "--help" ? 0 : 2;
    }
    // tzset is needed after changing TZ, since localtime_r is not required to read the variable
    // again.
    setenv("TZ", "UTC", 1);
    tzset();
    unsetenv("SWD_RUN_DIR");
    if (swd_create_trace_buffers() != 0) return 1;
    local_card_info.slot = 27;
    snprintf(local_card_info.location_name, sizeof local_card_info.location_name, "0/27");

    // Full rings (head 0, tail 1): 63 notifications to 100 clients each, 255 events.
    auto sm = std::make_unique<swd_card_sm_data_t>();
    *sm = swd_card_sm_data_t{};
    // Slot 0 stays unfilled as the head. The total of 500 exceeds the 63 records held, as in a
    // ring that has wrapped.
    sm->notif_hist_first = 1;
    sm->notif_hist_count = 500;
    for (uint32_t i = 1; i < SWD_NOTIF_HIST_SIZE; i++) {
        swd_notif_hist_rec_t &n = sm->notif_hist[i];
        n.notif_type = EV_STATE_CHANGE;
        n.card_event = 2 + i % 5;
        n.time = {int64_t(1766040000 + i), int64_t(i * 1000)};
        snprintf(n.desc, sizeof n.desc, "card state changed, notification %u", i);
        n.num_clients = SWD_NOTIF_CLIENTS_MAX;
        for (uint32_t c = 0; c < SWD_NOTIF_CLIENTS_MAX; c++) {
            snprintf(n.clients[c].name, sizeof n.clients[c].name, "client_process_%02u", c);
            n.clients[c].client_slot = c % 2 ? 27 : 40;
        }
    }
    sm->event_hist_first = 1;
    sm->event_hist_seq = 900;
    for (uint32_t i = 1; i < SWD_EVENT_HIST_SIZE; i++) {
        swd_fsm_event_hist_rec_t &e = sm->event_hist[i];
        e.seq = i;
        e.state = 1 + i % 10;
        // Every third record has event 0, so both forms of the EVENT line are exercised; the
        // others use events 1 to 20.
        e.event = i % 3 ? 1 + i % 20 : 0;
        e.transition = i % 30;
        e.time = {int64_t(1766040000 + i), int64_t(i * 1000)};
        // Only every seventh record gets an ERROR INFO line; the other texts stay empty from the
        // value initialisation.
        if (i % 7 == 0) snprintf(e.text, sizeof e.text, "failure text of record %u", i);
    }

    bench::Summary summary("Management data export: history views against snprintf into one string (CPU time, memory)");
    const Result notifs = measure(runs, [&] { return swd_mgbl::notif_history_detail_of(*sm, "0/27"); },
                                  [&] { return plain_notifs(*sm); });
    const Result events = measure(runs, [&] { return swd_mgbl::event_history_detail_of(*sm, "0/27"); },
                                  [&] { return plain_events(*sm); });
    // The pairs hold references, so r names notifs or events themselves, which outlive the loop.
    for (auto [name, r] : {std::pair<const char *, const Result &>{"notification history, 63 x 100 clients", notifs},
                           std::pair<const char *, const Result &>{"event history, 255 records", events}}) {
        printf("%s: time %s, memory %.2fx the text, text %s\n", name, fmt(r).c_str(), r.mem, r.same ? "identical" : "DIFFERS");
        // A view whose text differs is not judged: its ratios would compare different work.
        if (r.same && r.time.ok()) {
            summary.add(std::string(name) + ": time / snprintf", fmt(r), r.time.warm <= kTimeLimit, bench::on_warm(r.time.warm_runs));
            char m[64];
            snprintf(m, sizeof m, "%.2fx the text (limit %.1fx)", r.mem, kMemLimit);
            summary.add(std::string(name) + ": memory / text", m, r.mem <= kMemLimit, "every run");
        } else {
            summary.missing(std::string(name) + ": time / snprintf");
        }
    }
    summary.print();
    // Verdicts do not change this status; 1 stands for failed trace buffers and 2 for bad
    // arguments.
    return 0;
}
