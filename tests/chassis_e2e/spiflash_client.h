// A node-scope client of a card's SPI-flash engine, and the I/O FPGA images it sends: the
// upgrade-device request on its own loop, its answers recorded; an image of the primary I/O FPGA
// laid out as the flash maps place it (the modular line cards and the fixed family's CPU board
// alike), and the simulated flash chip read back.
#ifndef SWD_TESTS_SPIFLASH_CLIENT_H
#define SWD_TESTS_SPIFLASH_CLIENT_H

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "../../platform/ipc/tests/loop_fixture.h"
#include "altera_epcs_sim.h"
#include "chassis_e2e.h"
#include "flash_metadata.h"
#include "own_endpoint.h"
#include "slotwarden_node_capi.h"

namespace chassis_e2e {

// The card's I/O FPGA images in its flash map (8 MiB chip): the backup's region from 0, the
// primary's from kStart, each with its metadata record and signature at the same places of its half.
inline constexpr uint32_t kStart = 0x400000, kSize = 0x400000, kMdAt = 0x7E0000, kSigAt = 0x7F0000, kObjectId = 2;
inline constexpr uint32_t kObject = 0x10000, kSig = 256;
inline constexpr uint32_t kTextProgress = 0x2, kForce = 0x1;

// An image file of the primary laid out as the map places it, version 1.minor; with_backup, the
// backup's half (version 1.minor too) filled as well, for the cards that program both.
inline std::vector<uint8_t> iofpga_image(uint16_t minor, bool with_backup = false) {
    std::vector<uint8_t> f(kStart + kSize, 0xFF);
    auto fill = [&](uint32_t start, uint32_t object_id) {
        const uint32_t sig_at = start + kSigAt - kStart;
        for (uint32_t i = 0; i < kObject; i++) f[start + i] = uint8_t(i * 13 + minor + object_id);
        for (uint32_t i = 0; i < kSig; i++) f[sig_at + i] = uint8_t(i ^ 0xA5);
        swd_fpga_flash_build_info info{};
        info.object_id = object_id;
        info.ver_format = 1;
        info.major = 1;
        info.minor = minor;
        swd_fpga_flash_metadata md, be;
        swd_fpga_flash_fill_metadata(&md, &info, f.data() + start, kObject, f.data() + sig_at, kSig);
        swd_fpga_flash_hton_metadata(&md, &be);
        memcpy(f.data() + start + kMdAt - kStart, &be, sizeof be);
    };
    fill(kStart, kObjectId);
    if (with_backup) fill(0, kObjectId - 1);
    return f;
}

inline void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<uint8_t> read_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The primary's region (from = kStart) or the backup's (from = 0) as the simulated chip behind
// the I/O FPGA instance inst holds it.
inline std::vector<uint8_t> flash_region(const std::string &view, uint32_t from = kStart, uint32_t inst = 0) {
    std::string err;
    auto chip = swd_sim::epcs_open_chip(view, inst, err);
    std::vector<uint8_t> region(kSize);
    if (chip) chip->raw_read(from, region.data(), kSize);
    return region;
}

inline bool holds(const std::vector<uint8_t> &region, const std::vector<uint8_t> &file, uint32_t from = kStart) {
    return std::equal(region.begin(), region.end(), file.begin() + from);
}

template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }

// The engine's lines of a ring file (the file holds binary records around them).
inline std::string fpd_lines(const std::string &ring) {
    std::string out;
    for (size_t p = ring.find("[FPD]"); p != std::string::npos; p = ring.find("[FPD]", p + 1)) {
        size_t e = p;
        while (e < ring.size() && ring[e] != '\n' && ring[e] != '\0') e++;
        out += ring.substr(p, e - p) + "\n";
        p = e;
    }
    return out;
}

struct Answer {
    int32_t rc = -1;
    uint32_t device = 0, last = 0;
    std::string text, progress;
};

