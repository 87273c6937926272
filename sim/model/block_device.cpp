/*
 * Keeps the process-wide list of device descriptions and builds from it one shared set of device
 * objects per chassis and instance. Devices add themselves through register_block_device;
 * block_devices_for copies the list when it builds a set, so a description registered later is
 * missing from sets already alive. A set passes each read or write to the devices whose range
 * holds the offset, and seen_ carries the resulting register value over to the next write.
 */
#include "block_device.h"

#include <map>

namespace swd_sim {
namespace {

// Function-local: device files register from static initialisers in any order.
std::vector<BlockDeviceSpec> &specs() {
    static std::vector<BlockDeviceSpec> s;
    return s;
}
std::mutex &specs_mu() {
    static std::mutex m;
    return m;
}

} // namespace

void register_block_device(const BlockDeviceSpec &spec) {
    std::lock_guard<std::mutex> g(specs_mu());
    specs().push_back(spec);
}

std::shared_ptr<BlockDeviceSet> block_devices_for(const std::shared_ptr<Chassis> &ch, uint32_t inst) {
    static std::mutex mu;
    // Weak entries let a set go with its last user. A live set holds its chassis, so the address
    // in its key cannot be reused meanwhile.
    static std::map<std::pair<const Chassis *, uint32_t>, std::weak_ptr<BlockDeviceSet>> sets;
    std::lock_guard<std::mutex> g(mu);
    auto key = std::make_pair(ch.get(), inst);
    if (auto s = sets[key].lock()) return s;
    auto s = std::make_shared<BlockDeviceSet>();
    s->ch_ = ch;
    std::vector<BlockDeviceSpec> all;
    {
        std::lock_guard<std::mutex> sg(specs_mu());
        all = specs();
    }
    for (const auto &sp : all) {
        if (!sp.make || sp.first > sp.last) continue;
        if (auto d = sp.make(*ch, inst)) s->devs_.push_back({sp.first, sp.last, std::move(d)});
    }
    sets[key] = s;
    return s;
}

void BlockDeviceSet::before_read(RegModel &m, uint32_t off) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    bool mine = false;
    for (auto &e : devs_)
        if (off >= e.first && off <= e.last) {
            e.dev->before_read(m, off);
            mine = true;
        }
    if (mine) seen_[off] = m.get(off);
}

// The window already holds the new value: the old one is what the devices last left there.
void BlockDeviceSet::after_write(RegModel &m, uint32_t off, uint32_t val) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = seen_.find(off);
    bool mine = false;
    // A register with no forwarded access yet counts as 0 before its first write.
    const uint32_t old = it == seen_.end() ? 0 : it->second;
    for (auto &e : devs_)
        if (off >= e.first && off <= e.last) {
            e.dev->after_write(m, off, old, val);
            mine = true;
        }
    if (mine) seen_[off] = m.get(off);
}

} // namespace swd_sim
