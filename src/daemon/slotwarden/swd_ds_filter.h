// Following a service through the directory's endpoint lists, as the failure-logging and
// platform-management clients do: each advertised entry carries its endpoint encoded, and the
// client's connection moves to the entry it wants.
#ifndef SWD_DS_FILTER_H
#define SWD_DS_FILTER_H

#include <stdint.h>

#include <vector>

// One advertised endpoint, the endpoint still encoded.
struct swd_ds_advert {
    uint32_t scope;
    const uint8_t *endpoint;
    uint64_t endpoint_size;
    uint32_t attr_count;
    uint32_t cl_name;
};

// A client library's entries (the same fields) as the filter reads them.
template <typename Entry> std::vector<swd_ds_advert> swd_ds_adverts(const Entry *in, uint32_t count) {
    std::vector<swd_ds_advert> out;
    for (uint32_t i = 0; in && i < count; ++i)
        out.push_back(swd_ds_advert{in[i].scope, in[i].endpoint, in[i].endpoint_size, in[i].attr_count, in[i].cl_name});
    return out;
}

// The endpoint an entry advertises: 0, the decoder's error, or EINVAL for no bytes, an endpoint
// without its address or port, or a port beyond 16 bits (never a connect to half an endpoint).
int swd_ds_decode_endpoint(const uint8_t *bytes, uint64_t size, uint32_t *ip, uint16_t *port);

// What one client does with its connection as a list is walked, and what it traces.
class SwdDsFilterClient {
public:
    enum Event {
        kNoneLeft,        // no entry: the connection was dropped
        kNoneLeftFailed,  // no entry, and dropping the connection failed
        kDecodeFailed,    // err: the entry's endpoint cannot be decoded
        kEntry,           // an entry decoded (ip, port)
        kSame,            // the wanted entry is the endpoint in use
        kOldDropped,      // the connection to the old endpoint was dropped
        kOldDropFailed,
        kConnected,       // connected to the wanted entry (ip, port)
        kConnectFailed,
    };
    virtual bool wanted(const swd_ds_advert &e) const = 0;
    // Connected or connecting.
    virtual bool live() const = 0;
    // Drops the connection: true when done.
    virtual bool drop() = 0;
    virtual bool connect(uint32_t ip, uint16_t port) = 0;
    virtual void say(Event ev, const swd_ds_advert *e, int err, uint32_t ip, uint16_t port) = 0;

protected:
    ~SwdDsFilterClient() = default;
};

// Walks the list: none advertised drops a live connection; otherwise the first wanted entry that
// is the current endpoint (cur_ip, cur_port) ends the walk, and any other wanted entry is
// connected to (a live connection dropped first) until a connect succeeds.
void swd_ds_filter_run(SwdDsFilterClient &c, const swd_ds_advert *entries, uint32_t count, uint32_t cur_ip,
                       uint16_t cur_port);

#endif
