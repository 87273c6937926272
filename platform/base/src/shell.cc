// Shell seam: the one runner behind every popen/system of the system.
#include "swd_seams.h"
#include "swd_exec.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// Runs commands as child processes, either through /bin/sh or directly from an argument vector,
// and collects their result. Both routes build the child's environment, tell the observer, start
// the child with reset signals and reap it with wait_child. swd_popen is the exception: it leaves
// the child running and records its pid, so each stream it returns must go to swd_pclose. Helpers
// return errno values, which the public runners turn into errno and -1 or a null stream.
extern char **environ;

namespace {

std::mutex g_obs_mu;
swd_shell_observer_fn g_obs_fn;
void *g_obs_ctx;

std::mutex g_popen_mu;
// An entry lives from swd_popen until swd_pclose takes it out; whoever removes it must reap the
// child.
std::unordered_map<FILE *, pid_t> g_popen;  // streams of swd_popen and their children

// The child's environment. Built per call instead of setenv() in our own process, which would
// race with every other thread reading the environment.
struct ChildEnv {
    std::vector<std::string> vars;
    // Points into the strings of vars, so vars must not change once this is filled.
    std::vector<char *> ptrs;
};

int build_env(ChildEnv &env) {
    std::string_view path = "/usr/local/bin:/usr/bin:/bin";
    if (const char *p = getenv("PATH")) path = p;
#ifdef SWD_TARGET_SIM
    // No root: the fake tools are missing and the real ones (setpci!) would act on this
    // machine's hardware, so refuse as the path seam does.
    const char *root = swd_sim_root();
    if (!root) return ENOENT;
    // A colon would split the root into two PATH entries, neither of them the fake tools'
    // directory.
    if (strchr(root, ':')) return EINVAL;
    // The root's bin comes first, so a fake tool hides a real one of the same name; other names
    // still resolve along the inherited PATH.
    std::string new_path = std::string(root) + "/bin:" + std::string(path);
    for (char **e = environ; e && *e; ++e)
        if (strncmp(*e, "PATH=", 5) != 0) env.vars.emplace_back(*e);
    env.vars.push_back("PATH=" + new_path);
#else
    (void)path;
    for (char **e = environ; e && *e; ++e) env.vars.emplace_back(*e);
#endif
    for (std::string &v : env.vars) env.ptrs.push_back(v.data());
    env.ptrs.push_back(nullptr);
    return 0;
}

int check_cmd(const char *cmd) {
    if (!cmd) return EINVAL;
    // The bounded scan stops one byte past the limit: exactly SWD_SHELL_CMD_MAX bytes pass, one
    // more gives E2BIG.
    if (strnlen(cmd, SWD_SHELL_CMD_MAX + 1) > SWD_SHELL_CMD_MAX) return E2BIG;
    return 0;
}

void observe(const char *cmd) {
    swd_shell_observer_fn fn;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(g_obs_mu);
        fn = g_obs_fn;
        ctx = g_obs_ctx;
    }
    // Called without the lock, so an observer may itself call swd_shell_set_observer. A replaced
    // observer can still get a call already under way, so its ctx must outlive that.
    if (fn) fn(cmd, ctx);
}

// The tools must not inherit a daemon's ignored SIGPIPE or its blocked signals.
void child_signals(posix_spawnattr_t &at) {
    sigset_t none, deflt;
    sigemptyset(&none);
    sigemptyset(&deflt);
    // Caught signals return to default at exec anyway, but ignored ones would stay ignored.
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&deflt, s);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &deflt);
    // Without these flags posix_spawn disregards both sets.
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Starts "/bin/sh -c cmd"; when child_fd >= 0 it becomes the child's descriptor target_fd.
int spawn(const char *cmd, int child_fd, int target_fd, pid_t *pid) {
    int rc = check_cmd(cmd);
    if (rc) return rc;
    ChildEnv env;
    rc = build_env(env);
    if (rc) return rc;
    // Reported only after the checks pass, yet before the start, so a command seen here may still
    // fail to spawn.
    observe(cmd);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&at);
    // The duplicate loses close-on-exec while the pipe's own descriptors keep it, so the shell
    // holds just target_fd.
    if (child_fd >= 0) posix_spawn_file_actions_adddup2(&fa, child_fd, target_fd);
    child_signals(at);
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(cmd), nullptr};
    rc = posix_spawn(pid, "/bin/sh", &fa, &at, argv, env.ptrs.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    return rc;
}

