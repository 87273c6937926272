/*
 * Checks how the daemon reads, decodes and publishes the identity of its own card and of the
 * chassis, together with the helpers for names, roles and card presence. Tests script the global
 * `h`, whose values the fake hardware operations return; images come from the library's encoders
 * and so pass through real decoding. Outcomes are read back from the return code, the global card
 * and chassis records, the recorded syslog messages and the trace buffers. Many table tests call
 * SetUp and TearDown again for each row. Since SetUp resets `h`, a row's script must follow it and
 * precede the read.
 */
#include "swd_util.h"
#include <atomic>
#include <thread>

#include "core_fakes.h"
#include "dc_idprom.h"
#include "inv.h"
#include "vtrace.h"

namespace {

// What the fake hardware abstraction answers.
struct Hal {
    // Nonzero makes the card read fail before it copies anything, so raw_idprom keeps its earlier
    // content.
    int card_rc = 0;
    std::vector<uint8_t> card_image;
    // Returned as it is and also printed into the text, so a row can recognise its own status in
    // the trace. Only 0 marks the daughter board as read.
    int db_rc = 0;
    int chassis_rc = 0;
    std::vector<uint8_t> chassis_image;
    void (*process_card)(dc_idprom_info_t *, swd_card_info_t *) = nullptr;
    int mac_rc = 0;
    // Starts at -1 so that an operation never called differs from one called with a count of 0.
    int mac_count_seen = -1;
    uint8_t start_timer = 0;
    // Shows whether the daughter board was asked at all, which must not happen after the card's
    // own read has failed.
    int db_calls = 0;
} h;

int get_card_idprom(char *errbuf, uint32_t size, uint8_t, swd_card_info_t *card, int32_t *) {
    if (h.card_rc) {
        snprintf(errbuf, size, "EEPROM did not answer");
        return h.card_rc;
    }
    // The copy is bounded on both sides: a longer image is cut to SWD_IDPROM_SIZE, and a shorter
    // one leaves the rest of the buffer as it was.
    memcpy(card->raw_idprom, h.card_image.data(), std::min<size_t>(h.card_image.size(), SWD_IDPROM_SIZE));
    return 0;
}
int get_db_idprom(char *errbuf, uint32_t size, swd_card_info_t *card, int32_t *) {
    h.db_calls++;
    // The text is written on success too, because the expected trace of a good read quotes it:
    // "(db status 0)".
    snprintf(errbuf, size, "db status %d", h.db_rc);
    card->db_idprom_read = h.db_rc == 0;
    return h.db_rc;
}
int get_chassis_idprom(char *errbuf, uint32_t size, uint8_t *image, uint8_t, uint8_t, int32_t *) {
    if (h.chassis_rc) {
        snprintf(errbuf, size, "chassis EEPROM busy");
        return h.chassis_rc;
    }
    memcpy(image, h.chassis_image.data(), std::min<size_t>(h.chassis_image.size(), SWD_IDPROM_SIZE));
    return 0;
}
// Fills the range of slot 3 before it may fail, but the chassis block only on success. A failing
// run thus leaves partial results, and the chassis test expects that range in the trace. The range
// runs from :00 to :0f, which is the 16 addresses it states.
int process_bp_mac(const uint8_t *base, int count, const char *, swd_chassis_info_t *ch, char *errbuf, uint32_t size) {
    h.mac_count_seen = count;
    ch->slot_mac[3] = swd_slot_mac_range_t{1, {0, 1, 2, 3, 4, 0}, {0, 1, 2, 3, 4, 0x0f}, 16};
    if (h.mac_rc) {
        snprintf(errbuf, size, "MAC block too small");
        return h.mac_rc;
    }
    memcpy(ch->mac_base, base, 6);
    ch->mac_count = uint16_t(count);
    return 0;
}
uint8_t start_a_timer(uint32_t id, void **arg) {
    // Static because the pointer outlives the call: the test reads the text through the timer's
    // recorded context later.
    static char pids[38] = "PROGRAMMED-PID";
    *arg = pids;
    // Agrees to timer 1 alone, and only when the test asked for it; the argument is set either
    // way.
    return id == 1 && h.start_timer;
}

// The baseline identity. The two board types differ (27024 is 0x6990, the other 0x69BA), so a test
// can tell which one was used. The MAC base ends in ff:f0, so that a block of 0x20 addresses
// carries into the bytes above.
dc_idprom_info_t record(const char *pid = "PQX-7K-LC-36X400G", const char *sn = "FOC1234ABCD") {
    dc_idprom_info_t r{};
    r.hw_version = 0x00010002;
    r.board_type = 27024;
    r.alt_board_type = 0x69BA;
    snprintf(r.pid, sizeof(r.pid), "%s", pid);
    snprintf(r.serial_num, sizeof(r.serial_num), "%s", sn);
    const uint8_t mac[6] = {0x00, 0x1b, 0x54, 0x00, 0xff, 0xf0};
    memcpy(r.mac_base, mac, 6);
    r.mac_size = 0x20;
    r.hw_change_bits = 0x11;
    return r;
}
// Encodes a record the way a card stores it. EXPECT is used because ASSERT cannot appear in a
// function that returns a value; a failed encoding is reported, and the test goes on with the
// image as it stands.
std::vector<uint8_t> card_image(const dc_idprom_info_t &r) {
    std::vector<uint8_t> img(SWD_IDPROM_SIZE);
    EXPECT_EQ(0, dc_create_card_raw_idprom(0, &r, img.data(), img.size(), nullptr, 0));
    return img;
}
// The chassis has an encoder of its own; one test feeds a card image to the chassis read and
// expects it to be refused.
std::vector<uint8_t> chassis_image(const dc_idprom_info_t &r) {
    std::vector<uint8_t> img(SWD_IDPROM_SIZE);
    EXPECT_EQ(0, dc_create_chassis_raw_idprom(&r, img.data(), img.size(), nullptr, 0));
    return img;
}

class Card : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // `h` is a global and would otherwise carry one test's script into the next. The two base
        // reads are installed here, while tests add the daughter board, MAC and timer operations
        // themselves.
        h = Hal{};
        h.card_image = card_image(record());
        h.chassis_image = chassis_image(record("PQX-7K-16-CHASSIS", "CHS0001"));
        hal.hal_get_card_idprom = get_card_idprom;
        hal.hal_get_chassis_idprom = get_chassis_idprom;
        // Slot and name must agree, since the daughter board's syslog text is expected to say "for
        // 0/3 system".
        local_card_info.slot = 3;
        strcpy(local_card_info.location_name, "0/3");
    }
    // Message codes for count_msgs: the first is logged when an image cannot be decoded, the
    // second when the daughter board read ends with 16 or 11.
    static constexpr uint64_t kExtract = 0x19200017, kDbFail = 0x19200011;
};

