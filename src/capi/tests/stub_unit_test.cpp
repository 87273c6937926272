// The stubs against a scripted transport: framing, handshake states, replies and streams,
// failures, reconnection, and handles destroyed from their own callbacks.
#include "fake_transport.h"
#include "pqx7700_trz_srv_plugin_capi.h"
#include "slotwarden_node_capi.h"
#include "slotwarden_node_capi_server.h"
#include "slotwarden_rack_capi.h"
#include "slotwarden_rack_capi_server.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Lets a test make the stubs' next allocation without exceptions fail.
static bool g_fail_next_alloc = false;
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    if (g_fail_next_alloc) {
        g_fail_next_alloc = false;
        return nullptr;
    }
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

struct Reply {
    bool has_msg;
    uint8_t last;
    int32_t status;
    void *ctx;
    uint32_t value;  // a field of the record, where the test needs one
};

struct Log {
    std::vector<int32_t> connect, disconnect, error;
    std::vector<Reply> replies;
    std::vector<uint32_t> requests;  // xids of requests handed to handlers
    bool destroy_in_callback = false;
    bool keep = false;
    vidl_oir_info kept{};
    slotwarden_rack_handle *client = nullptr;
} g;

void *alloc(uint64_t n, void *) { return malloc(n); }
void release(void *p, void *) { free(p); }

vidl_vipc_endpoint ep(uint32_t addr, uint32_t port) {
    vidl_vipc_endpoint e{};
    vipc_endpoint_set(&e, addr, port);
    return e;
}

// ---- client side ---------------------------------------------------------------------------------

void on_connect(slotwarden_rack_handle *h, int32_t status, void *) {
    g.connect.push_back(status);
    if (g.destroy_in_callback) {
        EXPECT_EQ(slotwarden_rack_handle_destroy(h), 0);
        EXPECT_EQ(slotwarden_rack_handle_destroy(h), 0);  // already going: nothing more
        g.client = nullptr;
    }
}
void on_disconnect(slotwarden_rack_handle *, int32_t status, void *) { g.disconnect.push_back(status); }
void on_error(slotwarden_rack_handle *, int32_t code) { g.error.push_back(code); }
void on_oir(slotwarden_rack_handle *h, vidl_oir_info_msg *m, uint8_t last, int32_t status, void *ctx) {
    g.replies.push_back({m != nullptr, last, status, ctx, m != nullptr ? m->rec.trigger : 0});
    if (m != nullptr && g.keep) {
        m->keep = 1;
        g.kept = m->rec;
    }
    if (g.destroy_in_callback) {
        EXPECT_EQ(slotwarden_rack_handle_destroy(h), 0);
        g.client = nullptr;
    }
}
void on_ack(slotwarden_rack_handle *, vidl_swd_req_ack_msg *m, uint8_t last, int32_t status, void *ctx) {
    g.replies.push_back({m != nullptr, last, status, ctx, m != nullptr ? uint32_t(m->rec.status) : 0});
}
void on_bios(slotwarden_rack_handle *, vidl_bios_boot_mode_msg *m) {
    g.replies.push_back({m != nullptr, 1, 0, nullptr, m != nullptr ? m->rec.boot_mode : 0});
}

struct RackClient : ::testing::Test {
    fake::Transport *t = nullptr;
    int ctx = 0;

    void SetUp() override {
        fake::reset();
        g = Log{};
        ASSERT_EQ(slotwarden_rack_handle_create(&g.client, fake::loop(), &ctx), 0);
        t = fake::last();
        slotwarden_rack_set_connect_callback(g.client, on_connect);
        slotwarden_rack_set_disconnect_callback(g.client, on_disconnect);
        slotwarden_rack_set_error_callback(g.client, on_error);
        slotwarden_rack_set_oir_info_callback(g.client, on_oir);
        slotwarden_rack_set_unregistered_oir_info_callback_for_unregister_oir_info(g.client, on_ack);
        slotwarden_rack_set_set_bios_boot_mode_callback(g.client, on_bios);
    }
    void TearDown() override {
        if (g.client != nullptr) {
            EXPECT_EQ(slotwarden_rack_handle_destroy(g.client), 0);
        }
        fake::reset();
    }
    void start() {
        auto e = ep(0x7F000001u, 5000);
        ASSERT_EQ(slotwarden_rack_connect_with_endpoint(g.client, &e, &ctx), 0);
        fake::connected(t);
    }
    void establish() {
        start();
        ASSERT_TRUE(fake::deliver(t, fake::handshake("slotwarden_rack")));
        ASSERT_EQ(g.connect, std::vector<int32_t>{0});
        g.connect.clear();
        t->sent.clear();
    }
    uint32_t last_xid() {
        vidl_capi_header h;
        EXPECT_TRUE(fake::parse(t->sent.back(), &h, nullptr));
        uint32_t xid = h.xid;
        vidl_capi_header_free_ext(&h, release, nullptr, 0);
        return xid;
    }
    std::vector<uint8_t> oir_reply(uint32_t xid, uint8_t last, int32_t status, uint32_t trigger) {
        vidl_oir_info rec{};
        rec.trigger = trigger;
        vidl_bit_set(rec.present, VIDL_OIR_INFO_TRIGGER_BIT);
        fake::Hdr h;
        h.msg_id = 2;
        h.xid = xid;
        h.reply = true;
        h.last = last;
        h.status = status;
        return fake::frame(h, &vidl_oir_info_desc, &rec);
    }
};

// The client's handshake names the service and carries its address, version and identity; an
// empty-record request is the length word and a header of msg_id and xid alone.
TEST_F(RackClient, HandshakeAndEmptyRecordRequestFrames) {
    start();
    ASSERT_EQ(t->sent.size(), 1u);
    vidl_capi_header h;
    ASSERT_TRUE(fake::parse(t->sent[0], &h, nullptr));
    EXPECT_EQ(h.msg_id, CAPI_INIT_MSG_ID);
    EXPECT_STREQ(h.service_name, "slotwarden_rack");
    EXPECT_STREQ(h.version, "0.0.1");
    EXPECT_EQ(h.ip_addr, 0x7F000002u);
    vidl_capi_header_free_ext(&h, release, nullptr, 0);
    EXPECT_EQ(t->options[VIPC_OPT_MODE], 1u);
    EXPECT_EQ(t->options[VIPC_OPT_KIND], 4u);

    ASSERT_TRUE(fake::deliver(t, fake::handshake("slotwarden_rack")));
    EXPECT_EQ(g.connect, std::vector<int32_t>{0});
    EXPECT_EQ(slotwarden_rack_get_pid(g.client), 4242);
    EXPECT_EQ(slotwarden_rack_get_remote_ip(g.client), 0x7F000009u);
    EXPECT_STREQ(slotwarden_rack_get_server_argv0(g.client), "/usr/bin/peer");
    EXPECT_STREQ(slotwarden_rack_get_server_version(g.client), "0.0.1");

    vidl_get_chassisinfo req{};
    ASSERT_EQ(slotwarden_rack_get_chassisinfo(g.client, &req, nullptr), 0);
    const auto &m = t->sent.back();
    std::vector<uint8_t> payload;
    ASSERT_TRUE(fake::parse(m, &h, &payload));
    uint32_t hl = uint32_t(m[0]) << 24 | uint32_t(m[1]) << 16 | uint32_t(m[2]) << 8 | m[3];
    EXPECT_EQ(m.size(), 4 + hl);
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(h.msg_id, 1u);
    EXPECT_NE(h.xid, 0u);
    EXPECT_EQ(h.present[0], (1u << VIDL_CAPI_HEADER_MSG_ID_BIT) | (1u << VIDL_CAPI_HEADER_XID_BIT));
    EXPECT_EQ(h.present[1], 0u);
    vidl_capi_header_free_ext(&h, release, nullptr, 0);
}

