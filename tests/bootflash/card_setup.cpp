/*
 * Builds a simulated chassis from scenario text, maps the I/O FPGA library onto one card of it and
 * passes register reads and writes to that mapping. The mapping is process-wide state: the
 * library's instance list, the control block pointer and the root environment variable. One card
 * is therefore active at a time, and card_init releases the previous one before it maps the next.
 */
#include "card_setup.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "iofpga_lib.h"
#include "simtool.h"
#include "swd_seams.h"

namespace bootflash_test {

namespace {
swd_cb_t g_cb;
}

bool make_chassis(const std::string &dir, std::string &err) {
    std::ifstream f(SWD_SIM_SCENARIO_DIR "/modular.scn");
    std::stringstream s;
    s << f.rdbuf();
    swd_sim::Scenario sc;
    return swd_sim::parse_scenario(s.str(), sc, err) && swd_sim::create_chassis(dir + "/c", sc, SWD_SIM_TOOL, err);
}

bool make_chassis_text(const std::string &root, const std::string &text, std::string &err) {
    swd_sim::Scenario sc;
    return swd_sim::parse_scenario(text, sc, err) && swd_sim::create_chassis(root, sc, SWD_SIM_TOOL, err);
}

void card_release() {
    for (auto &in : iofpga_pci_inst_list) {
        if (in.base) swd_win_unmap(in.base, in.map_size);
        // A cleared entry has fd 0, a real descriptor, so valid is checked too; otherwise a
        // release without a mapping would close standard input.
        if (in.fd >= 0 && in.valid) ::close(in.fd);
    }
    std::memset(iofpga_pci_inst_list, 0, sizeof iofpga_pci_inst_list);
    swd_cb_ptr = nullptr;
}

int card_init(const std::string &view) {
    if (!iofpga_lib_vtrace) swd_iofpga_library_vtrace_init(nullptr, nullptr);
    card_release();
    setenv(SWD_SIM_ROOT_ENV, view.c_str(), 1);
    g_cb = swd_cb_t{};
    return swd_iofpga_pci_init(&g_cb);
}

int read_reg(uint32_t off, uint32_t *v) { return iofpga_pci_read_memory(off, v); }
int write_reg(uint32_t off, uint32_t v) { return iofpga_pci_write_memory(off, v); }

} // namespace bootflash_test