// Only the card's own image decides the result. A daughter board failure still returns 0: statuses
// 16 and 11 add a syslog message, while 5 leaves just a trace line.
TEST_F(Card, LocalIdpromOutcomes) {
    struct Case {
        const char *name;
        // False removes the card read from the table, which must give 16 like a read that failed.
        bool slot29;
        int card_rc;
        bool corrupt;
        bool slot30;
        int db_rc;
        int want_rc;
        // Matched as a prefix, so an empty text accepts whatever the reason holds; the rows that
        // succeed check nothing there.
        const char *want_reason;
        size_t want_extract, want_db_fail;
        const char *want_trace;
    };
    const Case cases[] = {
        {"read ok, no daughter board", true, 0, false, false, 0, 0, "", 0, 0, "Platfrom does not support DB-IDPROM\n"},
        {"daughter board read", true, 0, false, true, 0, 0, "", 0, 0, "Local Card DB-IDPROM read in 0 seconds : (db status 0)\n"},
        {"daughter board absent", true, 0, false, true, 16, 0, "", 0, 1, "Local card DB-IDPROM read_fail 0 seconds reason:db status 16\n"},
        {"daughter board timed out", true, 0, false, true, 11, 0, "", 0, 1, "read_fail"},
        {"daughter board other error", true, 0, false, true, 5, 0, "", 0, 0, "(db status 5) time taken 0 seconds\n"},
        {"image not read", true, 16, false, true, 0, 16, "Failure to retrieve local IDPROM image (EEPROM did not answer)", 0, 0,
         "Failure to retrieve local IDPROM image (EEPROM did not answer)\n"},
        {"no read operation", false, 0, false, true, 0, 16, "Failure to retrieve local IDPROM image (", 0, 0, ""},
        {"image not decoded", true, 0, true, true, 0, 22, "Failure to extract inventory datafrom raw IDPROM image: ", 1, 0,
         "Failure to extract inventory datafrom raw IDPROM image: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest calls SetUp and TearDown once around the whole body. The extra pair gives
        // each row the fixture's defaults, so that a pid from an earlier row cannot satisfy the
        // check.
        SetUp();
        hal.hal_get_card_idprom = c.slot29 ? get_card_idprom : nullptr;
        hal.hal_get_card_db_idprom = c.slot30 ? get_db_idprom : nullptr;
        h.card_rc = c.card_rc;
        h.db_rc = c.db_rc;
        // One flipped bit in the encoded image: the read itself still succeeds, and the decoder is
        // what refuses it, with 22.
        if (c.corrupt) h.card_image[0x20] ^= 1;
        char reason[256] = "";
        EXPECT_EQ(c.want_rc, swd_read_local_card_idprom(reason, sizeof(reason)));
        EXPECT_EQ(0u, std::string(reason).find(c.want_reason)) << reason;
        EXPECT_EQ(c.want_extract, count_msgs(kExtract));
        if (c.want_extract) {
            EXPECT_EQ(0u, fakes.syslog[0].text.find("Failed to extract inventory info from local card IDPROM: "));
        }
        EXPECT_EQ(c.want_db_fail, count_msgs(kDbFail));
        if (c.want_db_fail) {
            EXPECT_NE(std::string::npos, fakes.syslog[0].text.find("for 0/3 system"));
        }
        EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_idprom).find(c.want_trace));
        // A failed read must leave the pid empty, also when the image arrived but did not decode.
        EXPECT_EQ(c.want_rc == 0 ? std::string("PQX-7K-LC-36X400G") : std::string(), local_card_info.pid);
        EXPECT_EQ(c.slot30 && c.want_rc == 0 ? 1 : 0, h.db_calls);
        TearDown();
    }
}

