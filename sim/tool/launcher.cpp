// swd_sim run / insert / remove: a chassis of card processes, each the real daemon on its card's
// view, around one directory daemon, and the chassis clock.
#include "launcher.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "simtool.h"
#include "swd_seams.h"
#include "swd_sim_chassis.h"
#include "swd_sim_model.h"

extern char **environ;

namespace swd_sim {
namespace {

constexpr int kStopWaitMs = 5000;   // a daemon told to stop gets this long before SIGKILL
// The daemons' answers to the shutdown update event. A master RP answers after giving up its
// mastership and its rack service (a second or more), or after up to 11 s when its peer, going down
// with it, cannot take over: the stop goes on without its answer.
constexpr int kShutdownEventWaitMs = 2500;
constexpr int kDsdWaitMs = 5000;    // the directory daemon must listen within this time
constexpr long kTickNs = 10 * 1000 * 1000;
constexpr const char *kPluginLibName = "liboutside_plugins.so"; // in a fixed or hybrid card's lib/

uint64_t mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

std::string dir_of(const std::string &p) {
    auto s = p.rfind('/');
    return s == std::string::npos ? "." : s == 0 ? "/" : p.substr(0, s);
}

std::string real(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? buf : "";
}

bool is_file(const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string pick(const std::string &opt, const char *env, const std::string &fallback) {
    if (!opt.empty()) return opt;
    const char *e = getenv(env);
    return e && *e ? e : fallback;
}

// A program named without a folder is looked up in PATH, as a shell would: execve does not.
std::string find_program(const std::string &name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t b = 0; b <= dirs.size();) {
        size_t e = dirs.find(':', b);
        if (e == std::string::npos) e = dirs.size();
        std::string cand = (e > b ? dirs.substr(b, e - b) : std::string(".")) + "/" + name;
        if (is_file(cand) && access(cand.c_str(), X_OK) == 0) return cand;
        b = e + 1;
    }
    return "";
}

// The library the register models live in: the one this program is linked with.
std::string own_model_lib() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&swd_sim_model_clear_writes), &info) && info.dli_fname) return real(info.dli_fname);
    return {};
}

std::string status_text(int st) {
    char b[96];
    if (WIFEXITED(st)) std::snprintf(b, sizeof b, "exited with status %d", WEXITSTATUS(st));
    else if (WIFSIGNALED(st)) std::snprintf(b, sizeof b, "was killed by signal %d (%s)", WTERMSIG(st), strsignal(WTERMSIG(st)));
    else std::snprintf(b, sizeof b, "stopped (status 0x%x)", st);
    return b;
}

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fputs("swd_sim: ", stdout);
    std::vfprintf(stdout, fmt, ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    va_end(ap);
}

// The platform word of a card's kernel command line ("" without one).
std::string platform_word_of(const std::string &view) {
    FILE *f = std::fopen((view + "/proc/cmdline").c_str(), "re");
    char line[512] = {};
    if (f) {
        if (!std::fgets(line, sizeof line, f)) line[0] = '\0';
        std::fclose(f);
    }
    const char *p = std::strstr(line, "platform=");
    return p ? std::string(p + 9, std::strcspn(p + 9, " _\n")) : "";
}

// Family of I/O FPGA table a card's view needs, from its platform word.
std::string family_of(const std::string &view) { return platform_word_of(view) == "halvorn" ? "halvorn" : "pqx7k"; }

// The fixed and hybrid builds name outside plug-ins' init functions in their plug-in lists; the
// modular builds' packages do not carry them.
bool carries_outside_plugins(const std::string &view) {
    const std::string word = platform_word_of(view);
    return word == "halvorn" || word == "vorra";
}

// The hardware-abstraction build of a card: by its kind, the hybrid chassis ("vorra" platform
// word) having builds of its own for RPs and LCs; the fixed family's one build.
std::string card_build_of(const std::string &view) {
    const std::string word = platform_word_of(view);
    if (word == "halvorn") return "halvorn_misc";
    swd_sim_card_t card{};
    int bad = 0;
    if (swd_sim_card_load((view + "/" SWD_SIM_CARD_FILE).c_str(), &card, &bad) != 0) return "";
    const bool hybrid = word == "vorra";
    switch (card.kind) {
    case SWD_SIM_KIND_RP: return hybrid ? "hybrid_rp" : "pqx7k_rp";
    case SWD_SIM_KIND_LC: return hybrid ? "hybrid_lc" : "pqx7k_lc";
    case SWD_SIM_KIND_FC: return hybrid ? "" : "pqx7k_fc";
    case SWD_SIM_KIND_SC: return hybrid ? "" : "pqx7k_sc";
    default: return "";
    }
}

