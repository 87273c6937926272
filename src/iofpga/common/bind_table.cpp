// Kept apart: only the installed table builds, which link a family library, may pull it in.
#include "iofpga_common.h"
#include "iofpga_hal_vft.h"

namespace iofpga {

int bind_table(iofpga_hal_vft_t **table, int (*pci_init)(iofpga_pci_inst_t *, char *, char *),
               int (*pci_init_mendoro)(iofpga_pci_inst_t *, char *, char *, uint32_t)) {
    if (!table) return 22;
    iofpga_hal_vft_t *t = nullptr;
    if (int rc = iofpga_hal_common_init(&t)) return rc;
    t->iofpga_hal_pci_init = pci_init;
    t->iofpga_hal_pci_init_mendoro = pci_init_mendoro;
    *table = t;
    return 0;
}

} // namespace iofpga
