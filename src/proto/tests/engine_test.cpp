// The codec engine: wire rules, departures from standard protobuf, gather list, ownership.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "proto_test_util.h"

namespace {

constexpr uint32_t ZC = VIDL_FLAG_ZERO_COPY;

// The compiled decoder (walk 0) or the descriptor walk (walk 1).
template <class T>
int decode_walk(T &rec, const Bytes &in, Heap &h, int walk)
{
    return walk ? vidl_engine_decode(Ops<T>::desc(), &rec, in.data(), in.size(), Heap::alloc, &h, 0) : decode(rec, in, h);
}

TEST(Engine, GoldenVectors)
{
    check_golden({
        golden("status and text", make<vidl_swd_req_ack>([](auto &r) {
                   r.status = 0;
                   r.error_text = str("ok");
                   set_bit(r, VIDL_SWD_REQ_ACK_STATUS_BIT);
                   set_bit(r, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
               }),
               "08 00 12 02 6F 6B"),
        golden("text only", make<vidl_swd_req_ack>([](auto &r) {
                   r.error_text = str("ok");
                   set_bit(r, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
               }),
               "12 02 6F 6B"),
        golden("300 takes two bytes", make<vidl_swd_req_ack>([](auto &r) {
                   r.status = 300;
                   set_bit(r, 0);
               }),
               "08 AC 02"),
        // Departure: a negative 32-bit value is the 5-byte varint of its pattern, not 10 bytes.
        golden("negative int32", make<vidl_swd_req_ack>([](auto &r) {
                   r.status = -1;
                   set_bit(r, 0);
               }),
               "08 FF FF FF FF 0F"),
        golden("2^63 takes ten bytes", make<vidl_ce_dom_mac_err>([](auto &r) {
                   r.num64_1 = 1ull << 63;
                   set_bit(r, 0);
               }),
               "08 80 80 80 80 80 80 80 80 80 01"),
        golden("two-byte key of field 16", make<vidl_cardinfo>([](auto &r) {
                   r.bootloader_backup = 1;
                   set_bit(r, VIDL_CARDINFO_BOOTLOADER_BACKUP_BIT);
               }),
               "80 01 01"),
        golden("two-byte key of field 19", make<vidl_cardinfo>([](auto &r) {
                   static vidl_iofpga_info one{};
                   r.iofpga = &one;
                   r.iofpga_count = 1;
                   set_bit(r, VIDL_CARDINFO_IOFPGA_BIT);
               }),
               "9A 01 00"),
        // Strings are carried as they are: no UTF-8 check.
        golden("string bytes unchecked", make<vidl_swd_req_ack>([](auto &r) {
                   r.error_text = str("\xff\xfe");
                   set_bit(r, 1);
               }),
               "12 02 FF FE"),
    });
}

TEST(Engine, ShortBufferMeasuresAndLeavesAHole)
{
    vidl_swd_req_ack ack{};
    ack.error_text = str("ok");
    set_bit(ack, 0);
    set_bit(ack, 1);
    EXPECT_EQ(vidl_swd_req_ack_encode_ext(&ack, nullptr, 0, nullptr, nullptr, 0), 6u);
    // One byte short: same size, key and length written, the string (which does not fit whole)
    // not copied at all.
    Bytes buf(5, 0xEE);
    EXPECT_EQ(vidl_swd_req_ack_encode_ext(&ack, buf.data(), buf.size(), nullptr, nullptr, 0), 6u);
    EXPECT_EQ(to_hex(buf), "08 00 12 02 EE");
}

struct DecodeCase {
    const char *name;
    const char *wire;
    int rc;
    int32_t status; // when rc is 0 and the status bit is expected
    bool has_status;
};

TEST(Engine, DecodeRulesAndDepartures)
{
    const DecodeCase cases[] = {
        {"empty input", "", 0, 0, false},
        {"eleven-byte varint keeps its low 32 bits", "08 AC 82 80 80 80 80 80 80 80 80 00", 0, 300, true},
        {"the same varint cut off", "08 AC 82 80 80 80 80 80 80 80 80", -1, 0, false},
        {"ten-byte negative from a standard writer", "08 FF FF FF FF FF FF FF FF FF 01", 0, -1, true},
        {"key cut off", "88", -1, 0, false},
        {"unknown field, wire type 3", "4B", -2, 0, false},
        {"unknown field, wire type 7", "4F", -2, 0, false},
        {"known varint field sent length-delimited", "0A 00", -3, 0, false},
        {"unknown fixed64 running past the end", "49 01 02 03", -1, 0, false},
        {"unknown fixed32 skipped", "4D 01 02 03 04 08 07", 0, 7, true},
        {"unknown length-delimited past the end", "4A 05 01", -1, 0, false},
        {"last scalar wins", "08 01 08 02", 0, 2, true},
        {"second string refused", "12 00 12 00", -1, 0, false},
        {"field number 0 skipped", "00 05 08 01", 0, 1, true},
        {"string length past the input", "12 03 41 42", -1, 0, false},
        {"string length that would wrap", "12 FF FF FF FF 0F 41", -1, 0, false},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        vidl_swd_req_ack ack;
        Heap h;
        EXPECT_EQ(decode(ack, hex(c.wire), h), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(bit(ack, 0), c.has_status);
            if (c.has_status) {
                EXPECT_EQ(ack.status, c.status);
            }
        }
        release(ack, h);
        EXPECT_TRUE(h.live.empty());
    }
}

// Number fields in a stretch that the input holds at its longest (12 bytes here) are read
// without end checks: the same rules hold there as below it, the compiled decoder and the
// descriptor walk agreeing. Unknown fixed fields (49: fixed64, 4D: fixed32) make the length.
TEST(Engine, NumberStretchReadInPlace)
{
    struct Case {
        const char *name, *wire;
        int rc;
        const char *values; // slot and role, "-" for an absent one
    };
    const Case cases[] = {
        {"both, shorter than the stretch", "08 01 10 02", 0, "1 2"},
        {"both, then more input", "08 01 10 02 49 00 00 00 00 00 00 00 00", 0, "1 2"},
        {"five-byte values, exactly the stretch", "08 FF FF FF FF 0F 10 FF FF FF FF 0F", 0, "4294967295 4294967295"},
        {"an eleven-byte varint keeps its low 32 bits", "08 AC 82 80 80 80 80 80 80 80 80 00 10 05", 0, "300 5"},
        {"first absent", "10 07 4D 00 00 00 00 4D 00 00 00 00", 0, "- 7"},
        {"the other order", "10 02 08 01 49 00 00 00 00 00 00 00 00", 0, "1 2"},
        {"a second value replaces the first", "08 01 08 03 10 02 49 00 00 00 00 00 00 00 00", 0, "3 2"},
        {"the second field under another wire type", "08 01 12 08 00 00 00 00 00 00 00 00", -3, ""},
        {"a varint that never ends", "08 01 10 80 80 80 80 80 80 80 80 80", -1, ""},
        // A varint longer than the stretch allowed for leaves no room it counted on for the rest.
        {"a long varint, then a value cut off", "08 FF FF FF FF FF FF FF FF FF FF FF 01 10 80", -1, ""},
        {"a long varint, then a key cut off", "10 FF FF FF FF FF FF FF FF FF FF 01 18", -1, ""},
        {"a long varint, then the other field", "10 FF FF FF FF FF FF FF FF FF FF 01 08 05", 0, "5 4294967295"},
        {"a varint running off a short input", "08 01 10 80 80 80", -1, ""},
        {"a value cut off", "08 01 10", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes in = hex(c.wire);
        for (int walk = 0; walk < 2; ++walk) {
            vidl_hw_arb_info r;
            Heap h;
            const int rc = decode_walk(r, in, h, walk);
            EXPECT_EQ(rc, c.rc) << walk;
            if (rc == 0 && c.rc == 0) {
                const std::string got = (bit(r, VIDL_HW_ARB_INFO_SLOT_BIT) ? std::to_string(r.slot) : "-") + " " +
                                        (bit(r, VIDL_HW_ARB_INFO_ROLE_BIT) ? std::to_string(r.role) : "-");
                EXPECT_EQ(got, c.values) << walk;
            }
        }
    }
}

// A text's length is found in its aligned block at once: every start within a block, and every
// length up to past the next block, with more non-zero bytes after the terminator (up to the
// pool's last byte). The buffer takes any length the pool could give, so that a miscount shows
// in the output rather than sending the encoder to its measuring path.
TEST(Engine, TextLengthAtEveryAlignment)
{
    alignas(64) char pool[128];
    for (unsigned start = 0; start < 32; ++start)
        for (unsigned len = 0; len <= 40; ++len) {
            SCOPED_TRACE("start " + std::to_string(start) + ", length " + std::to_string(len));
            std::memset(pool, 'x', sizeof pool - 1);
            pool[sizeof pool - 1] = '\0';
            for (unsigned k = 0; k < len; ++k)
                pool[start + k] = char('a' + k % 26);
            pool[start + len] = '\0';
            vidl_swd_req_ack ack{};
            ack.error_text = pool + start;
            set_bit(ack, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
            Bytes want = {0x12, uint8_t(len)};
            want.insert(want.end(), pool + start, pool + start + len);
            for (int walk = 0; walk < 2; ++walk) {
                Bytes buf(256, 0xEE);
                const uint64_t n = walk ? vidl_engine_encode(&vidl_swd_req_ack_desc, &ack, buf.data(), buf.size(), nullptr, nullptr, 0)
                                        : vidl_swd_req_ack_encode_ext(&ack, buf.data(), buf.size(), nullptr, nullptr, 0);
                ASSERT_EQ(n, want.size()) << walk;
                EXPECT_EQ(to_hex(Bytes(buf.begin(), buf.begin() + long(n))), to_hex(want)) << walk;
            }
        }
}

TEST(Engine, RepeatedRunsMustBeUnbroken)
{
    vidl_cardinfo ci;
    Heap h;
    EXPECT_EQ(decode(ci, hex("9A 01 00 9A 01 00"), h), 0);
    EXPECT_EQ(ci.iofpga_count, 2u);
    release(ci, h);
    EXPECT_EQ(decode(ci, hex("9A 01 00 08 01 9A 01 00"), h), -1);
    release(ci, h);
    EXPECT_TRUE(h.live.empty());
}

// Runs of numbers: later keys are matched on the field number, in whatever form they come; the
// compiled decoder and the descriptor walk agree on each. Each input that decodes is decoded again
// with a text of 0 to 12 bytes behind it (field 38, after every run), so that its runs are read
// both with every check and where the input holds a value and a key at their longest.
TEST(Engine, NumberRuns)
{
    auto long_run = [](uint32_t n, bool two_bytes) {
        std::string wire, values;
        for (uint32_t k = 0; k < n; ++k) { // past the values a run keeps on the way
            char b[16];
            const uint32_t v = two_bytes ? ((k * 3 >> 7 | 1) << 7) | (k * 3 & 0x7f) : k & 0x7f;
            if (two_bytes)
                std::snprintf(b, sizeof b, "20 %02X %02X ", 0x80 | (k * 3 & 0x7f), k * 3 >> 7 | 1);
            else
                std::snprintf(b, sizeof b, "20 %02X ", v);
            wire += b;
            values += std::to_string(v) + " ";
        }
        return std::make_pair(wire, values);
    };
    const auto [run70, values70] = long_run(70, true);
    const auto [run64, values64] = long_run(64, false);
    const auto [run65, values65] = long_run(65, false);
    struct Case {
        std::string name, wire;
        int rc;
        std::string list4, list9, list16, list17, words1 = "", words2 = "";
    };
    const Case cases[] = {
        {"one-byte keys, values of every length", "20 01 20 AC 02 20 FF FF FF FF 0F 20 80 80 01", 0,
         "1 300 4294967295 16384 ", "", "", ""},
        {"a padded key goes on with the run", "20 01 A0 00 05", 0, "1 5 ", "", "", ""},
        {"the same number under another wire type goes on with the run", "20 01 22 05", 0, "1 5 ", "", "", ""},
        {"two-byte keys, then the next field's", "80 01 07 80 01 08 80 01 09 88 01 03", 0, "", "", "7 8 9 ", "3 "},
        {"a two-byte key padded to three bytes", "80 01 07 80 81 00 08", 0, "", "", "7 8 ", ""},
        {"the next field after a run", "20 01 20 02 48 09", 0, "1 2 ", "9 ", "", ""},
        {"a run longer than what is kept on the way", run70, 0, values70, "", "", ""},
        {"as many one-byte elements as are kept on the way", run64, 0, values64, "", "", ""},
        {"one more", run65, 0, values65, "", "", ""},
        {"runs of fields in a row, some left out", "20 01 20 AC 02 48 05 48 06 80 01 07 80 01 FF 7F 88 01 03", 0,
         "1 300 ", "5 6 ", "7 16383 ", "3 "},
        {"a six-byte value in a run", "20 FF FF FF FF FF 01 20 02 48 03", 0, "4294967295 2 ", "3 ", "", ""},
        {"an eleven-byte value keeps its low 32 bits", "80 01 AC 82 80 80 80 80 80 80 80 80 00 80 01 05", 0, "", "",
         "300 5 ", ""},
        {"a run after one of a later field", "48 09 20 01 20 02", 0, "1 2 ", "9 ", "", ""},
        {"a two-byte key under another wire type goes on with the run", "80 01 07 85 01 08 88 01 03", 0,
         "", "", "7 8 ", "3 "},
        {"fixed32 runs, then a number run", "0D 01 00 00 00 0D 02 00 00 00 15 03 00 00 00 20 04", 0, "4 ", "", "",
         "", "1 2 ", "3 "},
        {"a fixed32 run whose later key comes under another wire type",
         "0D 01 00 00 00 08 02 00 00 00 15 03 00 00 00", 0, "", "", "", "", "1 2 ", "3 "},
        {"a run cut off after its key", "20 01 20", -1, "", "", "", ""},
        {"a run cut off inside a two-byte key", "80 01 07 80", -1, "", "", "", ""},
        {"a run broken by another field", "20 01 48 09 20 02", -1, "", "", "", ""},
        {"a run broken by another field, with room", "20 01 48 09 20 02 B2 02 04 61 62 63 64", -1, "", "", "", ""},
        {"a value that never ends", "20 01 20 80 80 80 80 80 80 80 80 80 80 80 80", -1, "", "", "", ""},
        {"a fixed32 element cut short", "0D 01 00 00 00 0D 02 00 00", -1, "", "", "", ""},
    };
    auto list = [](const uint32_t *v, uint32_t n) {
        std::string out;
        for (uint32_t k = 0; k < n; ++k)
            out += std::to_string(v[k]) + " ";
        return out;
    };
    for (const Case &c : cases) {
        for (int pad = -1; pad <= (c.rc ? -1 : 9); ++pad) {
            SCOPED_TRACE(c.name + (pad < 0 ? "" : ", with a text of " + std::to_string(pad)));
            Bytes in = hex(c.wire.c_str());
            if (pad >= 0) {
                in.insert(in.end(), {0xB2, 0x02, uint8_t(pad)});
                in.insert(in.end(), size_t(pad), 'a');
            }
            for (int walk = 0; walk < 2; ++walk) {
                vidl_ce_dom_info d;
                Heap h;
                const int rc = decode_walk(d, in, h, walk);
                EXPECT_EQ(rc, c.rc) << walk;
                if (rc == 0) {
                    EXPECT_EQ(list(d.num_list_4, d.num_list_4_count), c.list4) << walk;
                    EXPECT_EQ(list(d.num_list_9, d.num_list_9_count), c.list9) << walk;
                    EXPECT_EQ(list(d.num_list_16, d.num_list_16_count), c.list16) << walk;
                    EXPECT_EQ(list(d.num_list_17, d.num_list_17_count), c.list17) << walk;
                    EXPECT_EQ(list(d.word_list_1, d.word_list_1_count), c.words1) << walk;
                    EXPECT_EQ(list(d.word_list_2, d.word_list_2_count), c.words2) << walk;
                    EXPECT_EQ(bit(d, VIDL_CE_DOM_INFO_NUM_LIST_4_BIT), !c.list4.empty()) << walk;
                    EXPECT_EQ(bit(d, VIDL_CE_DOM_INFO_NUM_LIST_9_BIT), !c.list9.empty()) << walk;
                    EXPECT_EQ(bit(d, VIDL_CE_DOM_INFO_NUM_LIST_16_BIT), !c.list16.empty()) << walk;
                    EXPECT_EQ(bit(d, VIDL_CE_DOM_INFO_NUM_LIST_17_BIT), !c.list17.empty()) << walk;
                    EXPECT_EQ(bit(d, VIDL_CE_DOM_INFO_NUM_LIST_10_BIT), false) << walk;
                    EXPECT_EQ(d.num_list_10, nullptr) << walk;
                    if (pad >= 0) {
                        EXPECT_EQ(std::string(d.text_38), std::string(size_t(pad), 'a')) << walk;
                    }
                }
                release(d, h);
                EXPECT_TRUE(h.live.empty());
            }
        }
    }
}

// A record of fixed32 fields, all present and in order, is read as one pattern of keys and values;
// any departure from it (a field left out, another order, another form or wire type of a key, a
// short input) is read field by field. Both walks agree on each.
TEST(Engine, FixedFieldsInOnePattern)
{
    auto field = [](uint32_t n, uint32_t value) {
        const uint32_t key = n << 3 | 5;
        Bytes b = key < 0x80 ? Bytes{uint8_t(key)} : Bytes{uint8_t(key | 0x80), uint8_t(key >> 7)};
        for (int k = 0; k < 4; ++k)
            b.push_back(uint8_t(value >> (8 * k)));
        return b;
    };
    auto value_of = [](uint32_t n) { return n << 24 | n; };
    struct Case {
        const char *name;
        std::vector<uint32_t> order; // fields written, each with its own value
        const char *tail;            // raw bytes after them
        int cut;                     // bytes taken off the end
        int rc;
        std::vector<uint32_t> absent;
    };
    std::vector<uint32_t> all, swapped;
    for (uint32_t n = 1; n <= 20; ++n)
        all.push_back(n);
    swapped = all;
    std::swap(swapped[9], swapped[10]);
    auto without = [&](uint32_t n) {
        std::vector<uint32_t> v;
        for (uint32_t f : all)
            if (f != n)
                v.push_back(f);
        return v;
    };
    const Case cases[] = {
        {"all twenty in order", all, "", 0, 0, {}},
        {"the fifth left out", without(5), "", 0, 0, {5}},
        {"the first left out", without(1), "", 0, 0, {1}},
        {"the last left out", without(20), "", 0, 0, {20}},
        {"two in the other order", swapped, "", 0, 0, {}},
        {"an unknown field behind them", all, "A8 01 07", 0, 0, {}},
        {"one of them again, replacing its value", all, "1D 09 00 00 00", 0, 0, {}},
        {"cut short by a byte", all, "", 1, -1, {}},
        {"the last key under another field number", without(20), "A5 02 00 00 00 00", 0, 0, {20}},
        {"the last field under another wire type", without(20), "A0 01 05", 0, -3, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in;
        for (uint32_t n : c.order) {
            const Bytes f = field(n, value_of(n));
            in.insert(in.end(), f.begin(), f.end());
        }
        const Bytes tail = hex(c.tail);
        in.insert(in.end(), tail.begin(), tail.end());
        in.resize(in.size() - size_t(c.cut));
        for (int walk = 0; walk < 2; ++walk) {
            vidl_ce_optics_hw_thresholds t;
            Heap h;
            ASSERT_EQ(decode_walk(t, in, h, walk), c.rc) << walk;
            if (c.rc)
                continue;
            static_assert(offsetof(vidl_ce_optics_hw_thresholds, threshold_20) == 19 * sizeof(uint32_t));
            uint32_t v[20];
            std::memcpy(v, &t.threshold_1, sizeof v);
            for (uint32_t n = 1; n <= 20; ++n) {
                const bool absent = std::find(c.absent.begin(), c.absent.end(), n) != c.absent.end();
                EXPECT_EQ(bit(t, n - 1), !absent) << walk << " field " << n;
                const uint32_t want = absent ? 0 : n == 3 && *c.tail == '1' ? 9 : value_of(n);
                EXPECT_EQ(v[n - 1], want) << walk << " field " << n;
            }
        }
    }
}

TEST(Engine, NeedsAnAllocatorOnlyForOwnedValues)
{
    vidl_cardinfo ci;
    // Scalars decode without an allocator; the first string, bytes value or array does not.
    EXPECT_EQ(vidl_cardinfo_decode_ext(&ci, hex("08 03 10 01").data(), 4, nullptr, nullptr, 0), 0);
    EXPECT_EQ(ci.slot, 3u);
    for (const char *wire : {"08 03 22 01 41", "08 03 42 01 00", "08 03 9A 01 00"}) {
        SCOPED_TRACE(wire);
        const Bytes in = hex(wire);
        EXPECT_EQ(vidl_cardinfo_decode_ext(&ci, in.data(), in.size(), nullptr, nullptr, 0), -4);
        EXPECT_EQ(ci.slot, 3u);
    }
    // Zero-copy: bytes point into the input; strings and arrays still need the allocator.
    const Bytes in = hex("42 02 AA BB");
    EXPECT_EQ(vidl_cardinfo_decode_ext(&ci, in.data(), in.size(), nullptr, nullptr, ZC), 0);
    EXPECT_EQ(ci.mac_start, in.data() + 2);
    EXPECT_EQ(ci.mac_start_size, 2u);
    const Bytes arr = hex("9A 01 00");
    EXPECT_EQ(vidl_cardinfo_decode_ext(&ci, arr.data(), arr.size(), nullptr, nullptr, ZC), -4);
}

vidl_cardinfo rich_cardinfo()
{
    return make<vidl_cardinfo>([](auto &r) {
        r.slot = 4;
        r.pid = str("PID-1");
        r.serial = str("SER");
        r.mac_start = bytes("\x00\x01\x02\x03\x04\x05");
        r.mac_start_size = 6;
        r.mac_end = bytes("\x00\x01\x02\x03\x04\x06");
        r.mac_end_size = 6;
        for (unsigned b : {0u, 3u, 4u, 7u, 8u})
            set_bit(r, b);
    });
}

TEST(Engine, AllocatorFailingOnItsThirdCall)
{
    const Bytes wire = encode(rich_cardinfo());
    vidl_cardinfo ci;
    Heap h;
    h.fail_at = 3; // pid, serial, then mac_start
    EXPECT_EQ(decode(ci, wire, h), -4);
    EXPECT_TRUE(bit(ci, 0) && bit(ci, 3) && bit(ci, 4));
    EXPECT_STREQ(ci.pid, "PID-1");
    EXPECT_FALSE(bit(ci, 7));
    EXPECT_EQ(h.live.size(), 2u);
    release(ci, h);
    EXPECT_TRUE(h.live.empty());
    EXPECT_EQ(h.bad_frees, 0u);
}

TEST(Engine, DuplicateWithoutAllocatorCopiesScalarsOnly)
{
    const vidl_cardinfo src = rich_cardinfo();
    vidl_cardinfo dst;
    EXPECT_EQ(vidl_cardinfo_duplicate(&dst, &src, nullptr, nullptr), -4);
    EXPECT_EQ(dst.slot, 4u);
    EXPECT_TRUE(bit(dst, 0));
    EXPECT_EQ(dst.pid, nullptr);
    EXPECT_EQ(dst.serial, nullptr);
    EXPECT_EQ(dst.mac_start, nullptr);
    EXPECT_EQ(dst.mac_start_size, 0u);
    EXPECT_FALSE(bit(dst, 3) || bit(dst, 4) || bit(dst, 7) || bit(dst, 8));
}

TEST(Engine, ZeroCopyDecodeAndRelease)
{
    const Bytes wire = encode(rich_cardinfo());
    vidl_cardinfo ci;
    Heap h;
    ASSERT_EQ(decode(ci, wire, h, ZC), 0);
    EXPECT_GE(ci.mac_start, wire.data());
    EXPECT_LT(ci.mac_start, wire.data() + wire.size());
    EXPECT_EQ(h.live.size(), 2u); // the two strings only
    const uint8_t *mac = ci.mac_start;
    release(ci, h, ZC);
    EXPECT_EQ(ci.mac_start, mac);
    EXPECT_EQ(ci.pid, nullptr);
    EXPECT_TRUE(h.live.empty());
}

// A bytes field whose pointer is NULL goes out empty instead of reading through NULL.
TEST(Engine, NullBytesPointerEncodesEmpty)
{
    vidl_pqx7700_trz_srv_plugin_read_resp r{};
    r.data_size = 5;
    set_bit(r, 1);
    EXPECT_EQ(to_hex(encode(r)), "12 00");
    vidl_iovec_t iov[2];
    uint32_t n = 2;
    Bytes buf(8);
    EXPECT_EQ(vidl_pqx7700_trz_srv_plugin_read_resp_encode_ext(&r, buf.data(), buf.size(), iov, &n, ZC), 2u);
    EXPECT_EQ(n, 1u);
    vidl_pqx7700_trz_srv_plugin_read_resp copy;
    Heap h;
    EXPECT_EQ(vidl_pqx7700_trz_srv_plugin_read_resp_duplicate(&copy, &r, Heap::alloc, &h), 0);
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.data_size, 0u);
    EXPECT_EQ(h.calls, 0u);
}

// An empty bytes value owns no block: no allocation of 0 bytes, and a second one is still seen.
TEST(Engine, EmptyBytesWithoutAllocation)
{
    vidl_pqx7700_trz_srv_plugin_read_resp r;
    Heap h;
    ASSERT_EQ(decode(r, hex("12 00"), h), 0);
    EXPECT_TRUE(bit(r, 1));
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(h.calls, 0u);
    EXPECT_EQ(decode(r, hex("12 00 12 01 07"), h), -1);
    release(r, h);
    EXPECT_EQ(h.zero_requests, 0u);
    EXPECT_TRUE(h.live.empty());
}

// Departure: a later nested record replaces the earlier one instead of being merged into it.
// What the earlier one owned is released (with a free function) or the message is refused.
TEST(Engine, RepeatedNestedRecordReplacesWithoutLeaking)
{
    const Bytes scalars = hex("0A 02 08 01 0A 00");
    const Bytes owning = hex("0A 04 12 02 41 42 0A 02 08 07");
    vidl_dev_peek_done r;
    Heap h;
    ASSERT_EQ(decode(r, scalars, h), 0);
    EXPECT_FALSE(bit(r.ack, 0)); // replaced, not merged
    EXPECT_EQ(decode(r, owning, h), -1);
    release(r, h);
    ASSERT_EQ(vidl_engine_decode_owned(&vidl_dev_peek_done_desc, &r, owning.data(), owning.size(),
                                       Heap::alloc, Heap::release, &h, 0),
              0);
    EXPECT_EQ(r.ack.status, 7);
    EXPECT_EQ(r.ack.error_text, nullptr);
    EXPECT_TRUE(h.live.empty());
}

// Lengths are checked before anything is allocated for them.
TEST(Engine, HugeLengthsAllocateNothing)
{
    vidl_dev_peek_done r;
    vidl_cardinfo ci;
    Heap h;
    EXPECT_EQ(decode(r, hex("0A FF FF FF FF 0F"), h), -1);     // nested record
    EXPECT_EQ(decode(ci, hex("22 FF FF FF FF 0F"), h), -1);    // string
    EXPECT_EQ(decode(ci, hex("42 FF FF FF FF 0F"), h), -1);    // bytes
    EXPECT_EQ(decode(ci, hex("9A 01 FF FF FF 7F 00"), h), -1); // array element
    EXPECT_EQ(h.calls, 0u);
}

TEST(Engine, GatherList)
{
    vidl_pqx7700_trz_srv_plugin_read_resp r{};
    r.read_len = 3;
    r.data = bytes("\x01\x02\x03");
    r.data_size = 3;
    set_bit(r, 0);
    set_bit(r, 1);
    Bytes buf(16);
    vidl_iovec_t iov[4] = {};
    uint32_t n = 4;
    // Without zero-copy: one entry over the whole output.
    EXPECT_EQ(vidl_pqx7700_trz_srv_plugin_read_resp_encode_ext(&r, buf.data(), buf.size(), iov, &n, 0), 7u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(iov[0].iov_base, buf.data());
    EXPECT_EQ(iov[0].iov_len, 7u);
    // Zero-copy: the buffer part, then the record's own contents.
    n = 4;
    EXPECT_EQ(vidl_pqx7700_trz_srv_plugin_read_resp_encode_ext(&r, buf.data(), buf.size(), iov, &n, ZC), 4u);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(iov[0].iov_base, buf.data());
    EXPECT_EQ(iov[0].iov_len, 4u);
    EXPECT_EQ(iov[1].iov_base, r.data);
    EXPECT_EQ(iov[1].iov_len, 3u);
    // Capacity 0: nothing stored, the count needed returned.
    vidl_iovec_t untouched{buf.data(), 99};
    n = 0;
    EXPECT_EQ(vidl_pqx7700_trz_srv_plugin_read_resp_encode_ext(&r, buf.data(), buf.size(), &untouched, &n, ZC), 4u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(untouched.iov_len, 99u);
    // Zero-copy without a gather list copies the contents.
    EXPECT_EQ(to_hex(encode(r, ZC)), "08 03 12 03 01 02 03");
}

Bytes gathered(const vidl_iovec_t *iov, uint32_t n)
{
    Bytes out;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *p = static_cast<const uint8_t *>(iov[i].iov_base);
        out.insert(out.end(), p, p + iov[i].iov_len);
    }
    return out;
}

// Nested records with bytes inside: the entries together are exactly the plain encoding, and the
// buffer holds no holes where contents went out by reference.
TEST(Engine, GatherListThroughNestedRecords)
{
    vidl_cardinfo cards[2] = {rich_cardinfo(), rich_cardinfo()};
    cards[1].slot = 5;
    vidl_oir_info_entry entries[2] = {};
    for (int i = 0; i < 2; ++i) {
        entries[i].cardinfo = cards[i];
        entries[i].event = 1;
        set_bit(entries[i], VIDL_OIR_INFO_ENTRY_EVENT_BIT);
    }
    vidl_oir_info oi{};
    oi.trigger = 1;
    oi.entries = entries;
    oi.entries_count = 2;
    oi.presence_map = 0x30;
    for (unsigned b = 0; b < 3; ++b)
        set_bit(oi, b);
    const Bytes plain = encode(oi);
    for (uint32_t flags : {0u, ZC}) {
        SCOPED_TRACE(flags);
        Bytes buf(plain.size());
        vidl_iovec_t iov[32];
        uint32_t n = 32;
        const uint64_t used = vidl_oir_info_encode_ext(&oi, buf.data(), buf.size(), iov, &n, flags);
        ASSERT_LE(n, 32u);
        EXPECT_EQ(gathered(iov, n), plain);
        EXPECT_EQ(used, flags ? plain.size() - 4 * 6 : plain.size());
        uint64_t in_buf = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t *p = static_cast<const uint8_t *>(iov[i].iov_base);
            if (p >= buf.data() && p < buf.data() + buf.size()) {
                EXPECT_EQ(p, buf.data() + in_buf); // buffer entries back to back
                in_buf += iov[i].iov_len;
            }
        }
        EXPECT_EQ(in_buf, used);
    }
}

TEST(Engine, DescriptorsAreSound)
{
#define CHECK_DESC(r) EXPECT_EQ(vidl_engine_check_desc(&r##_desc), 0) << #r;
    VIDL_FOR_EACH_RECORD(CHECK_DESC)
#undef CHECK_DESC
    vidl_field_desc_t fields[2] = {vidl_swd_req_ack_desc.fields[1], vidl_swd_req_ack_desc.fields[0]};
    vidl_record_desc_t bad = vidl_swd_req_ack_desc;
    bad.fields = fields; // numbers out of order
    EXPECT_EQ(vidl_engine_check_desc(&bad), -1);
    fields[0] = vidl_swd_req_ack_desc.fields[0];
    fields[1] = vidl_swd_req_ack_desc.fields[1];
    fields[1].offset = 2; // a misaligned pointer member
    EXPECT_EQ(vidl_engine_check_desc(&bad), -1);
    fields[1] = vidl_swd_req_ack_desc.fields[1];
    fields[1].kind = VIDL_KIND_NESTED; // nested without a descriptor
    EXPECT_EQ(vidl_engine_check_desc(&bad), -1);
    EXPECT_EQ(vidl_engine_check_desc(nullptr), -1);
}

TEST(Engine, NullArgumentsDoNotCrash)
{
    uint32_t n = 3;
    EXPECT_EQ(vidl_engine_encode(&vidl_swd_req_ack_desc, nullptr, nullptr, 0, nullptr, &n, 0), 0u);
    EXPECT_EQ(n, 0u);
    vidl_swd_req_ack ack;
    EXPECT_EQ(vidl_swd_req_ack_decode_ext(&ack, nullptr, 4, nullptr, nullptr, 0), -1);
    EXPECT_EQ(vidl_swd_req_ack_decode_ext(&ack, nullptr, 0, nullptr, nullptr, 0), 0);
    ack.error_text = str("not ours");
    vidl_swd_req_ack_free_ext(&ack, nullptr, nullptr, 0); // no free function: nothing released
    EXPECT_NE(ack.error_text, nullptr);
    EXPECT_EQ(vidl_swd_req_ack_duplicate(&ack, &ack, nullptr, nullptr), 0);
}

} // namespace
