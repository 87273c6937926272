#include "swd_cpu_sensor.h"

#include "../../common/swd_test_root.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr uint32_t LC = 0, RP = 1, FC = 3, SC = 14;
constexpr const char *kMsr = "/dev/cpu/0/msr";

class CpuTemp : public ::testing::Test {
protected:
    // The MSR device of the simulation root: a sparse file with each value at its register number.
    void msr(uint32_t reg, uint64_t value) { root.write(kMsr, &value, sizeof value, reg); }
    void soc(const std::string &text) { root.write(SWD_CPU_SOC_TEMP_PATH, text); }
    SupportTestRoot root;
};

#ifndef SWD_ARM
TEST_F(CpuTemp, ProcessorRegisters) {
    int t = 0;
    EXPECT_EQ(-1, get_CPU_temp_val(RP, &t, 0));  // no MSR device
    msr(SWD_CPU_MSR_THERM_STATUS, 0x88370000);   // valid, resolution 1, readout 0x37
    EXPECT_EQ(-2, get_CPU_temp_val(RP, &t, 0));  // the target register is past the end of the file
    msr(SWD_CPU_MSR_TEMP_TARGET, 0x00640000);    // TjMax 100
    struct Case {
        uint32_t card, board;
        uint64_t status;
        int rc, temp;
    } cases[] = {
        {LC, 0, 0x88370000, 0, 45},
        {RP, 0x1234, 0x88370000, 0, 45},
        {FC, SWD_CPU_MSR_BOARD_TYPE, 0x90100000, 0, 100 - 0x10 * 2},  // resolution 2
        {RP, 0, 0x08370000, -3, -1},                                   // reading not valid
        {SC, SWD_CPU_MSR_BOARD_TYPE, 0x88370000, 22, -1},             // no MSR path for the SC
        {7, 0, 0x88370000, 22, -1},
    };
    for (const Case &c : cases) {
        msr(SWD_CPU_MSR_THERM_STATUS, c.status);
        t = -1;
        EXPECT_EQ(c.rc, get_CPU_temp_val(c.card, &t, c.board)) << c.card << " 0x" << std::hex << c.status;
        EXPECT_EQ(c.temp, t) << c.card;
    }
    EXPECT_EQ(22, get_CPU_temp_val(RP, nullptr, 0));
}

TEST_F(CpuTemp, InvalidReadingDoesNotTouchTheTarget) {
    msr(SWD_CPU_MSR_THERM_STATUS, 0x08370000);  // bit 31 clear; no target register at all
    int t = 7;
    EXPECT_EQ(-3, get_CPU_temp_val(LC, &t, 0));
    EXPECT_EQ(7, t);
}
#endif

TEST_F(CpuTemp, SocSensorFile) {
    struct Case {
        const char *text;  // nullptr: no file
        uint32_t card;
        int rc, temp;
    } cases[] = {
        {"45\n", SC, 0, 45},
        {"250\n", SC, 0, -6},
        {"0x1ff\n", FC, 0, 0},       // "0" then junk: the first number counts
        {"301", FC, 0, 45},          // low byte only
        {"garbage\n", SC, -2, -100},
        {"", SC, -2, -100},
        {nullptr, SC, -1, -100},
    };
    for (const Case &c : cases) {
        if (c.text)
            soc(c.text);
        else
            root.remove(SWD_CPU_SOC_TEMP_PATH);
        int t = -100;
        EXPECT_EQ(c.rc, get_CPU_temp_val(c.card, &t, 0)) << (c.text ? c.text : "(none)");
        EXPECT_EQ(c.temp, t) << (c.text ? c.text : "(none)");
    }
}

} // namespace
