// POST-code decoding of the build under test against an outcome table kept apart from the
// implementation: every code 0-255 on every card type, with and without U-Boot. RP_VARIANT says
// whether the process carries the modular RP build's variant.
#include <dlfcn.h>

#include <cstring>
#include <map>

#include "card_fakes.h"
#include "slotwarden_fsm.h"

namespace {

// Switches the expectations that differ between variants: codes 17, 19, 22 and 172, the fault
// reports and the names of the upset errors.
constexpr bool kRp = RP_VARIANT;
constexpr uint32_t kPowerRailFailed = 37;

// Event ids of the codes that become events.
const std::map<uint32_t, uint32_t> &event_ids() {
    // Built on first use and then shared by every lookup of the sweep. Several codes may lead to
    // one event: 170 and 171 both give 28, and 224 to 227 with 234 and 235 all give 40.
    static const std::map<uint32_t, uint32_t> m = [] {
        std::map<uint32_t, uint32_t> e{
            {23, 106}, {24, 53},  {25, 30},  {26, 52},  {27, 10},  {28, 36},  {29, 35},  {30, 34},  {31, 33},
            {80, 23},  {81, 45},  {82, 46},  {83, 47},  {84, 85},  {85, 83},  {86, 59},  {87, 110}, {88, 111},
            {89, 112}, {90, 81},  {91, 107}, {92, 108}, {93, 109}, {94, 38},  {95, 39},  {112, 48}, {113, 49},
            {114, 50}, {115, 51}, {116, 29}, {117, 31}, {118, 32}, {119, 25}, {120, 69}, {121, 70}, {122, 71},
            {123, 72}, {124, 73}, {125, 74}, {126, 75}, {127, 76}, {128, 77}, {129, 78}, {130, 79}, {131, 80},
            {145, 104}, {160, 86}, {161, 82}, {170, 28}, {171, 28}, {192, 60}, {193, 61}, {194, 62}, {195, 63},
            {196, 64}, {197, 65}, {198, 66}, {199, 67}, {200, 68}, {208, 55}, {209, 56}, {210, 57}, {211, 58},
            {224, 40}, {225, 40}, {226, 40}, {227, 40}, {234, 40}, {235, 40}, {228, 43}, {230, 44}, {231, 41},
            {232, 42}, {236, 11}, {237, 12}, {239, 13}, {240, 14}, {241, 16}, {242, 17}, {243, 18}, {244, 19},
            {245, 15}, {246, 20}, {247, 21}, {248, 22}};
        for (uint32_t c = 99; c <= 102; c++) e[c] = 54;
        if (kRp) e[172] = 9;
        return e;
    }();
    return m;
}

// The defaults describe a code that is accepted and has no effect: result 0, nothing posted,
// logged or reported, with -1 meaning none. expected() therefore sets only what differs.
struct Expect {
    int rc = 0;
    int event = -1;      // posted event id
    int card_event = -1; // power-rail record's card event code
    std::string text;    // errbuf
    std::vector<std::string> syslog;
    int fault_tag = -1;
    bool fault_clear = false;
};

// The order of the steps decides overlapping codes. Codes 23 to 31 also lie in the power-rail
// range, but the event table is asked first, so 24 gives event 53 and not 37. Whatever no step
// claims is refused with 22.
Expect expected(uint32_t type, bool uboot, uint32_t code) {
    Expect x;
    char t[160];
    if (auto it = event_ids().find(code); it != event_ids().end()) {
        x.event = int(it->second);
        if (code >= 99 && code <= 102) x.syslog = {"NMI_ERROR"};
        if (code == 170 || code == 171) x.syslog = {"SJTAG_FAILURE"};
        x.fault_clear = kRp && code == 27;
        return x;
    }
    // These codes are accepted and logged but post no event. On the RP variant they also raise a
    // fault whose tag is the code less 90, so 96 gives 6 and 98 gives 8.
    if (code >= 96 && code <= 98) {
        x.syslog = {"SEU_ERROR"};
        if (kRp) x.fault_tag = int(code - 90);
        return x;
    }
    // Has to come before the range check, which would otherwise count 22 as a power-rail failure.
    if (kRp && code == 22) {
        x.syslog = {"PRIMARY_BOOTLOADER_SB_FAIL"};
        return x;
    }
    // With U-Boot the power-rail range ends at 32, so codes 33 to 79 fall through to the refusal
    // and its debug-LED text. Without U-Boot the same codes are power-rail failures.
    const uint32_t limit = uboot ? 32 : 79;
    if (code >= 1 && code <= limit) {
        // Off the RP variant these two codes are accepted without any effect, although they lie
        // inside the range.
        if (!kRp && (code == 17 || code == 19)) return x;
        x.event = kPowerRailFailed;
        // First code of power domain 2 for the card type, where 0 means the type has none. For
        // type 3, code 10 gives card event 4 and code 11 gives 0; for type 1, every code in the
        // range gives 4.
        const uint32_t pd2 = type == 0 ? 32 : type == 3 ? 11 : 0;
        x.card_event = pd2 && code >= pd2 ? 0 : 4;
        if (x.card_event == 0) x.syslog = {"POWER_DOMAIN_2_FAILURE"};
        return x;
    }
    x.rc = 22;
    // Code 0 is not above the limit, so it gets the unknown-code text with or without U-Boot.
    if (uboot && code > limit && code < 80)
        snprintf(t, sizeof t, "received U-Boot debug LED POST CODE of 0x%x, ignoring the event for state machine", code);
    else
        snprintf(t, sizeof t, "unknown POST code of 0x%x", code);
    x.text = t;
    return x;
}

// Gives each test a card in slot 5 wired to a state machine of its own, and calls the decoder
// through the bound table as the daemon would.
class PostCodeTest : public CardBuildTest {
protected:
    void SetUp() override {
        // Runs first because it binds the table. If it fails it only returns here, and the lines
        // below do not use the table.
        CardBuildTest::SetUp();
        card_.sm_data.machine = &machine_;
        // An arbitrary id that the sweep expects back as the argument of each post.
        machine_.id = 41;
        card_.slot = 5;
        snprintf(card_.location_name, sizeof card_.location_name, "0/LC5");
    }
    // A null buf is replaced by errbuf_, so the decoder still receives a valid pointer; only a
    // size of 0 tells it that there is no room.
    int post(uint32_t code, char *buf = nullptr, uint32_t size = 256) {
        auto fn = reinterpret_cast<int (*)(swd_card_info_t *, uint32_t, char *, uint32_t)>(table_->hal_send_post_code_to_fsm);
        return fn(&card_, code, buf ? buf : errbuf_, size);
    }
    swd_card_info_t card_{};
    slotwarden_fsm machine_{};
    char errbuf_[256] = {};
};

TEST_F(PostCodeTest, EveryCodeOnEveryCardTypeMatchesTheOutcomeTable) {
    ASSERT_NE(table_->hal_send_post_code_to_fsm, nullptr);
    // Types 0 and 3 have a second power domain and types 1 and 14 do not. With the U-Boot flag and
    // 256 codes this makes 4 * 2 * 256 = 2048 cases.
    for (uint32_t type : {0u, 3u, 1u, 14u})
        for (bool uboot : {false, true})
            for (uint32_t code = 0; code < 256; code++) {
                // Cleared for each code so that the records checked below belong to this call
                // alone; it also frees the event data of the previous one.
                fake::reset_card();
                card_.card_type = type;
                card_.flags = uboot ? SWD_CARD_FLAG_UBOOT : 0;
                memset(errbuf_, 0, sizeof errbuf_);
                const Expect x = expected(type, uboot, code);
                const std::string what = "type " + std::to_string(type) + (uboot ? " U-Boot" : "") + " code " +
                                         std::to_string(code);
                ASSERT_EQ(post(code), x.rc) << what << ": " << errbuf_;
                // The buffer is compared only on refusal, because an accepted code may write to it
                // too, as the upset codes do on the RP variant.
                if (x.rc) {
                    EXPECT_EQ(std::string(errbuf_), x.text) << what;
                }
                if (x.event < 0) {
                    EXPECT_TRUE(fake::card.posted.empty()) << what;
                } else {
                    ASSERT_EQ(fake::card.posted.size(), 1u) << what;
                    const auto &p = fake::card.posted[0];
                    EXPECT_EQ(p.event, uint32_t(x.event)) << what;
                    EXPECT_EQ(p.machine, &machine_) << what;
                    EXPECT_EQ(p.priority, 0) << what;
                    EXPECT_EQ(p.arg, 41) << what;
                    if (x.card_event >= 0) {
                        // Fatal, since the next lines read through the pointer. Posts other than
                        // power-rail failures must carry no data at all.
                        ASSERT_NE(p.data, nullptr) << what;
                        EXPECT_EQ(p.data->event, uint32_t(x.card_event)) << what;
                        EXPECT_EQ(p.data->reason, 5u) << what;
                    } else {
                        EXPECT_EQ(p.data, nullptr) << what;
                    }
                }
                // Comparing the whole list catches extra or repeated messages as well as missing
                // ones.
                std::vector<std::string> got;
                for (const auto &m : fake::card.syslog) got.push_back(m.mnemonic);
                EXPECT_EQ(got, x.syslog) << what;
                // The first fault record is either a raise or a clear, so at most one of these two
                // checks sees it as present.
                const bool raised = !fake::card.faults.empty() && !fake::card.faults[0].clear;
                EXPECT_EQ(raised ? int(fake::card.faults[0].tag) : -1, x.fault_tag) << what;
                EXPECT_EQ(!fake::card.faults.empty() && fake::card.faults[0].clear, x.fault_clear) << what;
            }
}

TEST_F(PostCodeTest, PowerDomainTwoFailureOnALineCard) {
    card_.card_type = 0;
    // 0x24 is 36, which is past the first domain 2 code of a type 0 card (32), and the card has no
    // U-Boot flag that would end the range at 32.
    ASSERT_EQ(post(0x24), 0);
    ASSERT_EQ(fake::card.posted.size(), 1u);
    EXPECT_STREQ(fake::card.posted[0].data->text, "Power rail failure detected with error code 0x24");
    ASSERT_EQ(fake::card.syslog.size(), 1u);
    EXPECT_EQ(fake::card.syslog[0].severity, 3);
    EXPECT_EQ(fake::card.syslog[0].text,
              "Detected power rail failure on power domain 2 in 0/LC5: Power rail failure detected with error code 0x24");
}

TEST_F(PostCodeTest, RefusedPostAnswersTheScheduleFailureAndKeepsNothing) {
    fake::card.post_rc = -1;
    card_.card_type = 3;
    EXPECT_EQ(post(0x0B), 22); // a power-rail record: freed again (the sanitizer build sees a leak)
    EXPECT_STREQ(errbuf_, "failed to schedule async event for post code 0xb");
    // 0x50 is 80, an event without data, so this takes the plain posting path where the call above
    // took the one with a record.
    EXPECT_EQ(post(0x50), 22);
    EXPECT_STREQ(errbuf_, "failed to schedule async event for post code 0x50");
    card_.sm_data.machine = nullptr; // a card without its machine is refused, not crashed on
    EXPECT_EQ(post(0x50), 22);
    EXPECT_STREQ(errbuf_, "failed to schedule async event for post code 0x50");
    // 0x0A is 10, a power-rail code, so the missing machine is tried on the path with a record as
    // well.
    EXPECT_EQ(post(0x0A), 22);
    EXPECT_STREQ(errbuf_, "failed to schedule async event for post code 0xa");
    // No card record at all: its own text.
    auto fn = reinterpret_cast<int (*)(swd_card_info_t *, uint32_t, char *, uint32_t)>(table_->hal_send_post_code_to_fsm);
    EXPECT_EQ(fn(nullptr, 0x50, errbuf_, sizeof errbuf_), 22);
    EXPECT_STREQ(errbuf_, "no card record for post code 0x50");
}

TEST_F(PostCodeTest, NmiNamesTheErrorAndTheCard) {
    // 0x65 is 101, one of the four codes from 99 to 102 that share one event and differ in the
    // error name.
    ASSERT_EQ(post(0x65), 0);
    ASSERT_EQ(fake::card.syslog.size(), 1u);
    EXPECT_EQ(fake::card.syslog[0].text, "Detected non-maskable interrupt (NMI) : CPU THREMAL TRIP on card 0/LC5.");
}

TEST_F(PostCodeTest, SingleEventUpset) {
    // 0x61 is 97, hence the fault tag 97 - 90 = 7 expected on the RP variant.
    ASSERT_EQ(post(0x61), 0);
    ASSERT_EQ(fake::card.syslog.size(), 1u);
    if (kRp) {
        EXPECT_EQ(fake::card.syslog[0].text, "Detected Single Event Upset (SEU) : DBFPGA CRC / SEU on card 0/LC5.");
        // The buffer and the fault text end in a space where the log message ends in a full stop,
        // so the two forms are compared separately.
        EXPECT_STREQ(errbuf_, "Detected Single Event Upset (SEU) : DBFPGA CRC / SEU on card 0/LC5 ");
        ASSERT_EQ(fake::card.faults.size(), 1u);
        EXPECT_EQ(fake::card.faults[0].tag, 7u);
        EXPECT_EQ(fake::card.faults[0].text, errbuf_);
        EXPECT_EQ(fake::card.faults[0].slot, 5u);
        // A caller without a buffer still gets the fault reported.
        fake::reset_card();
        // The size is 0, yet the fault text must be complete, so the decoder cannot rely on the
        // caller's buffer to build it.
        EXPECT_EQ(post(0x60, nullptr, 0), 0);
        ASSERT_EQ(fake::card.faults.size(), 1u);
        EXPECT_EQ(fake::card.faults[0].text, "Detected Single Event Upset (SEU) : IOFPGA CRC / SEU on card 0/LC5 ");
    } else {
        EXPECT_EQ(fake::card.syslog[0].text, "Detected Single Event Upset (SEU) : DBFPGA CRC on card 0/LC5.");
        EXPECT_TRUE(fake::card.faults.empty());
    }
}

TEST_F(PostCodeTest, CodesAboveEightBitsAreUnknown) {
    // 0x150 has the low byte 0x50, which is a known code. Cutting the value to eight bits would
    // post an event instead of refusing it.
    EXPECT_EQ(post(0x150), 22);
    EXPECT_STREQ(errbuf_, "unknown POST code of 0x150");
    EXPECT_TRUE(fake::card.posted.empty());
}

TEST_F(PostCodeTest, ErrorNames) {
    auto name = reinterpret_cast<const char *(*)(uint32_t)>(dlsym(RTLD_DEFAULT, "postcode_get_error_string"));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name(96), kRp ? "IOFPGA CRC / SEU" : "IOFPGA CRC");
    EXPECT_STREQ(name(98), kRp ? "MIFPGA CRC / SEU" : "MIFPGA CRC");
    EXPECT_STREQ(name(99), "DIMM THERMAL");
    EXPECT_STREQ(name(102), "VR HOT");
    // The first code past the named range, which must give a fixed text and not a null pointer.
    EXPECT_STREQ(name(103), "UNKNOWN");
    auto tag = reinterpret_cast<uint32_t (*)(uint32_t)>(dlsym(RTLD_DEFAULT, "postcode_get_fault_tag"));
    // Only the RP variant exports the tag function, so on other builds the lookup has to give
    // null.
    EXPECT_EQ(tag != nullptr, kRp);
    if (tag) {
        EXPECT_EQ(tag(96), 6u);
        EXPECT_EQ(tag(98), 8u);
        // The function continues the code less 90 rule past the upset codes, although the sweep
        // expects no fault to be raised for 99.
        EXPECT_EQ(tag(99), 9u);
    }
}

} // namespace
