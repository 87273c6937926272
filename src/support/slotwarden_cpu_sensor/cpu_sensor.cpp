// Processor temperature from the thermal MSRs or the SoC sensor, read through the machine seams.
#include "swd_cpu_sensor.h"

#include "swd_records.h"
#include "swd_seams.h"

#include <cerrno>
#include <cstdio>

namespace {

// -1 when the register device is missing, -2 when the value is not all there.
int read_msr(uint32_t reg, uint64_t *value) {
#ifdef SWD_ARM
    (void)reg;
    (void)value;
    return -1;  // no MSRs on this processor
#else
    int e = swd_rdmsr(0, reg, value);
    if (e == 0) return 0;
    return e == EIO ? -2 : -1;
#endif
}

// The result is TjMax less readout times resolution. Status 0x88370000 has bit 31 set, readout
// 0x37 (55) and resolution 1; with target 0x00640000 (TjMax 100) that gives 100 - 55 * 1 = 45.
// *temperature is written only on success.
int msr_temperature(uint32_t card_type, int *temperature) {
    if (card_type != SWD_CARD_TYPE_LC && card_type != SWD_CARD_TYPE_RP && card_type != SWD_CARD_TYPE_FC) return 22;
    uint64_t status = 0, target = 0;
    if (int rc = read_msr(SWD_CPU_MSR_THERM_STATUS, &status)) return rc;
    // Tested before the target register is read, so an invalid reading gives -3 even where that
    // register cannot be read.
    if (!(status & 0x80000000u)) return -3;
    if (int rc = read_msr(SWD_CPU_MSR_TEMP_TARGET, &target)) return rc;
    int readout = int((status >> 16) & 0x7F);
    int resolution = int((status >> 27) & 0xF);
    int tjmax = int((target >> 16) & 0xFF);
    *temperature = tjmax - readout * resolution;
    return 0;
}

int soc_temperature(int *temperature) {
    FILE *f = swd_fopen(SWD_CPU_SOC_TEMP_PATH, "r");
    if (!f) return -1;
    long value = 0;
    int n = fscanf(f, "%ld", &value);
    fclose(f);
    // Only the leading decimal number counts, so "0x1ff" reads as 0. Its low byte is then taken as
    // signed: 250 becomes -6, and 301 (0x12D) becomes 45.
    if (n != 1) return -2;
    *temperature = int(int8_t(uint8_t(value & 0xFF)));
    return 0;
}

} // namespace

extern "C" int get_CPU_temp_val(uint32_t card_type, int *temperature, uint32_t board_type) {
    if (!temperature) return 22;
    switch (card_type) {
    case SWD_CARD_TYPE_LC:
    case SWD_CARD_TYPE_RP:
        return msr_temperature(card_type, temperature);
    case SWD_CARD_TYPE_FC:
    case SWD_CARD_TYPE_SC:
        // An SC card with the MSR board type also goes to msr_temperature, which refuses that card
        // type with 22.
        return board_type == SWD_CPU_MSR_BOARD_TYPE ? msr_temperature(card_type, temperature)
                                                    : soc_temperature(temperature);
    default:
        return 22;
    }
}