struct Proc {
    pid_t pid = 0;
    int slot = -1;        // -1: the directory daemon
    bool stopping = false; // we asked it to stop
    bool removed = false;  // stopped because its card was removed
    bool reset = false;    // went down with its card's reset or power-off
    bool reported = false; // its end is already told
};

class Launcher {
public:
    Launcher(const RunOptions &o) : o_(o) {}
    ~Launcher() {
        if (lock_fd_ >= 0) close(lock_fd_);
    }
    Launcher(const Launcher &) = delete;
    Launcher &operator=(const Launcher &) = delete;
    int run(std::string &err);

private:
    bool prepare(std::string &err);
    bool start_dsd(std::string &err);
    bool prepare_arm(std::string &err);
    bool arm_card(uint32_t slot) const;
    bool card_libs(uint32_t slot, const std::string &view, bool arm, std::string &libdir);
    void start_card(uint32_t slot);
    // group: the process group to join (0: one of its own).
    pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &log,
                pid_t group = 0);
    void start_link_monitor(uint32_t slot, const std::string &view, const std::vector<std::string> &env, pid_t group);
    void reap();
    void watch_cards();
    void stop_all();
    void shutdown_event();
    void kill_leftovers();
    int wait_signal();

    RunOptions o_;
    std::string root_, bin_, daemon_, dsd_, hal_dir_, hal_arm_dir_, hal_test_dir_, vft_dir_, model_lib_, sock_;
    // The outside plug-ins a fixed or hybrid card's package carries beside its build.
    std::string plugin_lib_;
    // The system controllers' 32-bit ARM build and the emulator running it.
    std::string arm_daemon_, arm_hal_test_dir_, arm_vft_dir_, arm_model_lib_, qemu_, qemu_root_, arm_note_;
    bool arm_ok_ = false;
    swd_sim_state_t *st_ = nullptr;
    // Held for the run's life: two runs of one chassis started together cannot both pass the
    // run_pid check, and the kernel drops the lock of a runner that dies however it dies.
    int lock_fd_ = -1;
    std::map<pid_t, Proc> procs_;
    std::vector<pid_t> groups_;  // every process group started: their members go at the end
    bool running_[SWD_SIM_SLOTS] = {};
    // The card's software is to start once the card is in, powered and its boot is done: set at
    // the start of the run, by a removal and by a reset or power-off.
    bool boot_pending_[SWD_SIM_SLOTS] = {};
    uint32_t resets_seen_[SWD_SIM_SLOTS] = {};
    bool boot_failed_told_[SWD_SIM_SLOTS] = {};  // this boot's failure has been said
    bool failed_ = false;
    sigset_t sigs_{};
    uint64_t t0_ = 0;
};