// A node-scope client of the card, on its own loop, recording the upgrade-device answers.
class NodeClient {
public:
    // The client's own node address picks the card whose service the directory names.
    explicit NodeClient(int slot) : lt_("spiflash-e2e") {
        setenv("SWD_NODE_ADDR", card_address(slot).c_str(), 1);
        lt_.run([this] {
            if (slotwarden_node_handle_create(&h_, lt_.loop(), nullptr) != 0) return;
            slotwarden_node_set_user_context(h_, this);
            slotwarden_node_set_connect_callback(h_, [](slotwarden_node_handle *h, int32_t st, void *) {
                self(h)->note([&](NodeClient &c) { c.connected_ = st == 0; });
            });
            slotwarden_node_set_upgrade_device_done_callback(
                h_, [](slotwarden_node_handle *h, vidl_upgrade_device_done_msg *m, uint8_t last, int32_t, void *) {
                    Answer a;
                    if (m) {
                        a.rc = m->rec.rc, a.device = m->rec.device, a.last = last;
                        if (m->rec.error_text) a.text = m->rec.error_text;
                        if (m->rec.progress_text) a.progress = m->rec.progress_text;
                    }
                    self(h)->note([&](NodeClient &c) { c.answers_.push_back(a); });
                });
            // Every card publishes its node-scope service at its own address: this card's only.
            slotwarden_node_set_ds_endpoint_filter_callback(
                h_, [](slotwarden_node_handle *h, const vidl_ds_service_entry *entries, uint32_t count) {
                    vidl_vipc_endpoint ep{};
                    if (!settled(slotwarden_node_get_transport(h)) && own_endpoint(entries, count, &ep))
                        slotwarden_node_connect_with_endpoint(h, &ep, nullptr);
                });
            slotwarden_node_connect(h_, nullptr);
        });
    }
    ~NodeClient() {
        lt_.run([this] { slotwarden_node_handle_destroy(h_); });
    }
    bool wait_connected() { return wait([this] { return connected_; }); }
    // Sends one request; the answers so far (the mark to wait from).
    size_t send(uint32_t dev, uint32_t cmd, const std::string &path = "", uint32_t flags = 0) {
        size_t before;
        {
            std::lock_guard<std::mutex> g(mu_);
            before = answers_.size();
        }
        lt_.run([&] {
            vidl_upgrade_device q{};
            q.device = dev, q.command = cmd, q.flags = flags;
            q.image_path = const_cast<char *>(path.c_str());
            mark(q, VIDL_UPGRADE_DEVICE_DEVICE_BIT);
            mark(q, VIDL_UPGRADE_DEVICE_COMMAND_BIT);
            mark(q, VIDL_UPGRADE_DEVICE_FLAGS_BIT);
            if (!path.empty()) mark(q, VIDL_UPGRADE_DEVICE_IMAGE_PATH_BIT);
            slotwarden_node_upgrade_device(h_, &q, nullptr);
        });
        return before;
    }
    // The final answer after the mark.
    Answer final_after(size_t before, int seconds = 30) {
        wait([&] { return answers_.size() > before && answers_.back().last; }, seconds);
        std::lock_guard<std::mutex> g(mu_);
        return answers_.size() > before && answers_.back().last ? answers_.back() : Answer{};
    }
    // A progress message after the mark.
    bool progress_after(size_t before) {
        return wait([&] { return answers_.size() > before; });
    }
    // One request; its final answer.
    Answer request(uint32_t dev, uint32_t cmd, const std::string &path = "", uint32_t flags = 0, int seconds = 30) {
        return final_after(send(dev, cmd, path, flags), seconds);
    }

private:
    static NodeClient *self(slotwarden_node_handle *h) {
        return static_cast<NodeClient *>(slotwarden_node_get_user_context(h));
    }
    template <typename F> void note(F f) {
        std::lock_guard<std::mutex> g(mu_);
        f(*this);
        cv_.notify_all();
    }
    template <typename P> bool wait(P pred, int seconds = 30) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(seconds), pred);
    }

    ipc_test::LoopThread lt_;
    slotwarden_node_handle *h_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool connected_ = false;
    std::vector<Answer> answers_;
};

}  // namespace chassis_e2e

#endif
