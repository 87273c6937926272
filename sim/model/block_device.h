// Devices that live inside a card's I/O FPGA register block (bus masters, flash boards, ...): each
// device model registers its description from a static initialiser in its own file; the card models forward
// the accesses in the device's offset range to it. Device state that other processes mapping the same card
// must see lives in the window or in a shared file of the card view, never only in the object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "regmodel.h"

namespace swd_sim {

// A device wired into a card's register block: the card model forwards accesses in its range.
class BlockDevice {
public:
    virtual ~BlockDevice() = default;
    virtual void before_read(RegModel &m, uint32_t off) { (void)m; (void)off; }
    virtual void after_write(RegModel &m, uint32_t off, uint32_t old, uint32_t val) { (void)m; (void)off; (void)old; (void)val; }
};
struct BlockDeviceSpec {
    const char *name;       // for traces and scenario keys
    uint32_t first, last;   // register-block offsets it owns (inclusive)
    std::unique_ptr<BlockDevice> (*make)(Chassis &ch, uint32_t inst); // nullptr: not on this card
};
void register_block_device(const BlockDeviceSpec &spec); // from a static initialiser in the device's file

// The card models' side. One set per card and I/O FPGA instance in a process, shared by every
// window mapped over that block (a device object must not exist twice for one card); its calls
// are serialised because windows have locks of their own.
class BlockDeviceSet {
public:
    bool empty() const { return devs_.empty(); }
    void before_read(RegModel &m, uint32_t off);
    void after_write(RegModel &m, uint32_t off, uint32_t val);

private:
    friend std::shared_ptr<BlockDeviceSet> block_devices_for(const std::shared_ptr<Chassis> &ch, uint32_t inst);
    struct Entry {
        uint32_t first, last;
        std::unique_ptr<BlockDevice> dev;
    };
    std::vector<Entry> devs_;
    std::unordered_map<uint32_t, uint32_t> seen_; // register -> value after the last forwarded access
    std::recursive_mutex mu_;
    std::shared_ptr<Chassis> ch_; // the devices' chassis outlives them
};
// The devices of a card's block instance (an empty set when none is on it).
std::shared_ptr<BlockDeviceSet> block_devices_for(const std::shared_ptr<Chassis> &ch, uint32_t inst);

} // namespace swd_sim
