// A stand-in for the card daemon in launcher tests: it reports its environment in its view's run
// folder, says it entered its main loop as the daemon does, keeps a child of its own (which must
// not outlive the chassis), stops on SIGTERM and crashes when "run/standin.crash" appears.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {
volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }
std::string env(const char *n) {
    const char *v = getenv(n);
    return v ? v : "";
}
} // namespace

int main() {
    const std::string view = env("SWD_SIM_ROOT");
    if (view.empty()) return 3;
    int slot = -1;
    if (FILE *c = fopen((view + "/card.conf").c_str(), "r")) {
        if (fscanf(c, "slot %d", &slot) != 1) slot = -1;
        fclose(c);
    }
    signal(SIGTERM, on_term);
    pid_t child = fork();
    if (child == 0) {
        signal(SIGTERM, SIG_IGN);  // only a kill of its group ends it
        for (;;) pause();
    }
    const std::string state = view + "/run/standin.state";
    if (FILE *f = fopen((state + ".tmp").c_str(), "w")) {
        fprintf(f, "pid %d\nchild %d\nnode %s\nhal %s\nlibs %s\nmodels %s\nds %s\nsyslog %s\nclock %s\n", int(getpid()),
                int(child), env("SWD_NODE_ADDR").c_str(), env("SWD_HAL_DIR").c_str(), env("LD_LIBRARY_PATH").c_str(),
                env("SWD_SIM_MODEL_LIBS").c_str(), env("SWD_DS_SOCKET").c_str(), env("SWD_SYSLOG_FILE").c_str(),
                env("SWD_CLOCK_SCALE").c_str());
        fclose(f);
        rename((state + ".tmp").c_str(), state.c_str());
    }
    fprintf(stderr, "slotwarden: slot %d: start-up complete, entering main loop\n", slot);
    while (!g_stop) {
        struct stat st {};
        if (stat((view + "/run/standin.crash").c_str(), &st) == 0) abort();
        timespec nap{0, 10 * 1000 * 1000};
        nanosleep(&nap, nullptr);
    }
    return 0;
}
