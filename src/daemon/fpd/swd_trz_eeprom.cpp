// The trust-anchor chip's user EEPROM over its byte pipe: a bus-mode probe per call, then one
// framed command per chunk of at most 128 bytes, in byte-stream or word mode.
#include "swd_trz_eeprom.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kChunk = 128;
constexpr uint8_t kCmdWrite = 0x25, kCmdRead = 0x23;
constexpr uint8_t kProbe[6] = {0x80, 0x00, 0x02, 0x31, 0x41, 0x0B};
constexpr uint8_t kByteStream = 0x80;
constexpr uint8_t kSetupWords[3][4] = {{1, 0x41, 0x00, 0x01}, {2, 0x00, 0xBD, 0x00}, {3, 0x00, 0x00, 0x00}};
enum : uint8_t { kFirst = 1, kNext = 2, kEnd = 3 };

struct Window {
    uint32_t first, last;
};
constexpr Window kWindows[] = {{0x380, 0x57F}, {0x840, 0x33FF}};

// In 32 bits: a 16-bit end address would wrap (0x3000 + 0xF000) back into a window.
bool in_window(uint16_t address, uint16_t length) {
    const uint32_t first = address, last = first + length - 1;
    for (const Window &w : kWindows)
        if (first >= w.first && last <= w.last) return true;
    return false;
}

uint8_t checksum(const uint8_t *p, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++) sum += p[i];
    return uint8_t(0xFF ^ (sum & 0xFF));
}

// The whole call is one exchange with the chip: nobody else's frames between its own.
using Held = std::unique_ptr<pthread_mutex_t, int (*)(pthread_mutex_t *)>;
Held hold(trz_dev_desc_t *chip) {
    pthread_mutex_t *m = chip ? chip->lock : nullptr;
    if (m) pthread_mutex_lock(m);
    return Held(m, pthread_mutex_unlock);
}

struct Pipe {
    trz_dev_desc_t *chip;
    bool put(const uint8_t *p, uint32_t n) const { return qsc7_platform_write(chip, p, n) == int(n); }
    bool get(uint8_t *p, uint32_t n) const { return qsc7_platform_read(chip, p, n) == int(n); }
};

enum class Mode { Failed, ByteStream, Word };

Mode probe(const Pipe &pipe) {
    uint8_t buf[sizeof kProbe];
    memcpy(buf, kProbe, sizeof kProbe);
    if (!pipe.put(buf, sizeof buf) || !pipe.get(buf, sizeof buf)) return Mode::Failed;
    if (buf[0] == kByteStream) return Mode::ByteStream;
    for (const auto &w : kSetupWords) (void)pipe.put(w, sizeof w); // the chip does not answer these
    return Mode::Word;
}

// The command payload of one chunk: header, address, count, the data of a write, checksum.
std::vector<uint8_t> payload(uint8_t cmd, uint16_t address, uint32_t n, const uint8_t *data) {
    const uint8_t head[] = {cmd, 0x00, uint8_t(cmd == kCmdWrite ? n + 3 : 3), uint8_t(address >> 8),
                            uint8_t(address & 0xFF), uint8_t(n)};
    const size_t body = cmd == kCmdWrite ? n : 0;
    // Sized once and filled in place: growing a vector from a short list trips a false bounds
    // warning of the optimiser at -O3.
    std::vector<uint8_t> p(sizeof head + body + 1);
    memcpy(p.data(), head, sizeof head);
    if (body) memcpy(p.data() + sizeof head, data, body);
    p.back() = checksum(p.data(), p.size() - 1);
    return p;
}

// A payload as words: the first three bytes behind framing 1, the rest three a word behind 2,
// then an empty end word. A write whose checksum falls into a word of its own makes that word
// the end word instead; a read never does.
std::vector<uint8_t> words(const std::vector<uint8_t> &p, bool checksum_may_end) {
    std::vector<uint8_t> w;
    for (size_t i = 0; i < p.size(); i += 3) {
        const bool checksum_alone = checksum_may_end && i + 1 == p.size() && i > 0;
        w.push_back(i == 0 ? kFirst : checksum_alone ? kEnd : kNext);
        for (size_t k = 0; k < 3; k++) w.push_back(i + k < p.size() ? p[i + k] : 0);
    }
    if (w[w.size() - 4] != kEnd) w.insert(w.end(), {kEnd, 0, 0, 0});
    return w;
}