bool Launcher::prepare(std::string &err) {
    root_ = real(o_.root);
    if (root_.empty()) {
        err = "cannot run " + o_.root + ": " + std::strerror(errno);
        return false;
    }
    struct stat sb {};
    if (root_ == "/" || lstat((root_ + "/" SWD_SIM_ROOT_MARKER).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        err = "cannot run " + o_.root + ": not a chassis made by swd_sim create";
        return false;
    }
    const std::string state = root_ + "/" SWD_SIM_STATE_FILE;
    if (int rc = swd_sim_state_open(state.c_str(), &st_)) {
        err = "cannot run " + o_.root + ": " + SWD_SIM_STATE_FILE + ": " + std::strerror(rc);
        return false;
    }
    lock_fd_ = open(state.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        // The runner that holds the lock may not have written its pid yet.
        const pid_t holder = static_cast<pid_t>(swd_sim_load(&st_->run_pid));
        err = "cannot run " + o_.root + ": " +
              (e != EWOULDBLOCK ? std::string("cannot lock ") + SWD_SIM_STATE_FILE + ": " + std::strerror(e)
               : holder > 0     ? "it is already run by process " + std::to_string(holder)
                                : std::string("it is already run by another process"));
        return false;
    }
    bin_ = dir_of(o_.self.empty() ? "." : o_.self);
    daemon_ = pick(o_.daemon, "SWD_DAEMON", bin_ + "/slotwarden");
    dsd_ = pick(o_.dsd, "SWD_DSD", bin_ + "/swd_dsd");
    // Each card runs its card-type build; a build tree made with tests also holds the test build,
    // which a card takes when its own build is missing.
    hal_test_dir_ = bin_ + "/../lib/hal_test";
    hal_dir_ = pick(o_.hal_dir, "SWD_HAL_BUILDS", bin_ + "/../lib/hal");
    // The system controller's build comes from the 32-bit ARM build tree (its lib/hal unless named).
    hal_arm_dir_ = pick("", "SWD_HAL_ARM_BUILDS", "");
    vft_dir_ = pick(o_.vft_dir, "SWD_VFT_BUILDS", bin_ + "/../lib");
    model_lib_ = pick(o_.model_lib, "SWD_SIM_MODEL_LIBS", own_model_lib());
    plugin_lib_ = pick("", "SWD_SIM_PLUGIN_LIB", SWD_SIM_PLUGIN_LIB);
    for (const auto &[what, path] : {std::pair<const char *, std::string>{"card daemon", daemon_}, {"directory daemon", dsd_}}) {
        if (access(path.c_str(), X_OK) != 0) {
            err = std::string("no ") + what + " at " + path + (std::string(what) == "card daemon" ? " (is slotwarden built? --daemon PATH)" : " (--dsd PATH)");
            return false;
        }
    }
    if (!prepare_arm(err)) return false;
    std::string run = root_ + "/run";
    if (mkdir(run.c_str(), 0755) != 0 && (errno != EEXIST || lstat(run.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))) {
        err = "cannot make " + run + ": " + (errno == EEXIST ? "something else is in the way" : std::strerror(errno));
        return false;
    }
    sock_ = run + "/swd_dsd.sock";
    return true;
}

// The ARM build is the build-arm tree beside this program's build unless named. A named build or
// emulator that is not there stops the run; without the default one the system controllers run
// the daemon of the other cards.
bool Launcher::prepare_arm(std::string &err) {
    const char *env_arm = getenv("SWD_ARM_BUILD");
    const bool named = !o_.arm_build.empty() || (env_arm && *env_arm);
    const std::string arm = pick(o_.arm_build, "SWD_ARM_BUILD", dir_of(dir_of(bin_)) + "/build-arm");
    arm_daemon_ = arm + "/bin/slotwarden";
    arm_hal_test_dir_ = arm + "/lib/hal_test";
    arm_vft_dir_ = arm + "/lib";
    arm_model_lib_ = arm + "/sim/model/libswd_sim_model.so";
    if (hal_arm_dir_.empty()) hal_arm_dir_ = arm + "/lib/hal";
    const std::string qemu = pick(o_.qemu, "SWD_QEMU_ARM", "qemu-arm");
    qemu_ = find_program(qemu);
    // The multiarch armhf root, as the ARM build's tests run.
    qemu_root_ = pick("", "SWD_QEMU_ARM_ROOT", "/");
    if (access(arm_daemon_.c_str(), X_OK) != 0) {
        arm_note_ = "no ARM build of the daemon at " + arm_daemon_ + " (--arm-build DIR)";
        if (named) err = arm_note_;
        return !named;
    }
    if (qemu_.empty()) {
        arm_note_ = "no emulator " + qemu + " (--qemu PATH)";
        if (named || !o_.qemu.empty()) err = arm_note_;
        return err.empty();
    }
    if (!is_file(arm_model_lib_)) arm_model_lib_.clear();
    arm_ok_ = true;
    return true;
}

bool Launcher::arm_card(uint32_t slot) const {
    return arm_ok_ && swd_sim_load(&st_->slots[slot].kind) == SWD_SIM_KIND_SC;
}

pid_t Launcher::spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &log,
                      pid_t group) {
    std::vector<char *> av, ev;
    for (const auto &s : argv) av.push_back(const_cast<char *>(s.c_str()));
    av.push_back(nullptr);
    for (const auto &s : env) ev.push_back(const_cast<char *>(s.c_str()));
    ev.push_back(nullptr);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Its own group (or the one it is part of), so that a stop reaches whatever it started; and
        // it goes if we go.
        setpgid(0, group);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execve(av[0], av.data(), ev.data());
        std::fprintf(stderr, "swd_sim: cannot run %s: %s\n", av[0], std::strerror(errno));
        _exit(127);
    }
    if (fd >= 0) close(fd);
    if (pid > 0) {
        setpgid(pid, group ? group : pid);  // also here: no race with a stop sent before the child ran
        if (!group) groups_.push_back(pid);
    }
    return pid;
}

