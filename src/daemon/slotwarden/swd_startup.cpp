// Start-up in its fixed order, the command line, the main loop and the fatal path.
#include <dlfcn.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#if SWD_FLASH_LIBS
#include "altera_epcs.h"
#include "bootflash.h"
#ifdef SWD_ARM
#include "flash_stubs_arm.h"
#else
#include "statsflash.h"
#include "xilinx_qspi.h"
#endif
#endif
#include "iofpga_access.h"
#include "iofpga_lib.h"
#include "slotwarden_fsm.h"
#include "swd_core.h"
#include "swd_daemon.h"
#include "swd_hal.h"
#include "swd_msgs.h"
#include "swd_plugin.h"
#include "swd_seams.h"
#include "swd_devobj.h"
#include "swd_sensor_lib.h"
#include "swd_sensor_service.h"
#include "swd_trace.h"
#include "swd_tracepoints.h"
#include "swd_util.h"
#include "vtrace.h"
#include "ysm.h"

#define TP (SWD_TP_BASE_MAIN + __COUNTER__)
static_assert(SWD_TP_BASE_MAIN + 80 <= SWD_TP_BASE_PM, "trace-point block of the start-up");

namespace {

constexpr unsigned kVersionMajor = 1, kVersionMinor = 0;
constexpr uint32_t kReasonLen = SWD_ERRBUF_LEN;

swd_rack_db_t *alloc_rack_db() { return static_cast<swd_rack_db_t *>(calloc(1, sizeof(swd_rack_db_t))); }

const char *base_name(const char *path) {
    if (!path) return "slotwarden";
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Fault injection configured on the board applies to this boot; the board's copy is rewritten
// so that the count of boots still to fail goes down, or cleared when it reaches 0.
void apply_bootup_fault_injection(char *reason) {
    swd_bootup_fault_inj_cfg_t &cfg = swd_cb.bootup_fault_inj_cfg;
    if (swd_hal->hal_get_bootup_fault_injection_cfg(&local_card_info, &cfg, reason, kReasonLen) != 0) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: %s\n", reason);
        return;
    }
    if (cfg.type == 0) return;
    vtrace_line(slotwarden_vtrace_main, TP,
                "[MAIN]: Bootup Fault Injection Configured by user: %s (failure option = %u, consecutive failure count "
                "= %u, failure after reload count = %u)\n",
                swd_get_fault_injection_type_str(cfg.type), cfg.failure_option, cfg.consecutive_failure_count,
                cfg.failure_after_reload_count);
    if (cfg.failure_after_reload_count == 0) {
        swd_bootup_fault_inj_cfg_t cleared{};
        if (swd_hal->hal_set_bootup_fault_injection_cfg(&local_card_info, &cleared, reason, kReasonLen) != 0)
            vtrace_line(slotwarden_vtrace_main, TP,
                        "[MAIN ERROR]: Unable to reset Bootup Fault Injection Configuration: %s\n", reason);
    } else {
        cfg.failure_after_reload_count--;
        swd_bootup_fault_inj_cfg_t board = cfg;
        if (swd_hal->hal_set_bootup_fault_injection_cfg(&local_card_info, &board, reason, kReasonLen) != 0)
            vtrace_line(slotwarden_vtrace_main, TP,
                        "[MAIN ERROR]: Unable to update Bootup Fault Injection Configuration: %s\n", reason);
    }
}

// The rack database of a card whose build keeps one, and on an RP the machines of the other slots.
void set_up_rack_db() {
    if (!swd_hal->hal_init_rack_db) return;
    rack_db = swd_startup_seams.alloc_rack_db();
    if (!rack_db) {
        vtrace_line(slotwarden_vtrace_main, TP,
                    "[MAIN ERROR]: Unable to create memory for rack database. Exiting ...\n");
        swd_fatal_init_failure("Slotwarden rack database creation failure");
    }
    swd_hal->hal_init_rack_db(rack_db);
}

void set_up_remote_machines() {
    // Every RP build provides the rack database; a wrong build installed must not crash here.
    if (local_card_info.card_type != SWD_CARD_TYPE_RP || !rack_db) return;
    const uint32_t local = local_card_info.slot;
    rack_db->presence = local < SWD_MAX_SLOTS ? 1u << local : 0;
    for (uint32_t slot = 0; slot < SWD_MAX_SLOTS; slot++) {
        swd_rack_slot_t &e = rack_db->slot[slot];
        if (e.valid != 1 || slot == local || !e.card) continue;
        slotwarden_fsm_init_sm_data(slot, slotwarden_fsm_state_IDLE);
        pthread_mutex_init(&e.card->reset_capi_lock, nullptr);
        pthread_mutex_init(&e.card->vmarg_capi_lock, nullptr);
    }
}

// The newest line that says ERROR in any of the daemon's rings (lines start with their UTC time,
// so the greatest one is the newest), without its time, thread and trace point; "" when none.
std::string newest_error_line() {
    std::string best, best_time;
    try {
        std::vector<char> buf(512 * 1024);
        for (const swd_trace_buffer_entry_t *e = swd_trace_buffer_table; e->name; ++e) {
            if (!e->handle || !*e->handle) continue;
            vtrace_read_text(*e->handle, buf.data(), buf.size());
            const std::string text(buf.data());
            for (size_t end = text.size(); end > 0;) {
                size_t start = text.rfind('\n', end - 1);
                start = start == std::string::npos ? 0 : start + 1;
                const std::string line = text.substr(start, end - start);
                end = start > 0 ? start - 1 : 0;
                if (line.find("ERROR") == std::string::npos) continue;
                const size_t tp = line.find("] #");
                const size_t body = tp == std::string::npos ? std::string::npos : line.find(' ', tp + 3);
                if (body == std::string::npos) continue;
                if (line.compare(0, tp, best_time) > 0 || best.empty()) {
                    best_time = line.substr(0, tp);
                    best = line.substr(body + 1);
                }
                break;
            }
        }
    } catch (...) {
        return {};
    }
    while (!best.empty() && (best.back() == '\n' || best.back() == '\r')) best.pop_back();
    return best;
}

// What the syslog record says goes to standard error too: whoever started the daemon by hand sees
// why it ends, whether or not syslog or the trace rings are kept anywhere.
void say_fatal(const char *what, const char *reason) {
    fprintf(stderr, "slotwarden: %s (%s)\n", what, reason ? reason : "");
    const std::string last = newest_error_line();
    if (!last.empty()) fprintf(stderr, "slotwarden: last error traced: %s\n", last.c_str());
    const char *dir = vtrace_run_dir();
    if (dir && *dir)
        fprintf(stderr, "slotwarden: trace rings and their dumps are in %s (swd_trace --list)\n", dir);
    else
        fprintf(stderr, "slotwarden: no run directory (SWD_RUN_DIR, SWD_SIM_ROOT): the trace rings were kept in "
                        "memory only\n");
    fflush(stderr);
}

} // namespace