bool put_words(const Pipe &pipe, const std::vector<uint8_t> &w) {
    for (size_t i = 0; i < w.size(); i += 4)
        if (!pipe.put(&w[i], 4)) return false;
    return true;
}

uint8_t write_chunk(const Pipe &pipe, Mode mode, uint16_t address, const uint8_t *data, uint32_t n) {
    const std::vector<uint8_t> p = payload(kCmdWrite, address, n, data);
    uint8_t answer[5];
    if (mode == Mode::ByteStream) {
        if (!pipe.put(p.data(), uint32_t(p.size()))) return QSC7_EE_SHORT_WRITE;
        return pipe.get(answer, 5) ? QSC7_EE_OK : QSC7_EE_SHORT_READ;
    }
    if (!put_words(pipe, words(p, true))) return QSC7_EE_SHORT_WRITE;
    return pipe.get(answer, 4) ? QSC7_EE_OK : QSC7_EE_SHORT_READ;
}

uint8_t read_chunk(const Pipe &pipe, Mode mode, uint16_t address, uint8_t *out, uint32_t n) {
    const std::vector<uint8_t> p = payload(kCmdRead, address, n, nullptr);
    uint8_t w[4];
    if (mode == Mode::ByteStream) {
        if (!pipe.put(p.data(), uint32_t(p.size()))) return QSC7_EE_SHORT_WRITE;
        if (!pipe.get(w, 3) || !pipe.get(out, n) || !pipe.get(w, 1)) return QSC7_EE_SHORT_READ;
        return QSC7_EE_OK;
    }
    (void)pipe.get(w, 1); // the chip's idle byte, whatever it says
    if (!put_words(pipe, words(p, false))) return QSC7_EE_SHORT_WRITE;
    if (!pipe.get(w, 4)) return QSC7_EE_SHORT_READ;
    for (uint32_t left = n; left > 0;) {
        const uint32_t take = left > 3 ? 3 : left;
        if (!pipe.get(w, 4)) return QSC7_EE_SHORT_READ;
        memcpy(out, w + 1, take);
        out += take;
        left -= take;
    }
    return pipe.get(w, 4) ? QSC7_EE_OK : QSC7_EE_SHORT_READ;
}

// One call: the probe, then the request chunk by chunk; the first failing chunk ends it, the ones
// before stay done. chunk(pipe, mode, address, offset, n).
template <typename F> uint8_t exchange(trz_dev_desc_t *chip, uint16_t length, uint16_t address, uint8_t probe_failed,
                                       F chunk) {
    const Held held = hold(chip);
    const Pipe pipe{chip};
    const Mode mode = probe(pipe);
    if (mode == Mode::Failed) return probe_failed;
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = length - done > kChunk ? kChunk : length - done;
        if (uint8_t rc = chunk(pipe, mode, uint16_t(address + done), done, n)) return rc;
        done += n;
    }
    return QSC7_EE_OK;
}

} // namespace

extern "C" {

uint8_t qsc7_lib_scc_write_eeprom(trz_dev_desc_t *chip, const uint8_t *data, uint16_t length, uint16_t address) {
    if (!data) return QSC7_EE_NULL;
    if (length == 0) return QSC7_EE_ZERO_LENGTH;
    if (!in_window(address, length)) return QSC7_EE_RANGE;
    return exchange(chip, length, address, QSC7_EE_WRITE_PROBE,
                    [data](const Pipe &pipe, Mode mode, uint16_t a, uint32_t at, uint32_t n) {
                        return write_chunk(pipe, mode, a, data + at, n);
                    });
}

uint8_t qsc7_lib_scc_read_eeprom(trz_dev_desc_t *chip, uint8_t *buffer, uint16_t length, uint16_t address) {
    if (!buffer) return QSC7_EE_NULL;
    if (length == 0 || !in_window(address, length)) return QSC7_EE_RANGE;
    return exchange(chip, length, address, QSC7_EE_READ_PROBE,
                    [buffer](const Pipe &pipe, Mode mode, uint16_t a, uint32_t at, uint32_t n) {
                        return read_chunk(pipe, mode, a, buffer + at, n);
                    });
}

} // extern "C"