// Something listens on the socket (a stale file from an earlier run does not count).
bool answers(const std::string &path) {
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) return false;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::vector<std::string> base_env() {
    // The clock scale is the chassis's: a daemon on another clock than its POST script would see
    // its boot out of step.
    static const char *const ours[] = {"SWD_SIM_ROOT=", "SWD_SIM_MODEL_LIBS=", "SWD_NODE_ADDR=", "SWD_DS_SOCKET=",
                                       "SWD_RUN_DIR=", "SWD_SYSLOG_FILE=", "SWD_HAL_DIR=", "LD_LIBRARY_PATH=",
                                       "SWD_CLOCK_SCALE=", "LD_PRELOAD="};
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        bool skip = false;
        for (const char *o : ours) skip = skip || std::strncmp(*e, o, std::strlen(o)) == 0;
        if (!skip) env.emplace_back(*e);
    }
    return env;
}

bool Launcher::start_dsd(std::string &err) {
    auto env = base_env();
    env.push_back("SWD_RUN_DIR=" + root_ + "/run");
    env.push_back("SWD_DS_SOCKET=" + sock_);
    pid_t pid = spawn({dsd_, "--socket", sock_}, env, root_ + "/run/swd_dsd.log");
    if (pid <= 0) {
        err = "cannot start the directory daemon: " + std::string(std::strerror(errno));
        return false;
    }
    procs_[pid] = Proc{pid, -1};
    for (uint64_t end = mono_ms() + kDsdWaitMs; mono_ms() < end;) {
        if (answers(sock_)) {
            say("directory daemon swd_dsd (pid %d) on %s", pid, sock_.c_str());
            return true;
        }
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            procs_.erase(pid);
            err = "the directory daemon " + status_text(st) + "; see " + root_ + "/run/swd_dsd.log";
            return false;
        }
        timespec nap{0, kTickNs};
        nanosleep(&nap, nullptr);
    }
    err = "the directory daemon did not listen on " + sock_ + " within " + std::to_string(kDsdWaitMs / 1000) + " s";
    return false;
}

// The card's library folder holds its family's table build and its HAL build under the names the
// daemon loads, as the card's installed package would.
bool Launcher::card_libs(uint32_t slot, const std::string &view, bool arm, std::string &libdir) {
    libdir = view + "/lib";
    struct stat sb {};
    if (mkdir(libdir.c_str(), 0755) != 0 && (errno != EEXIST || lstat(libdir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))) {
        say("card %u: cannot make %s", slot, libdir.c_str());
        return false;
    }
    const std::string fam = family_of(view);
    struct Want { const char *name; std::vector<std::string> from; };
    std::vector<Want> wants = {
        {"libiofpga_vft.so", {(arm ? arm_vft_dir_ : vft_dir_) + "/iofpga_vft_" + fam + "/libiofpga_vft.so"}},
        {"libslotwarden_hal.so", {}},
    };
    if (carries_outside_plugins(view) && !arm) wants.push_back({kPluginLibName, {plugin_lib_}});
    // The card's own build (the system controller's from the ARM build), else the family's single
    // build, else the test build.
    std::vector<std::string> &hal = wants[1].from;
    const std::string build = card_build_of(view);
    if (arm) {
        // A daemon under the emulator loads ARM builds only.
        if (!build.empty() && !hal_arm_dir_.empty()) hal.push_back(hal_arm_dir_ + "/libslotwarden_hal_" + build + ".so");
        hal.push_back(arm_hal_test_dir_ + "/libslotwarden_hal.so");
    } else {
        if (!build.empty()) hal.push_back(hal_dir_ + "/libslotwarden_hal_" + build + ".so");
        hal.push_back(hal_dir_ + "/libslotwarden_hal_" + fam + ".so");
        hal.push_back(hal_dir_ + "/libslotwarden_hal.so");
        hal.push_back(hal_test_dir_ + "/libslotwarden_hal.so");
    }
    for (const Want &w : wants) {
        std::string link = libdir + "/" + w.name;
        if (lstat(link.c_str(), &sb) == 0) {
            if (!S_ISLNK(sb.st_mode)) {
                say("card %u: %s is not a link made by swd_sim; left as it is", slot, link.c_str());
                continue;
            }
            unlink(link.c_str());
        }
        std::string target;
        for (const auto &f : w.from)
            if (target.empty() && is_file(f)) target = real(f);
        if (target.empty()) {
            say("card %u: no %s build for family %s (looked for %s): its daemon will not find %s", slot,
                w.name[3] == 'i' ? "I/O FPGA table" : w.name[3] == 'o' ? "plug-in" : "HAL", fam.c_str(),
                w.from.front().c_str(), w.name);
            continue;
        }
        if (symlink(target.c_str(), link.c_str()) != 0) say("card %u: cannot link %s: %s", slot, link.c_str(), std::strerror(errno));
    }
    return true;
}

