/*
 * Temperature of the card's own processor: the thermal MSRs of CPU 0 on x86 cards (and on the
 * fabric card of board type 0x69A3), the SoC sensor file on the ARM system and fabric cards.
 */
#ifndef SWD_CPU_SENSOR_H
#define SWD_CPU_SENSOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SWD_CPU_MSR_THERM_STATUS 0x19Cu
#define SWD_CPU_MSR_TEMP_TARGET 0x1A2u
#define SWD_CPU_SOC_TEMP_PATH "/sys/bus/platform/devices/axp-temp.0/temp1_input"
#define SWD_CPU_MSR_BOARD_TYPE 0x69A3u

/* 0 with *temperature in degrees Celsius; 22 for a NULL pointer or an unsupported card; -1 when
 * the device or file cannot be opened, -2 for a short or malformed read, -3 when the thermal
 * status holds no valid reading. */
int get_CPU_temp_val(uint32_t card_type, int *temperature, uint32_t board_type);

#ifdef __cplusplus
}
#endif
#endif
