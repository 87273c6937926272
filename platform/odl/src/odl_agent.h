// What the configuration and operational-data sides of the agent stand-in share: the handle, the
// process's agent state, and running a step on a handle's loop.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "odl.h"

struct levm;

namespace odl_internal {

// A callpoint as registered: deep copies of everything the caller handed over.
struct Callpoint {
    std::string name, path;
    odl_get_elem_cb_t get_elem = nullptr;
    odl_get_next_cb_t get_next = nullptr;
    odl_get_object_cb_t get_object = nullptr;
    std::vector<std::string> lower, upper;  // the range's key values, as bytes
};

} // namespace odl_internal

struct odl_handle {
    uint64_t id = 0;
    levm *loop = nullptr;
    std::string name;
    odl_error_cb_t error_cb = nullptr;
    odl_trans_cb_t trans_init = nullptr, trans_finish = nullptr, val_init = nullptr, val_stop = nullptr;
    odl_state_cb_t oper_up = nullptr, oper_down = nullptr, rivet_up = nullptr, rivet_down = nullptr;
    odl_pull_cb_t pull = nullptr;
    uint32_t ns = 0;
    bool conf_active = false;
    std::vector<odl_valpoint_t> valpoints;
    std::vector<std::string> valpoint_names;
    int session[2] = {-1, -1};  // the session socket: [0] the client's, [1] ours
    int in_callback = 0;
    // operational-data side
    std::vector<odl_internal::Callpoint> callpoints;
    bool oper_active = false;
    int disconnect_on_replace = 0;
};

namespace odl_internal {

struct Request;

struct Agent {
    std::mutex mu;
    std::map<uint64_t, odl_handle *> handles;
    uint64_t next_id = 1;
    std::map<uint32_t, std::vector<std::pair<std::string, std::string>>> db;
    std::map<std::string, int> fail_next;
    int unusable = 0;
    std::vector<std::string> calls, names;
    std::map<int, uint64_t> attached;  // session socket -> transaction
    std::map<int, uint32_t> read_ns;   // pull socket -> namespace
    int lasterr = 0;
    // operational-data requests under way, by their context's id
    std::map<uint64_t, std::shared_ptr<Request>> requests;
    uint64_t next_request = 1;
    // the process's way in for swd_mgmt: one socket, on the loop of the handle that opened it
    int serve_fd = -1;
    uint64_t serve_owner = 0;
    std::string serve_path;
};
Agent &agent();

// Takes one pending injected failure of step.
bool take(const std::string &step);
// Records an odl_* call with its thread.
void record(const char *fn, odl_handle_t h);
odl_handle *find(uint64_t id);
// Runs fn(handle) on the handle's loop, if the handle is still there then.
void on_loop(odl_handle *h, std::function<void(odl_handle *)> fn);
// Opens the process's swd_mgmt socket on h's loop unless another handle has it.
void open_serve(odl_handle *h);
// Ends the requests waiting for a destroyed handle's callbacks (their callers hear ENOENT).
void fail_requests_of(uint64_t handle_id);
// A request of swd_mgmt for the operational data ("get PATH"): answered from a thread of its own,
// in datagrams of at most one request's size.
void serve_show(int fd, const void *to, unsigned to_len, const std::string &path);

} // namespace odl_internal
