// A scripted stand-in for the transport, the event loop and the directory service, linked into a
// unit test in place of the real ones: the test sees every frame the stubs send and hands them
// events and frames one at a time, on its own thread.
#ifndef SWD_CAPI_FAKE_TRANSPORT_H
#define SWD_CAPI_FAKE_TRANSPORT_H

#include "swd_capi.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake {

struct Transport {
    pthread_mutex_t mu;
    void *user = nullptr;
    vipc_event_handler_t handler = nullptr;
    levm_t *loop = nullptr;
    std::string name;
    bool connected = false;
    bool connecting = false;
    bool listening = false;
    bool destroyed = false;
    bool have_remote = false;
    vidl_vipc_endpoint remote{};
    vidl_vipc_endpoint local{};
    std::vector<std::vector<uint8_t>> sent;  // whole messages as given to vipc_send
    std::vector<size_t> held;                // what each sent buffer held (its allocation)
    std::vector<uint32_t> connect_delays;    // the delay in force at each vipc_connect
    uint32_t delay = 0;
    int connects = 0;
    int disconnects = 0;
    int silent_disconnects = 0;
    int send_rc = 0;
    uintptr_t options[7] = {};
    uint32_t max_message = VIPC_MAX_MESSAGE_DEFAULT;  // as the stubs set it
    void *rx = nullptr;
    bool offering = false;
};

// Every transport handle made since the last reset, in creation order.
std::vector<Transport *> &handles();
Transport *last();
levm_t *loop();
void reset();

// Events as the transport would give them.
void event(Transport *t, int ev, int err = 0, uint32_t flags = 0);
void connected(Transport *t);  // event 4 on a connecting handle
// Offers a message (event 6) and, when the stubs take it, delivers it (event 1).
bool deliver(Transport *t, const std::vector<uint8_t> &message);
// A new connection on a listener (event 4 on the new handle); returns it.
Transport *accept(Transport *listener);
// Runs the items queued on the loop; how many ran.
int run_delayed();
// Fires the managed timers attached to the loop as if their time had come.
void fire_timers();

// Frames as a peer would send them.
struct Hdr {
    uint32_t msg_id = 0;
    uint32_t xid = 0;
    bool with_xid = true;
    bool reply = false;  // carries status and last
    int32_t status = 0;
    uint8_t last = 1;
};
std::vector<uint8_t> frame(const Hdr &h, const vidl_record_desc_t *desc = nullptr, const void *rec = nullptr);
std::vector<uint8_t> handshake(const char *service);
// The header and payload of a sent message; false when it does not parse.
bool parse(const std::vector<uint8_t> &message, vidl_capi_header *hdr, std::vector<uint8_t> *payload);

// The directory service: the user context and callbacks of the last handle made.
struct Ds {
    void *user = nullptr;
    void *connect_ctx = nullptr;
    int connect_rc = 0;  // what ferrowel_ds_connect answers
    int connect_calls = 0;
    ferrowel_ds_status_cb connect_cb = nullptr;
    ferrowel_ds_result_cb registered_cb = nullptr;
    ferrowel_ds_notify_cb notify_cb = nullptr;
    std::vector<std::string> queries;
    int published = 0;
    const vidl_ds_service_publish_info *last_published = nullptr;  // the publisher's own record
    bool destroyed = false;
};
Ds *ds();

}  // namespace fake

#endif
