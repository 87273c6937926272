// A behavioural SPI-NOR flash chip, shared by every SPI controller model of the simulation (the
// chipset's SPI controller, the SoC's, the FPGAs' QSPI and EPCS engines).
//
// The bus side is what a controller drives:
//   select()            CS# low: a new command starts with the next byte;
//   exchange(mosi)      one byte each way (MISO answered for the byte sent);
//   deselect()          CS# high: writes, erases and status writes take effect here, as on the
//                       real parts (a program whose CS# rises early programs nothing).
// set_wp() drives the WP# pin (true = asserted): with SRWD set, the status register is locked.
//
// State lives in one file of the card view (header, a page bitmap and a sparse data area), mapped
// shared, so that every process of the card sees one chip and its contents persist across them.
// Storage is per 4 KiB page: a page never programmed since its last erase is not in the bitmap
// and reads 0xFF, so 256 MiB parts cost nothing until written. A transaction holds the chip's
// lock (a word in the file, taken over from a holder whose process died) from select to deselect,
// or across a controller's whole cycle (Hold).
//
// Timing: program, erase and status writes make the chip busy (WIP) for the profile's typical
// time on the simulation clock; a busy chip answers only status reads. Commands are logged per
// process for tests (spi_nor_log).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace swd_sim {

// How a part decodes its block-protection bits into a protected range.
enum class SpiNorProt : uint8_t {
    None,       // no protection bits
    Fraction,   // BP2..0: 1 = top 1/64 of the array, doubling up to 6 = half, 7 = all (TB selects bottom)
    Winbond,    // as Fraction, plus SEC (4 KiB granules) and CMP (complement) in status register 2
    Blocks,     // BP3..0: n = the top 2^(n-1) blocks of 64 KiB, saturating at the whole array
    Global,     // Adesto: SWP bits 3..2; 11 = every sector protected, 00 = none
};

// Where a part keeps the extra bits the decoding needs. A bit value of 0 means "none".
struct SpiNorProfile {
    const char *name;      // scenario name of the part
    const char *vendor;
    uint8_t id[8];         // READ ID answer (manufacturer, memory type, capacity, then extended bytes)
    uint8_t id_len;
    uint64_t size;
    SpiNorProt prot;
    uint8_t bp_mask;       // status-register 1 bits that are BP bits (BP0 in bit 2 upwards; BP3 where the part has it)
    uint8_t tb_sr1;        // top/bottom bit in status register 1
    uint8_t tb_cr;         // top/bottom bit in the configuration register (Spansion TBPROT, Macronix TB)
    uint8_t sec_sr1;       // Winbond SEC
    uint8_t cmp_sr2;       // Winbond CMP
    uint8_t sr1_writable;  // status-register-1 bits WRSR may change
    uint8_t cr_kind;       // 0 none; 1 a second status byte (0x35 reads, 0x31 or a 2-byte WRSR writes); 2 a
                           // configuration register (0x15 reads on Macronix, 0x35 on Spansion; 2-byte WRSR)
    uint8_t cr_read_op;    // opcode reading the second register
    uint8_t cr_writable;
    uint8_t flag_status;   // 1: Micron flag status register (0x70/0x50) and volatile config (0x85/0x81)
    uint8_t err_sr1;       // 1: Spansion P_ERR/E_ERR in status bits 6/5, cleared by 0x30
    uint8_t fast_dummy;    // dummy bytes of FAST READ (0x0B) at power-on
    bool four_byte;        // more than 16 MiB: 4-byte opcodes and EN4B/EX4B
    uint32_t t_pp_us, t_se4k_us, t_be64k_us, t_ce_ms, t_w_us;
    // Winbond status register 3 (0x15 reads, 0x11 writes): its writable bits; 0 = no such register.
    uint8_t sr3_writable = 0;
    // Configuration-register bits that a write can set but never clear again (Macronix TB).
    uint8_t cr_otp = 0;
    // ISSI function register (0x48 reads, 0x42 writes): its one-time bits (0 = no such register)
    // and the top/bottom bit among them.
    uint8_t fr_otp = 0;
    uint8_t tb_fr = 0;
    // Spansion bank address register (0x16 reads, 0x17 writes; bit 7 EXTADD selects 4-byte
    // addresses for the 3-byte opcodes).
    bool bank_reg = false;
    // READ ID keeps repeating the identification bytes past id_len (Macronix) instead of zeros.
    bool id_repeat = false;
    // Spansion latency code: configuration bits 7-6 at 11 give FAST READ no dummy byte.
    bool lc_dummy = false;
    // Program page in bytes (0: 256) and the erase unit of 0xD8/0xDC (0: 64 KiB).
    uint32_t prog_page = 0;
    uint32_t big_sector = 0;
};

// Profiles: the boot-loader and FPGA flash parts the part database names, an unknown part and a
// floating bus (no chip: every byte reads 0xFF).
const SpiNorProfile *spi_nor_profile(const std::string &name);
const std::vector<SpiNorProfile> &spi_nor_profiles();

enum SpiNorFault : uint32_t {
    SPI_NOR_FAULT_STUCK_BUSY = 1u << 0,  // WIP never clears after the next busy operation
    SPI_NOR_FAULT_REFUSE_WEL = 1u << 1,  // WREN does not set WEL
    SPI_NOR_FAULT_PROGRAM = 1u << 2,     // programs change nothing (and flag an error where the part can)
    SPI_NOR_FAULT_ERASE = 1u << 3,       // erases change nothing (likewise)
    SPI_NOR_FAULT_FLOAT_ID = 1u << 4,    // READ ID answers 0xFF (identification bus floating)
    SPI_NOR_FAULT_BITFLIP = 1u << 5,     // reads of the byte at fault_arg have bit 0 inverted
    SPI_NOR_FAULT_DIE = 1u << 6,         // after fault_arg more bytes the chip stops answering (MISO 0xFF)
    SPI_NOR_FAULT_WP = 1u << 7,          // WP# held asserted whatever the board drives
};

