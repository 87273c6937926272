/*
 * Checks that node ids survive conversion to text and back, that malformed text is refused, and
 * that range limits and short buffers give the documented errno values.
 */
#include "nodeid.h"

#include <gtest/gtest.h>

#include <string>

TEST(Nodeid, TextRoundTripAndStrictParsing) {
    nodeid_rack_t rack;
    ASSERT_EQ(0, nodeid_rack_create(0, 0, &rack));
    nodeid_t id;
    ASSERT_EQ(0, nodeid_create(rack, 27, 0, &id));
    char buf[32];
    ASSERT_EQ(0, nodeid_to_str_external(id, buf, sizeof(buf)));
    EXPECT_STREQ("0/27", buf);
    nodeid_t back;
    ASSERT_EQ(0, nodeid_from_str_external(buf, &back));
    // Equal because this id has zero types; the text would not carry others.
    EXPECT_EQ(0, nodeid_compare(&id, &back));
    uint32_t r, s, sub;
    ASSERT_EQ(0, nodeid_extract_fields(back, &r, &s, &sub));
    EXPECT_EQ(27u, s);
    ASSERT_EQ(0, nodeid_from_str_external("3/5/1", &back));
    ASSERT_EQ(0, nodeid_to_str_external(back, buf, sizeof(buf)));
    EXPECT_STREQ("3/5/1", buf);

    // These cover missing, empty and surplus fields, signs, stray characters and numbers that are
    // too large or too long. A field out of range gives 22 here, not ERANGE.
    for (const char *bad : {"", "0", "/1", "0/", "0//1", "0/1/", "0/1/2/3", "a/1", "0/-1", "0/+1", "0/65535",
                            "0/1 ", "123456/1", "0/0x1"})
        EXPECT_EQ(22, nodeid_from_str_external(bad, &back)) << '"' << bad << '"';
    EXPECT_EQ(22, nodeid_from_str_external(nullptr, &back));
}

TEST(Nodeid, LimitsAndSmallBuffers) {
    nodeid_rack_t rack;
    EXPECT_EQ(ERANGE, nodeid_rack_create(0, 0xFFFF, &rack));
    ASSERT_EQ(0, nodeid_rack_create(1, 0xFFFE, &rack));
    nodeid_t id;
    EXPECT_EQ(ERANGE, nodeid_create(rack, 0xFFFF, 0, &id));
    ASSERT_EQ(0, nodeid_create(rack, 0xFFFE, 0xFFFE, &id));
    char buf[NODEID_STR_MAX];
    ASSERT_EQ(0, nodeid_to_str_external(id, buf, sizeof(buf)));
    EXPECT_STREQ("65534/65534/65534", buf);
    char tiny[4];
    // The text needs 17 characters and a terminator; four bytes hold "655" and the terminator.
    EXPECT_EQ(ENOSPC, nodeid_to_str_external(id, tiny, sizeof(tiny)));
    EXPECT_EQ(3u, std::string(tiny).size());  // cut but terminated
    uint32_t rt, rn, st, sn;
    ASSERT_EQ(0, nodeid_extract_fields2(id, &rt, &rn, &st, &sn));
    EXPECT_EQ(1u, rt);
    nodeid_t copy;
    ASSERT_EQ(0, nodeid_create0(&copy, &id));
    EXPECT_EQ(0, nodeid_compare(&copy, &id));
    nodeid_destroy(&copy);
    // The destroyed copy is all zeros, while id still has rack type 1.
    EXPECT_NE(0, nodeid_compare(&copy, &id));
}
