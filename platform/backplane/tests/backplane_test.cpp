/*
 * Sends slots at the range edges and outside the ranges through interpret, nodeid_create and
 * extract, expecting the same number back, then checks that both directions refuse numbers above
 * 31.
 */
#include "backplane_slotid.h"

#include <gtest/gtest.h>

TEST(Backplane, SlotsMapBothWays) {
    struct Case {
        uint32_t slot, type, index;
    };
    for (const Case &c : {Case{0, BACKPLANE_SLOT_TYPE_NONE, 0}, Case{1, BACKPLANE_SLOT_TYPE_LC, 0},
                          Case{16, BACKPLANE_SLOT_TYPE_LC, 15}, Case{21, BACKPLANE_SLOT_TYPE_FC, 0},
                          Case{28, BACKPLANE_SLOT_TYPE_RP, 1}, Case{30, BACKPLANE_SLOT_TYPE_SC, 1},
                          Case{31, BACKPLANE_SLOT_TYPE_NONE, 0}}) {
        uint32_t id, type, index;
        // Must be an ASSERT: after a failure the outputs are unset and the checks below would read
        // them.
        ASSERT_EQ(0, interpret_backplane_slotid(c.slot, 0, &id, &type, &index)) << c.slot;
        EXPECT_EQ(c.slot, id);
        EXPECT_EQ(c.type, type) << c.slot;
        EXPECT_EQ(c.index, index) << c.slot;
        nodeid_t n;
        ASSERT_EQ(0, nodeid_create(0, id, 0, &n));
        uint32_t back;
        ASSERT_EQ(0, extract_backplane_slotid(n, &back));
        EXPECT_EQ(c.slot, back);
    }
    uint32_t id;
    EXPECT_EQ(22, interpret_backplane_slotid(32, 0, &id, nullptr, nullptr));
    nodeid_t n;
    // nodeid_create has to accept slot 40, so that the refusal tested next comes from extract
    // itself.
    ASSERT_EQ(0, nodeid_create(0, 40, 0, &n));
    EXPECT_EQ(22, extract_backplane_slotid(n, &id));
}