std::string slot_name(uint32_t slot) { return "slot" + std::to_string(slot); }

void Launcher::start_card(uint32_t slot) {
    const std::string view = root_ + "/" + slot_name(slot);
    std::string libdir;
    const bool arm = arm_card(slot);
    if (!arm_ok_ && swd_sim_load(&st_->slots[slot].kind) == SWD_SIM_KIND_SC)
        say("card %u: %s: it runs the daemon of the other cards", slot, arm_note_.c_str());
    if (!card_libs(slot, view, arm, libdir)) {
        failed_ = true;
        return;
    }
    auto env = base_env();
    env.push_back("SWD_SIM_ROOT=" + view);
    env.push_back("SWD_SIM_MODEL_LIBS=" + (arm ? arm_model_lib_ : model_lib_));
    env.push_back("SWD_NODE_ADDR=" + card_address(slot));
    env.push_back("SWD_DS_SOCKET=" + sock_);
    env.push_back("SWD_SYSLOG_FILE=" + view + "/run/syslog.log");
    env.push_back("SWD_HAL_DIR=" + libdir);
    if (o_.clock_scale > 0) {
        char scale[48];
        std::snprintf(scale, sizeof scale, "SWD_CLOCK_SCALE=%g", o_.clock_scale);
        env.emplace_back(scale);
    }
    std::vector<std::string> argv{daemon_};
    if (arm) {
        // The emulator hands the library path to the ARM program only: in the emulator's own
        // environment it would steer the host's loader.
        argv = {qemu_, "-L", qemu_root_, "-E", "LD_LIBRARY_PATH=" + libdir, arm_daemon_};
    } else {
        env.push_back("LD_LIBRARY_PATH=" + libdir);
        // Loaded with the daemon, so that the build's plug-in entries find their init functions.
        const std::string plugins = libdir + "/" + kPluginLibName;
        if (is_file(plugins)) env.push_back("LD_PRELOAD=" + plugins);
    }
    argv.insert(argv.end(), o_.daemon_args.begin(), o_.daemon_args.end());
    pid_t pid = spawn(argv, env, view + "/run/slotwarden.log");
    if (pid <= 0) {
        say("card %u: cannot start its daemon: %s", slot, std::strerror(errno));
        failed_ = true;
        return;
    }
    procs_[pid] = Proc{pid, static_cast<int>(slot)};
    running_[slot] = true;
    if (!arm && swd_sim_load(&st_->slots[slot].kind) == SWD_SIM_KIND_RP) start_link_monitor(slot, view, env, pid);
    say("card %u (%s): %s%s pid %d on %s, view %s", slot, swd_sim_kind_name(swd_sim_load(&st_->slots[slot].kind)),
        daemon_.substr(daemon_.rfind('/') + 1).c_str(), arm ? " (32-bit ARM, qemu-arm)" : "", pid,
        card_address(slot).c_str(), view.c_str());
}

// A route processor's PCIe link monitor, started beside its daemon as the card's process manager
// starts it, and the node's AER event server it registers with, which plays the records appended
// to <view>/run/aer_events (swd_aer_server --follow) on the card's address and a free port. Both
// join the daemon's process group: they stop, and are killed, with it.
void Launcher::start_link_monitor(uint32_t slot, const std::string &view, const std::vector<std::string> &env,
                                  pid_t group) {
    const std::string mon = bin_ + "/linkmonsys_pqx", srv = bin_ + "/swd_aer_server";
    if (!is_file(mon) || !is_file(srv)) return;
    const std::string run = view + "/run/", events = run + "aer_events", port_file = run + "aer_server.port";
    // The records of this start of the card only.
    const int fd = open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    unlink(port_file.c_str());
    const pid_t server = spawn({srv, "-a", card_address(slot), "-p", "0", "--port-file", port_file, "--log",
                                run + "aer_server.log", "--follow", events},
                               base_env(), run + "aer_server.out", group);
    std::string port;
    for (const uint64_t end = mono_ms() + 5000; server > 0 && port.empty() && mono_ms() < end;) {
        if (FILE *f = std::fopen(port_file.c_str(), "re")) {
            char line[16] = "";
            if (std::fgets(line, sizeof line, f)) port = std::to_string(std::atoi(line));
            std::fclose(f);
        }
        if (port.empty()) usleep(10000);
    }
    if (port.empty() || port == "0") {
        say("card %u: the AER event server did not start (see %saer_server.out): no PCIe link monitor", slot, run.c_str());
        return;
    }
    std::vector<std::string> mon_env;
    for (const std::string &e : env)
        if (e.rfind("LD_PRELOAD=", 0) != 0 && e.rfind("LD_LIBRARY_PATH=", 0) != 0) mon_env.push_back(e);
    const pid_t pid = spawn({mon, "-a", card_address(slot), "-p", port, "-l", run + "linkmonsys.log"}, mon_env,
                            run + "linkmonsys.out", group);
    say("card %u: PCIe link monitor pid %d, AER event server pid %d on %s:%s", slot, pid, server,
        card_address(slot).c_str(), port.c_str());
}

