// The trust-anchor chip's EEPROM commands: against a scripted byte pipe (windows, chunks, the
// exact bytes of both bus modes, a short transfer at every step, the lock), then against the
// simulated chip's responder through the trust-anchor library (both modes, checksums checked by
// the chip, a short transfer injected by the chip).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "swd_seams.h"
#include "swd_sim_trz.h"
#include "swd_trz_eeprom.h"
#include "trz_platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Dir { Put, Get };
// A get is logged with a vector of zeros of the asked length, so for gets only the size may be
// compared; a put holds a copy of the bytes, which stays valid after the caller reuses its buffer.
struct Transfer {
    Dir dir;
    Bytes bytes;  // what was sent, or the count asked (size) for a get
};

// The scripted pipe: answers the probe as its mode says, gives zeros or a pattern otherwise.
struct FakePipe {
    // While this is set the two pipe functions return before logging, so the log, the fill byte,
    // the short transfer and the lock check have no effect.
    bool forward = false;  // to the trust-anchor library (the simulated chip)
    bool word = false;
    // Compared with the log's size after the transfer was added, which is at least 1, so 0 means
    // that no transfer is cut.
    int short_at = 0;      // transfer number (1 = first) that moves one byte fewer
    uint8_t fill = 0xA5;   // the bytes a get gives
    pthread_mutex_t *must_hold = nullptr;
    int lock_not_held = 0;
    std::vector<Transfer> log;

    // Call this after the transfer was pushed to the log: the log's size is then that transfer's
    // own number. With short_at 3, a third transfer of 135 bytes reports 134.
    int moved(uint32_t len) {
        // A trylock that succeeds proves nobody held the mutex. On a default, non-recursive mutex
        // it also fails when the calling thread is the holder, so the check works from inside the
        // locked call; a recursive mutex would defeat it.
        if (must_hold && pthread_mutex_trylock(must_hold) == 0) {
            lock_not_held++;
            pthread_mutex_unlock(must_hold);
        }
        return int(log.size()) == short_at ? int(len) - 1 : int(len);
    }
} pipe_fake;

// RTLD_NEXT searches the objects after this program, so it finds the library's function behind the
// one of the same name defined here. Calling the name directly would recurse for ever.
template <typename F> F next_fn(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

} // namespace

// The program defines the library's symbol itself, so the EEPROM code's writes arrive here and are
// either passed on or logged.
extern "C" int qsc7_platform_write(trz_dev_desc_t *desc, const uint8_t *data, uint32_t len) {
    if (pipe_fake.forward)
        return next_fn<int (*)(trz_dev_desc_t *, const uint8_t *, uint32_t)>("qsc7_platform_write")(desc, data, len);
    pipe_fake.log.push_back({Dir::Put, Bytes(data, data + len)});
    return pipe_fake.moved(len);
}

extern "C" int qsc7_platform_read(trz_dev_desc_t *desc, uint8_t *buf, uint32_t len) {
    if (pipe_fake.forward)
        return next_fn<int (*)(trz_dev_desc_t *, uint8_t *, uint32_t)>("qsc7_platform_read")(desc, buf, len);
    // This must be worked out before the get is pushed, because log.back() has to be the transfer
    // just before this one: a six-byte put that starts with 0x80.
    const bool probe_answer = !pipe_fake.log.empty() && pipe_fake.log.back().dir == Dir::Put &&
                              pipe_fake.log.back().bytes.size() == 6 && pipe_fake.log.back().bytes[0] == 0x80;
    pipe_fake.log.push_back({Dir::Get, Bytes(len)});
    // The whole buffer is filled even when the transfer will be reported one byte short, so a
    // caller can notice the failure only by the returned count.
    for (uint32_t i = 0; i < len; i++) buf[i] = pipe_fake.fill;
    // The first byte of the probe's answer chooses the bus mode: 0x01 gives word mode, 0x80 the
    // byte stream.
    if (probe_answer) buf[0] = pipe_fake.word ? 0x01 : 0x80;
    return pipe_fake.moved(len);
}