// The start-up's verdict: the image counts as read only after a result of 0.
TEST_F(Card, StartupReadsMarkOnlyASuccess) {
    constexpr uint64_t kInitFail = 0x1920001A;
    struct Case {
        const char *name;
        bool chassis;
        int hal_rc;
        bool corrupt;
        int want_rc;
        const char *want_syslog;  // prefix of the one IDPROM_INIT_FAILURE text, or nullptr for none
        const char *want_main;    // main-buffer line, or nullptr
    };
    // A failed start-up read logs exactly one initialization message whatever the cause. The main
    // buffer's line is expected only where the image was read but not decoded.
    const Case cases[] = {
        {"local read", false, 0, false, 0, nullptr, nullptr},
        {"local image not read", false, 16, false, 16,
         "IDPROM Initialization Failure (Failure to retrieve local IDPROM image (EEPROM did not answer))", nullptr},
        {"local image not decoded", false, 0, true, 22, "IDPROM Initialization Failure (Failure to extract inventory datafrom",
         "[MAIN ERROR]: Unable to read the Local Card IDPROM slot-3: Failure to extract inventory datafrom raw IDPROM image: "},
        {"chassis read", true, 0, false, 0, nullptr, nullptr},
        {"chassis image not read", true, 16, false, 16,
         "IDPROM Initialization Failure (Failure to retrieve chassis IDPROM image (chassis EEPROM busy))", nullptr},
        {"chassis image not decoded", true, 0, true, 22, "IDPROM Initialization Failure (Failure to extract inventory datafrom",
         "[MAIN ERROR]: Unable to read Chassis IDPROM from slot-27: Failure to extract inventory datafrom raw IDPROM image: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        local_card_info.idprom_read = chassis_info.idprom_read = 1;  // a stale mark must not survive a failed read
        // Only the side under test gets the failure, so a function that read the wrong image would
        // return 0 and fail the row.
        h.card_rc = c.chassis ? 0 : c.hal_rc;
        h.chassis_rc = c.chassis ? c.hal_rc : 0;
        if (c.corrupt) (c.chassis ? h.chassis_image : h.card_image)[0x30] ^= 1;
        char reason[256] = "";
        // The local failure also runs without a caller's buffer: the message still carries the reason.
        int rc = c.chassis ? swd_startup_read_chassis_idprom(27, reason, sizeof(reason))
                           : swd_startup_read_local_idprom(c.hal_rc ? nullptr : reason, c.hal_rc ? 0 : sizeof(reason));
        EXPECT_EQ(c.want_rc, rc);
        uint8_t read = c.chassis ? chassis_info.idprom_read : local_card_info.idprom_read;
        EXPECT_EQ(c.want_rc == 0 ? 1 : 0, read);
        // ASSERT and not EXPECT, because back() below must not be called on an empty list.
        ASSERT_EQ(c.want_syslog ? 1u : 0u, count_msgs(kInitFail));
        if (c.want_syslog) {
            // The last message is taken, not the first: a decoding failure also logs its own
            // message ahead of this one.
            const auto &m = fakes.syslog.back();
            EXPECT_EQ(0u, m.text.find(c.want_syslog)) << m.text;
            EXPECT_EQ(4, m.severity);
        }
        if (c.want_main) {
            EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_main).find(c.want_main));
        }
        TearDown();
    }
}