// What a sender returns: not connected, transport refusals, and the one re-encoding.
TEST_F(RackClient, SenderResults) {
    vidl_card_reset reset{};
    EXPECT_EQ(slotwarden_rack_card_reset(g.client, &reset, nullptr), -1);  // not connected
    EXPECT_TRUE(t->sent.empty());
    establish();
    const struct {
        int transport;
        int32_t want;
    } cases[] = {{0, 0}, {-EAGAIN, -1}, {-2, -1}, {-EPIPE, -3}, {-ENOTCONN, -3}};
    int accepted_ctx = 0, refused_ctx = 0;
    uint32_t accepted_xid = 0;
    for (const auto &c : cases) {
        t->send_rc = c.transport;
        EXPECT_EQ(slotwarden_rack_card_reset(g.client, &reset, c.want == 0 ? &accepted_ctx : &refused_ctx), c.want)
            << c.transport;
        if (c.want == 0) accepted_xid = last_xid();
    }
    t->send_rc = 0;
    EXPECT_EQ(slotwarden_rack_card_reset(g.client, nullptr, nullptr), -1);
    // A refused request leaves no entry: of every xid a reply could name, only the accepted
    // request's reaches the callback, with that request's context.
    slotwarden_rack_set_card_reset_done_callback(
        g.client, [](slotwarden_rack_handle *, vidl_card_reset_done_msg *m, uint8_t last, int32_t status, void *ctx) {
            g.replies.push_back({m != nullptr, last, status, ctx, 0});
        });
    vidl_card_reset_done done{};
    std::vector<uint32_t> answered;
    for (uint32_t xid = 1; xid < 64; ++xid) {
        fake::Hdr h{4, xid, true, true, 0, 1};
        size_t before = g.replies.size();
        ASSERT_TRUE(fake::deliver(t, fake::frame(h, &vidl_card_reset_done_desc, &done)));
        if (g.replies.size() != before) answered.push_back(xid);
    }
    EXPECT_EQ(answered, std::vector<uint32_t>{accepted_xid});
    ASSERT_EQ(g.replies.size(), 1u);
    EXPECT_EQ(g.replies[0].ctx, &accepted_ctx);
    EXPECT_TRUE(g.replies[0].has_msg);
}

// A string too long for the first buffer takes the second round; a record no peer could take is
// refused.
TEST(NodeClient, LongRecordsTakeTheSecondRound) {
    fake::reset();
    slotwarden_node_handle *h = nullptr;
    ASSERT_EQ(slotwarden_node_handle_create(&h, fake::loop(), nullptr), 0);
    fake::Transport *t = fake::last();
    auto e = ep(0x7F000001u, 5001);
    ASSERT_EQ(slotwarden_node_connect_with_endpoint(h, &e, nullptr), 0);
    fake::connected(t);
    ASSERT_TRUE(fake::deliver(t, fake::handshake("slotwarden_node")));

    std::string path(3000, 'p');
    vidl_upgrade_device up{};
    up.image_path = path.data();
    vidl_bit_set(up.present, VIDL_UPGRADE_DEVICE_IMAGE_PATH_BIT);
    ASSERT_EQ(slotwarden_node_upgrade_device(h, &up, nullptr), 0);
    vidl_capi_header hdr;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(fake::parse(t->sent.back(), &hdr, &payload));
    EXPECT_EQ(hdr.msg_id, 7u);
    vidl_upgrade_device got{};
    ASSERT_EQ(vidl_engine_decode_owned(&vidl_upgrade_device_desc, &got, payload.data(), payload.size(), alloc,
                                       release, nullptr, 0), 0);
    EXPECT_EQ(std::string(got.image_path), path);
    vidl_upgrade_device_free_ext(&got, release, nullptr, 0);
    vidl_capi_header_free_ext(&hdr, release, nullptr, 0);

    std::vector<uint8_t> big(5u << 20, 0xAB);
    vidl_ce_dom_mac_err err{};
    std::string text(big.begin(), big.end());
    err.text_4 = text.data();
    vidl_bit_set(err.present, VIDL_CE_DOM_MAC_ERR_TEXT_4_BIT);
    size_t sent = t->sent.size();
    EXPECT_EQ(slotwarden_node_ce_dom_mac_err_data(h, &err), -1);
    EXPECT_EQ(t->sent.size(), sent);
    EXPECT_EQ(slotwarden_node_handle_destroy(h), 0);
    fake::reset();
}

