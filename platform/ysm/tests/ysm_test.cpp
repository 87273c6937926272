/*
 * Sends messages through the logging library's public calls and compares what comes out in three
 * places: the capture callback, the list of recent messages and the optional file copy. The
 * fixture starts the library and installs a callback that appends to a vector it owns; each test
 * sends messages with ysm_errmsg and then inspects that vector. The callback holds the vector's
 * address, so it has to be removed before the fixture is destroyed.
 */
#include "ysm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The severity is stored from bit 16 up, so 3 becomes 0x30000. The message id is the number added
// to a fixed base: 27 gives 0x1920001B.
constexpr ysm_msg_rec_t make_rec(const char *format, const char *mnemonic, int sev, uint32_t no) {
    return ysm_msg_rec_t{0, (uintptr_t)format, 0, (uintptr_t)"SLOTWARDEN", (uintptr_t)"DRIVER",
                         (uintptr_t)mnemonic, uint64_t(sev) << 16, 0, 0x19200000u + no};
}

struct Captured {
    const ysm_msg_rec_t *rec;
    int severity;
    std::string text;
};

// The text is copied, but the record is kept by address for identity checks, so it must outlive
// them. The push_back takes no lock: the thread test counts on the library making these calls one
// at a time.
void capture(const ysm_msg_rec_t *rec, int severity, const char *text, void *ctx) {
    static_cast<std::vector<Captured> *>(ctx)->push_back({rec, severity, text});
}

std::string recent(unsigned back) {
    char buf[2048];
    return ysm_recent(back, buf, sizeof buf) < 0 ? std::string("<none>") : std::string(buf);
}

class Ysm : public ::testing::Test {
protected:
    std::vector<Captured> got;
    void SetUp() override {
        ASSERT_EQ(syslog_init("ysm_test"), 0);
        ysm_set_capture(capture, &got);
    }
    void TearDown() override { ysm_set_capture(nullptr, nullptr); }
};

TEST_F(Ysm, CaptureSeesRenderedTextSeverityAndRecord) {
    const ysm_msg_rec_t init_failure = make_rec("SLOTWARDEN Driver Initialization Failure (%s)", "INIT_FAILURE", 3, 27);
    ASSERT_EQ(ysm_errmsg(&init_failure, YSM_REC_SEVERITY(&init_failure), "event loop"), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rec, &init_failure);
    EXPECT_EQ(got[0].severity, 3);
    EXPECT_EQ(got[0].text, "SLOTWARDEN Driver Initialization Failure (event loop)");
    EXPECT_EQ(got[0].rec->msg_id, 0x1920001Bu);
    EXPECT_STREQ(YSM_REC_TEXT(got[0].rec, mnemonic), "INIT_FAILURE");
    EXPECT_EQ(recent(0), "%SLOTWARDEN-DRIVER-3-INIT_FAILURE: SLOTWARDEN Driver Initialization Failure (event loop)");

    // The number and its unit run together through %d%s, giving -5C. The second message passes a
    // null string for %s and expects the text (null).
    const ysm_msg_rec_t sensor = make_rec("%s %s sensor value was set to %d%s by test tool",
                                          "SENSOR_VALUE_SET_BY_TEST_TOOL", 4, 41);
    const ysm_msg_rec_t mac = make_rec("Chassis IDPROM only has %d MAC addresses programmed, auto-generating %d MAC "
                                       "addresses based on chassis %s serial number.",
                                       "AUTOGEN_CHASSIS_MAC_ADDR", 4, 0);
    struct {
        const ysm_msg_rec_t *rec;
        std::string want;
    } rows[] = {
        {&sensor, "0/RP0 Inlet sensor value was set to -5C by test tool"},
        {&mac, "Chassis IDPROM only has 0 MAC addresses programmed, auto-generating 64 MAC addresses based on "
               "chassis (null) serial number."},
    };
    ASSERT_EQ(ysm_errmsg(&sensor, 4, "0/RP0", "Inlet", -5, "C"), 0);
    ASSERT_EQ(ysm_errmsg(&mac, 4, 0, 64, static_cast<const char *>(nullptr)), 0);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i + 1].rec, rows[i].rec);
        EXPECT_EQ(got[i + 1].severity, 4);
        EXPECT_EQ(got[i + 1].text, rows[i].want);
    }
    // The MAC message is the newest, at 0 back, so the sensor message is found 1 back.
    EXPECT_EQ(recent(1), "%SLOTWARDEN-DRIVER-4-SENSOR_VALUE_SET_BY_TEST_TOOL: " + rows[0].want);
}

TEST_F(Ysm, MalformedRecordsAreRefusedAndNothingIsEmitted) {
    const ysm_msg_rec_t ok = make_rec("fine", "OK", 5, 1);
    ysm_msg_rec_t no_format = ok, no_facility = ok, no_mnemonic = ok;
    no_format.format = 0;
    no_facility.facility = 0;
    no_mnemonic.mnemonic = 0;
    // Severities run from 0 to 7; -1 and 8 try the values just outside with a record that is
    // otherwise complete.
    struct {
        const ysm_msg_rec_t *rec;
        int sev;
    } bad[] = {{nullptr, 3}, {&no_format, 3}, {&no_facility, 3}, {&no_mnemonic, 3}, {&ok, -1}, {&ok, 8}};
    for (auto &b : bad) EXPECT_EQ(ysm_errmsg(b.rec, b.sev), EINVAL);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(syslog_init(nullptr), EINVAL);
    EXPECT_EQ(syslog_init(""), EINVAL);
    EXPECT_EQ(ysm_recent(32, nullptr, 0), -1);
}

TEST_F(Ysm, LongTextIsCutAndFileCopyGetsOneLinePerMessage) {
    auto path = std::filesystem::temp_directory_path() / ("ysm_test." + std::to_string(getpid()));
    // Set after the fixture has called syslog_init, so the test also needs the library to look the
    // variable up later than that.
    setenv("SWD_SYSLOG_FILE", path.c_str(), 1);
    const ysm_msg_rec_t rec = make_rec("%s", "LONG", 6, 2);
    std::string big(5000, 'y');
    ASSERT_EQ(ysm_errmsg(&rec, 6, big.c_str()), 0);
    ASSERT_EQ(ysm_errmsg(&rec, 6, "short"), 0);
    unsetenv("SWD_SYSLOG_FILE");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, std::string(1023, 'y'));
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    std::filesystem::remove(path);
    // The cut message must still end its own line, or "short" would be joined to it and only one
    // line counted.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "ysm_test[" + std::to_string(getpid()) + "]: %SLOTWARDEN-DRIVER-6-LONG: short");
    EXPECT_EQ(lines[0].rfind("ysm_test[", 0), 0u);
}

TEST_F(Ysm, ManyThreadsAllReachTheCapture) {
    const ysm_msg_rec_t rec = make_rec("thread %d message %d", "THREADED", 5, 3);
    std::vector<std::thread> ts;
    // Each thread takes t by value because the loop changes it, and rec by reference because the
    // joins come before rec goes out of scope.
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&rec, t] {
            for (int i = 0; i < 200; ++i) ysm_errmsg(&rec, 5, t, i);
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(got.size(), 800u);
    // With the callback gone, the count has to stay at 4 * 200 = 800.
    ysm_set_capture(nullptr, nullptr);
    ysm_errmsg(&rec, 5, 9, 9);
    EXPECT_EQ(got.size(), 800u);
}

} // namespace