// The program a name stands for along the child's PATH (a name with '/' is taken as it is).
bool find_program(const char *name, const ChildEnv &env, std::string &path) {
    if (strchr(name, '/')) {
        path = name;
        return true;
    }
    std::string_view dirs = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string &v : env.vars)
        if (v.compare(0, 5, "PATH=") == 0) dirs = std::string_view(v).substr(5);
    while (true) {
        const size_t end = dirs.find(':');
        std::string dir(dirs.substr(0, end));
        // An empty entry means the current directory: "/a::/b" with name "x" tries /a/x, ./x, then
        // /b/x.
        path = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return true;
        if (end == std::string_view::npos) return false;
        dirs.remove_prefix(end + 1);
    }
}

int wait_child(pid_t pid, int *status) {
    while (waitpid(pid, status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

extern "C" {

FILE *swd_popen(const char *cmd, const char *mode) {
    bool reading;
    if (mode && (strcmp(mode, "r") == 0 || strcmp(mode, "re") == 0)) {
        reading = true;
    } else if (mode && (strcmp(mode, "w") == 0 || strcmp(mode, "we") == 0)) {
        reading = false;
    } else {
        errno = EINVAL;
        return nullptr;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return nullptr;
    int mine = reading ? p[0] : p[1], theirs = reading ? p[1] : p[0];
    pid_t pid;
    int rc = spawn(cmd, theirs, reading ? STDOUT_FILENO : STDIN_FILENO, &pid);
    // While we held a copy of the write end, a reader of the pipe would never see end of file.
    close(theirs);
    if (rc) {
        close(mine);
        errno = rc;
        return nullptr;
    }
    FILE *f = fdopen(mine, reading ? "r" : "w");
    if (!f) {
        int e = errno;
        // Closed before the wait, so a child using the pipe gets end of file or a broken pipe
        // instead of blocking us.
        close(mine);
        int st;
        wait_child(pid, &st);
        errno = e;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_popen_mu);
    g_popen[f] = pid;
    return f;
}

// Returns the raw wait status, not the exit code: on Linux, exit 3 comes back as 768. A stream not
// in the table gives ECHILD and stays open.
int swd_pclose(FILE *f) {
    pid_t pid;
    {
        std::lock_guard<std::mutex> g(g_popen_mu);
        auto it = g_popen.find(f);
        if (it == g_popen.end()) {
            errno = ECHILD;
            return -1;
        }
        pid = it->second;
        // Erased before fclose: afterwards another thread's swd_popen could get the same FILE
        // address, and we would erase its entry.
        g_popen.erase(it);
    }
    // Flushes and closes our end first; a child reading its input to the end would otherwise never
    // exit.
    fclose(f);
    int st;
    int rc = wait_child(pid, &st);
    if (rc) {
        errno = rc;
        return -1;
    }
    return st;
}

// Returns the raw wait status like swd_pclose; a null cmd fails with EINVAL.
int swd_system(const char *cmd) {
    pid_t pid;
    int rc = spawn(cmd, -1, -1, &pid);
    int st;
    if (!rc) rc = wait_child(pid, &st);
    if (rc) {
        errno = rc;
        return -1;
    }
    return st;
}

// Returns the exit code, 0 to 255, and cuts long output silently. With outlen 0, out may be null
// and all output is discarded.
int swd_shell_run(const char *cmd, char *out, size_t outlen) {
    if (out && outlen) out[0] = '\0';
    if (outlen && !out) {
        errno = EINVAL;
        return -1;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid;
    int rc = spawn(cmd, p[1], STDOUT_FILENO, &pid);
    close(p[1]);
    if (rc) {
        close(p[0]);
        errno = rc;
        return -1;
    }
    // Keep what fits, drain the rest so the command runs to its end instead of dying on a
    // full pipe.
    size_t have = 0;
    char sink[512];
    for (;;) {
        char *dst = sink;
        size_t room = sizeof sink;
        // One byte is kept for the terminator: with outlen 8 and 10 bytes of output, 7 are stored
        // and 3 go to sink.
        if (outlen > 1 && have < outlen - 1) {
            dst = out + have;
            room = outlen - 1 - have;
        }
        ssize_t n = read(p[0], dst, room);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (dst != sink) have += size_t(n);
    }
    close(p[0]);
    if (outlen) out[have] = '\0';
    int st;
    rc = wait_child(pid, &st);
    if (rc) {
        errno = rc;
        return -1;
    }
    if (!WIFEXITED(st)) {
        errno = ECANCELED;  // killed by a signal: there is no exit code to give
        return -1;
    }
    return WEXITSTATUS(st);
}

// No shell is involved, so the words reach the program unchanged and need no quoting.
int swd_exec(const char *const argv[]) {
    if (!argv || !argv[0] || !*argv[0]) {
        errno = EINVAL;
        return -1;
    }
    std::string shown;
    // Joined for the observer only, without quotes, so a word containing spaces looks like
    // several.
    for (const char *const *w = argv; *w; ++w) shown += (w == argv ? "" : " ") + std::string(*w);
    ChildEnv env;
    int rc = build_env(env);
    std::string path;
    // Searched here because posix_spawn takes a path, and the child's PATH can differ from ours.
    if (!rc && !find_program(argv[0], env, path)) rc = ENOENT;
    if (rc) {
        errno = rc;
        return -1;
    }
    observe(shown.c_str());
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    child_signals(at);
    pid_t pid;
    rc = posix_spawn(&pid, path.c_str(), nullptr, &at, const_cast<char *const *>(argv), env.ptrs.data());
    posix_spawnattr_destroy(&at);
    int st = 0;
    if (!rc) rc = wait_child(pid, &st);
    if (rc) {
        errno = rc;
        return -1;
    }
    if (!WIFEXITED(st)) {
        errno = ECANCELED;
        return -1;
    }
    return WEXITSTATUS(st);
}

// Appends to the string already in dst, adding no space before the word; on an error dst is
// unchanged.
int swd_shell_quote(char *dst, size_t dstlen, const char *word) {
    if (!dst || !word || dstlen == 0) return EINVAL;
    size_t used = strnlen(dst, dstlen);
    if (used == dstlen) return EINVAL;  // dst is not a terminated string
    size_t need = 2;                     // the surrounding quotes
    for (const char *c = word; *c; ++c) need += *c == '\'' ? 4 : 1;
    // With "ls " in dst and the word a'b, used is 3 and need is 2+1+4+1 = 8, so dstlen must be at
    // least 12.
    if (used + need + 1 > dstlen) return E2BIG;
    char *o = dst + used;
    *o++ = '\'';
    for (const char *c = word; *c; ++c) {
        if (*c == '\'') {
            memcpy(o, "'\\''", 4);  // close, escaped quote, reopen
            o += 4;
        } else {
            *o++ = *c;
        }
    }
    *o++ = '\'';
    *o = '\0';
    return 0;
}

void swd_shell_set_observer(swd_shell_observer_fn fn, void *ctx) {
    // Both fields change under one lock, so observe never pairs a function with another's ctx; a
    // null fn turns reporting off.
    std::lock_guard<std::mutex> g(g_obs_mu);
    g_obs_fn = fn;
    g_obs_ctx = ctx;
}

}  // extern "C"
