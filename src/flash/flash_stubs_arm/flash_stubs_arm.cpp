// Every entry ignores its arguments: no ring, no hardware, no output written, no progress call.
#include "flash_stubs_arm.h"

extern "C" {

// An empty body accepts any pointers, so null for both the loop and the ring is a valid call.
void xlnx_spi_library_vtrace_init(struct levm *, struct vtrace_ring *) {}
void stats_spi_library_vtrace_init(struct levm *, struct vtrace_ring *) {}
int xlnx_flash_read_identification(fpga_block_t *, uint8_t *) { return 0; }
// The status byte, mask byte and reason text keep their earlier contents, so a caller reading them
// after the 0 sees its own initial values.
int xlnx_flash_get_flash_status_info(fpga_block_t *, uint8_t *, uint8_t *, char *, uint32_t) { return 0; }
int fpga_xlnx_epcs_flash_write_progress(fpga_block_t *, void *, uint32_t, uint32_t, const uint8_t *, uint32_t, char *,
                                        uint32_t) {
    return 0;
}
int fpga_xlnx_epcs_flash_read_progress(fpga_block_t *, void *, uint32_t, uint32_t, uint8_t *, char *, uint32_t) {
    return 0;
}
// The range is not checked, so any offset and length, aligned or not, yields 0.
int fpga_xlnx_epcs_flash_erase_progress(fpga_block_t *, void *, uint32_t, uint32_t, uint32_t, char *, uint32_t) {
    return 0;
}
int fpga_xlnx_epcs_flash_erase_block(fpga_block_t *, uint32_t) { return 0; }
int fpga_xlnx_epcs_spi_read_page(fpga_block_t *, uint32_t, uint32_t, uint8_t *) { return 0; }
// The descriptor is not looked at, so null gives 0 too.
int fpga_stats_epcs_spi_read_page(fpga_block_t *, uint32_t, uint32_t, uint8_t *) { return 0; }
int sfpga_flash_read_progress(uint32_t, uint32_t, uint8_t *) { return 0; }

} // extern "C"