// Every way the handshake can go, and what the handle does next (the handshake deadline passing
// afterwards changes nothing). Automatic reconnections always wait the reconnect delay.
TEST_F(RackClient, HandshakeStates) {
    struct Case {
        const char *what;
        std::vector<uint8_t> frame;
        std::vector<int32_t> connect;
        int silent;
    };
    fake::Hdr reply{4, 1, true, true, 0, 1};
    std::vector<uint8_t> junk_header = {0, 0, 0, 2, 0x2A, 50};
    // A service name the decoder has taken before the field after it fails (wire type 7): what it
    // took is released, in a header short enough to go to the decoder unscanned and in a longer one.
    std::vector<uint8_t> text_then_junk = {0, 0, 0, 5, 0x2A, 2, 'a', 'b', 0x0F};
    std::vector<uint8_t> long_text_then_junk = {0, 0, 0, 13, 0x2A, 10, 's', 'l', 'o', 't', 'w', 'a', 'r', 'd', 'e', 'n', 0x0F};
    const Case cases[] = {
        {"accepted", fake::handshake("slotwarden_rack"), {0}, 0},
        {"other service", fake::handshake("slotwarden_node"), {}, 1},
        {"reply first", fake::frame(reply), {-18}, 1},
        {"bad header", junk_header, {-7}, 1},
        {"text, then a bad field", text_then_junk, {-7}, 1},
        {"longer text, then a bad field", long_text_then_junk, {-7}, 1},
        {"server silent", {}, {-ETIMEDOUT}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        start();
        if (!c.frame.empty()) {
            ASSERT_TRUE(fake::deliver(t, c.frame));
        }
        fake::fire_timers();
        EXPECT_EQ(g.connect, c.connect);
        EXPECT_EQ(t->silent_disconnects, c.silent);
        if (c.silent != 0) {
            ASSERT_EQ(t->connects, 2);
            EXPECT_EQ(t->connect_delays.back(), 1000u);
        } else {
            EXPECT_EQ(t->connects, 1);
        }
    }
    // A failed attempt reports the transport's error and waits before the next one.
    TearDown();
    SetUp();
    auto e = ep(0x7F000001u, 5000);
    ASSERT_EQ(slotwarden_rack_connect_with_endpoint(g.client, &e, &ctx), 0);
    t->connecting = false;
    fake::event(t, VIPC_EV_CONNECTED, -ECONNREFUSED);
    EXPECT_EQ(g.connect, std::vector<int32_t>{-ECONNREFUSED});
    EXPECT_EQ(slotwarden_rack_get_error_code(g.client), -ECONNREFUSED);
    EXPECT_EQ(t->connect_delays, (std::vector<uint32_t>{0, 1000}));
}

// A stream: replies with last 0 keep the entry, last 1 ends it, later ones are dropped. A negative
// status gives no record and is stored; an unknown xid and a reply of the wrong kind reach nobody.
TEST_F(RackClient, RepliesStreamsAndStatus) {
    establish();
    vidl_register_oir_info reg{};
    int req_ctx = 0;
    ASSERT_EQ(slotwarden_rack_register_oir_info(g.client, &reg, &req_ctx), 0);
    uint32_t xid = last_xid();
    for (uint8_t last : {0, 0, 1, 1}) ASSERT_TRUE(fake::deliver(t, oir_reply(xid, last, 0, 7)));
    ASSERT_EQ(g.replies.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(g.replies[i].has_msg);
        EXPECT_EQ(g.replies[i].last, i == 2 ? 1 : 0);
        EXPECT_EQ(g.replies[i].ctx, &req_ctx);
        EXPECT_EQ(g.replies[i].value, 7u);
    }

    g.replies.clear();
    ASSERT_EQ(slotwarden_rack_register_oir_info(g.client, &reg, &req_ctx), 0);
    xid = last_xid();
    ASSERT_TRUE(fake::deliver(t, oir_reply(xid + 100, 1, 0, 1)));  // unknown xid
    EXPECT_TRUE(g.replies.empty());
    ASSERT_TRUE(fake::deliver(t, oir_reply(xid, 1, -5, 0)));
    ASSERT_EQ(g.replies.size(), 1u);
    EXPECT_FALSE(g.replies[0].has_msg);
    EXPECT_EQ(g.replies[0].status, -5);
    EXPECT_EQ(slotwarden_rack_get_error_code(g.client), -5);
    ASSERT_TRUE(fake::deliver(t, oir_reply(xid, 1, 0, 1)));  // the entry is gone
    EXPECT_EQ(g.replies.size(), 1u);

    // An oir_info answering an unregister request finds an empty cell but still ends the entry;
    // the unregister reply that follows is then dropped.
    g.replies.clear();
    vidl_unregister_oir_info unreg{};
    ASSERT_EQ(slotwarden_rack_unregister_oir_info(g.client, &unreg, nullptr), 0);
    xid = last_xid();
    ASSERT_TRUE(fake::deliver(t, oir_reply(xid, 1, 0, 1)));
    vidl_swd_req_ack ack{};
    fake::Hdr h{3, xid, true, true, 0, 1};
    ASSERT_TRUE(fake::deliver(t, fake::frame(h, &vidl_swd_req_ack_desc, &ack)));
    EXPECT_TRUE(g.replies.empty());

    // A notification reaches its handler; a message id the service lacks is dropped quietly.
    vidl_bios_boot_mode bios{};
    bios.boot_mode = 4;
    vidl_bit_set(bios.present, VIDL_BIOS_BOOT_MODE_BOOT_MODE_BIT);
    ASSERT_TRUE(fake::deliver(t, fake::frame({6, 0, false, false, 0, 1}, &vidl_bios_boot_mode_desc, &bios)));
    ASSERT_TRUE(fake::deliver(t, fake::frame({77, 1, true, false, 0, 1})));
    ASSERT_EQ(g.replies.size(), 1u);
    EXPECT_EQ(g.replies[0].value, 4u);
    EXPECT_TRUE(g.error.empty());
    EXPECT_EQ(t->silent_disconnects + t->disconnects, 0);
}

// Frames that do not hold together are dropped; a payload that does not decode is an error and
// the connection is made again after the delay.
TEST_F(RackClient, MalformedFrames) {
    establish();
    vidl_register_oir_info reg{};
    ASSERT_EQ(slotwarden_rack_register_oir_info(g.client, &reg, nullptr), 0);
    uint32_t xid = last_xid();
    auto lying = oir_reply(xid, 0, 0, 1);
    lying[3] = uint8_t(lying.size());  // header length beyond the message
    ASSERT_TRUE(fake::deliver(t, lying));
    ASSERT_TRUE(fake::deliver(t, {0, 0, 0}));
    EXPECT_TRUE(g.replies.empty());
    EXPECT_TRUE(g.error.empty());

    auto bad = oir_reply(xid, 1, 0, 1);
    bad.push_back(0x12);  // field 2 announced with a length and nothing behind it
    bad.push_back(0x40);
    ASSERT_TRUE(fake::deliver(t, bad));
    EXPECT_TRUE(g.replies.empty());
    EXPECT_EQ(g.error, std::vector<int32_t>{-8});
    EXPECT_EQ(slotwarden_rack_get_error_code(g.client), -8);
    EXPECT_EQ(t->silent_disconnects, 1);
    EXPECT_EQ(t->connect_delays.back(), 1000u);

    // A header that does not decode on an established connection: the error, then the ordinary
    // loss (disconnect callback) and one reconnection after the delay.
    fake::connected(t);
    ASSERT_TRUE(fake::deliver(t, fake::handshake("slotwarden_rack")));
    int connects = t->connects;
    ASSERT_TRUE(fake::deliver(t, {0, 0, 0, 2, 0x2A, 50}));
    EXPECT_EQ(g.error, (std::vector<int32_t>{-8, -7}));
    EXPECT_EQ(t->disconnects, 1);
    fake::run_delayed();
    EXPECT_EQ(g.disconnect, std::vector<int32_t>{0});
    EXPECT_EQ(t->connects, connects + 1);
    EXPECT_EQ(t->connect_delays.back(), 1000u);
}

// A failed send or receive is reported and the client keeps its connection.
TEST_F(RackClient, TransferFailuresKeepTheConnection) {
    establish();
    fake::event(t, VIPC_EV_SENT, -EPIPE);
    fake::event(t, VIPC_EV_RECEIVED, -EIO);
    EXPECT_EQ(g.error, (std::vector<int32_t>{-9, -10}));
    EXPECT_EQ(t->disconnects + t->silent_disconnects, 0);
    EXPECT_TRUE(t->connected);
}

// A callback that sets keep owns what the record holds.
TEST_F(RackClient, KeepHandsTheRecordOver) {
    establish();
    vidl_register_oir_info reg{};
    ASSERT_EQ(slotwarden_rack_register_oir_info(g.client, &reg, nullptr), 0);
    vidl_oir_info rec{};
    vidl_oir_info_entry entry{};
    std::string text = "kept text";
    entry.text = text.data();
    vidl_bit_set(entry.present, VIDL_OIR_INFO_ENTRY_TEXT_BIT);
    rec.entries = &entry;
    rec.entries_count = 1;
    vidl_bit_set(rec.present, VIDL_OIR_INFO_ENTRIES_BIT);
    g.keep = true;
    ASSERT_TRUE(fake::deliver(t, fake::frame({2, last_xid(), true, true, 0, 0}, &vidl_oir_info_desc, &rec)));
    ASSERT_EQ(g.kept.entries_count, 1u);
    EXPECT_STREQ(g.kept.entries[0].text, "kept text");  // still ours after the callback
    vidl_oir_info_free_ext(&g.kept, release, nullptr, 0);
}

// A nested record that comes again replaces the earlier one, which owned memory: such a frame is
// taken whole, the later record's values delivered, nothing of the earlier one left behind.
TEST_F(RackClient, RepeatedNestedRecordReplacesTheEarlierOne) {
    establish();
    vidl_register_oir_info reg{};
    ASSERT_EQ(slotwarden_rack_register_oir_info(g.client, &reg, nullptr), 0);
    auto entry_bytes = [](const char *pid) {
        vidl_oir_info_entry e{};
        e.cardinfo.pid = const_cast<char *>(pid);
        vidl_bit_set(e.cardinfo.present, VIDL_CARDINFO_PID_BIT);
        vidl_bit_set(e.present, VIDL_OIR_INFO_ENTRY_CARDINFO_BIT);
        std::vector<uint8_t> b(vidl_oir_info_entry_encode_ext(&e, nullptr, 0, nullptr, nullptr, 0));
        vidl_oir_info_entry_encode_ext(&e, b.data(), b.size(), nullptr, nullptr, 0);
        return b;
    };
    std::vector<uint8_t> entry = entry_bytes("PQX-FIRST"), again = entry_bytes("PQX-SECOND");
    entry.insert(entry.end(), again.begin(), again.end());  // one entry, its card information twice
    ASSERT_LT(entry.size(), 128u);
    std::vector<uint8_t> msg = fake::frame({2, last_xid(), true, true, 0, 1});
    msg.push_back(0x12);  // entries: field 2, length-delimited
    msg.push_back(uint8_t(entry.size()));
    msg.insert(msg.end(), entry.begin(), entry.end());
    g.keep = true;
    ASSERT_TRUE(fake::deliver(t, msg));
    ASSERT_EQ(g.replies.size(), 1u);
    EXPECT_TRUE(g.replies[0].has_msg);
    EXPECT_TRUE(g.error.empty());
    ASSERT_EQ(g.kept.entries_count, 1u);
    EXPECT_STREQ(g.kept.entries[0].cardinfo.pid, "PQX-SECOND");
    vidl_oir_info_free_ext(&g.kept, release, nullptr, 0);
}

// Losing the connection drops every waiting request silently and reconnects after the delay;
// after a disconnect by the user it does not.
TEST_F(RackClient, LossAndUserDisconnect) {
    establish();
    vidl_register_oir_info reg{};
    ASSERT_EQ(slotwarden_rack_register_oir_info(g.client, &reg, nullptr), 0);
    uint32_t xid = last_xid();
    t->connected = false;
    fake::event(t, VIPC_EV_DISCONNECTED);
    EXPECT_EQ(g.disconnect, std::vector<int32_t>{0});
    EXPECT_TRUE(g.replies.empty());
    ASSERT_EQ(t->connects, 2);
    EXPECT_EQ(t->connect_delays.back(), 1000u);
    fake::connected(t);
    ASSERT_TRUE(fake::deliver(t, fake::handshake("slotwarden_rack")));
    ASSERT_TRUE(fake::deliver(t, oir_reply(xid, 0, 0, 1)));  // the old entry went with the loss
    EXPECT_TRUE(g.replies.empty());

    // Lost while the handshake was pending: the connect callback hears of it.
    t->connected = false;
    fake::event(t, VIPC_EV_DISCONNECTED, -EPIPE);
    EXPECT_EQ(g.disconnect, (std::vector<int32_t>{0, -1}));
    fake::connected(t);
    fake::event(t, VIPC_EV_DISCONNECTED);
    EXPECT_EQ(g.connect, (std::vector<int32_t>{0, -1}));

    int before = t->connects;
    t->connecting = false;
    fake::connected(t);
    ASSERT_TRUE(fake::deliver(t, fake::handshake("slotwarden_rack")));
    ASSERT_EQ(slotwarden_rack_disconnect(g.client, nullptr), 0);
    fake::run_delayed();
    EXPECT_EQ(g.disconnect.back(), 0);
    EXPECT_EQ(t->connects, before);
}

// A handle destroyed from its own callbacks is released after the event, not under it.
TEST_F(RackClient, DestroyInsideCallbacks) {
    g.destroy_in_callback = true;
    start();
    ASSERT_TRUE(fake::deliver(t, fake::handshake("slotwarden_rack")));
    EXPECT_EQ(g.client, nullptr);
    EXPECT_TRUE(t->destroyed);
    EXPECT_GE(fake::run_delayed(), 1);  // the release, after the event

    g = Log{};
    ASSERT_EQ(slotwarden_rack_handle_create(&g.client, fake::loop(), nullptr), 0);
    t = fake::last();
    slotwarden_rack_set_connect_callback(g.client, on_connect);
    slotwarden_rack_set_oir_info_callback(g.client, on_oir);
    establish();
    g.destroy_in_callback = true;
    vidl_register_oir_info reg{};
    ASSERT_EQ(slotwarden_rack_register_oir_info(g.client, &reg, nullptr), 0);
    ASSERT_TRUE(fake::deliver(t, oir_reply(last_xid(), 1, 0, 3)));  // last 1 after the destroy
    EXPECT_EQ(g.replies.size(), 1u);

    testing::internal::CaptureStderr();
    EXPECT_EQ(slotwarden_rack_handle_destroy(nullptr), -1);
    EXPECT_EQ(pqx7700_trz_srv_plugin_handle_destroy(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "slotwarden_rack_handle_destroy() invoked on NULL handle.\n"
              "pqx7700_trz_srv_plugin_handle_destroy() invoked on NULL handle.\n");
}

// The built-in endpoint filter: keep a connection whose endpoint is still published, otherwise
// move to the last one listed; when idle take the first; an empty list disconnects.
TEST_F(RackClient, BuiltinEndpointFilter) {
    ASSERT_EQ(slotwarden_rack_connect(g.client, &ctx), 0);
    ASSERT_NE(fake::ds()->connect_cb, nullptr);
    fake::ds()->connect_cb(reinterpret_cast<ferrowel_ds_handle_t *>(fake::ds()), 0, fake::ds()->connect_ctx);
    EXPECT_EQ(fake::ds()->queries, std::vector<std::string>{"slotwarden_rack"});
    fake::ds()->registered_cb(reinterpret_cast<ferrowel_ds_handle_t *>(fake::ds()), nullptr, 1, -1,
                              fake::ds()->connect_ctx);
    EXPECT_EQ(g.error, std::vector<int32_t>{-13});

    auto announce = [&](std::vector<uint32_t> ports) {
        std::vector<std::vector<uint8_t>> bufs;
        std::vector<vidl_ds_service_entry> entries(ports.size());
        for (size_t i = 0; i < ports.size(); ++i) {
            auto e = ep(0x7F000001u, ports[i]);
            bufs.emplace_back(16);
            entries[i].endpoint = bufs.back().data();
            entries[i].endpoint_size = vidl_vipc_endpoint_encode_ext(&e, bufs.back().data(), 16, nullptr, nullptr, 0);
        }
        vidl_ds_service_publish_info info{};
        info.entries = entries.data();
        info.entries_count = uint32_t(entries.size());
        fake::ds()->notify_cb(reinterpret_cast<ferrowel_ds_handle_t *>(fake::ds()), &info);
    };
    announce({6001, 6002});
    EXPECT_EQ(t->connects, 1);
    EXPECT_EQ(t->remote.port, 6001u);
    fake::connected(t);
    announce({6003, 6001});
    EXPECT_EQ(t->disconnects, 0);
    announce({6004, 6005});
    EXPECT_EQ(t->disconnects, 1);
    EXPECT_EQ(t->remote.port, 6005u);
    announce({});
    EXPECT_EQ(t->disconnects, 2);
    EXPECT_FALSE(t->have_remote);
}

// ---- server side ---------------------------------------------------------------------------------

struct SvLog {
    std::vector<int32_t> connect, disconnect, error;
    std::vector<std::pair<bool, uint32_t>> resets;  // record present, xid
    std::vector<Reply> peeks;
    std::vector<slotwarden_rack_server_handle *> error_servers;  // the server argument of each error
    slotwarden_rack_client_handle *conn = nullptr;
} sv;

void sv_connect(slotwarden_rack_client_handle *c, slotwarden_rack_server_handle *, int32_t status) {
    sv.connect.push_back(status);
    sv.conn = c;
}
void sv_disconnect(slotwarden_rack_client_handle *, int32_t status) { sv.disconnect.push_back(status); }
void sv_error(slotwarden_rack_client_handle *, slotwarden_rack_server_handle *s, int32_t code) {
    sv.error.push_back(code);
    sv.error_servers.push_back(s);
}
void sv_reset(slotwarden_rack_client_handle *, vidl_card_reset_msg *m, uint32_t xid) {
    sv.resets.push_back({m != nullptr, xid});
}
void sv_peek_done(slotwarden_rack_client_handle *, vidl_dev_peek_done_msg *m, uint8_t last, int32_t status,
                  void *ctx) {
    sv.peeks.push_back({m != nullptr, last, status, ctx, m != nullptr ? m->rec.data : 0});
}

struct RackServer : ::testing::Test {
    slotwarden_rack_server_handle *s = nullptr;
    fake::Transport *listener = nullptr;

    void SetUp() override {
        fake::reset();
        sv = SvLog{};
        ASSERT_EQ(slotwarden_rack_server_handle_create(&s, fake::loop(), nullptr), 0);
        listener = fake::last();
        EXPECT_EQ(listener->name, "slotwarden_rack_server");
        slotwarden_rack_server_set_connect_callback(s, sv_connect);
        slotwarden_rack_server_set_disconnect_callback(s, sv_disconnect);
        slotwarden_rack_server_set_error_callback(s, sv_error);
        slotwarden_rack_server_set_remote_dev_peek_done_callback_for_remote_dev_peek(s, sv_peek_done);
        ferrowel_ds_activation act = FERROWEL_DS_ACTIVATION_INIT;
        act.scope = VIPC_SCOPE_RACK;
        ASSERT_EQ(slotwarden_rack_server_activate(s, &act), 0);
    }
    void TearDown() override {
        if (sv.conn != nullptr) slotwarden_rack_client_handle_destroy(sv.conn);
        EXPECT_EQ(slotwarden_rack_server_handle_destroy(s), 0);
        fake::reset();
    }
    fake::Transport *established() {
        fake::Transport *c = fake::accept(listener);
        EXPECT_TRUE(fake::deliver(c, fake::handshake("slotwarden_rack")));
        return c;
    }
    static std::vector<uint8_t> reset_req(uint32_t xid, int32_t status = 0) {
        vidl_card_reset r{};
        r.slot = 3;
        vidl_bit_set(r.present, VIDL_CARD_RESET_SLOT_BIT);
        fake::Hdr h{4, xid, true, status != 0, status, 1};
        return fake::frame(h, &vidl_card_reset_desc, &r);
    }
};

// Accept sends the server's handshake; a client that talks before its own handshake, names
// another service or stays silent, or one that gets no record, is closed without the application
// hearing of it.
TEST_F(RackServer, HandshakeGate) {
    EXPECT_EQ(listener->options[VIPC_OPT_REACH], uintptr_t(VIPC_REACH_CHASSIS));
    EXPECT_EQ(fake::ds()->published, 0);
    fake::ds()->connect_cb(reinterpret_cast<ferrowel_ds_handle_t *>(fake::ds()), 0, fake::ds()->connect_ctx);
    EXPECT_EQ(fake::ds()->published, 1);

    slotwarden_rack_server_set_card_reset_callback(s, sv_reset);
    const struct {
        const char *what;
        std::vector<uint8_t> first;  // empty: say nothing until the timeout
    } gate[] = {{"request first", reset_req(5)}, {"other service", fake::handshake("slotwarden_node")}, {"silent", {}}};
    for (const auto &c : gate) {
        SCOPED_TRACE(c.what);
        fake::Transport *conn = fake::accept(listener);
        vidl_capi_header h;
        ASSERT_TRUE(fake::parse(conn->sent.at(0), &h, nullptr));
        EXPECT_STREQ(h.service_name, "slotwarden_rack");
        vidl_capi_header_free_ext(&h, release, nullptr, 0);
        if (c.first.empty()) {
            fake::fire_timers();
        } else {
            ASSERT_TRUE(fake::deliver(conn, c.first));
        }
        EXPECT_TRUE(conn->destroyed);
    }
    // No record for a new connection: it is closed, not left hanging.
    g_fail_next_alloc = true;
    EXPECT_TRUE(fake::accept(listener)->destroyed);
    EXPECT_FALSE(g_fail_next_alloc);
    EXPECT_TRUE(sv.connect.empty());
    EXPECT_TRUE(sv.resets.empty());

    fake::Transport *conn = established();
    EXPECT_EQ(sv.connect, std::vector<int32_t>{0});
    EXPECT_EQ(slotwarden_rack_client_get_pid(sv.conn), 4242);
    EXPECT_STREQ(slotwarden_rack_client_get_client_argv0(sv.conn), "/usr/bin/peer");
    fake::fire_timers();  // established: the handshake timer no longer applies
    EXPECT_FALSE(conn->destroyed);
}

// Requests reach the handler the connection was accepted with; a negative status gives no record;
// a payload that does not decode closes the connection.
TEST_F(RackServer, RequestsAndLateHandlers) {
    slotwarden_rack_server_set_card_reset_callback(s, sv_reset);
    fake::Transport *conn = established();
    slotwarden_rack_client_handle *first = sv.conn;
    slotwarden_rack_server_set_card_reset_callback(s, nullptr);  // later registrations: not for it
    ASSERT_TRUE(fake::deliver(conn, reset_req(7)));
    ASSERT_TRUE(fake::deliver(conn, reset_req(8, -3)));
    ASSERT_EQ(sv.resets.size(), 2u);
    EXPECT_EQ(sv.resets[0], std::make_pair(true, 7u));
    EXPECT_EQ(sv.resets[1], std::make_pair(false, 8u));
    EXPECT_EQ(slotwarden_rack_client_get_error_code(first), -3);

    fake::Transport *conn2 = established();  // accepted after the change: no handler
    ASSERT_TRUE(fake::deliver(conn2, reset_req(9)));
    EXPECT_EQ(sv.resets.size(), 2u);
    slotwarden_rack_client_handle_destroy(sv.conn);
    sv.conn = first;

    auto bad = reset_req(10);
    bad.push_back(0x08);  // a varint cut short
    ASSERT_TRUE(fake::deliver(conn, bad));
    EXPECT_EQ(sv.error, std::vector<int32_t>{-8});
    EXPECT_EQ(conn->disconnects, 1);
    fake::run_delayed();
    EXPECT_EQ(sv.disconnect, std::vector<int32_t>{0});
}

// A failed send or receive on an accepted connection is reported and closes it.
TEST_F(RackServer, TransferFailuresCloseTheConnection) {
    const struct {
        int ev;
        int32_t code;
    } cases[] = {{VIPC_EV_SENT, -9}, {VIPC_EV_RECEIVED, -10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        sv.error.clear();
        fake::Transport *conn = established();
        fake::event(conn, c.ev, -EIO);
        EXPECT_EQ(sv.error, std::vector<int32_t>{c.code});
        EXPECT_EQ(conn->disconnects, 1);
        fake::run_delayed();
        EXPECT_EQ(sv.disconnect.back(), 0);
        slotwarden_rack_client_handle_destroy(sv.conn);
        sv.conn = nullptr;
        fake::run_delayed();
    }
}

// A server-initiated request: its reply reaches the cell under that request with the request ctx;
// last 1 ends the entry; a reply of the wrong xid reaches nobody.
TEST_F(RackServer, ServerInitiatedRequest) {
    fake::Transport *conn = established();
    vidl_dev_peek peek{};
    int req_ctx = 0;
    ASSERT_EQ(slotwarden_rack_remote_dev_peek(sv.conn, &peek, &req_ctx), 0);
    vidl_capi_header h;
    ASSERT_TRUE(fake::parse(conn->sent.back(), &h, nullptr));
    EXPECT_EQ(h.msg_id, 8u);
    uint32_t xid = h.xid;
    vidl_capi_header_free_ext(&h, release, nullptr, 0);

    vidl_dev_peek_done done{};
    done.data = 0x55;
    vidl_bit_set(done.present, VIDL_DEV_PEEK_DONE_DATA_BIT);
    for (uint32_t x : {xid + 1, xid, xid})
        ASSERT_TRUE(fake::deliver(conn, fake::frame({9, x, true, true, 0, 1}, &vidl_dev_peek_done_desc, &done)));
    ASSERT_EQ(sv.peeks.size(), 1u);
    EXPECT_EQ(sv.peeks[0].ctx, &req_ctx);
    EXPECT_EQ(sv.peeks[0].value, 0x55u);
    EXPECT_TRUE(sv.error.empty());

    // A reply sender answers under the client's xid with status and last.
    vidl_card_reset_done rd{};
    ASSERT_EQ(slotwarden_rack_card_reset_done(sv.conn, &rd, 0, -4, 1234), 0);
    ASSERT_TRUE(fake::parse(conn->sent.back(), &h, nullptr));
    EXPECT_EQ(h.msg_id, 4u);
    EXPECT_EQ(h.xid, 1234u);
    EXPECT_EQ(h.status, -4);
    EXPECT_EQ(h.last, 0);
    vidl_capi_header_free_ext(&h, release, nullptr, 0);
}

// Destroying the server destroys the connections still in their handshake and none of the
// established ones; activation failures leave nothing bound or published.
TEST_F(RackServer, DestroyAndActivation) {
    fake::Transport *est = established();
    fake::Transport *waiting = fake::accept(listener);
    ASSERT_EQ(slotwarden_rack_server_handle_destroy(s), 0);
    EXPECT_TRUE(waiting->destroyed);
    EXPECT_FALSE(est->destroyed);
    EXPECT_TRUE(listener->destroyed);
    EXPECT_TRUE(fake::ds()->destroyed);
    fake::run_delayed();
    EXPECT_EQ(slotwarden_rack_client_handle_destroy(sv.conn), 0);
    EXPECT_EQ(slotwarden_rack_client_handle_destroy(sv.conn), 0);  // a second destroy does nothing
    sv.conn = nullptr;
    fake::run_delayed();

    ASSERT_EQ(slotwarden_rack_server_handle_create(&s, fake::loop(), nullptr), 0);
    listener = fake::last();
    ferrowel_ds_activation act = FERROWEL_DS_ACTIVATION_INIT;
    act.endpoint = ep(0xDEAD, 1);  // the fake refuses this bind
    EXPECT_EQ(slotwarden_rack_server_activate(s, &act), -1);
    EXPECT_EQ(slotwarden_rack_server_activate(s, nullptr), -1);
    EXPECT_FALSE(listener->listening);
    EXPECT_EQ(slotwarden_rack_server_get_error_code(s), 0);

    // Activating again republishes the one entry with the new endpoint, scope, instance and
    // copies of the attributes.
    ASSERT_EQ(slotwarden_rack_server_set_service_instance(s, "lc0"), 0);
    std::string text = "slot";
    vidl_ds_attribute attrs[2] = {};
    attrs[0].id = 1;
    attrs[1].id = 2;
    attrs[1].text = text.data();
    for (int round = 0; round < 2; ++round) {
        act.endpoint = ep(0x7F000001u, 7000 + uint32_t(round));
        act.scope = round == 0 ? VIPC_SCOPE_NODE : VIPC_SCOPE_RACK;
        act.attributes = attrs;
        act.attributes_count = uint32_t(round + 1);
        ASSERT_EQ(slotwarden_rack_server_activate(s, &act), 0);
        if (round == 0)  // the directory answers the first activation's connect
            fake::ds()->connect_cb(reinterpret_cast<ferrowel_ds_handle_t *>(fake::ds()), 0, fake::ds()->connect_ctx);
    }
    EXPECT_EQ(fake::ds()->published, 2);
    const vidl_ds_service_publish_info *p = fake::ds()->last_published;
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->service_name, "slotwarden_rack");
    ASSERT_EQ(p->entries_count, 1u);
    const vidl_ds_service_entry &e = p->entries[0];
    vidl_vipc_endpoint got{};
    ASSERT_EQ(vidl_vipc_endpoint_decode_ext(&got, e.endpoint, e.endpoint_size, alloc, nullptr, 0), 0);
    EXPECT_EQ(got.port, 7001u);
    EXPECT_EQ(e.scope, VIPC_SCOPE_RACK);
    EXPECT_STREQ(e.instance, "lc0");
    ASSERT_EQ(e.attributes_count, 2u);
    EXPECT_EQ(e.attributes[1].id, 2u);
    EXPECT_STREQ(e.attributes[1].text, "slot");
    EXPECT_NE(e.attributes[1].text, text.data());
}

// A handshake on an established connection, whatever service it names, is a protocol error: the
// connection is closed the usual way (disconnect callback, the record stays the application's), and
// the application never hears a second connect.
TEST_F(RackServer, RepeatedHandshakeClosesTheConnection) {
    for (const char *name : {"slotwarden_node", "slotwarden_rack"}) {
        SCOPED_TRACE(name);
        sv.connect.clear();
        sv.disconnect.clear();
        fake::Transport *conn = established();
        ASSERT_EQ(sv.connect, std::vector<int32_t>{0});
        testing::internal::CaptureStderr();
        ASSERT_TRUE(fake::deliver(conn, fake::handshake(name)));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("handshake repeated"), std::string::npos);
        EXPECT_FALSE(conn->destroyed);
        EXPECT_EQ(conn->disconnects, 1);
        fake::run_delayed();
        EXPECT_EQ(sv.connect, std::vector<int32_t>{0});
        EXPECT_EQ(sv.disconnect, std::vector<int32_t>{0});
        // The record is still valid: its sender answers (not connected) instead of touching freed memory.
        vidl_card_reset_done rd{};
        EXPECT_EQ(slotwarden_rack_card_reset_done(sv.conn, &rd, 1, 0, 1), -1);
        EXPECT_EQ(slotwarden_rack_client_handle_destroy(sv.conn), 0);
        sv.conn = nullptr;
        fake::run_delayed();
    }
}

// An established connection outlives its server handle: nothing it does afterwards reaches the
// server, and its callbacks get a null server.
TEST_F(RackServer, ConnectionOutlivesItsServer) {
    fake::Transport *conn = established();
    ASSERT_EQ(slotwarden_rack_server_handle_destroy(s), 0);
    fake::run_delayed();  // the server handle is released here
    ASSERT_FALSE(conn->destroyed);
    fake::event(conn, VIPC_EV_SENT, -EIO);
    EXPECT_EQ(sv.error, std::vector<int32_t>{-9});
    EXPECT_EQ(sv.error_servers, std::vector<slotwarden_rack_server_handle *>{nullptr});
    fake::run_delayed();
    EXPECT_EQ(sv.disconnect, std::vector<int32_t>{0});
    conn->connected = true;  // a late handshake on the same record, as a hostile peer would send
    testing::internal::CaptureStderr();
    ASSERT_TRUE(fake::deliver(conn, fake::handshake("slotwarden_node")));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(conn->disconnects, 2);
    fake::run_delayed();
    EXPECT_EQ(sv.connect, std::vector<int32_t>{0});
    EXPECT_EQ(slotwarden_rack_client_handle_destroy(sv.conn), 0);
    sv.conn = nullptr;
    fake::run_delayed();
    ASSERT_EQ(slotwarden_rack_server_handle_create(&s, fake::loop(), nullptr), 0);  // for TearDown
}

// What the transport queues is the encoding, not the worst-case first buffer; a client whose
// backlog is full is closed rather than left to miss what the server sends.
TEST_F(RackServer, QueuedRepliesHoldTheirEncodingAndAFullBacklogCloses) {
    fake::Transport *conn = established();
    vidl_card_reset_done rd{};
    ASSERT_EQ(slotwarden_rack_card_reset_done(sv.conn, &rd, 1, 0, 77), 0);
    ASSERT_EQ(conn->held.size(), conn->sent.size());
    EXPECT_LE(conn->held.back(), conn->sent.back().size() + 32);

    conn->send_rc = -EAGAIN;
    testing::internal::CaptureStderr();
    EXPECT_EQ(slotwarden_rack_card_reset_done(sv.conn, &rd, 1, 0, 78), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("does not take its messages"), std::string::npos);
    EXPECT_EQ(conn->disconnects, 1);
    fake::run_delayed();
    EXPECT_EQ(sv.disconnect, std::vector<int32_t>{0});
}

// ---- paths not covered above ----------------------------------------------------------------------

// Option 4 names the service in the client's handshake and is what the server's must name; options
// 1 and 2 go to the transport, 3 is kept, any other is refused.
TEST_F(RackClient, OptionFourChangesTheHandshakeName) {
    EXPECT_EQ(slotwarden_rack_set_option(g.client, 4, reinterpret_cast<uintptr_t>("rack_alt")), 0);
    EXPECT_EQ(slotwarden_rack_set_option(g.client, 1, reinterpret_cast<uintptr_t>("text")), 0);
    EXPECT_EQ(t->options[1], reinterpret_cast<uintptr_t>("text"));
    EXPECT_EQ(slotwarden_rack_set_option(g.client, 3, reinterpret_cast<uintptr_t>("ds option")), 0);
    EXPECT_EQ(slotwarden_rack_set_option(g.client, 5, 1), -1);
    EXPECT_EQ(slotwarden_rack_set_option(g.client, 0, 1), -1);
    start();
    vidl_capi_header h;
    ASSERT_TRUE(fake::parse(t->sent.at(0), &h, nullptr));
    EXPECT_STREQ(h.service_name, "rack_alt");
    vidl_capi_header_free_ext(&h, release, nullptr, 0);
    ASSERT_TRUE(fake::deliver(t, fake::handshake("slotwarden_rack")));  // no longer the expected name
    EXPECT_TRUE(g.connect.empty());
    EXPECT_EQ(t->silent_disconnects, 1);
    fake::connected(t);
    ASSERT_TRUE(fake::deliver(t, fake::handshake("rack_alt")));
    EXPECT_EQ(g.connect, std::vector<int32_t>{0});
}

// Connecting fails with -1 when there is nothing to connect to or the transport refuses; a
// directory connection that fails keeps its handle, and a later call does not connect again.
TEST_F(RackClient, ConnectFailures) {
    EXPECT_EQ(slotwarden_rack_connect_with_endpoint(g.client, nullptr, nullptr), -1);
    EXPECT_EQ(slotwarden_rack_connect_with_endpoint(nullptr, nullptr, nullptr), -1);
    establish();
    auto e = ep(0x7F000001u, 5001);
    EXPECT_EQ(slotwarden_rack_connect_with_endpoint(g.client, &e, nullptr), -1);  // already connected
    EXPECT_EQ(t->connects, 1);

    fake::ds()->connect_rc = -ECONNREFUSED;
    EXPECT_EQ(slotwarden_rack_connect(g.client, nullptr), -1);
    EXPECT_EQ(fake::ds()->connect_calls, 1);
    EXPECT_EQ(slotwarden_rack_connect(g.client, nullptr), 0);
    EXPECT_EQ(fake::ds()->connect_calls, 1);
    EXPECT_EQ(slotwarden_rack_disconnect(g.client, nullptr), 0);  // and the directory handle goes
    EXPECT_TRUE(fake::ds()->destroyed);
}

// Flow resume reaches the callback on either side, and nothing else happens.
TEST_F(RackClient, FlowResume) {
    static int resumed;
    resumed = 0;
    slotwarden_rack_set_flow_resume_callback(g.client, [](slotwarden_rack_handle *h) {
        EXPECT_EQ(h, g.client);
        resumed++;
    });
    establish();
    fake::event(t, VIPC_EV_FLOW_RESUME);
    fake::event(t, VIPC_EV_FLOW_RESUME, -EIO);  // not a resume
    EXPECT_EQ(resumed, 1);
    EXPECT_TRUE(g.error.empty());
    EXPECT_EQ(t->disconnects + t->silent_disconnects, 0);
}

// Limits the data segment for a scope, so that a large allocation fails the way running out of
// memory does. Not under ASan, whose own allocator aborts instead of failing.
struct DataLimit {
    rlimit saved{};
    bool on = false;
    DataLimit() {
#if defined(__SANITIZE_ADDRESS__)
        return;
#else
        if (getrlimit(RLIMIT_DATA, &saved) != 0) return;
        FILE *f = fopen("/proc/self/status", "r");
        if (f == nullptr) return;
        char line[256];
        unsigned long kb = 0;
        while (fgets(line, sizeof line, f) != nullptr)
            if (sscanf(line, "VmData: %lu kB", &kb) == 1) break;
        fclose(f);
        rlimit low = saved;
        low.rlim_cur = rlim_t(kb + 64 * 1024) * 1024;
        on = kb != 0 && low.rlim_cur < saved.rlim_max && setrlimit(RLIMIT_DATA, &low) == 0;
#endif
    }
    ~DataLimit() {
        if (on) setrlimit(RLIMIT_DATA, &saved);
    }
};
constexpr uint32_t kHugeMessage = 1u << 30;

void offer(fake::Transport *t, uint32_t len) {
    t->handler(reinterpret_cast<vipc_handle_t *>(t), VIPC_EV_MSG_WAITING, 0, nullptr, len, 0);
}

// No memory for a message: during the handshake the connect callback hears -4, afterwards the
// error callback; the client keeps its connection either way.
TEST_F(RackClient, NoMemoryForAReceiveBuffer) {
    start();
    {
        DataLimit limit;
        if (!limit.on) GTEST_SKIP() << "cannot limit the data segment here";
        offer(t, kHugeMessage);
    }
    EXPECT_EQ(g.connect, std::vector<int32_t>{-4});
    ASSERT_TRUE(fake::deliver(t, fake::handshake("slotwarden_rack")));
    EXPECT_EQ(g.connect, (std::vector<int32_t>{-4, 0}));
    {
        DataLimit limit;
        offer(t, kHugeMessage);
    }
    EXPECT_EQ(g.error, std::vector<int32_t>{-4});
    EXPECT_EQ(t->disconnects + t->silent_disconnects, 0);
    EXPECT_TRUE(t->rx == nullptr);
}

// On the server: a connection in its handshake is dropped silently, an established one hears -4
// and is closed.
TEST_F(RackServer, NoMemoryForAReceiveBuffer) {
    fake::Transport *waiting = fake::accept(listener);
    {
        DataLimit limit;
        if (!limit.on) GTEST_SKIP() << "cannot limit the data segment here";
        offer(waiting, kHugeMessage);
    }
    EXPECT_TRUE(waiting->destroyed);
    EXPECT_TRUE(sv.connect.empty());
    fake::Transport *conn = established();
    {
        DataLimit limit;
        offer(conn, kHugeMessage);
    }
    EXPECT_EQ(sv.error, std::vector<int32_t>{-4});
    EXPECT_EQ(conn->disconnects, 1);
    fake::run_delayed();
    EXPECT_EQ(sv.disconnect, std::vector<int32_t>{0});
}

// A notification for which the server has no handler is decoded and released without a call
// (the sanitizer build sees a leak otherwise), and the connection stays; with a handler it arrives.
TEST(NodeServer, NotificationWithoutAHandler) {
    fake::reset();
    slotwarden_node_server_handle *s = nullptr;
    ASSERT_EQ(slotwarden_node_server_handle_create(&s, fake::loop(), nullptr), 0);
    fake::Transport *listener = fake::last();
    static int heard, errors;
    heard = errors = 0;
    slotwarden_node_server_set_error_callback(
        s, [](slotwarden_node_client_handle *, slotwarden_node_server_handle *, int32_t) { errors++; });
    ferrowel_ds_activation act = FERROWEL_DS_ACTIVATION_INIT;
    ASSERT_EQ(slotwarden_node_server_activate(s, &act), 0);
    std::string text = "a text the stubs allocate and must release";
    vidl_ce_dom_mac_err err{};
    err.text_4 = text.data();
    vidl_bit_set(err.present, VIDL_CE_DOM_MAC_ERR_TEXT_4_BIT);
    const auto note = fake::frame({10, 0, false, false, 0, 1}, &vidl_ce_dom_mac_err_desc, &err);
    for (bool with_handler : {false, true}) {
        SCOPED_TRACE(with_handler);
        if (with_handler)
            slotwarden_node_server_set_ce_dom_mac_err_data_callback(
                s, [](slotwarden_node_client_handle *, vidl_ce_dom_mac_err_msg *m) {
                    heard += m != nullptr && m->rec.text_4 != nullptr ? 1 : 0;
                });
        fake::Transport *conn = fake::accept(listener);
        ASSERT_TRUE(fake::deliver(conn, fake::handshake("slotwarden_node")));
        ASSERT_TRUE(fake::deliver(conn, note));
        EXPECT_EQ(heard, with_handler ? 1 : 0);
        EXPECT_EQ(errors, 0);
        EXPECT_EQ(conn->disconnects, 0);
        EXPECT_FALSE(conn->destroyed);
        slotwarden_node_client_handle_destroy(
            static_cast<slotwarden_node_client_handle *>(vipc_handle_get_user_context(reinterpret_cast<vipc_handle_t *>(conn))));
    }
    EXPECT_EQ(slotwarden_node_server_handle_destroy(s), 0);
    fake::reset();
}

// Flow resume on an accepted connection reaches the server's callback with that connection.
TEST_F(RackServer, FlowResume) {
    static slotwarden_rack_client_handle *resumed;
    resumed = nullptr;
    slotwarden_rack_server_set_flow_resume_callback(s, [](slotwarden_rack_client_handle *c) { resumed = c; });
    fake::Transport *conn = established();
    fake::event(conn, VIPC_EV_FLOW_RESUME);
    EXPECT_EQ(resumed, sv.conn);
}

}  // namespace