TEST_F(Card, LocationNameFromTheNodeId) {
    struct Case {
        uint32_t slot, rack_type, rack_num;
        int want_rc;
        const char *want_name;
        const char *want_trace;
    };
    // The refused rows start from the name "kept" and must end with it, so nothing may be written
    // before all inputs are accepted. Rack type 0x100 needs nine bits and rack number 0x10000
    // seventeen; both must be refused instead of being cut to 0, which would give a plausible
    // "0/3".
    const Case cases[] = {
        {3, 0, 0, 0, "0/3", nullptr},
        {27, 0, 1, 0, "1/27", nullptr},
        {40, 0, 0, 22, "kept", nullptr},  // no backplane slot
        {3, 0x100, 0, 22, "kept", "[MAIN ERROR]: nodeid_rack_create() failed, error code: 34\n"},
        {3, 0, 0x10000, 22, "kept", "[MAIN ERROR]: nodeid_rack_create() failed, error code: 34\n"},
    };
    for (const Case &c : cases) {
        swd_card_info_t card{};
        card.slot = c.slot;
        strcpy(card.location_name, "kept");
        EXPECT_EQ(c.want_rc, swd_build_slot_location_name(c.rack_type, c.rack_num, &card)) << c.slot;
        EXPECT_STREQ(c.want_name, card.location_name);
        if (c.want_trace) {
            EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_main).find(c.want_trace));
        }
    }
    EXPECT_EQ(22, swd_build_slot_location_name(0, 0, nullptr));
}

// The published pid holds at most 18 characters and the serial 11, for card and chassis alike. The
// rows go above, to and below those lengths: a serial of 12, "0123456789AB", loses its last
// character. The null reason buffer also shows that callers may omit it.
TEST_F(Card, TextsCutAtTheirLimits) {
    struct Case {
        const char *pid, *sn, *want_pid, *want_sn;
    };
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOPQRS", "0123456789ABCDE", "ABCDEFGHIJKLMNOPQR", "0123456789A"},  // 19 and 15
        {"ABCDEFGHIJKLMNOPQR", "0123456789AB", "ABCDEFGHIJKLMNOPQR", "0123456789A"},      // 18 and 12
        {"ABCDEFGHIJKLMNOPQ", "0123456789A", "ABCDEFGHIJKLMNOPQ", "0123456789A"},         // under the limits
        {"", "", "", ""},
    };
    for (const Case &c : cases) {
        SetUp();
        h.card_image = card_image(record(c.pid, c.sn));
        h.chassis_image = chassis_image(record(c.pid, c.sn));
        ASSERT_EQ(0, swd_read_local_card_idprom(nullptr, 0));
        EXPECT_STREQ(c.want_pid, local_card_info.pid);
        EXPECT_STREQ(c.want_sn, local_card_info.serial_num);
        ASSERT_EQ(0, swd_read_chassis_idprom(27, nullptr, 0));
        EXPECT_STREQ(c.want_pid, chassis_info.pid);
        EXPECT_STREQ(c.want_sn, chassis_info.serial_num);
        TearDown();
    }
}

TEST_F(Card, RecordRewrittenByTheBuildStaysBounded) {
    // The build's hook sees the decoded record before its texts are published, so its changes show
    // in the result. Both fields are filled to their last byte, so a copy that looked for a
    // terminator would run past them; the limits of 18 and 11 must end it.
    hal.hal_process_card_idprom = [](dc_idprom_info_t *rec, swd_card_info_t *) {
        memset(rec->pid, 'X', sizeof(rec->pid));  // no terminator
        memset(rec->serial_num, 'Y', sizeof(rec->serial_num));
    };
    ASSERT_EQ(0, swd_read_local_card_idprom(nullptr, 0));
    EXPECT_EQ(std::string(18, 'X'), local_card_info.pid);
    EXPECT_EQ(std::string(11, 'Y'), local_card_info.serial_num);
}

