/*
 * Checks the syslog message catalog in two ways. The first test walks a table of expected rows,
 * finds each record through its exported symbols at run time and compares its fields, so rows must
 * stand in catalog order. The second calls the wrapper functions and compares the id, severity and
 * final text that the fixture's capture callback stored.
 */
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "core_fakes.h"
#include "swd_msgs.h"

namespace {

struct Expected {
    uint32_t no;
    const char *mnemonic;
    int severity;
    const char *format;
};
const Expected kExpected[] = {
#include "expected_msgs.inc"
};

using Msgs = CoreTest;

TEST_F(Msgs, EveryRecordReachableByItsExportedAccessor) {
    ASSERT_EQ(SWD_MSG_COUNT, sizeof(kExpected) / sizeof(kExpected[0]));
    std::set<uint32_t> numbers;
    for (size_t i = 0; i < SWD_MSG_COUNT; i++) {
        const Expected &e = kExpected[i];
        std::string lower = e.mnemonic;
        // Taking unsigned char matters because tolower is undefined for negative values other than
        // EOF.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string fn = "ysm_msg_rec_slotwarden_" + lower + "_getfn";
        // The lookup by name succeeds only if the symbol is visible to the dynamic linker, which a
        // direct call would not prove.
        auto getfn = reinterpret_cast<const ysm_msg_rec_t *(*)(void)>(dlsym(RTLD_DEFAULT, fn.c_str()));
        ASSERT_NE(nullptr, getfn) << fn << " is not exported";
        const ysm_msg_rec_t *rec = getfn();
        ASSERT_NE(nullptr, rec);
        // The record is exported as data too, and both routes must yield the same address, not an
        // equal copy.
        EXPECT_EQ(rec, dlsym(RTLD_DEFAULT, ("ysm_msg_rec_slotwarden_" + lower).c_str())) << lower;
        EXPECT_EQ(rec, swd_msg_catalog[i]);
        EXPECT_EQ(0u, rec->reserved0);
        EXPECT_EQ(0u, rec->reserved1);
        EXPECT_EQ(0u, rec->reserved2);
        EXPECT_STREQ(e.format, YSM_REC_TEXT(rec, format)) << e.mnemonic;
        EXPECT_STREQ("SLOTWARDEN", YSM_REC_TEXT(rec, facility));
        EXPECT_STREQ("DRIVER", YSM_REC_TEXT(rec, category));
        EXPECT_STREQ(e.mnemonic, YSM_REC_TEXT(rec, mnemonic));
        // The record holds its severity shifted left 16 bits: 3 is stored as 0x30000.
        EXPECT_EQ(uint64_t(e.severity) << 16, rec->severity) << e.mnemonic;
        // Message number 27 gives 0x1920001B, the id the next test expects for initialization
        // failures.
        EXPECT_EQ(0x19200000u + e.no, rec->msg_id) << e.mnemonic;
        // A repeated number makes insert report false.
        EXPECT_TRUE(numbers.insert(e.no).second);
    }
    // Numbers 0-49 with 3, 7 and 42 unused.
    EXPECT_EQ(0u, *numbers.begin());
    EXPECT_EQ(49u, *numbers.rbegin());
    for (uint32_t gap : {3u, 7u, 42u}) EXPECT_EQ(0u, numbers.count(gap));
}

TEST_F(Msgs, WrappersEmitTheirRecordAtItsSeverity) {
    swd_syslog_init_failure("Unable to map IOFPGA");
    swd_syslog_intr_init_failure("no interrupt");
    swd_syslog_idprom_init_failure("bad image");
    swd_syslog_db_idprom_read_fail("0/3");
    swd_syslog_extract_idprom_info("chassis", "checksum");
    // Stops here on a wrong count, since the loop below indexes five entries.
    ASSERT_EQ(5u, fakes.syslog.size());
    struct Want {
        uint64_t id;
        int severity;
        const char *text;
    };
    // The first two wrappers share one record and differ only in the text filled in.
    const Want want[] = {
        {0x1920001B, 3, "SLOTWARDEN Driver Initialization Failure (Unable to map IOFPGA)"},
        {0x1920001B, 3, "SLOTWARDEN Driver Initialization Failure (no interrupt)"},
        {0x1920001A, 4, "IDPROM Initialization Failure (bad image)"},
        {0x19200011, 3, "Daughter board IDPROM read failure for 0/3 system operation may be impacted"},
        {0x19200017, 3, "Failed to extract inventory info from chassis IDPROM: checksum"},
    };
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(want[i].id, fakes.syslog[i].id) << i;
        EXPECT_EQ(want[i].severity, fakes.syslog[i].severity) << i;
        EXPECT_EQ(want[i].text, fakes.syslog[i].text) << i;
    }
}

} // namespace