void Launcher::reap() {
    for (;;) {
        int st = 0;
        pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid <= 0) return;
        auto it = procs_.find(pid);
        if (it == procs_.end()) continue;  // an orphan handed to us: nothing to report
        Proc p = it->second;
        procs_.erase(it);
        if (p.slot >= 0) running_[p.slot] = false;
        if (p.reported) continue;
        const bool clean = WIFEXITED(st) ? WEXITSTATUS(st) == 0 : (p.stopping && WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
        if (p.slot < 0) {
            if (!p.stopping || !clean) {
                say("directory daemon (pid %d) %s", pid, status_text(st).c_str());
                failed_ = true;
            }
            continue;
        }
        running_[p.slot] = false;
        kill(-pid, SIGKILL);  // whatever the daemon started goes with it
        if (p.removed) {
            say("card %d: removed; its daemon (pid %d) %s", p.slot, pid, status_text(st).c_str());
        } else if (p.reset) {
            // Told when the reset took it.
        } else if (!p.stopping || !clean) {
            // The daemon is the card's whole software: with it the card's processor is down, and
            // its FPGA keeps neither its arbitration request nor the HA status it showed the peer,
            // so a standby takes the pair's mastership over.
            swd_sim_arb_release(st_, static_cast<uint32_t>(p.slot));
            say("card %d: FAILED: its daemon (pid %d) %s; see %s/%s/run/slotwarden.log", p.slot, pid,
                status_text(st).c_str(), root_.c_str(), slot_name(static_cast<uint32_t>(p.slot)).c_str());
            failed_ = true;
        }
    }
}

// A card's daemon goes with the card (removal) and starts again when it is back. With reboots on,
// the daemon is the card's processor's software: it also goes with a reset or power-off the
// chassis delivered (the processor stops at once: no clean stop), and starts only once the card is
// powered and its boot script has played to its end. A daemon that failed on its own is not
// started again until its card is taken out and put back (or, with reboots, reset).
void Launcher::watch_cards() {
    for (uint32_t s = 0; s < SWD_SIM_SLOTS; ++s) {
        swd_sim_slot_t &slot = st_->slots[s];
        if (swd_sim_load(&slot.kind) == SWD_SIM_KIND_NONE) continue;
        const bool present = swd_sim_load(&slot.present) != 0;
        const bool powered = swd_sim_load(&slot.power) != 0;
        const uint32_t resets = swd_sim_load(&slot.reset_count);
        const bool reset = o_.reboot && resets != resets_seen_[s];
        resets_seen_[s] = resets;
        if (!present || reset) boot_pending_[s] = true;
        if (running_[s]) {
            if (present && !reset && (powered || !o_.reboot)) continue;
            for (auto &[pid, p] : procs_) {
                if (p.slot != static_cast<int>(s) || p.stopping) continue;
                p.stopping = true;
                if (!present) {
                    p.removed = true;
                    kill(-pid, SIGTERM);
                    continue;
                }
                p.reset = true;
                kill(-pid, SIGKILL);
                const char *what = powered ? swd_sim_op_name(swd_sim_load(&slot.last_op)) : "power-off";
                say("card %u: %s: its processor stops with its daemon (pid %d); %s", s, what, pid,
                    powered ? "it boots again" : "down until powered on");
            }
            boot_pending_[s] = true;
            continue;
        }
        if (!boot_pending_[s] || !present) continue;
        if (o_.reboot && powered) {
            // A boot that failed never hands over to the card's software: said once per boot.
            const swd_sim_post_now_t post = swd_sim_post_at(st_, s);
            if (post.failed && !boot_failed_told_[s]) {
                boot_failed_told_[s] = true;
                say("card %u: its boot failed (POST code 0x%02x): its daemon will not start until the card is reset, or "
                    "taken out and put back", s, post.code);
            }
            if (!post.failed) boot_failed_told_[s] = false;
        }
        if (o_.reboot && (!powered || !swd_sim_post_at(st_, s).booted)) continue;
        bool stopping = false;
        for (auto &[pid, p] : procs_) stopping = stopping || p.slot == static_cast<int>(s);
        if (stopping) continue;
        boot_pending_[s] = false;
        start_card(s);
    }
}

