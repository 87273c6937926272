// The directory's endpoint lists as the client stand-ins hand them to a filter callback (obfl,
// vpmi): each entry's endpoint stays encoded, as the directory carries it, and a list owns copies
// of its bytes, so that it outlives the driver's call and queues on a loop.
#ifndef SWD_STANDIN_DS_H
#define SWD_STANDIN_DS_H

#include <cstdint>
#include <deque>
#include <vector>

#include "vipc.h"

namespace swd_standin {

// Entry: a record with const uint8_t *endpoint and uint64_t endpoint_size.
template <typename Entry> class AdvertList {
public:
    AdvertList() = default;
    AdvertList(const Entry *in, uint32_t n) {
        for (uint32_t i = 0; in && i < n; ++i) add(in[i], in[i].endpoint, in[i].endpoint_size);
    }
    AdvertList(const AdvertList &o) {
        for (size_t i = 0; i < o.entries_.size(); ++i)
            add(o.entries_[i], o.entries_[i].endpoint ? o.bytes_[i].data() : nullptr, o.entries_[i].endpoint_size);
    }
    AdvertList &operator=(const AdvertList &o) {
        AdvertList copy(o);
        entries_.swap(copy.entries_);
        bytes_.swap(copy.bytes_);  // the bytes stay where the entries point
        return *this;
    }

    // e, advertising ip:port.
    void add_endpoint(Entry e, uint32_t ip, uint32_t port) {
        vidl_vipc_endpoint ep{};
        vipc_endpoint_set(&ep, ip, port);
        uint8_t buf[16];
        const uint64_t n = vidl_vipc_endpoint_encode_ext(&ep, buf, sizeof buf, nullptr, nullptr, 0);
        add(e, buf, n);
    }
    const Entry *data() const { return entries_.empty() ? nullptr : entries_.data(); }
    uint32_t size() const { return uint32_t(entries_.size()); }

private:
    // A NULL endpoint stays NULL with the size given: the receiver's check is what is tested.
    void add(Entry e, const uint8_t *bytes, uint64_t n) {
        bytes_.emplace_back(bytes ? std::vector<uint8_t>(bytes, bytes + n) : std::vector<uint8_t>());
        if (bytes) e.endpoint = bytes_.back().data();
        e.endpoint_size = n;
        entries_.push_back(e);
    }
    std::vector<Entry> entries_;
    std::deque<std::vector<uint8_t>> bytes_;
};

} // namespace swd_standin

#endif