extern "C" {

swd_startup_seams_t swd_startup_seams = {levm_create, alloc_rack_db};

// Each flash library opens its own ring under the daemon's "spilib_main". The system controller's
// 32-bit build has no-op entries for the Xilinx QSPI and statistics flashes, which its card lacks.
void swd_flash_libraries_vtrace_init(levm_t *loop, struct vtrace_ring *handle) {
#if SWD_FLASH_LIBS
    altera_spi_library_vtrace_init(loop, handle);
    bootldr_spi_library_vtrace_init(loop, handle);
    xlnx_spi_library_vtrace_init(loop, handle);
    stats_spi_library_vtrace_init(loop, handle);
#else
    (void)loop;
    (void)handle;
#endif
}

void swd_dump_and_abort(void) {
    const std::string last = newest_error_line();
    fprintf(stderr, "slotwarden: aborting%s%s\n", last.empty() ? "" : " after: ", last.c_str());
    swd_dump_trace_buffers();
    abort();
}

void swd_fatal_init_failure(const char *reason) {
    // The first failing thread finishes the record; any other waits here until the abort.
    static std::mutex fatal;
    fatal.lock();
    swd_syslog_init_failure(reason);
    say_fatal("SLOTWARDEN Driver Initialization Failure", reason);
    swd_dump_trace_buffers();
    (void)!swd_system("/bin/sync");
    abort();
}

void swd_print_usage(const char *argv0) {
    printf("\nUSAGE: %s [-h] | [-r] [-p] [-e] \n\n\t-h: print this help\n\t-r: disable recovery reset operation done "
           "by slotwarden\n\t    when trying to recover from a failure condition\n\t-p: disable card power-off action "
           "due to error conditions\n\t-e: disable card shutdown action due to ejector open condition\n",
           base_name(argv0));
    fflush(stdout);
}

void swd_parse_options(int argc, char **argv) {
    // The daemon prints its own line for an unknown option, not the parser's as well.
    opterr = 0;
    // The long form every program answers: the short parser would read its letters as options.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            swd_print_usage(argv[0]);
            exit(0);
        }
    }
    optind = 0;  // glibc: 0 starts the parser afresh, also after an earlier parse in this process
    int c;
    while ((c = getopt(argc, argv, "hrpe")) != -1) {
        switch (c) {
        case 'h':
            swd_print_usage(argv[0]);
            exit(0);
        case 'r':
            swd_cb.debug_flags |= DISABLE_RECOVER_RESET;
            vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: DISABLE_RECOVER_RESET debug flag enabled\n");
            break;
        case 'p':
            swd_cb.debug_flags |= DISABLE_FAILURE_POWER_OFF;
            vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: DISABLE_FAILURE_POWER_OFF debug flag enabled\n");
            break;
        case 'e':
            swd_cb.debug_flags |= DISABLE_EJECTOR_SHUTDOWN;
            vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: DISABLE_EJECTOR_SHUTDOWN debug flag enabled\n");
            break;
        default:
            fprintf(stderr, "Sorry, unrecognized option '%c'\n", c);
            swd_print_usage(argv[0]);
            break;
        }
    }
}

