#include <set>

#include "core_fakes.h"

namespace {

using Records = CoreTest;

TEST_F(Records, SlotLookup) {
    local_card_info.slot = 27;
    // Without a rack database only the local card resolves.
    EXPECT_EQ(&local_card_info, swd_get_card_info(27));
    EXPECT_EQ(&local_card_info, swd_get_card_info(SWD_SLOT_LOCAL_ALIAS));
    EXPECT_EQ(nullptr, swd_get_card_info(3));

    make_rack({{27, SWD_CARD_TYPE_RP}, {3, SWD_CARD_TYPE_LC}, {29, SWD_CARD_TYPE_SC}});
    struct Case {
        uint32_t slot;
        const swd_card_info_t *want;
    };
    const Case cases[] = {
        {27, &local_card_info},
        {SWD_SLOT_LOCAL_ALIAS, &local_card_info},
        {3, rack_db->slot[3].card},
        {29, rack_db->slot[29].card},
        {4, nullptr},        // entry not valid
        {31, nullptr},
        {32, nullptr},       // above the chassis
        {0xFFFF, nullptr},
    };
    for (const Case &c : cases) EXPECT_EQ(c.want, swd_get_card_info(c.slot)) << c.slot;
    rack_db->slot[3].valid = 2;  // only 1 means valid
    EXPECT_EQ(nullptr, swd_get_card_info(3));
}

TEST_F(Records, OirRingKeepsNewest255) {
    make_rack({{5, SWD_CARD_TYPE_LC}});
    swd_card_info_t *card = rack_db->slot[5].card;
    strcpy(card->pid, "PQX-7K-LC-36X400G");
    EXPECT_EQ(0u, swd_oir_ring_count(rack_db));
    for (uint32_t i = 0; i < 256; i++) {
        snprintf(card->serial_num, sizeof(card->serial_num), "S%u", i);
        swd_oir_ring_append(rack_db, card, SWD_OIR_INSERTED);
    }
    EXPECT_EQ(0u, rack_db->oir_head);
    EXPECT_EQ(1u, rack_db->oir_tail);
    EXPECT_EQ(255u, swd_oir_ring_count(rack_db));
    // The oldest record kept is the second one written; the first was dropped.
    EXPECT_STREQ("S1", rack_db->oir_hist[rack_db->oir_tail].serial_num);
    EXPECT_STREQ("S255", rack_db->oir_hist[255].serial_num);
    EXPECT_EQ(5u, rack_db->oir_hist[255].slot);
    EXPECT_STREQ("0/5", rack_db->oir_hist[255].location);
    EXPECT_GT(rack_db->oir_hist[255].time.tv_sec, 0);
    swd_oir_ring_append(rack_db, card, SWD_OIR_REMOVED);
    EXPECT_EQ(255u, swd_oir_ring_count(rack_db));
    EXPECT_EQ(SWD_OIR_REMOVED, rack_db->oir_hist[0].event);
}

TEST_F(Records, OirRecordTextsAreBoundedAndTerminated) {
    make_rack({{5, SWD_CARD_TYPE_LC}});
    swd_card_info_t *card = rack_db->slot[5].card;
    // Fields filled to the brim without terminators, as a peer could send them.
    memset(card->pid, 'P', sizeof(card->pid));
    memset(card->serial_num, 'S', sizeof(card->serial_num));
    memset(card->location_name, 'L', sizeof(card->location_name));
    swd_oir_ring_append(rack_db, card, SWD_OIR_DISCOVERED);
    const swd_oir_hist_rec_t &r = rack_db->oir_hist[0];
    EXPECT_EQ(std::string(18, 'P'), r.pid);
    EXPECT_EQ(std::string(12, 'S'), r.serial_num);  // a 12-character serial is kept whole
    EXPECT_EQ(std::string(31, 'L'), r.location);
    swd_oir_ring_append(nullptr, card, 1);
    swd_oir_ring_append(rack_db, nullptr, 1);
    EXPECT_EQ(1u, swd_oir_ring_count(rack_db));
}

// A remote card's record is its slot's for the process's life: whether the card is in or out,
// the lookup gives the same record (never null, never another one) with what it holds.
TEST_F(Records, RemoteRecordStaysWhileTheCardIsOut) {
    make_rack({{7, SWD_CARD_TYPE_LC}, {8, SWD_CARD_TYPE_LC}});
    swd_card_info_t *seven = swd_get_card_info(7);
    ASSERT_NE(nullptr, seven);
    ASSERT_NE(seven, swd_get_card_info(8));
    strcpy(seven->serial_num, "SER7");
    for (uint8_t present : {0, 1, 0, 1}) {
        rack_db->slot[7].present = present;
        rack_db->presence = present != 0 ? 1u << 7 : 0;
        EXPECT_EQ(seven, swd_get_card_info(7)) << int(present);
        EXPECT_STREQ("SER7", swd_get_card_info(7)->serial_num);
    }
}

} // namespace
