// swd_client_tool core: command line, the one-shot command or the menus the session's worker
// thread runs while the event loop runs the reply callbacks.
#include "swd_client_tool.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Parses the command line into one shared context, then hands a session two functions: one that
// installs the reply callbacks and one that does the work. With -c the worker runs that single
// command and waits for its reply; without it, the worker loops over a menu of the chosen scope's
// commands. Commands and callbacks meet in this context, so an option value stored here can still
// be read, or advanced, when a reply comes in.
swd_client_ctx g_ctx;

namespace {

// Picks rack for anything other than node, so callers rule out SWD_SCOPE_NONE beforehand.
const swd_client_cmd *table(int scope, int *n) {
    if (scope == SWD_SCOPE_NODE) {
        *n = swd_node_cmd_count;
        return swd_node_cmds;
    }
    *n = swd_rack_cmd_count;
    return swd_rack_cmds;
}

void client_usage() {
    printf("\nSlotwarden Client Tool - v0.1.0 (Dec 2026)\n");
    printf("\nUSAGE: %s [-h] | {-n | -r} [ -c <cmd> ...]\n\n\t-h: print this help or help for a specific command\n"
           "\t-n: connecto to slotwarden node scope CAPI service\n\t-r: connecto to slotwarden rack scope CAPI service\n"
           "\t-c: specify CAPI command to execute\n",
           g_ctx.prog_name);
    for (int scope : {SWD_SCOPE_NODE, SWD_SCOPE_RACK}) {
        int n = 0;
        const swd_client_cmd *t = table(scope, &n);
        printf("\t    %s Commands:\n", swd_scope_name(scope));
        for (int i = 0; i < n; ++i) printf("\t      * \"%s\": %s \n", t[i].name, t[i].desc);
    }
    printf("\n\tOne command's own options: %s {-n | -r} -h -c <cmd>\n", g_ctx.prog_name);
    swd_session_env_help();
    printf("\n");
}

// Names can only be looked up in a scope's table, so -n or -r has to precede -c on the command
// line. The final swd_leave() must not return, as no value follows it.
const swd_client_cmd *find_command(const char *name) {
    if (g_ctx.scope == SWD_SCOPE_NONE) {
        fprintf(stderr, "ERROR: please specified rack/node scope option first ('-r' or '-n') before other arguments\n");
        swd_leave(1);
    }
    int n = 0;
    const swd_client_cmd *t = table(g_ctx.scope, &n);
    for (int i = 0; i < n; ++i)
        if (strcmp(t[i].name, name) == 0) return &t[i];
    fprintf(stderr, "ERROR: invalid command name of '%s' for %s CAPI service\n", name, swd_scope_name(g_ctx.scope));
    client_usage();
    swd_leave(1);
}

// A numeric option: the whole text a number of 0..max in the base (a "0x" prefix in base 16).
// Anything else, a sign included, is refused with the usage.
int number_arg(char opt, const char *text, int base, long long max) {
    char *end = nullptr;
    // strtoll() reports overflow only through errno, which it does not clear on success, so a
    // stale value would reject a good number.
    errno = 0;
    long long v = strtoll(text, &end, base);
    if (text[0] == '-' || text[0] == '+' || end == text || *end != '\0' || errno != 0 || v < 0 || v > max) {
        fprintf(stderr, "ERROR: invalid value '%s' for option '-%c'\n", text, opt);
        client_usage();
        swd_leave(1);
    }
    // Values above INT_MAX wrap to negative ints and keep their 32 bits: "-a ffffffff" yields -1.
    // That equals the "not given" marker, which is why the hex options also set a separate flag.
    return static_cast<int>(static_cast<uint32_t>(v));
}

// Goes through the whole table and not just the chosen command: the menu can start any of them,
// and dump_idprom has no callback of its own but relies on the one cardinfo installs.
void register_cbs(void *handle) {
    int n = 0;
    const swd_client_cmd *t = table(g_ctx.scope, &n);
    for (int i = 0; i < n; ++i) {
        g_ctx.handle = handle;
        if (t[i].register_cbs) t[i].register_cbs(&g_ctx);
    }
    g_ctx.handle = handle;
}

void worker(void *handle) {
    swd_client_ctx *ctx = &g_ctx;
    ctx->handle = handle;
    if (!ctx->interactive) {
        ctx->cmd->execute(ctx);
        // execute() only sends the request; returning without this wait would end the work before
        // the reply is handled.
        swd_wait_for_reply();
        return;
    }
    int n = 0;
    const swd_client_cmd *t = table(ctx->scope, &n);
    int choice = 0;
    for (;;) {
        printf("\n\nSlotwarden %s Client Main Menu\n", ctx->scope == SWD_SCOPE_NODE ? "Node Scope" : "Rack Scope");
        printf("\t 0 ] Exit\n");
        for (int i = 0; i < n; ++i) printf("\t %-2d] %s \n", i + 1, t[i].desc);
        printf("\n");
        prompt_dec("Enter CAPI command", &choice);
        if (choice == 0) return;
        printf("\n");
        if (choice >= 1 && choice <= n) {
            // The reply is opened before execute(), so a callback that finishes it early is not
            // missed by the wait below. A command that sends nothing must finish the reply itself.
            swd_reply_begin();
            t[choice - 1].execute(ctx);
            swd_discard_input();
            swd_wait_for_reply();
        } else {
            fprintf(stderr, "ERROR: Invalid CAPI command of '%d' was selected\n", choice);
        }
    }
}

}  // namespace