int swd_hal_bind(char *reason, uint32_t size) {
    char path[512];
    const char *dir = getenv(SWD_HAL_DIR_ENV);
    if (dir && *dir) {
        // Only a plain absolute directory: the name is the package's, never the caller's.
        if (dir[0] != '/' ||
            snprintf(path, sizeof path, "%s/%s", dir, SWD_HAL_LIB_NAME) >= int(sizeof path)) {
            snprintf(reason, size, "%s \"%.200s\" is not an absolute directory path", SWD_HAL_DIR_ENV, dir);
            return 22;
        }
    } else {
        snprintf(path, sizeof path, "%s", SWD_HAL_LIB_NAME);
    }
    void *lib = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
        snprintf(reason, size, "Unable to load %s: %s", path, dlerror());
        return 2;
    }
    auto init = reinterpret_cast<void (*)(swd_hal_vft_t **, uint8_t, swd_cb_t *)>(dlsym(lib, "swd_hal_vft_init"));
    if (!init) {
        snprintf(reason, size, "%s has no swd_hal_vft_init", path);
        return 2;
    }
    init(&swd_hal, 1, &swd_cb);
    if (!swd_hal) {
        snprintf(reason, size, "%s gave no operations table", path);
        return 2;
    }
    // Slots called without a test: a build without them would crash the daemon.
    if (!swd_hal->hal_init_card || !swd_hal->hal_init_bootldr_flash || !swd_hal->hal_get_bootup_fault_injection_cfg ||
        !swd_hal->hal_set_bootup_fault_injection_cfg) {
        snprintf(reason, size, "%s lacks a slot every build must fill (0, 36, 44, 45)", path);
        return 22;
    }
    return 0;
}

