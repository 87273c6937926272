// Diagnostics-service stand-in: servers told apart by their instance name, in-process clients,
// captured answers.
#include "vdui.h"

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct vdui_server {
    levm_t *loop;
    bool active;
    vdui_conn_cb connect, disconnect;
    vdui_error_cb error;
    vdui_register_cb reg, unreg;
    vdui_config_polling_cb config;
    vdui_set_sensor_info_cb set_info;
    vdui_get_sensor_info_cb get_info;
    vdui_test_oper_cb test_oper;
    vdui_get_sensor_info_cb led_info;
    vdui_debug_oper_cb debug_oper;
    vdui_get_fpga_info_cb get_fpga;
    vdui_set_fpga_info_cb set_fpga;
    std::string instance;
};

struct vdui_client {
    int number;
    long pid;
};

namespace {

std::mutex mu;
vdui_server_t *server = nullptr;       // the one the vdui_fake_* requests reach
std::vector<vdui_server_t *> servers;  // every live handle
std::vector<vdui_client *> clients;  // by number - 1; kept until reset so handles stay valid
int activate_rc = 0;
bool run_inline = false;
std::map<int, int> send_failures;
std::vector<vdui_fake_resp_t> resps;
std::map<int, unsigned> notifies, reapplies;
std::map<int, std::vector<vdui_sensor_data_t>> data;
std::map<int, std::vector<vdui_led_data_t>> led_data;
std::map<int, std::vector<vdui_module_data_t>> module_data;
std::map<int, std::vector<vdui_fpga_data_t>> fpga_data;


vdui_client *client_of(int n) {
    std::lock_guard<std::mutex> g(mu);
    return n >= 1 && size_t(n) <= clients.size() ? clients[size_t(n) - 1] : nullptr;
}

struct Call {
    std::function<void()> fn;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

void run_call(void *arg) {
    auto *c = static_cast<Call *>(arg);
    c->fn();
    std::lock_guard<std::mutex> g(c->m);
    c->done = true;
    c->cv.notify_all();
}

// Runs fn on the server's loop and waits for it.
void deliver(std::function<void()> fn) {
    vdui_server_t *s = server;
    if (!s || !s->active) return;
    if (run_inline || levm_on_loop_thread(s->loop)) {
        fn();
        return;
    }
    Call c;
    c.fn = std::move(fn);
    if (levm_delayed_ev_item_enqueue(s->loop, run_call, &c) != 0) return;
    std::unique_lock<std::mutex> g(c.m);
    c.cv.wait(g, [&] { return c.done; });
}

int send_result(vdui_client_t *c) {
    if (!c) return EINVAL;
    std::lock_guard<std::mutex> g(mu);
    auto it = send_failures.find(c->number);
    if (it != send_failures.end() && it->second > 0) {
        it->second--;
        return EIO;
    }
    return 0;
}

int capture(vdui_client_t *c, const char *kind, int result, uint32_t req_id, const int32_t *results, uint32_t n,
            const std::function<void(vdui_fake_resp_t &)> &more = nullptr) {
    if (int rc = send_result(c)) return rc;
    vdui_fake_resp_t r{};
    if (more) more(r);
    r.client = c->number;
    snprintf(r.kind, sizeof r.kind, "%s", kind);
    r.result = result;
    r.req_id = req_id;
    r.n = n;
    for (uint32_t i = 0; results && i < n && i < 64; i++) r.results[i] = results[i];
    std::lock_guard<std::mutex> g(mu);
    resps.push_back(r);
    return 0;
}

// The first records of an answer into a capture's array.
template <typename T, size_t N> void keep(T (&dst)[N], const T *src, uint32_t n) {
    for (uint32_t i = 0; src && i < n && i < N; i++) dst[i] = src[i];
}

// Records of one notification appended to the client's capture; 0, or the injected send failure.
template <typename T> int notify(vdui_client_t *c, std::map<int, std::vector<T>> &into, const T *d, uint32_t n) {
    if (!d && n) return EINVAL;
    if (int rc = send_result(c)) return rc;
    std::lock_guard<std::mutex> g(mu);
    notifies[c->number]++;
    auto &v = into[c->number];
    v.insert(v.end(), d, d + n);
    return 0;
}

template <typename T> unsigned copy_out(std::map<int, std::vector<T>> &from, int client, T *out, unsigned max) {
    std::lock_guard<std::mutex> g(mu);
    const auto &v = from[client];
    for (unsigned i = 0; out && i < v.size() && i < max; i++) out[i] = v[i];
    return unsigned(v.size());
}

uint32_t next_req = 1;

// One client request: its callback runs on the server's loop with the client and a new request id.
template <typename F> void request(int n, F call) {
    vdui_client *c = client_of(n);
    const uint32_t id = next_req++;
    deliver([=] { call(c, id); });
}

} // namespace

extern "C" {

vdui_server_t *vdui_server_handle_create(levm_t *loop) {
    if (!loop) return nullptr;
    auto *s = new (std::nothrow) vdui_server{};
    if (!s) return nullptr;
    s->loop = loop;
    std::lock_guard<std::mutex> g(mu);
    servers.push_back(s);
    server = s;
    return s;
}

void vdui_server_handle_destroy(vdui_server_t *s) {
    std::lock_guard<std::mutex> g(mu);
    std::erase(servers, s);
    if (server == s) server = servers.empty() ? nullptr : servers.back();
    delete s;
}

int vdui_server_set_service_instance(vdui_server_t *s, const char *name) {
    if (!s || !name) return EINVAL;
    if (s->active) return EBUSY;
    s->instance = name;
    return 0;
}

int vdui_server_deactivate(vdui_server_t *s) {
    if (!s) return EINVAL;
    s->active = false;
    return 0;
}

#define VDUI_SETTER(name, field, type)                                                                               \
    void vdui_server_set_##name##_callback(vdui_server_t *s, type cb) {                                              \
        if (s) s->field = cb;                                                                                       \
    }
VDUI_SETTER(connect, connect, vdui_conn_cb)
VDUI_SETTER(disconnect, disconnect, vdui_conn_cb)
VDUI_SETTER(error, error, vdui_error_cb)
VDUI_SETTER(eid_register, reg, vdui_register_cb)
VDUI_SETTER(eid_unregister, unreg, vdui_register_cb)
VDUI_SETTER(eid_config_polling, config, vdui_config_polling_cb)
VDUI_SETTER(set_sensor_info, set_info, vdui_set_sensor_info_cb)
VDUI_SETTER(get_sensor_info, get_info, vdui_get_sensor_info_cb)
VDUI_SETTER(run_test_oper, test_oper, vdui_test_oper_cb)
VDUI_SETTER(get_led_info, led_info, vdui_get_sensor_info_cb)
VDUI_SETTER(set_debug_oper, debug_oper, vdui_debug_oper_cb)
VDUI_SETTER(get_fpga_info, get_fpga, vdui_get_fpga_info_cb)
VDUI_SETTER(set_fpga_info, set_fpga, vdui_set_fpga_info_cb)
#undef VDUI_SETTER

int vdui_server_activate(vdui_server_t *s, const vdui_activate_params_t *p) {
    in_addr ip{};
    if (!s || !p || !p->address || inet_pton(AF_INET, p->address, &ip) != 1 || (p->n_pairs && !p->pairs)) return EINVAL;
    std::lock_guard<std::mutex> g(mu);
    if (activate_rc) return activate_rc;
    s->active = true;
    return 0;
}

// answer: NULL, or the per-entry results (i32) of the power service.
int vdui_resp_eid_register(vdui_client_t *c, void *answer, uint32_t n, int result, uint32_t req_id) {
    return capture(c, "register", result, req_id, static_cast<const int32_t *>(answer), n);
}
int vdui_resp_eid_unregister(vdui_client_t *c, void *answer, uint32_t n, int result, uint32_t req_id) {
    return capture(c, "unregister", result, req_id, static_cast<const int32_t *>(answer), n);
}
int vdui_resp_eid_config_polling(vdui_client_t *c, const int32_t *results, const vdui_eid_t *eids, uint32_t n,
                                 int result, uint32_t req_id) {
    return capture(c, "config_polling", result, req_id, results, n, [&](vdui_fake_resp_t &r) { keep(r.eids, eids, n); });
}
int vdui_resp_set_sensor_info(vdui_client_t *c, const int32_t *results, const vdui_eid_t *eids, uint32_t n, int result,
                              uint32_t req_id) {
    return capture(c, "set_sensor_info", result, req_id, results, n, [&](vdui_fake_resp_t &r) { keep(r.eids, eids, n); });
}
int vdui_resp_get_sensor_info(vdui_client_t *c, const vdui_sensor_data_t *data, const int32_t *results, uint32_t n,
                              int result, uint32_t req_id) {
    return capture(c, "get_sensor_info", result, req_id, results, n, [&](vdui_fake_resp_t &r) { keep(r.sensors, data, n); });
}
int vdui_resp_get_led_info(vdui_client_t *c, const vdui_led_data_t *data, const int32_t *results, uint32_t n, int result,
                           uint32_t req_id) {
    return capture(c, "get_led_info", result, req_id, results, n, [&](vdui_fake_resp_t &r) { keep(r.leds, data, n); });
}
int vdui_resp_set_debug_oper(vdui_client_t *c, const vdui_debug_oper_answer_t *a, uint32_t n, int result,
                             uint32_t req_id) {
    return capture(c, "set_debug_oper", result, req_id, nullptr, n, [&](vdui_fake_resp_t &r) {
        if (a) r.debug = *a;
    });
}
int vdui_resp_get_fpga_info(vdui_client_t *c, const vdui_fpga_data_t *data, const int32_t *results, uint32_t n,
                            int result, uint32_t req_id) {
    return capture(c, "get_fpga_info", result, req_id, results, n, [&](vdui_fake_resp_t &r) { keep(r.fpgas, data, n); });
}
int vdui_resp_set_fpga_info(vdui_client_t *c, const vdui_eid_t *eids, const int32_t *results, uint32_t n,
                            const char *text, int result, uint32_t req_id) {
    return capture(c, "set_fpga_info", result, req_id, results, n, [&](vdui_fake_resp_t &r) {
        keep(r.eids, eids, n);
        if (text) snprintf(r.text, sizeof r.text, "%s", text);
    });
}
int vdui_resp_run_test_oper(vdui_client_t *c, const vdui_test_oper_answer_t *a, uint32_t n, int result,
                            uint32_t req_id) {
    if (int rc = capture(c, "run_test_oper", result, req_id, nullptr, n)) return rc;
    if (a) {
        std::lock_guard<std::mutex> g(mu);
        resps.back().test = *a;
    }
    return 0;
}

int vdui_notify_sensor_data(vdui_client_t *c, const vdui_sensor_data_t *d, uint32_t n) { return notify(c, data, d, n); }
int vdui_notify_led_data(vdui_client_t *c, const vdui_led_data_t *d, uint32_t n) { return notify(c, led_data, d, n); }
int vdui_notify_eid_data(vdui_client_t *c, const vdui_module_data_t *d, uint32_t n) { return notify(c, module_data, d, n); }
int vdui_notify_fpga_data(vdui_client_t *c, const vdui_fpga_data_t *d, uint32_t n) { return notify(c, fpga_data, d, n); }

int vdui_notify_rov_eid_reapply(vdui_client_t *c, const vdui_eid_t *eid) {
    if (!eid) return EINVAL;
    if (int rc = send_result(c)) return rc;
    std::lock_guard<std::mutex> g(mu);
    reapplies[c->number]++;
    return 0;
}

long vdui_client_get_pid(vdui_client_t *c) { return c ? c->pid : -1; }

vdui_server_t *vdui_fake_server(void) { return server; }

int vdui_fake_select(const char *instance) {
    std::lock_guard<std::mutex> g(mu);
    for (vdui_server_t *s : servers)
        if (s->instance == (instance ? instance : "")) {
            server = s;
            return 0;
        }
    return ENOENT;
}

void vdui_fake_set_inline(int on) { run_inline = on != 0; }

void vdui_fake_reset(void) {
    std::lock_guard<std::mutex> g(mu);
    for (vdui_client *c : clients) delete c;
    clients.clear();
    activate_rc = 0;
    send_failures.clear();
    resps.clear();
    notifies.clear();
    reapplies.clear();
    data.clear();
    led_data.clear();
    module_data.clear();
    fpga_data.clear();
}

void vdui_fake_fail_activate(int rc) {
    std::lock_guard<std::mutex> g(mu);
    activate_rc = rc;
}

void vdui_fake_fail_sends(int client, int times) {
    std::lock_guard<std::mutex> g(mu);
    send_failures[client] = times;
}

int vdui_fake_connect(long pid) {
    if (!server || !server->active) return -1;
    vdui_client *c = nullptr;
    {
        std::lock_guard<std::mutex> g(mu);
        c = new vdui_client{int(clients.size()) + 1, pid};
        clients.push_back(c);
    }
    deliver([c] {
        if (server->connect) server->connect(c, 0);
    });
    return c->number;
}

void vdui_fake_disconnect(int n) {
    vdui_client *c = client_of(n);
    deliver([c] {
        if (c && server->disconnect) server->disconnect(c, 0);
    });
}

void vdui_fake_register(int n, const vdui_eid_register_req_t *req) {
    request(n, [req](vdui_client *c, uint32_t id) {
        if (server->reg) server->reg(c, req, id);
    });
}

void vdui_fake_register_lists(int n, const vdui_eid_register_req_t *req) {
    request(n, [req](vdui_client *c, uint32_t id) {
        if (server->reg) server->reg(c, req, id);
    });
}

void vdui_fake_unregister_lists(int n, const vdui_eid_register_req_t *req) {
    request(n, [req](vdui_client *c, uint32_t id) {
        if (server->unreg) server->unreg(c, req, id);
    });
}

void vdui_fake_get_led_info(int n, const vdui_sensor_info_query_t *q) {
    request(n, [q](vdui_client *c, uint32_t id) {
        if (server->led_info) server->led_info(c, q, id);
    });
}

void vdui_fake_set_debug_oper(int n, const vdui_debug_oper_t *msg) {
    request(n, [msg](vdui_client *c, uint32_t id) {
        if (server->debug_oper) server->debug_oper(c, msg, id);
    });
}

void vdui_fake_get_fpga_info(int n, const vdui_fpga_info_req_t *msg) {
    request(n, [msg](vdui_client *c, uint32_t id) {
        if (server->get_fpga) server->get_fpga(c, msg, id);
    });
}

void vdui_fake_set_fpga_info(int n, const vdui_fpga_set_req_t *msg) {
    request(n, [msg](vdui_client *c, uint32_t id) {
        if (server->set_fpga) server->set_fpga(c, msg, id);
    });
}

void vdui_fake_unregister(int n) {
    request(n, [](vdui_client *c, uint32_t id) {
        vdui_eid_register_req_t none{};
        if (server->unreg) server->unreg(c, &none, id);
    });
}

void vdui_fake_config_polling(int n, const vdui_config_polling_t *msg) {
    request(n, [msg](vdui_client *c, uint32_t id) {
        if (server->config) server->config(c, msg, id);
    });
}

void vdui_fake_set_sensor_info(int n, const vdui_set_sensor_info_t *msg) {
    request(n, [msg](vdui_client *c, uint32_t id) {
        if (server->set_info) server->set_info(c, msg, id);
    });
}

void vdui_fake_get_sensor_info(int n, const vdui_sensor_info_query_t *q) {
    request(n, [q](vdui_client *c, uint32_t id) {
        if (server->get_info) server->get_info(c, q, id);
    });
}

void vdui_fake_run_test_oper(int n, const vdui_test_oper_t *msg) {
    request(n, [msg](vdui_client *c, uint32_t id) {
        if (server->test_oper) server->test_oper(c, msg, id);
    });
}

unsigned vdui_fake_resp_count(void) {
    std::lock_guard<std::mutex> g(mu);
    return unsigned(resps.size());
}

int vdui_fake_resp(unsigned i, vdui_fake_resp_t *out) {
    std::lock_guard<std::mutex> g(mu);
    if (i >= resps.size() || !out) return EINVAL;
    *out = resps[i];
    return 0;
}

unsigned vdui_fake_notify_count(int client) {
    std::lock_guard<std::mutex> g(mu);
    return notifies[client];
}

unsigned vdui_fake_data(int client, vdui_sensor_data_t *out, unsigned max) { return copy_out(data, client, out, max); }

unsigned vdui_fake_led_data(int client, vdui_led_data_t *out, unsigned max) { return copy_out(led_data, client, out, max); }
unsigned vdui_fake_module_data(int client, vdui_module_data_t *out, unsigned max) {
    return copy_out(module_data, client, out, max);
}
unsigned vdui_fake_fpga_data(int client, vdui_fpga_data_t *out, unsigned max) { return copy_out(fpga_data, client, out, max); }

unsigned vdui_fake_reapply_count(int client) {
    std::lock_guard<std::mutex> g(mu);
    return reapplies[client];
}

void vdui_fake_clear_captures(void) {
    std::lock_guard<std::mutex> g(mu);
    resps.clear();
    notifies.clear();
    reapplies.clear();
    data.clear();
    led_data.clear();
    module_data.clear();
    fpga_data.clear();
}

} // extern "C"