struct SpiNorLogEntry {
    uint8_t op;
    uint64_t addr;        // for commands with an address
    uint32_t len;         // data bytes after opcode, address and dummies
    bool done;            // the command took effect (not refused: busy, no WEL, protected, ...)
    uint64_t at_us;
};

class SpiNorChip {
public:
    // Opens the chip file at path, creating it (erased, status 0) for profile p when absent. An
    // existing file must hold the same part. nullptr with err on failure.
    static std::unique_ptr<SpiNorChip> open(const std::string &path, const SpiNorProfile &p, std::string &err);
    ~SpiNorChip();
    SpiNorChip(const SpiNorChip &) = delete;
    SpiNorChip &operator=(const SpiNorChip &) = delete;

    void select();
    uint8_t exchange(uint8_t mosi);
    void deselect();
    // Keeps the chip's lock across several chip-select assertions of one controller cycle (a
    // prefix opcode and its command): no other process's command comes between them.
    class Hold {
    public:
        explicit Hold(SpiNorChip &c) : c_(c) { c_.lock(); }
        ~Hold() { c_.unlock(); }
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

    private:
        SpiNorChip &c_;
    };
    void set_wp(bool asserted) { wp_pin_ = asserted; }

    // Whole commands for controllers that work in commands, and for tests.
    void transfer(const uint8_t *out, size_t out_len, uint8_t *in, size_t in_len);

    const SpiNorProfile &profile() const { return *p_; }
    const std::string &path() const { return path_; }

    // Back door for tests and scenarios: the array as it is, status registers, faults.
    void raw_read(uint64_t addr, void *dst, size_t len);
    void raw_write(uint64_t addr, const void *src, size_t len); // stores exactly (no AND, no protection)
    void raw_erase();
    uint8_t sr1();
    uint8_t sr2();
    uint8_t sr3();
    uint8_t cr();
    uint8_t fr();
    void set_sr1(uint8_t v);
    // Micron volatile configuration (the board's non-volatile setting loads it at power-on).
    uint8_t vcr();
    void set_vcr(uint8_t v);
    uint8_t bank();
    bool busy();
    void inject(uint32_t faults, uint32_t arg = 0);
    uint32_t faults();
    // Busy times divided by div (1 = datasheet typical): scenarios and tests that move much data.
    void set_time_div(uint32_t div);
    bool protected_at(uint64_t addr);

private:
    struct Header;
    SpiNorChip() = default;
    Header *h() const;
    void settle();
    bool page_present(uint64_t page) const;
    void page_materialise(uint64_t page);
    void erase_range(uint64_t addr, uint64_t len);
    uint8_t read_byte(uint64_t addr);
    void program_byte(uint64_t addr, uint8_t v);
    void prot_range(uint64_t &lo, uint64_t &hi);
    bool range_protected(uint64_t addr, uint64_t len);
    void start_busy(uint64_t us, uint8_t op);
    void complete();
    unsigned addr_bytes(uint8_t op) const;
    uint32_t prog_page() const { return p_->prog_page ? p_->prog_page : 256; }
    void log(uint8_t op, bool done);
    uint8_t exchange_decode(uint8_t mosi);
    unsigned read_dummy(const Header &s) const;
    uint8_t read_data(const Header &s, size_t i, bool fast);
    void lock();
    void unlock();
    std::atomic<uint64_t> *lock_word() const;

    const SpiNorProfile *p_ = nullptr;
    std::string path_;
    int fd_ = -1;
    uint8_t *map_ = nullptr;
    size_t map_len_ = 0;
    uint64_t data_off_ = 0;
    bool wp_pin_ = false;
    // The command in progress (per process: one transaction at a time per chip object).
    bool selected_ = false;
    unsigned lock_depth_ = 0; // the chip's lock is taken at the first level, dropped at the last
    uint64_t token_ = 0;      // the lock word's value while this object holds it: pid, serial
    bool dead_ = false;
    std::vector<uint8_t> cmd_; // the bytes of the command that it keeps, of cmd_len_ clocked
    size_t cmd_len_ = 0;
    // Where the command's data bytes start (kNoData: a command without a read or program phase),
    // and what they are: decoded at its opcode.
    static constexpr size_t kNoData = SIZE_MAX;
    size_t data_at_ = kNoData;
    enum class Data : uint8_t { None, Read, FastRead, Program } data_ = Data::None;
    uint64_t addr_ = 0;
    uint32_t data_len_ = 0;
    unsigned ab_ = 0; // address bytes of the command's opcode
    // This chip's entry in the command log, looked up once per log generation (a clear starts a
    // new one) instead of by path for every command.
    std::vector<SpiNorLogEntry> *log_ = nullptr;
    uint64_t log_gen_ = 0;
};

// Commands each chip file saw in this process, oldest first.
std::vector<SpiNorLogEntry> spi_nor_log(const std::string &path);
// The same, emptying that chip's log: a reader that drains the log as it goes copies nothing.
std::vector<SpiNorLogEntry> spi_nor_take_log(const std::string &path);
void spi_nor_clear_log();

} // namespace swd_sim