void swd_startup(int argc, char **argv) {
    char reason[kReasonLen] = "";

    // 1-5: banner, control block, trace buffers, options.
    setvbuf(stdout, nullptr, _IONBF, 0);
    printf("Quorvan Slotwarden - Version %u.%u\n", kVersionMajor, kVersionMinor);
    memset(&swd_cb, 0, sizeof(swd_cb));
    // Taken from here on by whoever publishes or reads the chassis record and the client table.
    pthread_mutex_init(&swd_cb.rack_capi_client_info_lock, nullptr);
    vtrace_set_process_name("slotwarden_main");
    if (swd_create_trace_buffers() != 0) {
        swd_syslog_init_failure("slotwarden vtrace init failure");
        fprintf(stderr, "slotwarden: SLOTWARDEN Driver Initialization Failure (slotwarden vtrace init failure)\n");
        abort();
    }
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Quorvan Slotwarden - Version %u.%u\n", kVersionMajor,
                kVersionMinor);
    swd_parse_options(argc, argv);

    // 6-7: hardware-access lock, then the hardware abstraction.
    if (int rc = pthread_mutex_init(&swd_cb.hw_access_lock, nullptr))
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Failed to init hw_access_lock - 0x%x(%s)\n", rc,
                    strerror(rc));
    if (swd_hal_bind(reason, sizeof reason) != 0) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: %s\n", reason);
        swd_fatal_init_failure("Slotwarden HAL binding failure");
    }

    // 8-10: main loop, trace configuration and the libraries' buffers, syslog.
    levm_t *loop = swd_startup_seams.levm_create("slotwarden_main", 0);
    swd_cb.main_levm = loop;
    if (!loop) {
        vtrace_line(slotwarden_vtrace_main, TP,
                    "[MAIN ERROR]: Unable to instantiate slotwarden driver LEVM. Exiting ...\n");
        swd_fatal_init_failure("Slotwarden LEVM creation failure");
    }
    swd_enable_trace_config(loop);
    swd_util_library_vtrace_init(loop, slotwarden_vtrace_main);
    swd_iofpga_library_vtrace_init(loop, iofpga_vtrace_main);
    swd_plugin_library_vtrace_init(loop, plugin_vtrace_main);
    swd_flash_libraries_vtrace_init(loop, spilib_vtrace_main);
    if (syslog_init("slotwarden") != 0)
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Unable to initialize syslog\n");

    // 11-15: local card, I/O FPGA, process manager, slot.
    memset(&local_card_info, 0, sizeof(local_card_info));
    swd_cb.pwrdm_info = &local_card_info.pwrdm;
    if (int rc = swd_iofpga_pci_init(&swd_cb)) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: PCI init failed (rc=%d)\n", rc);
        swd_fatal_init_failure("Slotwarden PCI Init Failed");
    }
    memset(&chassis_info, 0, sizeof(chassis_info));
    slotwarden_start_pm_connection();
    uint32_t slot_reg = 0;
    if (int rc = iofpga_pci_read_memory(0xC, &slot_reg))
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Unable to read the slotid register (rc=%d)\n", rc);
    else
        local_card_info.slot = slot_reg & 0x1F;
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: My slot id = %d\n\n", int(local_card_info.slot));

    // 16-17: state machines, card initialisation.
    swd_timer_init(loop);
    swd_fsm_cfg_init(&swd_fsm_cfg);
    slotwarden_fsm_infra_init(loop);
    slotwarden_fsm_init_sm_data(local_card_info.slot, slotwarden_fsm_state_GET_IOFPGA_INFO);
    slotwarden_fsm *local_machine = local_card_info.sm_data.machine;
    swd_hal->hal_init_card(&local_card_info);
    slotwarden_fsm_schedule_on_ev_get_iofpga_info_done(local_machine);

    // 18-23: local IDPROM (its reader emits IDPROM_INIT_FAILURE), trust-anchor window, failure
    // logging, fault injection, flashes, inventory.
    if (swd_startup_read_local_idprom(reason, sizeof reason) != 0) {
        say_fatal("IDPROM Initialization Failure", reason);
        abort();
    }
    if (swd_iofpga_pci_init_mendoro(local_card_info.board_type, &swd_cb) != 0)
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Mendoro PCI init failed\n");
    swd_obfl_init(loop);
    apply_bootup_fault_injection(reason);
    swd_hal->hal_init_bootldr_flash(&local_card_info);
    if (swd_hal->hal_init_stats_spiflash) swd_hal->hal_init_stats_spiflash(&local_card_info);
    swd_open_inventory_xml();

    // 24-28: presence, rack database and remote machines, arbitration.
    if (swd_hal->hal_get_card_presence_map) {
        if (swd_hal->hal_get_card_presence_map(&local_card_info, &swd_cb.card_presence_map, reason, sizeof reason))
            vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: %s\n", reason);
        else
            vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Retrieved card presence map = 0x%x\n",
                        swd_cb.card_presence_map);
    }
    chassis_info.chassis_type = 0;
    set_up_rack_db();
    set_up_remote_machines();
    swd_atomic_store_u32(&local_card_info.hw_arb_role, SWD_HW_ARB_ROLE_NONE);
    if (swd_hal->hal_init_hw_arb) {
        if (swd_hal->hal_init_hw_arb(&local_card_info, &swd_cb, reason, sizeof reason))
            vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: %s\n", reason);
        else
            vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: HW Arbitration Result = %s Role\n",
                        swd_get_role_name_str(local_card_info.hw_arb_role));
    }

    // 29-31: initial notice, chassis IDPROM, the machine told.
    if (local_card_info.card_type == SWD_CARD_TYPE_RP) swd_notify_initial_card_state(&local_card_info, 1, 1, nullptr);
    if (swd_is_rp_master() && swd_startup_read_chassis_idprom(local_card_info.slot, reason, sizeof reason) != 0) {
        say_fatal("IDPROM Initialization Failure", reason);
        abort();
    }
    slotwarden_fsm_schedule_on_ev_idprom_available(local_machine);

    // 32-35: services and clients.
    if (!swd_is_rp_master()) swd_rack_client_start(loop);
    slotwarden_node_service_start();
    if (swd_mgbl_init() != 0) swd_syslog_init_failure("Failure detected during init of slotwarden manageability support.");
    if (swd_plfm_local_client_start(loop) != 0) swd_fatal_init_failure("Platform Local CAPI service connection failure");

    // 36-43: capabilities, sensors, plug-ins, interrupts, firmware upgrade, shelf manager, fault manager.
    if (swd_hal->hal_set_card_capability) swd_hal->hal_set_card_capability(&local_card_info);
    const uint32_t flags = local_card_info.flags;
    if (flags & SWD_CARD_FLAG_DEVOBJ_SENSORS) {
        swd_devobj_init();
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Platform using device object for sensors\n");
    } else {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Platform not using device object for sensors\n");
    }
    slotwarden_vdui_node_service_start();
    swd_sensor_lib_init(swd_hal);
    swd_plugins_init(swd_hal, &local_card_info, &chassis_info, &swd_cb);
    swd_timer_start(0);
    if (flags & SWD_CARD_FLAG_MTS_INTR) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Platform using MTS for interrupts\n");
        swd_mts_client_start(loop);
    } else {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Platform using UIO for interrupts\n");
    }
    slotwarden_init_iofpga_interrupt_thread(&swd_cb, flags);
    swd_fpd_upgrade_init();
    if (swd_is_rp_master()) {
        swd_shelfmgr_start(loop);
        if (flags & SWD_CARD_FLAG_SC_PRESENCE_CHECK) swd_check_sc_presence(false);
    }
    if (slotwarden_fm_pre_init(loop, fmlib_vtrace_main, local_card_info.location_name, reason) != 0)
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: %s\n", reason);
    slotwarden_fm_update_self_loc(swd_cb.rack_num, local_card_info.slot);
    if (swd_hal->hal_asic_mac_startup_fix) swd_hal->hal_asic_mac_startup_fix(local_card_info.board_type);
}

int swd_run_loop(void) {
    levm_t *loop = swd_cb.main_levm;
    vtrace_line(slotwarden_vtrace_main, TP, SWD_MAIN_LOOP_TRACE);
    fprintf(stderr, SWD_MAIN_LOOP_STDERR, int(local_card_info.slot));
    fflush(stderr);
    levm_block(loop);
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Slotwarden Terminating!!!\n");
    levm_destroy(loop);
    return 0;
}

int swd_main(int argc, char **argv) {
    swd_startup(argc, argv);
    return swd_run_loop();
}

} // extern "C"
