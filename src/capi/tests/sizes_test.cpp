// The six libraries' message tables: well formed, and each message's first send buffer, computed
// from its record's description, as the services' peers size theirs.
#include "capi_runtime.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

// Checks fixed expectations against the message descriptions that both ends of three services link
// in, then checks the header codec against the limits the runtime assumes. The table test walks
// the services and looks up each matching row by direction and id, so a changed record shows up as
// a different size. The header tests need no service: one compares a constant, the other feeds
// exhaustive and pseudo-random bytes to the scan and the decoder. The tests share only constant
// tables and can run in any order.
extern "C" const swd_capi::ServiceDesc slotwarden_rack_service_desc, slotwarden_rack_server_service_desc,
    slotwarden_node_service_desc, slotwarden_node_server_service_desc, pqx7700_trz_srv_plugin_service_desc,
    pqx7700_trz_srv_plugin_server_service_desc;

namespace {

struct Figure {
    const char *service;
    // Ids are numbered separately in each direction: in slotwarden_rack, id 1 is get_chassisinfo
    // towards the server and chassisinfo from it. A lookup therefore needs this flag as well as
    // the id.
    bool to_server;
    uint32_t id;
    const char *name;
    uint64_t first_buffer;
};

// Keep one row per service, direction and id. The test counts matching rows, so a message added to
// a service without a row here fails the final count.
const Figure kFigures[] = {
    {"slotwarden_rack", true, 1, "get_chassisinfo", 828},
    {"slotwarden_rack", true, 2, "register_oir_info", 840},
    {"slotwarden_rack", true, 3, "unregister_oir_info", 828},
    {"slotwarden_rack", true, 4, "card_reset", 846},
    {"slotwarden_rack", true, 5, "sync_my_cardinfo", 11537},
    {"slotwarden_rack", true, 6, "notify_card_presence_change", 840},
    {"slotwarden_rack", true, 7, "notify_card_post_code_change", 846},
    {"slotwarden_rack", true, 8, "get_chassis_assigned_mac", 834},
    {"slotwarden_rack", true, 9, "remote_dev_peek_done", 1126},
    {"slotwarden_rack", true, 10, "remote_dev_poke_done", 1126},
    {"slotwarden_rack", true, 11, "get_vmarg_cfg", 846},
    {"slotwarden_rack", true, 12, "set_vmarg_cfg", 852},
    {"slotwarden_rack", true, 13, "get_cardinfo", 828},
    {"slotwarden_rack", true, 14, "register_remote_oir_info", 834},
    {"slotwarden_rack", false, 1, "chassisinfo", 2174},
    {"slotwarden_rack", false, 2, "oir_info", 369992},
    {"slotwarden_rack", false, 3, "unregistered_oir_info", 1096},
    {"slotwarden_rack", false, 4, "card_reset_done", 1120},
    {"slotwarden_rack", false, 5, "sync_my_cardinfo_done", 1096},
    {"slotwarden_rack", false, 6, "set_bios_boot_mode", 834},
    {"slotwarden_rack", false, 7, "chassis_assigned_mac", 1638},
    {"slotwarden_rack", false, 8, "remote_dev_peek", 846},
    {"slotwarden_rack", false, 9, "remote_dev_poke", 852},
    {"slotwarden_rack", false, 10, "get_vmarg_cfg_done", 1126},
    {"slotwarden_rack", false, 11, "set_vmarg_cfg_done", 1126},
    {"slotwarden_rack", false, 12, "cardinfo", 11537},
    {"slotwarden_node", true, 1, "get_cardinfo", 828},
    {"slotwarden_node", true, 2, "register_hw_arb_notif", 828},
    {"slotwarden_node", true, 3, "unregister_hw_arb_notif", 828},
    {"slotwarden_node", true, 4, "dev_peek", 846},
    {"slotwarden_node", true, 5, "dev_poke", 852},
    {"slotwarden_node", true, 6, "card_reset", 846},
    {"slotwarden_node", true, 7, "upgrade_device", 1126},
    {"slotwarden_node", true, 8, "eobc_intf_info_resp", 2674},
    {"slotwarden_node", true, 9, "ce_dom_data", 8998},
    {"slotwarden_node", true, 10, "ce_dom_mac_err_data", 1129},
    {"slotwarden_node", false, 1, "cardinfo", 11537},
    {"slotwarden_node", false, 2, "hw_arb_info", 840},
    {"slotwarden_node", false, 3, "unregistered_hw_arb_notif", 1096},
    {"slotwarden_node", false, 4, "dev_peek_done", 1126},
    {"slotwarden_node", false, 5, "dev_poke_done", 1126},
    {"slotwarden_node", false, 6, "card_reset_done", 1120},
    {"slotwarden_node", false, 7, "upgrade_device_done", 1926},
    {"slotwarden_node", false, 8, "eobc_optics_vendor_info", 834},
    {"pqx7700_trz_srv_plugin", true, 1, "write_req", 1120},
    {"pqx7700_trz_srv_plugin", true, 2, "read_req", 870},
    {"pqx7700_trz_srv_plugin", true, 3, "reset_req", 834},
    {"pqx7700_trz_srv_plugin", true, 4, "mbx_read_req", 1138},
    {"pqx7700_trz_srv_plugin", false, 1, "write_resp", 840},
    {"pqx7700_trz_srv_plugin", false, 2, "read_resp", 1102},
    {"pqx7700_trz_srv_plugin", false, 3, "reset_resp", 834},
    {"pqx7700_trz_srv_plugin", false, 4, "mbx_read_resp", 1102},
};

// Both descriptions of a pair must carry the same plain service name, because rows are matched on
// it; a differing name would match no row and leave the count at zero.
const swd_capi::ServiceDesc *const kServices[] = {
    &slotwarden_rack_service_desc,        &slotwarden_rack_server_service_desc,
    &slotwarden_node_service_desc,        &slotwarden_node_server_service_desc,
    &pqx7700_trz_srv_plugin_service_desc, &pqx7700_trz_srv_plugin_server_service_desc,
};

}  // namespace