int Launcher::wait_signal() {
    timespec t{0, kTickNs};
    siginfo_t si{};
    int sig = sigtimedwait(&sigs_, &si, &t);
    const uint64_t real = mono_ms() - t0_;
    swd_sim_store(&st_->clock_ms, static_cast<uint32_t>(o_.clock_scale > 0 ? uint64_t(double(real) * o_.clock_scale) : real));
    return sig;
}

// The answers to the shutdown update event in the process-manager stand-in's log of a card.
size_t shutdown_answers(const std::string &log) {
    size_t n = 0;
    if (FILE *f = std::fopen(log.c_str(), "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "update-response ", 16) == 0 && std::strstr(line, " type=1 ")) ++n;
        std::fclose(f);
    }
    return n;
}

// The process manager's orderly stop: every card's daemon is sent the shutdown update event
// (CARD_SHUTDOWN) through its process-manager stand-in, and SIGTERM follows its answer (or, from
// a daemon that does not answer, a bounded wait).
void Launcher::shutdown_event() {
    std::map<int, size_t> waiting;  // slot -> answers given before
    for (auto &[pid, p] : procs_) {
        if (p.slot < 0 || p.stopping) continue;
        const std::string run = root_ + "/" + slot_name(static_cast<uint32_t>(p.slot)) + "/run/";
        const std::string sock = run + "pm_slotwarden.sock", line = "update 1";
        sockaddr_un a{};
        if (sock.size() >= sizeof a.sun_path) continue;
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const size_t before = shutdown_answers(run + "pm_slotwarden.log");
        // A daemon not yet connected to its process manager has nothing to answer with.
        if (sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == ssize_t(line.size()))
            waiting[p.slot] = before;
        close(fd);
    }
    for (const uint64_t end = mono_ms() + kShutdownEventWaitMs; !waiting.empty() && mono_ms() < end;) {
        wait_signal();
        reap();
        for (auto it = waiting.begin(); it != waiting.end();) {
            const std::string log = root_ + "/" + slot_name(static_cast<uint32_t>(it->first)) + "/run/pm_slotwarden.log";
            if (!running_[it->first] || shutdown_answers(log) > it->second)
                it = waiting.erase(it);
            else
                ++it;
        }
    }
    for (const auto &[slot, answers] : waiting)
        say("card %d: its daemon did not answer the shutdown update event within %d ms", slot, kShutdownEventWaitMs);
}

void Launcher::stop_all() {
    shutdown_event();
    // Cards first, the directory they use last.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto &[pid, p] : procs_) {
            if ((p.slot < 0) != (pass == 1) || p.stopping) continue;
            p.stopping = true;
            kill(-pid, SIGTERM);
        }
        const uint64_t end = mono_ms() + kStopWaitMs;
        auto left = [&] {
            for (auto &[pid, p] : procs_)
                if ((p.slot < 0) == (pass == 1)) return true;
            return false;
        };
        while (left() && mono_ms() < end) {
            wait_signal();  // a second SIGINT does not cut the wait short: the stop is under way
            reap();
        }
        for (auto &[pid, p] : procs_) {
            if ((p.slot < 0) != (pass == 1)) continue;
            const std::string who = p.slot < 0 ? "directory daemon" : "card " + std::to_string(p.slot) + ": daemon";
            say("%s (pid %d) did not stop within %d s; killed", who.c_str(), pid, kStopWaitMs / 1000);
            failed_ = true;
            p.reported = true;
            kill(-pid, SIGKILL);
        }
        for (const uint64_t hard = mono_ms() + 2000; left() && mono_ms() < hard;) {
            wait_signal();
            reap();
        }
    }
}

