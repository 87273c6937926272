// The diagnostics service's frames between a client and the server over a local stream socket:
// a 32-bit body length, then the body: kind, request id and the kind's fields. Both ends run on
// one machine, so numbers go in the host's order. One writer and one reader shared by both ends.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vdui.h"

namespace vdui_wire {

enum Kind : uint32_t {
    // Requests a client sends (and the kind an answer names).
    REGISTER = 1, UNREGISTER = 2, CONFIG_POLLING = 3, SET_SENSOR_INFO = 4, GET_SENSOR_INFO = 5, RUN_TEST_OPER = 6,
    // The power service's.
    GET_LED_INFO = 7, SET_DEBUG_OPER = 8, GET_FPGA_INFO = 9, SET_FPGA_INFO = 10,
    // What the server sends: an answer, and a notification (a VDUI_NOTICE_* kind and its records).
    RESPONSE = 101, NOTICE = 102,
};
// Longest text an answer carries.
constexpr uint32_t kMaxText = 4096;
// Largest body either end accepts: far beyond any card's sensors, small enough to refuse garbage.
constexpr uint32_t kMaxBody = 1u << 20;
// Response flags: which parts follow, in this order (results and EIDs n each, then the records
// with their size and count, then a text with its length).
enum : uint32_t { HAS_RESULTS = 1, HAS_EIDS = 2, HAS_RECORDS = 4, HAS_TEXT = 8 };

class Writer {
public:
    explicit Writer(uint32_t kind, uint32_t req_id) {
        u32(0);
        u32(kind);
        u32(req_id);
    }
    void u32(uint32_t v) { bytes(&v, sizeof v); }
    void bytes(const void *p, size_t n) {
        if (!n) return;
        const size_t at = buf_.size();
        buf_.resize(at + n);
        memcpy(buf_.data() + at, p, n);
    }
    // A list: present flag, count, then the items.
    template <typename T> void list(const T *items, uint32_t n) {
        u32(items ? 1 : 0);
        u32(items ? n : 0);
        if (items) bytes(items, sizeof(T) * n);
    }
    // Sends the whole frame; 0 or an errno value (a frame is never sent in part and then resumed).
    int send_to(int fd) {
        const uint32_t len = uint32_t(buf_.size() - 4);
        memcpy(buf_.data(), &len, 4);
        size_t off = 0;
        while (off < buf_.size()) {
            const ssize_t w = ::send(fd, buf_.data() + off, buf_.size() - off, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w < 0 ? errno : EPIPE;
            off += size_t(w);
        }
        return 0;
    }

private:
    std::vector<uint8_t> buf_;
};

// Reads one body's fields; every read is bounded, a short body makes ok() false.
class Reader {
public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool ok() const { return ok_; }
    uint32_t u32() {
        uint32_t v = 0;
        bytes(&v, sizeof v);
        return v;
    }
    void bytes(void *out, size_t n) {
        if (!n) return;  // an empty part may have no buffer at all
        if (!ok_ || n > n_ - off_) {
            ok_ = false;
            memset(out, 0, n);
            return;
        }
        memcpy(out, p_ + off_, n);
        off_ += n;
    }
    // A list written by Writer::list; false (and ok() false) when it does not fit the body.
    template <typename T> bool list(std::vector<T> &out, bool &present) {
        present = u32() != 0;
        const uint32_t n = u32();
        if (!ok_ || n > (n_ - off_) / sizeof(T)) return ok_ = false;
        out.resize(n);
        if (n) bytes(out.data(), sizeof(T) * n);
        return ok_;
    }

private:
    const uint8_t *p_;
    size_t n_, off_ = 0;
    bool ok_ = true;
};

// Frames taken from a byte stream as they complete.
class Splitter {
public:
    void feed(const uint8_t *p, size_t n) { in_.insert(in_.end(), p, p + n); }
    // The next whole body, or false; bad is set for a length no end sends.
    bool next(std::vector<uint8_t> &body, bool &bad) {
        bad = false;
        if (in_.size() < 4) return false;
        uint32_t len = 0;
        memcpy(&len, in_.data(), 4);
        if (len < 8 || len > kMaxBody) {
            bad = true;
            return false;
        }
        if (in_.size() < 4 + size_t(len)) return false;
        body.assign(in_.begin() + 4, in_.begin() + 4 + len);
        in_.erase(in_.begin(), in_.begin() + 4 + len);
        return true;
    }

private:
    std::vector<uint8_t> in_;
};

} // namespace vdui_wire
