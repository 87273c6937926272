// One-wire IDPROM reads through a DS2482 I2C-to-one-wire bridge: every bridge access is a single
// transfer of the bus master on the caller's descriptor (dev_add the bridge, dlen 1).
#include <cstring>

#include "pmbus_internal.h"

using namespace pmb;

namespace {

// Fetches memory contents one byte at a time by driving the bridge's registers, along two separate
// paths. The general path resets the bus, reads the ROM id and then streams memory, polling the
// busy bit around the one-wire steps. The fan path selects a bridge channel first, uses fixed
// sleeps instead of polling and addresses the memory afresh for each 32-byte page. Both use the
// caller's descriptor as working state: a received byte lands in its data field, while the small
// helpers put the command field back after use.
constexpr uint8_t kSetPointer = 0xE1, kOwReset = 0xB4, kOwWrite = 0xA5, kOwRead = 0x96, kChannelSelect = 0xC3;
constexpr uint8_t kPtrStatus = 0xF0, kPtrData = 0xE1;
constexpr uint8_t kReadRom = 0x33, kSkipRom = 0xCC, kReadMemory = 0xF0;
constexpr uint32_t kStBusy = 0x01, kStPresence = 0x02;
constexpr uint32_t kIdleReads = 10;
// The limit works out at 224: with the first page skipped, byte 223 sits at address 255, the
// highest that one address byte can express.
constexpr uint32_t kFanPage = 32, kFanMaxLen = 256 - kFanPage; // one address byte on the fan path
// Both tables are indexed by channel. The code read back differs from the one written except for
// channel 7: channel 0 is selected with 0xF0 and confirmed by 0xB8.
constexpr uint8_t kChWritten[8] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
constexpr uint8_t kChReadBack[8] = {0xB8, 0xB1, 0xAA, 0xA3, 0x9C, 0x95, 0x8E, 0x87};

// Command byte alone on the bus.
int send_byte(pmbio_dev_t *d, uint8_t b, char *err, uint32_t len) {
    const uint32_t saved = d->command;
    d->send_recv_byte = 1;
    d->command = b;
    d->dlen = 1;
    int rc = pmbio_write(d, err, len);
    // The flag must drop back to 0, or the next ordinary transfer on this descriptor would still
    // run as a bare byte.
    d->send_recv_byte = 0;
    d->command = saved;
    return rc;
}
// One byte read without a command byte, into data.
int receive_byte(pmbio_dev_t *d, char *err, uint32_t len) {
    d->send_recv_byte = 1;
    d->dlen = 1;
    int rc = pmbio_read(d, err, len);
    d->send_recv_byte = 0;
    return rc;
}
// Command byte and one data byte.
int write_cmd(pmbio_dev_t *d, uint8_t cmd, uint8_t data, char *err, uint32_t len) {
    const uint32_t saved = d->command;
    d->send_recv_byte = 0;
    d->command = cmd;
    d->data = data;
    d->dlen = 1;
    int rc = pmbio_write(d, err, len);
    d->command = saved;
    return rc;
}

// The status register through the read pointer; 0 with status set, or the transfer's code.
int pmbio_ds2482_read_status(pmbio_dev_t *d, uint32_t &status, char *err, uint32_t len) {
    const uint32_t saved = d->command;
    swd_sleep_ms(1);
    // Each status read moves the bridge's read pointer to the status register, so a data read has
    // to set the pointer again afterwards.
    int rc = write_cmd(d, kSetPointer, kPtrStatus, err, len);
    swd_sleep_ms(1);
    if (rc == 0) rc = receive_byte(d, err, len);
    d->command = saved;
    swd_sleep_ms(1);
    if (rc == 0) status = d->data & 0xFF;
    return rc;
}

// Gives up with 22 after ten busy polls, and a failed status read ends in the same code. A busy
// poll sleeps 4 ms in all, so a stuck bridge costs about 40 ms plus the transfers. A custom text
// must take a string and then the status, in that order.
int pmbio_ds2482_wait_idle(pmbio_dev_t *d, const char *text, char *err, uint32_t len) {
    uint32_t status = 0;
    for (uint32_t i = 0; i < kIdleReads; ++i) {
        if (pmbio_ds2482_read_status(d, status, err, len) != 0) return kArg;
        if (!(status & kStBusy)) return kOk;
        swd_sleep_ms(1);
    }
    if (text) say(err, len, text, "pmbio_ow_read_rom_id", status);
    else say(err, len, "1-Wire-Busy bit is not cleared, status = 0x%x.", status);
    return kArg;
}

int pmbus_ow_pulse_reset(pmbio_dev_t *d, char *err, uint32_t len) {
    int rc = pmbio_ds2482_wait_idle(d, nullptr, err, len);
    if (rc) return rc;
    if ((rc = send_byte(d, kOwReset, err, len)) != 0) return rc;
    if ((rc = pmbio_ds2482_wait_idle(d, nullptr, err, len)) != 0) return rc;
    uint32_t status = 0;
    // The wait keeps its status to itself, so the presence bit needs a read of its own, made once
    // the reset has finished.
    if (pmbio_ds2482_read_status(d, status, err, len) != 0) return kArg;
    if (status & kStPresence) return kOk;
    say(err, len, "pmbus_ow_pulse_reset: Presence-Pulse Detect bit is not set(0x%x)", status);
    return kArg;
}

// One one-wire byte into out through the read-data register.
int ow_read_byte(pmbio_dev_t *d, uint8_t &out, const char *busy1, const char *busy2, char *err, uint32_t len) {
    int rc = pmbio_ds2482_wait_idle(d, busy1, err, len);
    if (rc) return rc;
    if ((rc = send_byte(d, kOwRead, err, len)) != 0) return rc;
    if ((rc = pmbio_ds2482_wait_idle(d, busy2, err, len)) != 0) return rc;
    // Busy polling has left the pointer on the status register; without this write the next
    // receive would return status instead of the byte.
    if ((rc = write_cmd(d, kSetPointer, kPtrData, err, len)) != 0) return rc;
    if ((rc = receive_byte(d, err, len)) != 0) return rc;
    out = static_cast<uint8_t>(d->data);
    return kOk;
}

// Issues its own reset, because the ROM command must be the first byte after one. On success err
// carries the id as text.
int pmbio_ow_read_rom_id(pmbio_dev_t *d, char *err, uint32_t len) {
    int rc = pmbus_ow_pulse_reset(d, err, len);
    if (rc) return rc;
    if ((rc = write_cmd(d, kOwWrite, kReadRom, err, len)) != 0) return rc;
    d->command = 0;
    uint8_t rom[8];
    for (uint8_t &b : rom)
        if ((rc = ow_read_byte(d, b, "%s: 1-Wire-Busy bit is not cleared, status = 0x%x.",
                               "%s: 1-Wire-Busy bit 2 is not cleared, status = 0x%x.", err, len)) != 0)
            return rc;
    say(err, len, "ROM ID %d %d %d %d %d %d %d %d", rom[0], rom[1], rom[2], rom[3], rom[4], rom[5], rom[6], rom[7]);
    return kOk;
}

// Waits before each byte but not after the last one, so the next step must do its own wait, as the
// byte reader does.
int pmbio_ow_write_bytes(pmbio_dev_t *d, const uint8_t *bytes, uint32_t n, char *err, uint32_t len) {
    for (uint32_t i = 0; i < n; ++i) {
        int rc = pmbio_ds2482_wait_idle(d, nullptr, err, len);
        if (rc) return rc;
        if ((rc = write_cmd(d, kOwWrite, bytes[i], err, len)) != 0) return rc;
    }
    return kOk;
}

// Sends no address: the memory moves on by itself after each byte. On failure the bytes before the
// failing one are already in out.
int pmbio_ow_read_bytes(pmbio_dev_t *d, uint8_t *out, uint32_t n, char *err, uint32_t len) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t saved = d->command;
        int rc = ow_read_byte(d, out[i], nullptr, nullptr, err, len);
        d->command = saved;
        if (rc) return rc;
    }
    return kOk;
}

} // namespace