namespace {

// The last byte is the checksum cs() computes: 0x80 + 0x02 + 0x31 + 0x41 = 0xF4, and 0xFF ^ 0xF4 =
// 0x0B.
const Bytes kProbeBytes = {0x80, 0x00, 0x02, 0x31, 0x41, 0x0B};
// Each word is a position mark (1 first, 2 middle, 3 last) and three payload bytes. 0xBD is the
// checksum of the payload before it: 0x41 + 0x01 = 0x42, and 0xFF ^ 0x42 = 0xBD. Zeros pad the
// rest.
const std::vector<Bytes> kSetup = {{1, 0x41, 0x00, 0x01}, {2, 0x00, 0xBD, 0x00}, {3, 0x00, 0x00, 0x00}};

// The checksum is the inverted low byte of the sum, so the bytes and their checksum add up to 0xFF
// modulo 256. For 23 00 03 09 00 80 (hex) the sum is 0xAF and the result 0x50.
uint8_t cs(const Bytes &b) {
    unsigned s = 0;
    for (uint8_t x : b) s += x;
    return uint8_t(0xFF ^ (s & 0xFF));
}

class Eeprom : public ::testing::Test {
protected:
    // The fake pipe is a global shared by the tests, so each one starts from a fresh log and
    // default settings.
    void SetUp() override { pipe_fake = FakePipe{}; }
    // What was sent after the probe (and, in word mode, its set-up words).
    std::vector<Bytes> sent_after_probe() const {
        std::vector<Bytes> out;
        // The probe is one put and word mode adds three set-up puts. The count starts at the top
        // of the log, so the log must hold a single call; a second call's probe would be returned
        // as data.
        const size_t skip = pipe_fake.word ? 4 : 1;
        size_t puts = 0;
        for (const Transfer &t : pipe_fake.log)
            if (t.dir == Dir::Put && ++puts > skip) out.push_back(t.bytes);
        return out;
    }
    // Zero-initialised, so the lock pointer is NULL unless a test sets one.
    trz_dev_desc_t chip_{};
    Bytes data_ = Bytes(600, 0x5A);
};

struct WindowCase {
    bool write;
    bool null;
    uint16_t length, address;
    uint8_t rc;
};

TEST_F(Eeprom, ArgumentsAndWindowsAreCheckedBeforeTheChipIsTouched) {
    // The one-byte rows sit on both sides of the edges: 0x57F, 0x840 and 0x33FF are accepted,
    // while 0x37F, 0x580 and 0x83F are refused. A zero length gives 14 for a write but 248 for a
    // read. In the wrapping rows 0x3000 + 0xF000 - 1 is 0x11FFF, whose low 16 bits would fall
    // inside the second window.
    const WindowCase cases[] = {
        {true, true, 1, 0x380, 249},       {true, false, 0, 0x380, 14},     {true, false, 1, 0x57F, 0},
        {true, false, 2, 0x57F, 248},      {true, false, 1, 0x580, 248},    {true, false, 1, 0x83F, 248},
        {true, false, 1, 0x840, 0},        {true, false, 1, 0x37F, 248},    {true, false, 1, 0x33FF, 0},
        {true, false, 2, 0x33FF, 248},     {true, false, 0xF000, 0x3000, 248}, // wraps to 0x1FFF in 16 bits
        {true, false, 0x200, 0x57F, 248},  // spans both windows
        {false, true, 1, 0x380, 249},      {false, false, 0, 0x900, 248},   {false, false, 1, 0x57F, 0},
        {false, false, 2, 0x57F, 248},     {false, false, 1, 0x580, 248},   {false, false, 0xF000, 0x3000, 248},
    };
    for (const WindowCase &k : cases) {
        // A fresh log for each row, so that an empty log afterwards speaks of this call alone.
        pipe_fake = FakePipe{};
        uint8_t buf[600];
        const uint8_t rc = k.write ? qsc7_lib_scc_write_eeprom(&chip_, k.null ? nullptr : data_.data(), k.length, k.address)
                                   : qsc7_lib_scc_read_eeprom(&chip_, k.null ? nullptr : buf, k.length, k.address);
        const std::string what = std::string(k.write ? "write " : "read ") + std::to_string(k.length) + " at " +
                                 std::to_string(k.address) + (k.null ? " (NULL)" : "");
        EXPECT_EQ(k.rc, rc) << what;
        // This checks both directions: a refused call must leave the pipe untouched, and an
        // accepted one must have used it.
        EXPECT_EQ(k.rc != 0, pipe_fake.log.empty()) << what;
    }
}

TEST_F(Eeprom, ByteStreamWriteGoesInChunksOf128InAddressOrder) {
    for (size_t i = 0; i < 300; i++) data_[i] = uint8_t(i);
    ASSERT_EQ(0, qsc7_lib_scc_write_eeprom(&chip_, data_.data(), 300, 0x900));
    // The first transfer is the probe, also for a plain write; the commands are looked at after
    // it.
    ASSERT_EQ(pipe_fake.log[0].bytes, kProbeBytes);
    const std::vector<Bytes> sent = sent_after_probe();
    ASSERT_EQ(3u, sent.size());
    // 300 bytes split as 128 + 128 + 44, and each chunk's address advances by the bytes already
    // sent.
    const struct {
        uint16_t address;
        uint8_t n;
        size_t from;
    } chunks[] = {{0x900, 128, 0}, {0x980, 128, 128}, {0xA00, 44, 256}};
    for (size_t i = 0; i < 3; i++) {
        // The third byte counts the two address bytes, the length byte and the data, but not the
        // checksum. For the last chunk that is 44 + 3 = 47, so the frame starts 25 00 2F 0A 00 2C
        // (hex).
        Bytes want = {0x25, 0x00, uint8_t(chunks[i].n + 3), uint8_t(chunks[i].address >> 8),
                      uint8_t(chunks[i].address & 0xFF), chunks[i].n};
        want.insert(want.end(), data_.begin() + long(chunks[i].from), data_.begin() + long(chunks[i].from + chunks[i].n));
        // The argument is computed before the push, so the checksum covers the frame from 0x25 to
        // the last data byte and not itself.
        want.push_back(cs(want));
        EXPECT_EQ(want, sent[i]) << "chunk " << i;
    }
    // Each command is followed by the chip's 5-byte answer.
    size_t answers = 0;
    // Starting at 2 leaves out the probe and its answer, which take the first two log entries.
    for (size_t i = 2; i < pipe_fake.log.size(); i++)
        if (pipe_fake.log[i].dir == Dir::Get) answers += pipe_fake.log[i].bytes.size() == 5;
    EXPECT_EQ(3u, answers);
}

struct WordCase {
    Bytes data;
    std::vector<Bytes> words;
};

TEST_F(Eeprom, WordModeWriteImages) {
    // The six header bytes fill two words, and the three lengths move the checksum through the
    // rest. Three data bytes fill the third word and push the checksum into the last one; two
    // leave it the third word's final byte; one leaves a zero after it. The position marks are not
    // part of the checksum.
    const WordCase cases[] = {
        {{0xD0, 0xD1, 0xD2},
         {{1, 0x25, 0x00, 0x06}, {2, 0x09, 0x00, 0x03}, {2, 0xD0, 0xD1, 0xD2}, {3, cs({0x25, 0x00, 0x06, 0x09, 0x00, 0x03, 0xD0, 0xD1, 0xD2}), 0, 0}}},
        {{0xD0, 0xD1},
         {{1, 0x25, 0x00, 0x05}, {2, 0x09, 0x00, 0x02}, {2, 0xD0, 0xD1, cs({0x25, 0x00, 0x05, 0x09, 0x00, 0x02, 0xD0, 0xD1})}, {3, 0, 0, 0}}},
        {{0xD0},
         {{1, 0x25, 0x00, 0x04}, {2, 0x09, 0x00, 0x01}, {2, 0xD0, cs({0x25, 0x00, 0x04, 0x09, 0x00, 0x01, 0xD0}), 0}, {3, 0, 0, 0}}},
    };
    for (const WordCase &k : cases) {
        pipe_fake = FakePipe{};
        pipe_fake.word = true;
        // The log must have at least five entries before the set-up words at indexes 2 to 4 can be
        // read.
        ASSERT_EQ(0, qsc7_lib_scc_write_eeprom(&chip_, k.data.data(), uint16_t(k.data.size()), 0x900));
        // The probe answered in word mode: the set-up words come first.
        ASSERT_GE(pipe_fake.log.size(), 5u);
        for (size_t i = 0; i < 3; i++) EXPECT_EQ(kSetup[i], pipe_fake.log[2 + i].bytes) << i;
        EXPECT_EQ(k.words, sent_after_probe()) << k.data.size() << " bytes";
        EXPECT_EQ(4u, pipe_fake.log.back().bytes.size()) << "the chip's 4-byte answer";
    }
}

TEST_F(Eeprom, ReadOf130BytesIsTwoChunksAndWordModeTakesThreeBytesAWord) {
    for (bool word : {false, true}) {
        pipe_fake = FakePipe{};
        pipe_fake.word = word;
        // Zeroed first, so the later comparison with 0xA5 shows that the read filled each of the
        // 130 bytes.
        Bytes buf(130, 0);
        ASSERT_EQ(0, qsc7_lib_scc_read_eeprom(&chip_, buf.data(), 130, 0x900)) << word;
        EXPECT_EQ(Bytes(130, 0xA5), buf) << word;
        const std::vector<Bytes> sent = sent_after_probe();
        if (!word) {
            ASSERT_EQ(2u, sent.size());
            EXPECT_EQ((Bytes{0x23, 0x00, 0x03, 0x09, 0x00, 128, cs({0x23, 0x00, 0x03, 0x09, 0x00, 128})}), sent[0]);
            EXPECT_EQ((Bytes{0x23, 0x00, 0x03, 0x09, 0x80, 2, cs({0x23, 0x00, 0x03, 0x09, 0x80, 2})}), sent[1]);
            continue;
        }
        // Each of the two read commands takes four words: two with the header, one with the
        // checksum and padding, and an empty last one.
        ASSERT_EQ(8u, sent.size());
        // The sum is 0x23 + 0x03 + 0x09 + 0x80 + 0x02 = 0xB1, so the checksum is 0x4E.
        const uint8_t c2 = cs({0x23, 0x00, 0x03, 0x09, 0x80, 2});
        EXPECT_EQ((std::vector<Bytes>{{1, 0x23, 0x00, 0x03}, {2, 0x09, 0x80, 2}, {2, c2, 0, 0}, {3, 0, 0, 0}}),
                  std::vector<Bytes>(sent.begin() + 4, sent.end()));
        // Second chunk: the discarded byte, then header, one data word and the trailer.
        std::vector<size_t> gets;
        // The walk goes back from the end of the log and stops at the last put, so it collects the
        // gets that follow that put; inserting at the front restores their order.
        for (size_t i = pipe_fake.log.size(); i-- > 0 && pipe_fake.log[i].dir == Dir::Get;)
            gets.insert(gets.begin(), pipe_fake.log[i].bytes.size());
        EXPECT_EQ((std::vector<size_t>{4, 4, 4}), gets);
        // 128 bytes: 42 full words and one with the last 2, between header and trailer.
        size_t word_gets = 0;
        for (const Transfer &t : pipe_fake.log) word_gets += t.dir == Dir::Get && t.bytes.size() == 4;
        // 42 words of three bytes carry 126 of the 128, and a 43rd carries the last 2. With header
        // and trailer the first chunk takes 45 gets and the second 3, so 48 in total.
        EXPECT_EQ((1u + 43u + 1u) + 3u, word_gets);
    }
}

// Each transfer made short in turn: the probe's are the probe's failure, the set-up words and
// the discarded byte are not looked at, every other write is 253 and every other read 251.
TEST_F(Eeprom, ShortTransferAtEveryStep) {
    for (bool word : {false, true}) {
        for (bool write : {true, false}) {
            pipe_fake = FakePipe{};
            pipe_fake.word = word;
            Bytes buf(140);
            // 140 bytes make a chunk of 128 and one of 12, so the steps of a later chunk are cut
            // short as well as those of the first.
            auto call = [&] {
                return write ? qsc7_lib_scc_write_eeprom(&chip_, data_.data(), 140, 0x840)
                             : qsc7_lib_scc_read_eeprom(&chip_, buf.data(), 140, 0x840);
            };
            ASSERT_EQ(0, call());
            // The log of an undisturbed run tells what kind of transfer number k is. This holds
            // because the call repeats the same sequence up to the point where it is cut.
            const std::vector<Transfer> full = pipe_fake.log;
            for (size_t k = 1; k <= full.size(); k++) {
                pipe_fake = FakePipe{};
                pipe_fake.word = word;
                pipe_fake.short_at = int(k);
                const Transfer &t = full[k - 1];
                // Transfers 1 and 2 are the probe and its answer; in word mode 3 to 5 are the
                // set-up words.
                const bool probe = k <= 2;
                const bool setup = word && k >= 3 && k <= 5;
                const bool discard = t.dir == Dir::Get && t.bytes.size() == 1 && word && !write;
                uint8_t want = t.dir == Dir::Put ? 253 : 251;
                // The later assignments override the earlier ones. A failed probe has its own code
                // for each direction, 2 for a write and 247 for a read.
                if (probe) want = write ? 2 : 247;
                if (setup || discard) want = 0;
                EXPECT_EQ(want, call()) << (word ? "word" : "byte") << (write ? " write" : " read") << ", transfer "
                                        << k;
                // A reported failure must end the call at transfer k. Ignored short transfers let
                // the call run on, and for the probe only the code is checked.
                if (want && !probe) {
                    EXPECT_EQ(k, pipe_fake.log.size()) << "nothing after the short transfer";
                }
            }
        }
    }
}

TEST_F(Eeprom, TheDescriptorsLockIsHeldForTheWholeCall) {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    chip_.lock = &lock;
    pipe_fake.must_hold = &lock;
    ASSERT_EQ(0, qsc7_lib_scc_write_eeprom(&chip_, data_.data(), 200, 0x900));
    uint8_t buf[200];
    ASSERT_EQ(0, qsc7_lib_scc_read_eeprom(&chip_, buf, 200, 0x900));
    // The zero count below would prove nothing if the pipe had hardly been used, so this makes
    // sure that enough transfers were checked.
    EXPECT_GT(pipe_fake.log.size(), 10u);
    EXPECT_EQ(0, pipe_fake.lock_not_held);
    EXPECT_EQ(0, pthread_mutex_trylock(&lock)) << "released at the end";
    pthread_mutex_unlock(&lock);
}

// ---- against the simulated chip ----------------------------------------------------------------

class SimEeprom : public ::testing::Test {
protected:
    void SetUp() override {
        pipe_fake = FakePipe{};
        // From here the two pipe functions hand the bytes to the library, where the simulated chip
        // answers.
        pipe_fake.forward = true;
        // A call of the library's own keeps it linked beside the pipe this program defines.
        ASSERT_EQ(22, trz_server_platform_write(nullptr, nullptr, 0));
        // Without a second definition behind this program's own, next_fn would return NULL and the
        // first forwarded transfer would crash.
        ASSERT_NE(nullptr, dlsym(RTLD_NEXT, "qsc7_platform_write"));
        char tmpl[] = "/tmp/swd_trz_eeprom.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        top_ = tmpl;
        ASSERT_EQ(0, system((std::string(SWD_SIM_TOOL) + " create " + top_ + "/c --scenario modular >/dev/null").c_str()));
        view_ = top_ + "/c/slot1";
        setenv(SWD_SIM_ROOT_ENV, view_.c_str(), 1);
        const int fd = open((view_ + "/dev/qsc7").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        chip_.dev_addr = 0x70;
    }
    void TearDown() override {
        swd_sim_trz_forget(view_.c_str());
        unsetenv(SWD_SIM_ROOT_ENV);
        // Switches forwarding off again, so it cannot leak into a later test.
        pipe_fake = FakePipe{};
        (void)!system(("rm -rf '" + top_ + "'").c_str());
    }
    uint32_t count(const char *what) const { return swd_sim_trz_count(view_.c_str(), "card", what); }
    std::string top_, view_;
    trz_dev_desc_t chip_{};
};

TEST_F(SimEeprom, WritesAndReadsBackInBothBusModes) {
    for (int word : {0, 1}) {
        // The last two arguments are the bus mode and the number of the transfer to cut, with 0
        // for none.
        ASSERT_EQ(0, swd_sim_trz_eeprom_script(view_.c_str(), word, 0));
        Bytes data(300);
        // Adding the mode makes the two passes write different bytes, so data left in the chip by
        // the first cannot satisfy the second.
        for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + word);
        ASSERT_EQ(0, qsc7_lib_scc_write_eeprom(&chip_, data.data(), 300, 0x900)) << word;
        Bytes in_chip(300);
        // Looks into the simulated chip directly, so a write and a read with the same mistake
        // cannot cancel out.
        ASSERT_EQ(0, swd_sim_trz_eeprom_peek(view_.c_str(), 0x900, in_chip.data(), 300));
        EXPECT_EQ(data, in_chip) << word;
        Bytes back(300, 0);
        ASSERT_EQ(0, qsc7_lib_scc_read_eeprom(&chip_, back.data(), 300, 0x900)) << word;
        EXPECT_EQ(data, back) << word;
        // The window edge: one byte at the last address of the first window.
        ASSERT_EQ(0, qsc7_lib_scc_write_eeprom(&chip_, data.data(), 1, 0x57F));
    }
    EXPECT_EQ(0u, count("eeprom_bad")) << "every checksum the chip saw was right";
    // The counters run over both passes: 300 bytes are three chunks per mode, and each mode adds
    // the one-byte write, giving 8. The reads give 6.
    EXPECT_EQ(2u * 3u + 2u, count("eeprom_writes"));
    EXPECT_EQ(2u * 3u, count("eeprom_reads"));
    // The word-mode pass makes three calls: the long write, the read and the one-byte write.
    EXPECT_EQ(3u, count("eeprom_setups")) << "one set-up per word-mode call";
}

TEST_F(SimEeprom, ShortTransfersOfTheChipEndTheCall) {
    Bytes data(200, 0x11), buf(200);
    // Byte-stream: transfers 1 and 2 are the probe, 3 the first command, 4 its answer.
    ASSERT_EQ(0, swd_sim_trz_eeprom_script(view_.c_str(), 0, 3));
    EXPECT_EQ(253, qsc7_lib_scc_write_eeprom(&chip_, data.data(), 200, 0x900));
    EXPECT_EQ(0u, count("eeprom_writes"));
    ASSERT_EQ(0, swd_sim_trz_eeprom_script(view_.c_str(), 0, 2));
    EXPECT_EQ(247, qsc7_lib_scc_read_eeprom(&chip_, buf.data(), 200, 0x900));
    ASSERT_EQ(0, swd_sim_trz_eeprom_script(view_.c_str(), 0, 4));
    EXPECT_EQ(251, qsc7_lib_scc_read_eeprom(&chip_, buf.data(), 200, 0x900));
    // The first chunk of a write stays written when the second one fails.
    ASSERT_EQ(0, swd_sim_trz_eeprom_script(view_.c_str(), 0, 5));
    // 200 bytes are chunks of 128 and 72. Transfers 3 and 4 are the first command and its answer,
    // so number 5 is the second command.
    EXPECT_EQ(253, qsc7_lib_scc_write_eeprom(&chip_, data.data(), 200, 0x900));
    EXPECT_EQ(1u, count("eeprom_writes"));
    // A chip that never answers: its pipe moves nothing.
    ASSERT_EQ(0, swd_sim_trz_script(view_.c_str(), "card", 0, 1));
    EXPECT_EQ(2, qsc7_lib_scc_write_eeprom(&chip_, data.data(), 4, 0x900));
}

} // namespace