// Rows are tried in table order and the comparison spans the length of the row's name. Null text
// or no match gives null; a hit points into the caller's table.
const swd_name_row *swd_lookup(const swd_name_row *rows, int n, const char *text) {
    if (text == nullptr) return nullptr;
    for (int i = 0; i < n; ++i)
        if (strncmp(text, rows[i].name, strlen(rows[i].name)) == 0) return &rows[i];
    return nullptr;
}

int main(int argc, char **argv) {
    g_ctx.prog_name = argv[0];
    g_ctx.interactive = 1;
    g_ctx.scope = SWD_SCOPE_NONE;
    // -1 marks "not given". The -s and -v options cannot produce it, since number_arg() limits
    // them to 0..INT_MAX.
    g_ctx.slot = g_ctx.addr = g_ctx.data = g_ctx.end_addr = g_ctx.reg_count = -1;
    // getopt() handles short options only, so the long form is looked for before it runs.
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0) {
            client_usage();
            return 0;
        }
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "hnrc:o:s:t:a:d:e:v:m:b:x")) != -1) {
        switch (c) {
        case 'h': g_ctx.help = 1; break;
        case 'n': g_ctx.scope = SWD_SCOPE_NODE; break;
        case 'r': g_ctx.scope = SWD_SCOPE_RACK; break;
        case 'c':
            g_ctx.cmd = find_command(optarg);
            g_ctx.interactive = 0;
            break;
        case 's': g_ctx.slot = number_arg('s', optarg, 10, INT_MAX); break;
        case 't': g_ctx.target = optarg; break;
        case 'a':
            g_ctx.addr = number_arg('a', optarg, 16, UINT32_MAX);
            g_ctx.addr_given = true;
            break;
        case 'd':
            g_ctx.data = number_arg('d', optarg, 16, UINT32_MAX);
            g_ctx.data_given = true;
            break;
        case 'e':
            g_ctx.end_addr = number_arg('e', optarg, 16, UINT32_MAX);
            g_ctx.end_given = true;
            break;
        case 'v': g_ctx.reg_count = number_arg('v', optarg, 10, INT_MAX); break;
        case 'm': g_ctx.reset_mode = optarg; break;
        case 'b': g_ctx.boot_mode = optarg; break;
        case 'x': g_ctx.hex_dump = 1; break;
        default:
            fprintf(stderr, "Sorry, unrecognized option '%c'\n", c);
            client_usage();
            swd_leave(1);
        }
    }
    if (optind < argc) {
        fprintf(stderr, "ERROR: unexpected argument '%s'\n", argv[optind]);
        client_usage();
        swd_leave(1);
    }
    // Acted on after all options are parsed, so -h may stand before or after -c and still show
    // that command's own usage.
    if (g_ctx.help) {
        if (g_ctx.cmd && g_ctx.cmd->usage)
            g_ctx.cmd->usage(&g_ctx);
        else
            client_usage();
        swd_leave(0);
    }
    if (g_ctx.scope == SWD_SCOPE_NONE) {
        fprintf(stderr, "ERROR: need to specify a service type to connect to (node or rack)\n");
        client_usage();
        swd_leave(1);
    }
    // check_args() does more than validate: it also stores the looked-up target or reset mode that
    // execute() uses. Only a result of 1 lets the command run.
    if (!g_ctx.interactive && g_ctx.cmd->check_args && g_ctx.cmd->check_args(&g_ctx) != 1) {
        if (g_ctx.cmd->usage) g_ctx.cmd->usage(&g_ctx);
        swd_leave(1);
    }
    // The menus do not use the -1 markers; their prompts start from 0 instead.
    if (g_ctx.interactive)
        g_ctx.slot = g_ctx.addr = g_ctx.data = g_ctx.end_addr = g_ctx.reg_count = 0;
    else
        swd_reply_begin();  // a disconnect before the command's reply is a failure
    swd_session_run({g_ctx.prog_name, g_ctx.scope, true, register_cbs, worker});
}
