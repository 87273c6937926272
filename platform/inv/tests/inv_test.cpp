#include "inv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

TEST(Inv, TableIsWellFormed) {
    ASSERT_GT(inv_hwinfo_table_size, 0u);
    std::set<std::pair<uint32_t, uint32_t>> keys;
    for (unsigned i = 0; i < inv_hwinfo_table_size; i++) {
        const inv_hwinfo_t &r = inv_hwinfo_table[i];
        EXPECT_NE(0u, r.pi_hw_type) << i;
        EXPECT_TRUE(r.description && *r.description) << i;
        if (r.pid) {
            EXPECT_LT(strlen(r.pid), 19u) << r.pid;  // fits the request PID field
        }
        EXPECT_TRUE(keys.insert({r.pi_hw_type, r.pd_hw_type}).second) << "duplicate row " << i;
    }
}

TEST(Inv, LookupAndOpen) {
    EXPECT_EQ(uint32_t(INV_HW_TYPE_RP), platform_get_inv_hwtype_from_pd_hwtype(27024));
    EXPECT_EQ(uint32_t(INV_HW_TYPE_LC), platform_get_inv_hwtype_from_pd_hwtype(27000));
    EXPECT_EQ(0u, platform_get_inv_hwtype_from_pd_hwtype(1));
    EXPECT_NE(nullptr, platform_get_inv_hwinfo(INV_HW_TYPE_RP, 27024, "PQX7K-RP-E2"));
    EXPECT_EQ(nullptr, platform_get_inv_hwinfo(INV_HW_TYPE_RP, 27024, "OTHER"));
    EXPECT_EQ(nullptr, platform_get_inv_hwinfo(INV_HW_TYPE_LC, 27024, "PQX7K-RP-E2"));
    EXPECT_EQ(nullptr, platform_get_inv_hwinfo(INV_HW_TYPE_RP, 27024, nullptr));
    EXPECT_NE(nullptr, platform_get_inv_hwinfo(INV_HW_TYPE_PEM, 0x4001, "ANY"));

    inv_parser_hw_req_t req{INV_HW_TYPE_SC, 21005, 1, 2, "PQX7K-SC"};
    inv_parser_hdl_t *h = inv_parser_open_xml_file_v2(1, &req);
    ASSERT_NE(nullptr, h);
    EXPECT_STREQ("PQX7K-SC", inv_parser_get_hwinfo(h)->pid);
    EXPECT_EQ(2u, inv_parser_get_request(h)->ver_minor);
    inv_parser_close_xml_file(h);

    req.pd_hw_type = 12345;
    errno = 0;
    EXPECT_EQ(nullptr, inv_parser_open_xml_file_v2(1, &req));
    EXPECT_EQ(ENOENT, errno);
    req.pd_hw_type = 21005;
    memset(req.pid, 'X', sizeof(req.pid));
    EXPECT_EQ(nullptr, inv_parser_open_xml_file_v2(1, &req));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(nullptr, inv_parser_open_xml_file_v2(1, nullptr));
}

TEST(Inv, BoardEntriesAreWellFormedAndSeenOnlyThroughTheirBoard) {
    std::set<std::pair<uint32_t, std::string>> keys;
    for (unsigned i = 0; i < inv_board_eids_size; i++) {
        const inv_board_eid_t &b = inv_board_eids[i];
        EXPECT_NE(0u, platform_get_inv_hwtype_from_pd_hwtype(b.pd_hw_type)) << i;  // a known board
        inv_frwl_eid_t f{};
        EXPECT_EQ(INV_EID_CONVERT_OK, inv_util_convert_eid_to_frwl_eid(&b.eid, 0, &f)) << i;
        EXPECT_TRUE(keys.insert({b.pd_hw_type, std::string(reinterpret_cast<const char *>(&b.eid), sizeof b.eid)}).second)
            << "duplicate entry " << i;
    }
    inv_eid_table_clear();
    inv_parser_hw_req_t alarm{INV_HW_TYPE_RP, 0x60020206, 0, 0, "HVN-1RU-B-RP"}, other{INV_HW_TYPE_RP, 0x60020100, 0, 0, ""};
    inv_parser_hdl_t *h = inv_parser_open_xml_file_v2(1, &alarm), *o = inv_parser_open_xml_file_v2(1, &other);
    ASSERT_TRUE(h && o);
    uint32_t n = 0;
    inv_eid_t *eids = nullptr;
    ASSERT_EQ(0, inv_parser_get_eid_by_type_subtype(h, 6, 10, 45, &n, &eids));
    ASSERT_EQ(4u, n);
    inv_eid_data_t d{};
    ASSERT_EQ(0, inv_parser_get_eid_data(h, &d, &eids[2]));
    EXPECT_EQ(3u, d.instance);
    EXPECT_EQ(ENOENT, inv_parser_get_eid_data(o, &d, &eids[2]));
    free(eids);
    ASSERT_EQ(0, inv_parser_get_eid_by_type_subtype(o, 6, 10, 45, &n, &eids));
    EXPECT_EQ(0u, n);
    inv_parser_close_xml_file(h);
    inv_parser_close_xml_file(o);
}