TEST_F(Card, BoardTypeMacAndChangeBits) {
    struct Case {
        uint32_t flags, mac_size;
        uint32_t want_board;
        bool want_mac;
        uint8_t want_end_last;
    };
    // The end address is start + size - 1, with the size taken modulo 0x10000. For 0x20, f0 + 1f
    // is 10f: 0f stays, ff becomes 00 with a carry, and the end is 00:1b:54:01:00:0f. 0x10010
    // counts as 0x10 and ends in ff. A size that comes to 0, as 0x10000 does, means no block.
    const Case cases[] = {
        {0, 0x20, 27024, true, 0x0f},       // f0 + 0x20 - 1 carries into the next byte
        {SWD_CARD_FLAG_ALT_BOARD_TYPE, 0x1, 0x69BA, true, 0xf0},
        {0, 0, 27024, false, 0},
        {0, 0x10000, 27024, false, 0},      // only the low 16 bits count
        {0, 0x10010, 27024, true, 0xff},
    };
    for (const Case &c : cases) {
        SetUp();
        dc_idprom_info_t r = record();
        r.mac_size = c.mac_size;
        h.card_image = card_image(r);
        local_card_info.flags = c.flags;
        // Marker bytes that differ from the record's MAC, so the rows without a block can show
        // that neither address was written.
        const uint8_t keep[6] = {9, 9, 9, 9, 9, 9};
        memcpy(local_card_info.mac_start, keep, 6);
        memcpy(local_card_info.mac_end, keep, 6);
        ASSERT_EQ(0, swd_read_local_card_idprom(nullptr, 0));
        EXPECT_EQ(c.want_board, local_card_info.board_type);
        EXPECT_EQ(0x00010002u, local_card_info.hw_version);
        EXPECT_EQ(0x11u, local_card_info.hw_change_bits[0]);
        if (c.want_mac) {
            EXPECT_EQ(0, memcmp(r.mac_base, local_card_info.mac_start, 6));
            EXPECT_EQ(c.want_end_last, local_card_info.mac_end[5]) << std::hex << c.mac_size;
        } else {
            EXPECT_EQ(0, memcmp(keep, local_card_info.mac_start, 6)) << std::hex << c.mac_size;
            EXPECT_EQ(0, memcmp(keep, local_card_info.mac_end, 6));
        }
        TearDown();
    }
    // Read after the last row, so the buffer must keep what earlier rows traced: the size of 32
    // and the end in 01:00:0f come from the first row alone.
    const std::string t = trace_text(slotwarden_vtrace_idprom);
    for (const char *line : {"Local card board_type 0x6990\n", "Local card hw_ver# 0x10002\n", "Local card DOM MAC Block Size: 32\n",
                             "Local card DOM MAC Address End: 00:1b:54:01:00:0f\n", "Local card hw_changes_bits# 0x11\n"})
        EXPECT_NE(std::string::npos, t.find(line)) << line;
    uint8_t end[6];
    const uint8_t top[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
    // The base plus 2 is exactly 2^48, so every byte turns to 0 and the carry out of the top byte
    // is dropped.
    swd_calculate_end_mac_addr(top, 3, end);  // wraps within 48 bits
    EXPECT_EQ(0, end[0]);
    EXPECT_EQ(0, end[5]);
}

// The rack service's hook: clients parked for the chassis serial are answered once it is read.
namespace {
// Counted by the hook below. The fixture does not reset it, so the test does so itself.
int parked_answers = 0;
}
extern "C" void swd_rack_answer_parked_chassisinfo(void) { parked_answers++; }

// Runs as one sequence on shared state, from two failed reads to a good one. The order matters:
// idprom_read and the parked answers must still be 0 after both failures and become 1 with the
// first success.
TEST_F(Card, ChassisIdpromOutcomes) {
    char reason[256];
    parked_answers = 0;
    h.chassis_rc = 16;
    EXPECT_EQ(16, swd_read_chassis_idprom(27, reason, sizeof(reason)));
    EXPECT_STREQ("Failure to retrieve chassis IDPROM image (chassis EEPROM busy)", reason);
    EXPECT_EQ(0, chassis_info.idprom_read);

    h.chassis_rc = 0;
    h.chassis_image = card_image(record());  // a card image where the chassis image belongs
    EXPECT_EQ(22, swd_read_chassis_idprom(27, reason, sizeof(reason)));
    EXPECT_EQ(0u, std::string(reason).find("Failure to extract inventory datafrom raw IDPROM image: "));
    ASSERT_EQ(1u, count_msgs(kExtract));
    EXPECT_EQ(0u, fakes.syslog[0].text.find("Failed to extract inventory info from chassis IDPROM: "));
    EXPECT_EQ(0, chassis_info.idprom_read);

    // No MAC operation: the block is copied and its end computed.
    dc_idprom_info_t r = record("PQX-7K-16-CHASSIS", "CHS0001");
    h.chassis_image = chassis_image(r);
    EXPECT_EQ(0, parked_answers) << "failed reads know no serial";
    ASSERT_EQ(0, swd_read_chassis_idprom(27, reason, sizeof(reason)));
    EXPECT_EQ(1, parked_answers);
    EXPECT_EQ(1, chassis_info.idprom_read);
    EXPECT_EQ(27024u, chassis_info.pd_chassis_type);
    EXPECT_EQ(0x20, chassis_info.mac_count);
    EXPECT_EQ(0x0f, chassis_info.mac_end[5]);
    EXPECT_TRUE(fakes.timers_started.empty());
    EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_idprom).find("CHASSIS Virtual Interface MAC Info: size = 32, range = 00:1b:54:00:ff:f0 ~ 00:1b:54:01:00:0f\n"));

    // The build's MAC operation and timer request.
    SetUp();
    hal.hal_process_bp_mac_addr_blk = process_bp_mac;
    hal.hal_start_a_timer = start_a_timer;
    // The check hook replaces the serial in the decoded record, and the published serial must be
    // the replaced one.
    hal.hal_check_chassis_idprom = [](dc_idprom_info_t *rec, swd_chassis_info_t *) { strcpy(rec->serial_num, "FIXED01"); };
    // Only the low 16 bits go to the MAC operation: 0x10040 arrives as 0x40.
    r.mac_size = 0x10040;
    h.chassis_image = chassis_image(r);
    // A failing MAC operation is traced but does not fail the read: the result stays 0 and the
    // image still counts as read.
    h.mac_rc = 22;
    h.start_timer = 1;
    ASSERT_EQ(0, swd_read_chassis_idprom(27, reason, sizeof(reason)));
    EXPECT_EQ(0x40, h.mac_count_seen);
    EXPECT_STREQ("FIXED01", chassis_info.serial_num);
    // ASSERT, because the next lines index the first entry.
    ASSERT_EQ(1u, fakes.timer_contexts.size());
    EXPECT_EQ(1u, fakes.timer_contexts[0].first);
    EXPECT_STREQ("PROGRAMMED-PID", static_cast<const char *>(fakes.timer_contexts[0].second));
    EXPECT_EQ(std::vector<uint32_t>{1}, fakes.timers_started);
    std::string t = trace_text(slotwarden_vtrace_idprom);
    EXPECT_NE(std::string::npos, t.find("Start timer for invalid chassis PID\n"));
    EXPECT_NE(std::string::npos, t.find("Failed to process chassis MAC address block - MAC block too small\n"));
    // The slot ranges the operation filled before failing are still traced.
    EXPECT_NE(std::string::npos, t.find("Chassis Assigned MAC Info for slot 3: size = 16, range = 00:01:02:03:04:00 ~ 00:01:02:03:04:0f\n"));
    EXPECT_EQ(1, chassis_info.idprom_read);
}

