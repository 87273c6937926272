#include "inv.h"

#include <gtest/gtest.h>

#include <cerrno>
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