extern "C" {

int pmbio_read_idprom_ow(pmbio_dev_t *dev, uint8_t *out, uint32_t length, char *err, uint32_t err_len) {
    if (!dev || !err || (!out && length)) return kArg;
    int rc = pmbus_ow_pulse_reset(dev, err, err_len);
    if (rc) return rc;
    // Kept apart from err because the later transfers are handed err too; the id is copied there
    // at the end as the success text.
    char rom_text[64] = "";
    if ((rc = pmbio_ow_read_rom_id(dev, rom_text, sizeof rom_text)) != 0) {
        say(err, err_len, "%s", rom_text);
        return rc;
    }
    // The address goes low byte first, with only bit 8 in the second byte. The ROM read has set
    // command to 0, so the stream starts at address 0.
    const uint8_t start[3] = {kReadMemory, static_cast<uint8_t>(dev->command & 0xFF),
                              static_cast<uint8_t>((dev->command >> 8) & 1)};
    if ((rc = pmbio_ow_write_bytes(dev, start, 3, err, err_len)) != 0) return rc;
    if ((rc = pmbio_ow_read_bytes(dev, out, length, err, err_len)) != 0) return rc;
    say(err, err_len, "%s", rom_text);
    return kOk;
}

// Leaves the memory positioned at mem_addr for the byte reads that follow. It overwrites dev_add,
// command and data in the descriptor.
int pmbio_DS2482_OneWire_read_page_shift(pmbio_dev_t *dev, uint32_t bridge, uint32_t mem_addr, char *err, uint32_t err_len) {
    static const char fn[] = "pmbio_DS2482_OneWire_read_page_shift";
    if (!dev || !err) return kArg;
    if (dev->sel_channel > 7) {
        say(err, err_len, " %s - channel selection failed", fn);
        return 1;
    }
    dev->dev_add = bridge;
    dev->command = kChannelSelect;
    dev->dlen = 1;
    dev->data = kChWritten[dev->sel_channel];
    int rc = pmbio_write(dev, err, err_len);
    swd_sleep_us(20);
    dev->command = kChannelSelect;
    if (rc == 0) rc = pmbio_read(dev, err, err_len);
    if (rc != 0 || (dev->data & 0xFF) != kChReadBack[dev->sel_channel]) {
        say(err, err_len, " %s - channel selection failed", fn);
        return 1;
    }
    if ((rc = send_byte(dev, kOwReset, err, err_len)) != 0) return rc;
    // A fixed wait stands in for busy polling. The receive below gets the status without a pointer
    // write, since a DS2482 reset leaves the pointer there.
    swd_sleep_ms(1000);
    rc = receive_byte(dev, err, err_len);
    if (rc != 0 || !(dev->data & kStPresence)) {
        say(err, err_len, " %s - no presence pulse on channel %u", fn, dev->sel_channel);
        return 1;
    }
    // Skipping the ROM match suits a channel with a single device, as no id is sent.
    const uint8_t seq[4] = {kSkipRom, kReadMemory, static_cast<uint8_t>(mem_addr & 0xFF), 0x00};
    for (uint8_t b : seq) {
        write_cmd(dev, kOwWrite, b, err, err_len);
        swd_sleep_ms(5);
        rc = receive_byte(dev, err, err_len);
    }
    return rc;
}

// Takes the next byte in sequence and leaves it in dev->data. The position is held by the memory,
// not by index, so a page shift must come first and the calls must run in order.
int pmbio_DS2482_OneWire_read(pmbio_dev_t *dev, uint32_t bridge, uint32_t index, char *err, uint32_t err_len) {
    (void)index;
    if (!dev || !err) return kArg;
    dev->dev_add = bridge;
    dev->data = 0;
    send_byte(dev, kOwRead, err, err_len);
    dev->command = kOwRead;
    swd_sleep_ms(5);
    receive_byte(dev, err, err_len);
    swd_sleep_us(20);
    write_cmd(dev, kSetPointer, kPtrData, err, err_len);
    swd_sleep_ms(5);
    int rc = receive_byte(dev, err, err_len);
    swd_sleep_us(20);
    return rc;
}

// Starts at memory address 32, so out[0] comes from 32 and out[32] from 64. Each page costs a
// one-second reset wait: the full 224 bytes are seven pages and take over seven seconds.
int pmbio_vorra_fan_read_idprom_ow(pmbio_dev_t *dev, uint8_t *out, uint32_t length, char *err, uint32_t err_len) {
    if (!dev || !err || (!out && length)) return kArg;
    // The page shift sends one address byte: past 255 it would wrap to the image's start.
    if (length > kFanMaxLen) {
        say(err, err_len, "pmbio_vorra_fan_read_idprom_ow: length %u beyond the %u bytes one-byte addresses reach", length,
            kFanMaxLen);
        return kArg;
    }
    const uint32_t bridge = dev->sel_addr;
    for (uint32_t i = 0; i < length; ++i) {
        int rc;
        if (i % kFanPage == 0 && (rc = pmbio_DS2482_OneWire_read_page_shift(dev, bridge, i + kFanPage, err, err_len)) != 0)
            return rc;
        if ((rc = pmbio_DS2482_OneWire_read(dev, bridge, i, err, err_len)) != 0) return rc;
        out[i] = static_cast<uint8_t>(dev->data);
    }
    return kOk;
}

} // extern "C"