// Nothing a card started may outlive the chassis: every group we made, and every process handed to
// us as subreaper, is killed and reaped.
void Launcher::kill_leftovers() {
    for (pid_t g : groups_) kill(-g, SIGKILL);
    for (int round = 0; round < 100; ++round) {
        bool any = false;
        if (DIR *d = opendir("/proc")) {
            while (dirent *e = readdir(d)) {
                char *end = nullptr;
                long pid = std::strtol(e->d_name, &end, 10);
                if (*end || pid <= 0) continue;
                char path[64], buf[512];
                std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
                int fd = open(path, O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                ssize_t n = read(fd, buf, sizeof buf - 1);
                close(fd);
                if (n <= 0) continue;
                buf[n] = '\0';
                const char *rp = std::strrchr(buf, ')');
                char state = 0;
                long ppid = 0;
                if (rp && std::sscanf(rp + 1, " %c %ld", &state, &ppid) == 2 && ppid == getpid()) {
                    any = true;
                    if (state != 'Z') kill(static_cast<pid_t>(pid), SIGKILL);
                }
            }
            closedir(d);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!any) return;
        timespec nap{0, kTickNs};
        nanosleep(&nap, nullptr);
    }
}

int Launcher::run(std::string &err) {
    if (!prepare(err)) {
        if (st_) swd_sim_state_close(st_);
        return 1;
    }
    sigemptyset(&sigs_);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&sigs_, s);
    sigprocmask(SIG_BLOCK, &sigs_, nullptr);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    swd_sim_store(&st_->run_pid, static_cast<uint32_t>(getpid()));
    t0_ = mono_ms();
    swd_sim_store(&st_->clock_ms, 0);
    char scale[96] = "";
    if (o_.clock_scale > 0) std::snprintf(scale, sizeof scale, ", %g times real time (the cards' clocks too)", o_.clock_scale);
    say("chassis '%.31s' in %s: chassis clock started%s%s", st_->scenario, root_.c_str(), scale,
        o_.reboot ? "; cards reboot on reset" : "");
    int cards = 0;
    if (start_dsd(err)) {
        for (uint32_t s = 0; s < SWD_SIM_SLOTS; ++s) {
            if (swd_sim_load(&st_->slots[s].kind) == SWD_SIM_KIND_NONE) continue;
            ++cards;
            boot_pending_[s] = true;
            resets_seen_[s] = swd_sim_load(&st_->slots[s].reset_count);
        }
        watch_cards();
        say("%d cards; stop with SIGINT or SIGTERM", cards);
        for (;;) {
            int sig = wait_signal();
            if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
                say("%s: stopping the chassis", strsignal(sig));
                break;
            }
            reap();
            watch_cards();
        }
    } else {
        failed_ = true;
    }
    stop_all();
    kill_leftovers();
    swd_sim_store(&st_->run_pid, 0);
    swd_sim_state_close(st_);
    st_ = nullptr;
    say("chassis stopped%s", failed_ ? ": a daemon failed" : ", every daemon cleanly");
    return failed_ ? 1 : 0;
}

} // namespace

std::string card_address(uint32_t slot) { return "127.0.0." + std::to_string(slot + 2); }

int run_chassis(const RunOptions &o, std::string &err) {
    Launcher l(o);
    return l.run(err);
}

bool set_presence(const std::string &root, uint32_t slot, bool present, std::string &out, std::string &err) {
    swd_sim_state_t *st = nullptr;
    const std::string state = root + "/" SWD_SIM_STATE_FILE;
    if (int rc = swd_sim_state_open(state.c_str(), &st)) {
        err = state + ": " + (rc == EINVAL ? "not a chassis state file of this version" : std::strerror(rc));
        return false;
    }
    bool ok = slot < SWD_SIM_SLOTS && swd_sim_load(&st->slots[slot].kind) != SWD_SIM_KIND_NONE;
    if (!ok) {
        err = "slot " + std::to_string(slot) + " has no card in this chassis";
    } else {
        const bool was = swd_sim_load(&st->slots[slot].present) != 0;
        if (present && !was) {
            // A card put in boots from the start of its script.
            swd_sim_store(&st->slots[slot].post_pos, 0);
            swd_sim_store(&st->slots[slot].post_sw, 0);
            swd_sim_store(&st->slots[slot].post_t0_ms, swd_sim_load(&st->clock_ms));
        }
        swd_sim_store(&st->slots[slot].present, present ? 1 : 0);
        // A card pulled out takes its FPGA with it: back in, its arbitration starts afresh.
        if (!present) swd_sim_arb_release(st, slot);
        out = "card " + std::to_string(slot) + (was == present ? " was already " : " is now ") + (present ? "inserted" : "removed") +
              (swd_sim_load(&st->run_pid) ? "\n" : " (the chassis is not running)\n");
    }
    swd_sim_state_close(st);
    return ok;
}

} // namespace swd_sim
