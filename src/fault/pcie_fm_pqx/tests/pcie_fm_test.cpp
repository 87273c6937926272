// The PCIe fault library's tables and its agent over the fault-manager stand-in.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "nodeid.h"
#include "pcie_fm.h"

namespace {

// Checks the fault library from two sides: its lookup tables are called directly, and its agent
// calls run against a drivable fault-manager library that records events, counts calls and can be
// told to fail a named step. The tests make a call, then read the recorded event or the returned
// code. The node helper packs a rack and a slot into the 64-bit id that the agent calls take. The
// recorder's state outlives a single test, so it has to be reset before pcie_fm_init runs.
uint64_t node(uint32_t rack, uint32_t slot) {
    nodeid_rack_t r = 0;
    nodeid_rack_create(0, rack, &r);
    nodeid_t id{};
    nodeid_create(r, slot, 0, &id);
    return pcie_fm_nodeid_to_u64(&id);
}

// Standard output of fn.
template <typename F> std::string stdout_of(F fn) {
    // Text already buffered for the real standard output has to leave first, or it would land in
    // the captured file.
    fflush(stdout);
    char path[] = "/tmp/pcie_fm_test.XXXXXX";
    const int fd = mkstemp(path);
    const int saved = dup(1);
    dup2(fd, 1);
    fn();
    // The second flush must happen while descriptor 1 still points at the file; after the restore,
    // text that fn left in the buffer would go to the real output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    // Opening the path again gives a fresh offset of zero, whereas fd shares its offset with the
    // redirected descriptor and stands at the end of the output.
    if (FILE *f = fopen(path, "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
    }
    close(fd);
    unlink(path);
    return out;
}

// A status with several bits set resolves to a single row: 0x4001 gives the completion time-out
// row although 0x1 alone has a row too, so the search does not start at the lowest bit. A status
// without a row gives 95 and an empty record.
TEST(PcieFmTables, UeRowsInSearchOrder) {
    struct Case {
        uint32_t status;
        int rc;
        const char *name;
        uint64_t tag2;
    } cases[] = {
        {0x4001, 0, "PCI_ERR_UNC_COMP_TIME", 123}, {0x1, 0, "PCI_ERR_UNC_TRAIN", 118},
        {0x20, 0, "PCI_ERR_UNC_SURPDN", 120},      {0x2000000, 0, "PCI_ERR_UNC_TLPPRE", 134},
        {0x10010, 0, "PCI_ERR_UNC_UNX_COMP", 125}, {0x2, 95, "", 0}, {0, 95, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        pcie_fm_ue_fmtag_record_t row{};
        EXPECT_EQ(c.rc, pcie_fm_get_uestatus_to_fmtag_record(c.status, &row));
        EXPECT_STREQ(c.name, row.name);
        EXPECT_EQ(c.tag2, row.tag2);
    }
}

// Types 3 and 4 have a tag but an empty name, and 9 is the first type outside the table.
TEST(PcieFmTables, GenericTypesSeveritiesAgents) {
    const uint64_t tags[] = {117, 136, 137, 135, 139, 138, 140, 141, 142};
    const char *names[] = {"LINK_DOWN", "LINK_SPEED", "LINK_WIDTH", "", "", "LINK_DOWN", "AHCI_DEVICE", "BAR_ERROR", "PNIC_ERROR"};
    for (uint32_t t = 0; t < 9; t++) {
        uint64_t tag = 0;
        EXPECT_EQ(0, pcie_fm_get_gen_error_fault_tag(t, &tag));
        EXPECT_EQ(tags[t], tag);
        // The buffer starts with text so that an empty expected name proves the call cleared it
        // rather than left it alone.
        char name[PCIE_FM_NAME_LEN] = "left over";
        pcie_fm_get_gen_error_name(t, name);
        EXPECT_STREQ(names[t], name) << t;
    }
    uint64_t tag = 0;
    EXPECT_EQ(22, pcie_fm_get_gen_error_fault_tag(9, &tag));
    char name[PCIE_FM_NAME_LEN] = "left over";
    pcie_fm_get_gen_error_name(42, name);
    EXPECT_STREQ("", name);
    // The pairs sit on both sides of each change of severity, for example 116 gives 5, 117 gives
    // 4, 134 gives 4 and 135 gives 5.
    const std::pair<uint64_t, uint32_t> sev[] = {{100, 5}, {116, 5}, {117, 4}, {118, 4}, {134, 4}, {135, 5}, {136, 3},
                                                 {137, 3}, {138, 4}, {139, 5}, {140, 4}, {142, 4}, {143, 5}};
    for (auto [t, s] : sev) EXPECT_EQ(s, pcie_fm_get_alarm_severity(t)) << t;
    // From 182 up the instance is the id minus 181, so 191 gives 10, while 176 and 181 both give
    // 0. An expected instance of -1 marks an id that must be refused with 22.
    const std::pair<uint32_t, int> agents[] = {{176, 0}, {181, 0}, {182, 1}, {191, 10}, {180, -1}, {192, -1}};
    for (auto [id, inst] : agents) {
        uint32_t got = 99;
        EXPECT_EQ(inst < 0 ? 22 : 0, pcie_fm_get_agent_instance(id, &got)) << id;
        if (inst >= 0) {
            EXPECT_EQ(uint32_t(inst), got);
        }
    }
    EXPECT_STREQ("pcie_linkmon_fm.xml", pcie_fm_get_xml(176));
    EXPECT_STREQ("pcie_fm.xml", pcie_fm_get_xml(185));
    EXPECT_EQ(0x40110010CA10080Bull, pcie_fm_default_action_handler(nullptr, 1, nullptr, nullptr, nullptr, nullptr));
}

// The message holds conversion specifiers and ends in a lone percent sign; it must come out
// unchanged, which fails if the formatted text is used as a format again.
TEST(PcieFmLog, MessageIsTextAndErrnoKept) {
    errno = 42;
    const std::string out = stdout_of([] { pcie_fm_log("%s", "value %s %d of 100%"); });
    EXPECT_EQ(42, errno);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ('[', out[0]);
    EXPECT_NE(std::string::npos, out.find("] value %s %d of 100%")) << out;
}

class PcieFmAgent : public ::testing::Test {
protected:
    void SetUp() override {
        fm_lib_drive_reset();
        ASSERT_EQ(0, pcie_fm_init(nullptr, "linkmonsys_pqx", node(0, 5), 176));
    }
    void TearDown() override { pcie_fm_unregister(); }
};

// A fault is cleared by declaring it again with the last argument false, and both events must
// carry the same fault id so that they pair up. The event state is 1 for the declaration and 2 for
// the clearing.
TEST_F(PcieFmAgent, DeclareAndClearTheSameFaultOnTheDevice) {
    EXPECT_STREQ("0/5", fm_lib_drive_location());
    EXPECT_EQ(0x7F000001u, fm_lib_drive_ip());
    ASSERT_EQ(0, pcie_fm_declare_fault(node(0, 5), 0x8086, 0x1234, 7, "[dev]", 117, true));
    ASSERT_EQ(0, pcie_fm_declare_fault(node(0, 5), 0x8086, 0x1234, 7, "[dev]", 117, false));
    fm_lib_event_t up{}, down{};
    ASSERT_EQ(0, fm_lib_drive_event(0, &up));
    ASSERT_EQ(0, fm_lib_drive_event(1, &down));
    EXPECT_EQ(up.fault_id, down.fault_id);
    EXPECT_EQ(uint32_t(PCIE_FM_FAULT_TYPE), up.fault_type);
    EXPECT_EQ(117u, up.tag);
    EXPECT_EQ(1u, up.state);
    EXPECT_EQ(2u, down.state);
    EXPECT_EQ(4u, up.severity);
    EXPECT_EQ(5u, up.slot);
    EXPECT_STREQ("", up.location);
    EXPECT_STREQ("[dev]", up.description);
    ASSERT_EQ(1u, up.object.tsi_count);
    EXPECT_EQ(1u, up.object.tsi[0].type);
    EXPECT_EQ(3u, up.object.tsi[0].subtype);
    EXPECT_EQ(7u, up.object.tsi[0].instance);
    // A failure to create the fault id comes back as 38 whatever the library returned, while the
    // declare step's own code is passed through.
    fm_lib_drive_fail_next("create_fault_id", 1);
    EXPECT_EQ(38, pcie_fm_declare_fault(node(0, 5), 1, 2, 3, "x", 117, true));
    fm_lib_drive_fail_next("declare", EIO);
    EXPECT_EQ(EIO, pcie_fm_declare_fault(node(0, 5), 1, 2, 3, "x", 117, true));
}

TEST_F(PcieFmAgent, SoakTimes) {
    EXPECT_EQ(22, pcie_fm_gen_error_set_soak_time(8, 2500));
    EXPECT_EQ(22, pcie_fm_gen_error_set_soak_time(3, 2500));
    for (uint32_t t : {0u, 1u, 2u, 5u, 6u, 7u}) EXPECT_EQ(0, pcie_fm_gen_error_set_soak_time(t, 2500)) << t;
    // The mask 0x3FFF031 has bits 0, 4 and 5 and the fourteen bits 12 to 25, which makes
    // seventeen. The last event carries tag 134, the second tag of bit 25, so the bits are handled
    // upwards.
    EXPECT_EQ(0, pcie_fm_set_ue_fault_soak_time(0x3FFF031, 2500, true));
    // Six generic types and the mask's seventeen bits, second tags.
    EXPECT_EQ(6u + 17u, fm_lib_drive_calls("set_fault_time"));
    fm_lib_event_t last{};
    ASSERT_EQ(0, fm_lib_drive_event(fm_lib_drive_event_count() - 1, &last));
    EXPECT_EQ(134u, last.tag);
    EXPECT_EQ(2500u, last.soak_ms);
    EXPECT_EQ(95, pcie_fm_set_ue_fault_soak_time(0x2, 2500, true));
    fm_lib_drive_fail_next("set_fault_time", EIO);
    EXPECT_EQ(EIO, pcie_fm_gen_error_set_soak_time(0, 2500));
}

// An agent id outside the range is refused with 22; after that each named step is made to fail in
// turn, and its code must reach the caller unchanged.
TEST(PcieFmInit, FailingStepIsReturned) {
    fm_lib_drive_reset();
    EXPECT_EQ(22, pcie_fm_init(nullptr, "p", node(0, 1), 180));
    for (const char *step : {"init", "register", "set_my_location", "ip_update", "set_ha_role", "set_owner_object",
                             "registrations_complete"}) {
        fm_lib_drive_reset();
        fm_lib_drive_fail_next(step, EIO);
        EXPECT_EQ(EIO, pcie_fm_init(nullptr, "p", node(0, 1), 182)) << step;
        // Unregistering has to work after a partial initialisation too, and it lets the next round
        // start from an unregistered agent.
        pcie_fm_unregister();
    }
}

} // namespace