TEST(StubTables, EveryMessageHasItsFirstBufferAndNothingElseIsThere) {
    for (const swd_capi::ServiceDesc *svc : kServices) {
        SCOPED_TRACE(svc->name);
        // Soundness comes first because the lookups below rely on these tables. A failure here
        // ends the whole test, so later services are not examined.
        ASSERT_TRUE(swd_capi::service_sound(svc));
        uint32_t seen = 0;
        // Each row is checked twice, once against the client's description and once against the
        // server's, so the two cannot drift apart.
        for (const Figure &f : kFigures) {
            if (std::string(f.service) != svc->name) continue;
            const swd_capi::MsgDesc *m = (f.to_server ? svc->c2s : svc->s2c).find(f.id);
            ASSERT_NE(m, nullptr) << f.name;
            EXPECT_STREQ(m->name, f.name);
            EXPECT_EQ(swd_capi::first_buffer_size(m->rec), f.first_buffer) << f.name;
            seen++;
        }
        EXPECT_EQ(seen, svc->c2s.count + svc->s2c.count);  // the figures cover every message
    }
}

// The largest header the senders count with is the one the header codec can produce.
TEST(StubTables, LargestHeaderIsTheCountedOne) {
    EXPECT_EQ(swd_capi::max_encoding(&vidl_capi_header_desc), uint64_t(CAPI_HEADER_MAX_ENCODED));
}

// The receive path scans a header of up to ten bytes for the limits only once it failed to decode,
// which is right only if the decoder refuses every such header the scan refuses: all of one and
// two bytes, and a spread of well-formed, damaged and truncated ones of three to ten.
TEST(StubTables, ShortHeadersTheLimitsScanRefusesDoNotDecode) {
    auto check = [](const uint8_t *p, uint32_t len) {
        // The implication runs one way: a header the scan accepts passes whatever the decoder
        // makes of it.
        if (swd_capi::header_within_limits(p, len)) return true;
        vidl_capi_header h;
        const int32_t rc = vidl_capi_header_decode_ext(&h, p, len, swd_capi::alloc_fn, nullptr, 0);
        vidl_capi_header_free_ext(&h, swd_capi::free_fn, nullptr, 0);  // a failed decode keeps what it took
        return rc != 0;
    };
    uint32_t refused = 0;
    // The counter is wider than 16 bits so that it can reach 0x10000 and end the loop. The low
    // byte goes first: 0x0A01 gives the bytes 01 0A.
    for (uint32_t v = 0; v < 0x10000; ++v) {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        ASSERT_TRUE(check(b, 1)) << v;
        ASSERT_TRUE(check(b, 2)) << v;
        refused += !swd_capi::header_within_limits(b, 2);
    }
    // Had the scan refused nothing, every check above would have passed without reaching the
    // decoder.
    EXPECT_GT(refused, 0u);
    // The fixed seed repeats the same headers on every run, so a reported n can be reproduced.
    std::mt19937 rng(60);
    for (int n = 0; n < 200000; ++n) {
        uint8_t b[16];
        const uint32_t len = 3 + rng() % 8;
        uint32_t i = 0;
        while (i < len) {  // fields with their own wire types, now and then one that is not
            const uint32_t r = rng();
            static constexpr uint8_t kTypes[4] = {0, 1, 2, 5};
            // One draw in sixteen takes any type from 0 to 7, the rest one of the four listed. For
            // r ending in 0x31 the index is 3, giving type 5; ending in 0x70 it gives type 7.
            const uint8_t type = (r & 15) == 0 ? uint8_t((r >> 4) & 7) : kTypes[(r >> 4) & 3];
            // Field numbers run from 0 to 10, so the largest tag is 10 * 8 + 7 = 87, which still
            // fits a one-byte varint.
            b[i++] = uint8_t(((r >> 8) % 11) << 3 | type);
            const uint32_t more = type == 1 ? 8 : type == 5 ? 4 : 1 + (r >> 12) % 4;
            // A varint gets the continuation bit on all but its last planned byte: with more = 3,
            // the first two have it and the third is left to chance. Stopping at len cuts the last
            // field short, which supplies the truncated headers.
            for (uint32_t j = 0; j < more && i < len; ++j) b[i++] = uint8_t(rng() | (type == 0 && j + 1 < more ? 0x80 : 0));
        }
        if (rng() % 4 == 0) b[rng() % len] = uint8_t(rng());
        ASSERT_TRUE(check(b, len)) << n;
    }
}