// Follows one card from a known identity to the made-up one. Creating it must overwrite the pid,
// serial, board type and hardware version, and put the slot into the serial as two digits: slot 7
// gives "SWDUNKNWN07".
TEST_F(Card, UnknownIdentity) {
    swd_card_info_t card{};
    card.slot = 7;
    card.board_type = 27024;
    strcpy(card.pid, "SOMETHING");
    EXPECT_FALSE(swd_is_card_identity_unknown(&card));
    char reason[256];
    ASSERT_EQ(0, swd_create_unknown_idprom(&card, reason, sizeof(reason))) << reason;
    EXPECT_STREQ("UNKNOWN", card.pid);
    EXPECT_STREQ("SWDUNKNWN07", card.serial_num);
    EXPECT_EQ(0u, card.board_type);
    EXPECT_EQ(1u, card.hw_version);
    dc_idprom_info_t back;
    // Decodes the image just built, to show that the raw bytes carry the same identity as the
    // card's fields.
    ASSERT_EQ(0, dc_extract_card_idprom_content(0, card.raw_idprom, SWD_IDPROM_SIZE, &back, reason, sizeof(reason)));
    EXPECT_STREQ("UNKNOWN", back.pid);
    EXPECT_STREQ("V01", back.vid);
    EXPECT_STREQ("SWDUNKNWN07", back.serial_num);
    EXPECT_TRUE(swd_is_card_identity_unknown(&card));
    card.board_type = 5;  // "UNKNOWN..." stays unknown whatever the board type
    strcpy(card.pid, "UNKNOWN-X");
    EXPECT_TRUE(swd_is_card_identity_unknown(&card));
    // No card at all counts as unknown, while creating an identity for a null card is refused with
    // 22.
    EXPECT_TRUE(swd_is_card_identity_unknown(nullptr));
    EXPECT_EQ(22, swd_create_unknown_idprom(nullptr, reason, sizeof(reason)));
}

