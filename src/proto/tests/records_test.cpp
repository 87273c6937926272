// The record catalogue: golden vectors per group and the cases particular to each record.
#include <gtest/gtest.h>

#include "proto_test_util.h"

namespace {

// Pins the wire form of the records and the behaviour of their generated operations. Most cases
// are rows of golden tables: `make` fills a zeroed record, and `check_golden` encodes it, compares
// the bytes, then decodes and re-encodes them with nothing left on the heap. The remaining tests
// call decode, duplicate and release directly to look at presence bits, return codes, allocation
// counts and release order. Throughout, the presence bit and not the value decides whether a
// scalar is sent, so fills set a member and its bit together. Decode is handed uninitialised
// records and is relied on to set up what is read or released afterwards.
constexpr uint32_t ZC = VIDL_FLAG_ZERO_COPY;

// ---- card and I/O FPGA information ----

TEST(CardRecords, GoldenVectors)
{
    check_golden({
        golden("ack, status 0 only", make<vidl_swd_req_ack>([](auto &r) { set_bit(r, 0); }), "08 00"),
        golden("ack, failure with text", make<vidl_swd_req_ack>([](auto &r) {
                   // Bits 0 and 1 stand for fields 1 and 2 here, giving keys 08 (1<<3|0) and 12
                   // (2<<3|2).
                   r.status = 1;
                   r.error_text = str("bad");
                   set_bit(r, 0);
                   set_bit(r, 1);
               }),
               "08 01 12 03 62 61 64"),
        golden("empty request", vidl_get_cardinfo{}, ""),
        golden("I/O FPGA element, empty name present", make<vidl_iofpga_info>([](auto &r) {
                   // A non-NULL pointer to an empty string still produces a key and a zero length;
                   // a NULL pointer would produce nothing at all, even with the bit set.
                   r.name = str("");
                   set_bit(r, VIDL_IOFPGA_INFO_NAME_BIT);
               }),
               "0A 00"),
        golden("two I/O FPGA elements in a row", make<vidl_cardinfo>([](auto &r) {
                   // Static because the golden entry keeps a shallow copy of the record and
                   // encodes it only after this lambda has returned; an automatic array would
                   // leave `iofpga` dangling.
                   static vidl_iofpga_info two[2] = {};
                   for (int i = 0; i < 2; ++i) {
                       two[i].version = uint32_t(i + 1);
                       set_bit(two[i], VIDL_IOFPGA_INFO_VERSION_BIT);
                   }
                   // Each element gets its own key and length: field 19 with wire type 2 is 154,
                   // which as a varint is 9A 01, followed by length 02 and the element's 10 01.
                   r.iofpga = two;
                   r.iofpga_count = 2;
                   set_bit(r, VIDL_CARDINFO_IOFPGA_BIT);
               }),
               "9A 01 02 10 01 9A 01 02 10 02"),
        golden("daughter-board IDPROM pair", make<vidl_cardinfo>([](auto &r) {
                   r.db_idprom = bytes("\x01\x02");
                   // `db_idprom_size` is the in-memory length that governs how many bytes go out,
                   // while `db_idprom_len` is a wire field of its own with its own bit. The
                   // encoder does not derive one from the other, so both are set.
                   r.db_idprom_size = 2;
                   r.db_idprom_len = 2;
                   set_bit(r, VIDL_CARDINFO_DB_IDPROM_BIT);
                   set_bit(r, VIDL_CARDINFO_DB_IDPROM_LEN_BIT);
               }),
               "A2 01 02 01 02 A8 01 02"),
    });
}

TEST(CardRecords, EmptyRequestAcceptsAnyWellFormedInput)
{
    vidl_get_cardinfo r;
    Heap h;
    // The record declares no fields, so field 1 (a varint) and field 2 (two bytes) are parsed and
    // dropped. Skipping still validates: the next input ends after its key and fails with -1.
    EXPECT_EQ(decode(r, hex("08 01 12 02 41 42"), h), 0);
    EXPECT_EQ(decode(r, hex("08"), h), -1);
    // Skipped content must not cost an allocation, not even the two-byte value of field 2.
    EXPECT_EQ(h.calls, 0u);
}

// ---- chassis, OIR and hardware arbitration ----

vidl_chassis_assigned_mac assigned_mac()
{
    // Leaves bit 0 of the outer record clear on purpose while giving the nested `ack` a present
    // status. The encoder writes a nested record that has content regardless of its own bit, so 0A
    // 02 08 00 still appears.
    return make<vidl_chassis_assigned_mac>([](auto &r) {
        r.ack.status = 0;
        set_bit(r.ack, VIDL_SWD_REQ_ACK_STATUS_BIT); // the outcome's member, not field 1's bit
        r.slot = 3;
        // The addresses contain zero bytes, so their extent comes from the size member and cannot
        // be found by string length.
        r.mac_start = bytes("\x00\x00\x0c\x00\x00\x10");
        r.mac_start_size = 6;
        r.mac_end = bytes("\x00\x00\x0c\x00\x00\x17");
        r.mac_end_size = 6;
        r.mac_count = 8;
        // Starts at 1 to cover slot, both addresses and the count without marking the outcome
        // present.
        for (unsigned b = 1; b < 5; ++b)
            set_bit(r, b);
    });
}

TEST(ChassisRecords, GoldenVectors)
{
    check_golden({
        golden("nested outcome written though its bit is clear", assigned_mac(),
               "0A 02 08 00 10 03 1A 06 00 00 0C 00 00 10 22 06 00 00 0C 00 00 17 28 08"),
        golden("empty outcome with its bit clear is left out", make<vidl_chassis_assigned_mac>([](auto &r) {
                   // With neither content nor bit, the nested outcome is dropped together with its
                   // key: the direct writer emits the key first, finds a body of size 0 and
                   // returns to where it started.
                   r.slot = 1;
                   set_bit(r, 1);
               }),
               "10 01"),
        golden("64-bit time beyond 32 bits", make<vidl_oir_info_entry>([](auto &r) {
                   // 2^32 has 28 zero low bits, hence four 80 bytes, and then 2^32 >> 28 = 16
                   // gives the final 10. Truncation to 32 bits would send a single 00.
                   r.time = 1ull << 32;
                   set_bit(r, VIDL_OIR_INFO_ENTRY_TIME_BIT);
               }),
               "30 80 80 80 80 10"),
        golden("initial list of three entries", make<vidl_oir_info>([](auto &r) {
                   // Must outlive the lambda, since the stored record only points at these
                   // entries.
                   static vidl_oir_info_entry three[3] = {};
                   for (auto &e : three) {
                       e.event = 1;
                       set_bit(e, VIDL_OIR_INFO_ENTRY_EVENT_BIT);
                   }
                   r.trigger = 1;
                   r.entries = three;
                   r.entries_count = 3;
                   set_bit(r, 0);
                   set_bit(r, 1);
               }),
               "08 01 12 02 10 01 12 02 10 01 12 02 10 01"),
        golden("registration without a mask", make<vidl_register_oir_info>([](auto &r) {
                   r.slot = 5;
                   set_bit(r, VIDL_REGISTER_OIR_INFO_SLOT_BIT);
               }),
               "10 05"),
        golden("arbitration notice", make<vidl_hw_arb_info>([](auto &r) {
                   r.slot = 1;
                   r.role = 2;
                   set_bit(r, 0);
                   set_bit(r, 1);
               }),
               "08 01 10 02"),
    });
}

TEST(ChassisRecords, DecodedNestedOutcomeIsPresent)
{
    vidl_chassis_assigned_mac r;
    Heap h;
    // The encoded bytes are a temporary that is gone after this statement. That is fine without
    // the zero-copy flag, because decode then copies byte values into heap blocks.
    ASSERT_EQ(decode(r, encode(assigned_mac()), h), 0);
    // The source had this bit clear, so a round trip preserves the bytes but not necessarily the
    // presence bits.
    EXPECT_TRUE(bit(r, VIDL_CHASSIS_ASSIGNED_MAC_ACK_BIT));
    EXPECT_EQ(r.mac_count, 8u);
    release(r, h);
}

// Encodes a zeroed record in gather mode without a buffer. `n` goes in as the capacity of `iov`
// and comes back as the number of entries needed; with no bytes produced, the closing step must
// not add an entry of length 0.
template <class T>
void expect_no_gather_entry()
{
    const T rec{};
    vidl_iovec_t iov[1];
    uint32_t n = 1;
    EXPECT_EQ(Ops<T>::encode(&rec, nullptr, 0, iov, &n, 0), 0u);
    EXPECT_EQ(n, 0u);
}

TEST(ChassisRecords, EmptyRecordsNeedNoGatherEntry)
{
    expect_no_gather_entry<vidl_get_chassisinfo>();
    expect_no_gather_entry<vidl_unregister_oir_info>();
    expect_no_gather_entry<vidl_register_hw_arb_notif>();
    expect_no_gather_entry<vidl_unregister_hw_arb_notif>();
}

// Each entry's card information (its strings, bytes and I/O FPGA array) goes before the array.
TEST(ChassisRecords, ReleaseFreesEntriesBeforeTheirArray)
{
    vidl_iofpga_info fpga{};
    fpga.name = str("IOFPGA");
    set_bit(fpga, 0);
    vidl_oir_info_entry e{};
    // The entry's own bit for `cardinfo` stays clear; the content alone gets it encoded.
    e.cardinfo.pid = str("PID");
    e.cardinfo.idprom = bytes("\x01\x02");
    e.cardinfo.idprom_size = 2;
    e.cardinfo.iofpga = &fpga;
    e.cardinfo.iofpga_count = 1;
    for (unsigned b : {VIDL_CARDINFO_PID_BIT, VIDL_CARDINFO_IDPROM_BIT, VIDL_CARDINFO_IOFPGA_BIT})
        set_bit(e.cardinfo, b);
    // The three entries share the same strings and FPGA element. Encoding only reads them, and
    // decoding gives each entry separate blocks, so the sharing never reaches release.
    vidl_oir_info_entry three[3] = {e, e, e};
    vidl_oir_info src{};
    src.entries = three;
    src.entries_count = 3;
    set_bit(src, VIDL_OIR_INFO_ENTRIES_BIT);

    vidl_oir_info r;
    Heap h;
    ASSERT_EQ(decode(r, encode(src), h), 0);
    ASSERT_EQ(r.entries_count, 3u);
    // Saved now because release resets `r.entries` to NULL.
    void *array = r.entries;
    EXPECT_EQ(h.live.size(), 1u + 3 * 4); // the array; per entry pid, idprom, FPGA array, name
    release(r, h);
    EXPECT_TRUE(h.live.empty());
    ASSERT_FALSE(h.freed.empty());
    // The array holds the pointers to the inner blocks, so freeing it earlier would mean reading
    // them from freed memory.
    EXPECT_EQ(h.freed.back(), array);
    EXPECT_EQ(r.entries, nullptr);
    EXPECT_EQ(r.entries_count, 0u);
}

// ---- device access, reset, presence and upgrade ----

TEST(DeviceRecords, GoldenVectors)
{
    check_golden({
        golden("reset request", make<vidl_card_reset>([](auto &r) {
                   r.reset_mode = 2;
                   r.slot = 5;
                   set_bit(r, 0);
                   set_bit(r, 1);
               }),
               "08 02 10 05"),
        golden("presence map with bits 0, 1 and 31", make<vidl_card_presence_map>([](auto &r) {
                   // In groups of seven bits from the low end, 0x80000003 is 3, 0, 0, 0, 8, hence
                   // 83 80 80 80 08. Bit 31 must survive as unsigned, without sign extension.
                   r.presence_map = 0x80000003u;
                   set_bit(r, 0);
                   set_bit(r, 1);
               }),
               "08 00 10 83 80 80 80 08"),
        golden("POST code", make<vidl_card_post_code>([](auto &r) {
                   r.slot = 7;
                   // 0x1234 is 4660: the low seven bits are 0x34, sent as B4 with the continuation
                   // flag, and 4660 >> 7 = 0x24.
                   r.post_code = 0x1234;
                   for (unsigned b = 0; b < 3; ++b)
                       set_bit(r, b);
               }),
               "08 00 10 07 18 B4 24"),
        golden("peek answer", make<vidl_dev_peek_done>([](auto &r) {
                   set_bit(r.ack, 0);
                   r.slot = 3;
                   r.address = 0x3C;
                   r.data = 0x1234;
                   // Bit 1 is left out, so the wire goes from field 1 straight to field 3 (key
                   // 18).
                   for (unsigned b : {0u, 2u, 3u, 4u})
                       set_bit(r, b);
               }),
               "0A 02 08 00 18 03 20 3C 28 B4 24"),
        golden("upgrade result", make<vidl_upgrade_device_done>([](auto &r) {
                   r.active = 1;
                   r.command = 1;
                   r.slot = 2;
                   r.golden_locked = 1;
                   // Bits 0 and 1 mark members left at zero, which still go out as 08 00 and 10
                   // 00.
                   for (unsigned b : {0u, 1u, 5u, 6u, 7u, 12u})
                       set_bit(r, b);
               }),
               "08 00 10 00 30 01 38 01 40 02 68 01"),
        golden("negative upgrade rc", make<vidl_upgrade_device_done>([](auto &r) {
                   // The 32-bit pattern 0xFFFFFFFB is sent as five bytes, not sign-extended to the
                   // ten that standard protobuf uses for a negative int32.
                   r.rc = -5;
                   set_bit(r, VIDL_UPGRADE_DEVICE_DONE_RC_BIT);
               }),
               "10 FB FF FF FF 0F"),
        golden("peek for slot 40 is the service's business", make<vidl_dev_peek>([](auto &r) {
                   // The codec carries the number as it is (40 = 0x28) and applies no range check.
                   r.slot = 40;
                   set_bit(r, VIDL_DEV_PEEK_SLOT_BIT);
               }),
               "10 28"),
    });
}

TEST(DeviceRecords, DecodedFields)
{
    Heap h;
    vidl_card_reset reset;
    ASSERT_EQ(decode(reset, hex("08 02 10 05"), h), 0);
    EXPECT_FALSE(bit(reset, VIDL_CARD_RESET_BOOT_MODE_BIT));

    vidl_upgrade_device_done done;
    ASSERT_EQ(decode(done, hex("30 05"), h), 0);
    EXPECT_EQ(done.active, 1); // any non-zero varint is true

    // An intermediate progress message: device, rc, slot and progress text.
    ASSERT_EQ(decode(done, hex("08 00 10 00 40 02 5A 03 31 30 25"), h), 0);
    // 0x83 is bits 0, 1 and 7 for fields 1, 2 and 8; the 0x04 in the next byte is bit 10 for field
    // 11, the progress text.
    EXPECT_EQ(done.present[0], 0x83);
    EXPECT_EQ(done.present[1], 0x04);
    EXPECT_STREQ(done.progress_text, "10%");
    release(done, h);
    EXPECT_EQ(decode(done, hex("4A 00 4A 00"), h), -1); // second info_text
    // Release also follows a failed decode, so a record must be left releasable whatever the
    // result.
    release(done, h);

    vidl_upgrade_device up;
    // Without an allocator, decoding works as long as nothing needs storage. The path in the next
    // input does, and gives -4, the same code as a failed allocation.
    EXPECT_EQ(vidl_upgrade_device_decode_ext(&up, hex("18 05").data(), 2, nullptr, nullptr, 0), 0);
    const Bytes with_path = hex("18 02 12 04 2F 74 6D 70");
    EXPECT_EQ(vidl_upgrade_device_decode_ext(&up, with_path.data(), with_path.size(), nullptr, nullptr, 0), -4);
    EXPECT_TRUE(h.live.empty());
}

// ---- trust-anchor access ----

TEST(TrustAnchorRecords, GoldenVectors)
{
    check_golden({
        golden("write request", make<vidl_pqx7700_trz_srv_plugin_write_req>([](auto &r) {
                   // `opq_hdl` keeps its NULL pointer although the loop marks it present; a bytes
                   // member then goes out as an empty value, 22 00.
                   r.data = bytes("AB");
                   r.data_size = 2;
                   r.write_len = 2;
                   for (unsigned b = 0; b < 3; ++b)
                       set_bit(r, b);
               }),
               "22 00 2A 02 41 42 30 02"),
        golden("write request, empty handle only", make<vidl_pqx7700_trz_srv_plugin_write_req>([](auto &r) {
                   set_bit(r, VIDL_PQX7700_TRZ_SRV_PLUGIN_WRITE_REQ_OPQ_HDL_BIT);
               }),
               "22 00"),
        golden("read request, length only", make<vidl_pqx7700_trz_srv_plugin_read_req>([](auto &r) {
                   r.read_len = 16;
                   set_bit(r, VIDL_PQX7700_TRZ_SRV_PLUGIN_READ_REQ_READ_LEN_BIT);
               }),
               "38 10"),
        golden("mailbox request reading 4096", make<vidl_pqx7700_trz_srv_plugin_mbx_read_req>([](auto &r) {
                   // 4096 has seven zero low bits, giving 80, then 4096 >> 7 = 32 gives 20.
                   r.read_len = 4096;
                   set_bit(r, VIDL_PQX7700_TRZ_SRV_PLUGIN_MBX_READ_REQ_READ_LEN_BIT);
               }),
               "48 80 20"),
        golden("reset response", make<vidl_pqx7700_trz_srv_plugin_reset_resp>([](auto &r) { set_bit(r, 0); }),
               "08 00"),
        golden("reset request, nothing set", vidl_pqx7700_trz_srv_plugin_reset_req{}, ""),
        golden("read response", make<vidl_pqx7700_trz_srv_plugin_read_resp>([](auto &r) {
                   r.read_len = 3;
                   r.data = bytes("\x01\x02\x03");
                   r.data_size = 3;
                   set_bit(r, 0);
                   set_bit(r, 1);
               }),
               "08 03 12 03 01 02 03"),
    });
}

TEST(TrustAnchorRecords, PresenceBitsFollowDeclaredPosition)
{
    Heap h;
    const Bytes in = hex("22 00 2A 02 41 42 30 02");
    for (uint32_t flags : {0u, ZC}) {
        vidl_pqx7700_trz_srv_plugin_write_req w;
        ASSERT_EQ(decode(w, in, h, flags), 0);
        // Fields 4, 5 and 6 occupy bits 0, 1 and 2: the bit is the position in the record, not the
        // field number minus one.
        EXPECT_EQ(w.present[0], 0x07);
        EXPECT_EQ(w.data_size, 2u);
        // The payload starts after 22 00 2A 02, at offset 4. Zero-copy must point right there,
        // while the ordinary mode must point elsewhere, at a heap copy.
        EXPECT_EQ(w.data == in.data() + 4, flags == ZC);
        // Release gets the flags decode had, since under zero-copy `data` lies inside `in` and
        // must not be passed to free.
        release(w, h, flags);
    }
    vidl_pqx7700_trz_srv_plugin_read_req r;
    ASSERT_EQ(decode(r, hex("08 05 38 10"), h), 0); // fields 1-3 do not exist: skipped
    EXPECT_EQ(r.present[0], 0x08);
    EXPECT_EQ(r.read_len, 16u);
    vidl_pqx7700_trz_srv_plugin_mbx_read_req m;
    ASSERT_EQ(decode(m, hex("48 01"), h), 0);
    EXPECT_EQ(m.present[0], 0x20);
    EXPECT_EQ(decode(m, hex("2A 00 2A 00"), h), -1); // second data
    EXPECT_TRUE(h.live.empty());
}

// ---- EOBC interface and optics ----

uint32_t words[2] = {1, 2};
// These arrays sit at file scope so that the shallow record copies in the table can go on pointing
// at them. 300 needs two varint bytes (AC 02), which shows that elements vary in length.
uint32_t nums[2] = {300, 1};
vidl_ce_optics_hw_thresholds empty_set{};

TEST(OpticsRecords, GoldenVectors)
{
    check_golden({
        golden("request number", make<vidl_eobc_intf_info_req>([](auto &r) {
                   r.num_1 = 300;
                   set_bit(r, 0);
               }),
               "08 AC 02"),
        golden("request with its bit clear", make<vidl_eobc_intf_info_req>([](auto &r) { r.num_1 = 300; }), ""),
        golden("fixed32 list, unpacked", make<vidl_ce_dom_info>([](auto &r) {
                   // Each element repeats the key 0D (field 1, wire type 5) and is stored as four
                   // little-endian bytes.
                   r.word_list_1 = words;
                   r.word_list_1_count = 2;
                   set_bit(r, VIDL_CE_DOM_INFO_WORD_LIST_1_BIT);
               }),
               "0D 01 00 00 00 0D 02 00 00 00"),
        golden("uint32 list, unpacked", make<vidl_ce_dom_info>([](auto &r) {
                   r.num_list_4 = nums;
                   r.num_list_4_count = 2;
                   set_bit(r, VIDL_CE_DOM_INFO_NUM_LIST_4_BIT);
               }),
               "20 AC 02 20 01"),
        golden("threshold 16", make<vidl_ce_optics_hw_thresholds>([](auto &r) {
                   r.threshold_16 = 5;
                   set_bit(r, VIDL_CE_OPTICS_HW_THRESHOLDS_THRESHOLD_16_BIT);
               }),
               "85 01 05 00 00 00"),
        golden("field 32", make<vidl_ce_dom_info>([](auto &r) {
                   r.num_32 = 1;
                   set_bit(r, VIDL_CE_DOM_INFO_NUM_32_BIT);
               }),
               "80 02 01"),
        golden("field 34 on bit 32", make<vidl_ce_dom_info>([](auto &r) {
                   // Field 33 does not exist, so field 34 moves down to bit 32, the first bit of
                   // the fifth presence byte. Its key is 34 << 3 = 272, or 90 02.
                   r.num_34 = 1;
                   set_bit(r, 32);
               }),
               "90 02 01"),
        golden("text 38", make<vidl_ce_dom_info>([](auto &r) {
                   r.text_38 = str("ab");
                   set_bit(r, VIDL_CE_DOM_INFO_TEXT_38_BIT);
               }),
               "B2 02 02 61 62"),
        golden("text 38 bit set, no text", make<vidl_ce_dom_info>([](auto &r) {
                   // A string marked present but NULL is omitted, unlike a bytes member, which
                   // would be sent empty.
                   set_bit(r, VIDL_CE_DOM_INFO_TEXT_38_BIT);
               }),
               ""),
        golden("one empty threshold set", make<vidl_ce_dom_info>([](auto &r) {
                   // Array elements are written even when empty; dropping one would change the
                   // count the peer decodes.
                   r.hw_thresholds = &empty_set;
                   r.hw_thresholds_count = 1;
                   set_bit(r, VIDL_CE_DOM_INFO_HW_THRESHOLDS_BIT);
               }),
               "42 00"),
        golden("list bit set, no elements", make<vidl_ce_dom_info>([](auto &r) {
                   // The count is still 0, so nothing is written despite the bit and the non-NULL
                   // array.
                   r.num_list_9 = nums;
                   set_bit(r, VIDL_CE_DOM_INFO_NUM_LIST_9_BIT);
               }),
               ""),
    });
}

TEST(OpticsRecords, DecodeRules)
{
    // In these cases -3 answers a known field with the wrong wire type, and -1 malformed input,
    // including a repeated field whose elements are interrupted: 48 01, then field 26, then 48 02.
    struct Case {
        const char *name;
        const char *wire;
        int rc;
    } cases[] = {
        {"packed uint32 list refused", "22 03 AC 02 01", -3},
        {"split run of field 9", "48 01 D0 01 01 48 02", -1},
        {"fields 33 and 35 skipped", "88 02 01 9A 02 00", 0},
        {"threshold list with wrong wire type", "45 00 00 00 00", -3},
        {"fixed32 element cut short", "0D 01 00 00", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vidl_ce_dom_info r;
        Heap h;
        EXPECT_EQ(decode(r, hex(c.wire), h), c.rc);
        if (c.rc == 0) {
            // Skipped fields must not set a bit, in particular not one of a neighbour such as
            // field 34.
            EXPECT_EQ(std::memcmp(r.present, "\0\0\0\0\0", 5), 0);
        }
        release(r, h);
        EXPECT_TRUE(h.live.empty());
    }
    // Within a fixed32 run, a following key of the same field is not checked for its wire type.
    vidl_ce_dom_info r;
    Heap h;
    // The second key, 08, is field 1 with wire type 0, yet the four bytes after it are read as the
    // fixed32 value 2.
    ASSERT_EQ(decode(r, hex("0D 01 00 00 00 08 02 00 00 00"), h), 0);
    ASSERT_EQ(r.word_list_1_count, 2u);
    EXPECT_EQ(r.word_list_1[1], 2u);
    release(r, h);
    ASSERT_EQ(decode(r, hex("90 02 01 C0 02 07"), h), 0);
    EXPECT_TRUE(bit(r, 32));
    // Field 40 lands on bit 37 because two lower numbers, 33 and 35, are unused.
    EXPECT_TRUE(bit(r, 37));
    EXPECT_EQ(r.num_40, 7u);
}

TEST(OpticsRecords, CopyGoesOnPastAFailedArray)
{
    static uint32_t one[1] = {11}, two[2] = {21, 22};
    vidl_ce_dom_info src{};
    src.word_list_1 = one;
    src.word_list_1_count = 1;
    src.word_list_2 = two;
    src.word_list_2_count = 2;
    src.num_26 = 9;
    src.text_38 = str("t");
    // The casts give the braced list a single element type, without which the loop would not
    // compile alongside `0u`.
    for (unsigned b : {0u, 1u, unsigned(VIDL_CE_DOM_INFO_NUM_26_BIT), unsigned(VIDL_CE_DOM_INFO_TEXT_38_BIT)})
        set_bit(src, b);
    vidl_ce_dom_info dst;
    Heap h;
    // Call 1 copies the first list, call 2 fails on the second, and call 3 succeeds again for the
    // text, as `Heap` fails just the one matching call.
    h.fail_at = 2;
    EXPECT_EQ(vidl_ce_dom_info_duplicate(&dst, &src, Heap::alloc, &h), -4);
    EXPECT_EQ(dst.word_list_1[0], 11u);
    EXPECT_EQ(dst.word_list_2, nullptr);
    EXPECT_EQ(dst.word_list_2_count, 0u);
    // Pointer, count and bit of the failed array are cleared together, so the partial copy stays
    // consistent.
    EXPECT_FALSE(bit(dst, 1));
    EXPECT_EQ(dst.num_26, 9u);
    EXPECT_STREQ(dst.text_38, "t");
    // A copy that returned -4 still owns the blocks it did get, and the caller has to release
    // them.
    release(dst, h);
    EXPECT_TRUE(h.live.empty());
}

} // namespace