TEST_F(Card, InventoryDescription) {
    struct Case {
        uint32_t card_type, board_type;
        const char *pid;
        bool want_handle;
        const char *want_trace;
    };
    // Two rows find a description and two do not, each failing in its own way: the parser has no
    // match for pid NOPE, and the unknown card type has no inventory type to search by.
    const Case cases[] = {
        {SWD_CARD_TYPE_RP, 27024, "PQX7K-RP-E2", true, nullptr},
        {SWD_CARD_TYPE_LC, 27010, "PQX7K-LC36-FH", true, nullptr},
        {SWD_CARD_TYPE_LC, 99, "NOPE", false,
         "[MAIN ERROR]: inv_parser_open_xml_file_v2 failed, with pi_hw_type 4, pd_hw_type 99, pid NOPE, ver 1.2\n"},
        {SWD_CARD_TYPE_UNKNOWN, 27000, "PQX-7K-RP", false,
         "[MAIN ERROR]: Don't know how to convert PI card type of 255 to inventory HW type\n"},
    };
    for (const Case &c : cases) {
        SetUp();
        local_card_info.card_type = c.card_type;
        local_card_info.board_type = c.board_type;
        // Split into halves for the request: 0x00010002 becomes major 1 and minor 2, written "ver
        // 1.2" in the trace.
        local_card_info.hw_version = 0x00010002;
        strcpy(local_card_info.pid, c.pid);
        swd_open_inventory_xml();
        auto *handle = static_cast<inv_parser_hdl_t *>(local_card_info.inv_handle);
        EXPECT_EQ(c.want_handle, handle != nullptr) << c.pid;
        if (handle) {
            EXPECT_EQ(1u, inv_parser_get_request(handle)->ver_major);
            EXPECT_EQ(2u, inv_parser_get_request(handle)->ver_minor);
            // The test closes the handle it was given, as nothing else in the row does so.
            inv_parser_close_xml_file(handle);
        }
        if (c.want_trace) {
            EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_main).find(c.want_trace));
        }
        TearDown();
    }
}

TEST_F(Card, LocationTextFromManyThreads) {
    local_card_info.slot = 27;
    strcpy(local_card_info.location_name, "0/RP0");
    // Slot 27 is this card and uses its own location name, as does 0xFFFE. Slot 3 is in the rack
    // and gets a rack/slot name; slots 4 and 40 are not, and fall back to "SLOT" and the number.
    make_rack({{27, SWD_CARD_TYPE_RP}, {3, SWD_CARD_TYPE_LC}});
    EXPECT_STREQ("0/RP0", swd_get_slot_location_str(0xFFFE));
    EXPECT_STREQ("0/RP0", swd_get_slot_location_str(27));
    EXPECT_STREQ("0/3", swd_get_slot_location_str(3));
    EXPECT_STREQ("SLOT4", swd_get_slot_location_str(4));
    EXPECT_STREQ("SLOT40", swd_get_slot_location_str(40));

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t, &wrong] {
            // Each thread asks for a slot of its own, 100 to 107, so text written by another
            // thread can never match.
            const std::string want = "SLOT" + std::to_string(100 + t);
            for (int i = 0; i < 2000; i++) {
                const char *s = swd_get_slot_location_str(100 + t);
                // Yields between getting the pointer and comparing, so that other threads can call
                // in between. With one shared buffer they would overwrite the text; the result
                // must stay valid for the calling thread.
                for (int k = 0; k < 4; k++) std::this_thread::yield();
                if (want != s) wrong++;
            }
        });
    // All threads must be joined before the count is read, and before `wrong`, which they hold by
    // reference, goes out of scope.
    for (auto &th : threads) th.join();
    EXPECT_EQ(0, wrong.load());
}

TEST_F(Card, NamesAndPredicates) {
    const std::pair<uint32_t, const char *> roles[] = {{0, "None"}, {1, "Master"}, {2, "Slave"}, {3, "Unknown"}, {7, "Unknown"}};
    for (auto [v, s] : roles) EXPECT_STREQ(s, swd_get_role_name_str(v));
    const std::pair<uint32_t, const char *> fi[] = {{0, "none"},
                                                     {3, "slice pci scan failure"},
                                                     {6, "fabric device pci scan failure"},
                                                     {7, "unknown bootup failure injection type"},
                                                     {0xFFFFFFFF, "unknown bootup failure injection type"}};
    for (auto [v, s] : fi) EXPECT_STREQ(s, swd_get_fault_injection_type_str(v));

    struct Case {
        uint32_t type, role;
        bool rp, sc;
    };
    // Each predicate needs both the card type and role 1: type 1 with role 2 is no master, and
    // type 14 with role 1 satisfies only the second predicate.
    for (const Case &c : {Case{1, 1, true, false}, Case{1, 2, false, false}, Case{14, 1, false, true}, Case{0, 1, false, false}}) {
        local_card_info.card_type = c.type;
        local_card_info.hw_arb_role = c.role;
        EXPECT_EQ(c.rp, swd_is_rp_master());
        EXPECT_EQ(c.sc, swd_is_sc_master());
    }

    local_card_info.pwrdm.entry[0].state = SWD_PWRDM_ON;
    local_card_info.pwrdm.entry[2].state = SWD_PWRDM_ERROR;
    local_card_info.pwrdm.entry[9].state = SWD_PWRDM_ON;
    // An entry in the error state is not on. Indexes 10 and 0xFFFFFFFF must simply report off, the
    // latter without being used to index the table.
    for (auto [i, on] : {std::pair{0u, true}, {1u, false}, {2u, false}, {9u, true}, {10u, false}, {0xFFFFFFFFu, false}})
        EXPECT_EQ(on, swd_is_local_pwrdm_on(i)) << i;
}

TEST_F(Card, ScPresenceCheck) {
    local_card_info.slot = 27;
    local_card_info.card_type = SWD_CARD_TYPE_RP;
    // Listing a card in the rack does not make it present; that is a mark of its own. Both SCs
    // therefore count as 0 until one is marked, while slot 3 counts once marked on the next line.
    make_rack({{27, SWD_CARD_TYPE_RP}, {3, SWD_CARD_TYPE_LC}, {29, SWD_CARD_TYPE_SC}, {30, SWD_CARD_TYPE_SC}});
    rack_db->slot[3].present = 1;
    EXPECT_EQ(0u, swd_count_present_cards_of_type(SWD_CARD_TYPE_SC));
    EXPECT_EQ(1u, swd_count_present_cards_of_type(SWD_CARD_TYPE_LC));

    swd_check_sc_presence(false);  // first check: only arms the timer
    EXPECT_TRUE(fakes.warm_resets.empty());
    EXPECT_EQ(std::vector<uint32_t>{3}, fakes.timers_started);

    fakes.warm_reset_rc = 14;  // expiry: both SCs reset, a failure does not stop the loop
    swd_check_sc_presence(true);
    EXPECT_EQ((std::vector<uint32_t>{29, 30}), fakes.warm_resets);
    // The timer is armed again after the resets, so the check repeats until an SC reports.
    EXPECT_EQ((std::vector<uint32_t>{3, 3}), fakes.timers_started);
    std::string t = trace_text(slotwarden_vtrace_main);
    EXPECT_NE(std::string::npos, t.find("[MAIN]: Resetting 0/30 to see if it got stuck during booting ...\n"));
    EXPECT_NE(std::string::npos, t.find("[MAIN ERROR]: Failed to warm reset 0/29: no answer from slot 29\n"));

    rack_db->slot[30].present = 1;  // an SC reported: no reset, no re-arm
    swd_check_sc_presence(true);
    // Both lists keep their earlier entries, so unchanged sizes of 2 prove that this check did
    // nothing.
    EXPECT_EQ(2u, fakes.warm_resets.size());
    EXPECT_EQ(2u, fakes.timers_started.size());
    EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_main).find("[MAIN]: Already discovered 1 SC(s) in the system\n"));

    delete rack_db;
    // Cleared because the count looks at the pointer next: without a rack database it must return
    // 0, and a stale pointer would be followed.
    rack_db = nullptr;
    EXPECT_EQ(0u, swd_count_present_cards_of_type(SWD_CARD_TYPE_SC));
}

} // namespace
