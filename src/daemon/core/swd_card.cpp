// IDPROM reading and the card helpers. IDPROM contents and the records the hardware abstraction
// rewrites are outside input: every text copied into a card or chassis record is bounded by its
// field and terminated.
#include "swd_util.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "backplane_slotid.h"
#include "inv.h"
#include "nodeid.h"
#include "swd_core.h"
#include "swd_hal.h"
#include "swd_msgs.h"
#include "swd_seams.h"
#include "swd_tracepoints.h"
#include "vtrace.h"

// The rack-scope service is in the daemon program, not in every process that reads IDPROMs.
extern "C" __attribute__((weak)) void swd_rack_answer_parked_chassisinfo(void);

namespace {

// An id is its place after the block's base, so inserting one in the middle renumbers those that
// follow it in the same block. The second block restarts at TP_INV_CARD_TYPE.
enum : uint32_t {
    TP_LOCAL_SLOT29_FAIL = SWD_TP_BASE_IDPROM,
    TP_LOCAL_READ_TIME,
    TP_LOCAL_DECODE_FAIL,
    TP_LOCAL_BOARD_TYPE,
    TP_LOCAL_PID,
    TP_LOCAL_SN,
    TP_LOCAL_HW_VER,
    TP_LOCAL_MAC_SIZE,
    TP_LOCAL_MAC_START,
    TP_LOCAL_MAC_END,
    TP_LOCAL_CHANGE_BITS,
    TP_DB_UNSUPPORTED,
    TP_DB_READ_FAIL,
    TP_DB_OTHER_FAIL,
    TP_DB_READ_OK,
    TP_CHASSIS_SLOT31_FAIL,
    TP_CHASSIS_READ_TIME,
    TP_CHASSIS_DECODE_FAIL,
    TP_CHASSIS_TIMER,
    TP_CHASSIS_TYPE,
    TP_CHASSIS_PID,
    TP_CHASSIS_SN,
    TP_CHASSIS_HW_VER,
    TP_CHASSIS_MAC_FAIL,
    TP_CHASSIS_MAC_INFO,
    TP_CHASSIS_SLOT_MAC,
    TP_INV_CARD_TYPE = SWD_TP_BASE_CARD,
    TP_INV_OPEN_FAIL,
    TP_SC_CHECK,
    TP_SC_FOUND,
    TP_SC_WAIT,
    TP_SC_NONE,
    TP_SC_RESET,
    TP_SC_RESET_FAIL,
    TP_STARTUP_LOCAL_FAIL,
    TP_STARTUP_CHASSIS_FAIL,
    TP_LOCATION_RACK_FAIL,
    TP_LOCATION_NODEID_FAIL,
};
// Only the last id of each block is compared. A new id appended to the end of a block has to take
// its place here, or the check no longer covers the whole block.
static_assert(uint32_t(TP_CHASSIS_SLOT_MAC) < uint32_t(SWD_TP_BASE_CARD) &&
                  uint32_t(TP_LOCATION_NODEID_FAIL) < uint32_t(SWD_TP_BASE_NEXT_FREE),
              "trace points stay inside their blocks");

constexpr uint32_t kReasonLen = SWD_ERRBUF_LEN;
// The number identifies the timer in each call that uses it: the platform's start hook,
// swd_timer_set_context and swd_timer_start must be given the same one.
constexpr uint32_t kTimerInvalidChassisPid = 1;
constexpr uint32_t kTimerCheckScPresence = 3;

void say(char *reason, uint32_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// A null or zero-sized reason makes this a no-op, so functions can pass on an optional buffer
// untested. Longer text is cut and still terminated by vsnprintf.
void say(char *reason, uint32_t size, const char *fmt, ...) {
    if (!reason || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, size, fmt, ap);
    va_end(ap);
}

// Copies at most max characters of src (itself read no further than its own field) into dst.
template <size_t N, size_t M>
void copy_text(char (&dst)[N], const char (&src)[M], size_t max) {
    // With N of zero, N - 1 below would wrap to a huge length.
    static_assert(N > 0);
    // strnlen stops at the end of the source field, so a source with no terminator is fine.
    size_t n = strnlen(src, M);
    if (n > max) n = max;
    // The smallest of the three limits wins: "ABCDE" copied into a 4-byte field with max 10 goes
    // from 5 to 3 characters and is stored as "ABC" and a zero.
    if (n > N - 1) n = N - 1;
    // Clearing the whole field supplies the terminator and removes the tail of a longer earlier
    // text. Source and destination must be different fields, since the source would otherwise be
    // wiped before the copy.
    memset(dst, 0, N);
    memcpy(dst, src, n);
}

// Whole seconds, rounded down before any subtraction: a read from 1999 ms to 2000 ms is reported
// as 1 second, one from 1000 ms to 1999 ms as 0.
uint64_t now_s() { return swd_now_ms() / 1000; }

// The MAC block size that counts is its low 16 bits: a size of 0x10000 is an empty block.
uint16_t mac_block_size(const dc_idprom_info_t &rec) { return uint16_t(rec.mac_size & 0xFFFFu); }

// Holds what differs between the local and the chassis read, so both share fetch_and_decode.
// time_fmt is used directly as a format and must take exactly one int.
struct IdpromRead {
    const char *what;         // in "Failure to retrieve %s IDPROM image (%s)"
    const char *syslog_what;  // first argument of EXTRACT_IDPROM_INFO
    const char *time_fmt;
    uint32_t tp_fetch_fail, tp_time, tp_decode_fail;
};
constexpr IdpromRead kLocalRead{"local", "local card", "Local Card IDPROM read in %d seconds\n", TP_LOCAL_SLOT29_FAIL,
                                TP_LOCAL_READ_TIME, TP_LOCAL_DECODE_FAIL};
constexpr IdpromRead kChassisRead{"chassis", "chassis", "CHASSIS IDPROM read in %d seconds\n", TP_CHASSIS_SLOT31_FAIL,
                                  TP_CHASSIS_READ_TIME, TP_CHASSIS_DECODE_FAIL};

// Fetches a raw image through the hardware abstraction and decodes it into rec: 0, 16 when the
// image was not read (also when the build has no such operation) or 22 when it was not decoded.
template <typename Fetch, typename Decode>
int fetch_and_decode(const IdpromRead &r, bool have_fetch, Fetch fetch, Decode decode, dc_idprom_info_t &rec,
                     char *reason, uint32_t size) {
    uint64_t start = now_s();
    char hal_reason[kReasonLen] = "";
    // Starts as a failure so that a build without the operation takes the same path as a failed
    // fetch. The value itself is not returned: the caller gets 16.
    int rc = 19;
    // The callers' fetch functions use swd_hal without testing it, so they may run only when
    // have_fetch is true.
    if (have_fetch)
        rc = fetch(hal_reason, uint32_t(sizeof(hal_reason)));
    else
        snprintf(hal_reason, sizeof(hal_reason), "no %s IDPROM read operation on this card", r.what);
    // The reason was filled by platform code, so the terminator is forced before it is printed.
    hal_reason[sizeof(hal_reason) - 1] = '\0';
    if (rc != 0) {
        // The fixed words take 36 characters and "chassis", the longer name, 7 more. That is 43 of
        // the extra 64, so a full-length reason still fits uncut.
        char text[kReasonLen + 64];
        snprintf(text, sizeof(text), "Failure to retrieve %s IDPROM image (%s)", r.what, hal_reason);
        say(reason, size, "%s", text);
        vtrace_line(slotwarden_vtrace_idprom, r.tp_fetch_fail, "%s\n", text);
        return 16;
    }
    // The time reported covers the fetch alone, as decoding has not begun.
    vtrace_line(slotwarden_vtrace_idprom, r.tp_time, r.time_fmt, int(now_s() - start));
    // Fields the decoder does not fill stay zero or empty instead of holding stack contents.
    memset(&rec, 0, sizeof(rec));
    char lib_reason[kReasonLen] = "";
    // Any nonzero decoder result becomes 22, which startup_read relies on to tell a decode failure
    // from a fetch failure.
    if (decode(&rec, lib_reason, uint32_t(sizeof(lib_reason))) != 0) {
        lib_reason[sizeof(lib_reason) - 1] = '\0';
        say(reason, size, "Failure to extract inventory datafrom raw IDPROM image: %s", lib_reason);
        vtrace_line(slotwarden_vtrace_idprom, r.tp_decode_fail,
                    "Failure to extract inventory datafrom raw IDPROM image: %s\n", lib_reason);
        swd_syslog_extract_idprom_info(r.syslog_what, lib_reason);
        return 22;
    }
    return 0;
}

// The start-up's verdict on a read: anything but 0 is an IDPROM initialisation failure.
template <typename Read>
int startup_read(Read read, uint32_t slot, uint32_t tp_decode_fail, const char *decode_fail_fmt, char *reason,
                 uint32_t size) {
    // Stands in when the caller gives no buffer, because the trace and the syslog message below
    // need the text in any case.
    char own[kReasonLen] = "";
    if (!reason || size == 0) {
        reason = own;
        size = sizeof(own);
    }
    int rc = read(reason, size);
    if (rc == 0) return 0;
    reason[size - 1] = '\0';
    // Only a decode failure is traced here, with its slot. A failed fetch (16) was already traced
    // by fetch_and_decode, and both reach the syslog message that follows.
    if (rc == 22) vtrace_line(slotwarden_vtrace_main, tp_decode_fail, decode_fail_fmt, int(slot), reason);
    swd_syslog_idprom_init_failure(reason);
    return rc;
}

// The utilities' text form, usable inside a trace call.
const char *mac_text(const uint8_t mac[6], char *buf, size_t size) {
    // The result points into buf, so buf must outlive the trace call. A failed conversion prints
    // as an empty string.
    return swd_ether_sprintf(mac, buf, size) < 0 ? "" : buf;
}

} // namespace

extern "C" {

// Returns 0, 16 or 22 as fetch_and_decode does. After a failure the raw image is cleared, but the
// PID, serial number and MAC range copied by an earlier read are not reset here. Success does not
// set idprom_read either: swd_startup_read_local_idprom does that.
int swd_read_local_card_idprom(char *reason, uint32_t size) {
    swd_card_info_t &card = local_card_info;
    // The image is cleared first, so whatever was marked read before no longer holds.
    memset(card.raw_idprom, 0, sizeof(card.raw_idprom));
    swd_atomic_store_u8(&card.idprom_read, 0);
    int32_t security_type = 0;
    dc_idprom_info_t rec;
    int rc = fetch_and_decode(
        kLocalRead, swd_hal && swd_hal->hal_get_card_idprom,
        [&](char *why, uint32_t n) { return swd_hal->hal_get_card_idprom(why, n, 0, &card, &security_type); },
        [&](dc_idprom_info_t *out, char *why, uint32_t n) {
            return dc_extract_card_idprom_content(card.card_type, card.raw_idprom, SWD_IDPROM_SIZE, out, why, n);
        },
        rec, reason, size);
    if (rc) return rc;
    // The optional platform hook runs before any field is copied, so its changes to rec are what
    // the card receives, while its changes to card fields assigned below are overwritten.
    if (swd_hal && swd_hal->hal_process_card_idprom) swd_hal->hal_process_card_idprom(&rec, &card);

    // The flag selects which of the two board types in the IDPROM identifies the card. It is
    // tested after the hook, which is handed the card and can alter it.
    card.board_type = (card.flags & SWD_CARD_FLAG_ALT_BOARD_TYPE) ? rec.alt_board_type : rec.board_type;
    vtrace_line(slotwarden_vtrace_idprom, TP_LOCAL_BOARD_TYPE, "Local card board_type 0x%x\n", card.board_type);
    copy_text(card.pid, rec.pid, SWD_PID_COPY_MAX);
    vtrace_line(slotwarden_vtrace_idprom, TP_LOCAL_PID, "Local card PID:%s \n", card.pid);
    copy_text(card.serial_num, rec.serial_num, SWD_SERIAL_LEN - 1);
    vtrace_line(slotwarden_vtrace_idprom, TP_LOCAL_SN, "Local card SN# %s \n", card.serial_num);
    card.hw_version = rec.hw_version;
    vtrace_line(slotwarden_vtrace_idprom, TP_LOCAL_HW_VER, "Local card hw_ver# 0x%x\n", card.hw_version);

    // With an empty block the card's MAC range is left as it was and nothing is traced about it. A
    // mac_size of 0x10040 counts as 0x40, that is 64 addresses.
    if (uint16_t mac_size = mac_block_size(rec)) {
        memcpy(card.mac_start, rec.mac_base, SWD_MAC_LEN);
        swd_calculate_end_mac_addr(rec.mac_base, mac_size, card.mac_end);
        char a[18], b[18];
        vtrace_line(slotwarden_vtrace_idprom, TP_LOCAL_MAC_SIZE, "Local card DOM MAC Block Size: %d\n", int(mac_size));
        vtrace_line(slotwarden_vtrace_idprom, TP_LOCAL_MAC_START, "Local card DOM MAC Address Start: %s\n",
                    mac_text(card.mac_start, a, sizeof(a)));
        vtrace_line(slotwarden_vtrace_idprom, TP_LOCAL_MAC_END, "Local card DOM MAC Address End: %s\n",
                    mac_text(card.mac_end, b, sizeof(b)));
    }
    card.hw_change_bits[0] = rec.hw_change_bits;
    vtrace_line(slotwarden_vtrace_idprom, TP_LOCAL_CHANGE_BITS, "Local card hw_changes_bits# 0x%lx\n\n",
                (unsigned long long)rec.hw_change_bits);

    // A platform without this operation is an ordinary case, and the card's read still succeeds.
    if (!swd_hal || !swd_hal->hal_get_card_db_idprom) {
        vtrace_line(slotwarden_vtrace_idprom, TP_DB_UNSUPPORTED, "Platfrom does not support DB-IDPROM\n");
        return 0;
    }
    // A daughter-board failure is reported but never fails the card's read.
    uint64_t start = now_s();
    char db_reason[kReasonLen] = "";
    rc = swd_hal->hal_get_card_db_idprom(db_reason, sizeof(db_reason), &card, &security_type);
    db_reason[sizeof(db_reason) - 1] = '\0';
    int secs = int(now_s() - start);
    // These two codes count as a read failure and also raise a syslog message naming the slot.
    // Other nonzero codes are only traced.
    if (rc == 16 || rc == 11) {
        vtrace_line(slotwarden_vtrace_idprom, TP_DB_READ_FAIL, "Local card DB-IDPROM read_fail %d seconds reason:%s\n",
                    secs, db_reason);
        swd_syslog_db_idprom_read_fail(swd_get_slot_location_str(card.slot));
    } else if (rc != 0) {
        vtrace_line(slotwarden_vtrace_idprom, TP_DB_OTHER_FAIL, "(%s) time taken %d seconds\n", db_reason, secs);
    } else {
        vtrace_line(slotwarden_vtrace_idprom, TP_DB_READ_OK, "Local Card DB-IDPROM read in %d seconds : (%s)\n", secs,
                    db_reason);
    }
    return 0;
}

// Gives the caller a private snapshot taken under the lock, so it can be used at leisure while
// another thread replaces the record.
void swd_get_chassis_info(swd_chassis_info_t *out) {
    pthread_mutex_lock(&swd_cb.rack_capi_client_info_lock);
    *out = chassis_info;
    pthread_mutex_unlock(&swd_cb.rack_capi_client_info_lock);
}

// Replaces the whole record, so a caller wanting to change a few fields starts from
// swd_get_chassis_info, as swd_read_chassis_idprom does.
void swd_set_chassis_info(const swd_chassis_info_t *rec) {
    pthread_mutex_lock(&swd_cb.rack_capi_client_info_lock);
    chassis_info = *rec;
    // Stored terminated: the rack service's readers send the texts as they are.
    chassis_info.serial_num[sizeof chassis_info.serial_num - 1] = '\0';
    chassis_info.pid[sizeof chassis_info.pid - 1] = '\0';
    // Decided under the lock, but the parked clients are answered after it is released, so that
    // the answering code can take the lock to read the record. The function is a weak symbol and
    // is null in a process without the rack service, hence the test before the call.
    const bool serial_known = chassis_info.serial_num[0] != '\0';
    pthread_mutex_unlock(&swd_cb.rack_capi_client_info_lock);
    // Clients that asked the rack service before the serial was known are waiting for it.
    if (swd_rack_answer_parked_chassisinfo && serial_known) swd_rack_answer_parked_chassisinfo();
}

// Returns 0, 16 or 22. On failure the published record has a cleared image and idprom_read 0, but
// keeps its former PID, serial number and MAC data. Unlike the local read, success sets
// idprom_read here.
int swd_read_chassis_idprom(uint32_t slot, char *reason, uint32_t size) {
    // Read into a copy, published whole whatever the outcome: the rack service builds its answers
    // from the record on its own thread, and never sees half of an old and half of a new one.
    swd_chassis_info_t ch;
    swd_get_chassis_info(&ch);
    // The destructor publishes on each return path, including the early one after a failed fetch.
    // It holds a reference, so it sends ch as it stands at that moment, and ch must be declared
    // first to be still alive then. The lock is not held during the hardware read.
    struct Publish {
        const swd_chassis_info_t &rec;
        ~Publish() { swd_set_chassis_info(&rec); }
    } publish{ch};
    memset(ch.raw_idprom, 0, sizeof(ch.raw_idprom));
    ch.idprom_read = 0;
    int32_t security_type = 0;
    dc_idprom_info_t rec;
    int rc = fetch_and_decode(
        kChassisRead, swd_hal && swd_hal->hal_get_chassis_idprom,
        [&](char *why, uint32_t n) {
            // Only the low eight bits of the slot and of the local card's flags reach the
            // operation.
            return swd_hal->hal_get_chassis_idprom(why, n, ch.raw_idprom, uint8_t(slot), uint8_t(local_card_info.flags),
                                                   &security_type);
        },
        [&](dc_idprom_info_t *out, char *why, uint32_t n) {
            return dc_extract_chassis_idprom_content(ch.raw_idprom, SWD_IDPROM_SIZE, out, why, n);
        },
        rec, reason, size);
    if (rc) return rc;
    // Runs before the fields are copied, so a correction it makes to rec ends up in the published
    // record.
    if (swd_hal && swd_hal->hal_check_chassis_idprom) swd_hal->hal_check_chassis_idprom(&rec, &ch);
    if (swd_hal && swd_hal->hal_start_a_timer) {
        void *ctx = nullptr;
        // The hook decides through a nonzero result whether the timer is wanted. The context it
        // returns is attached before the start, so the timer does not run without it.
        if (swd_hal->hal_start_a_timer(kTimerInvalidChassisPid, &ctx)) {
            swd_timer_set_context(kTimerInvalidChassisPid, ctx);
            swd_timer_start(kTimerInvalidChassisPid);
            vtrace_line(slotwarden_vtrace_idprom, TP_CHASSIS_TIMER, "Start timer for invalid chassis PID\n");
        }
    }

    ch.pd_chassis_type = rec.board_type;
    vtrace_line(slotwarden_vtrace_idprom, TP_CHASSIS_TYPE, "CHASSIS CONTROLLER TYPE: 0x%x\n", ch.pd_chassis_type);
    copy_text(ch.pid, rec.pid, SWD_PID_COPY_MAX);
    vtrace_line(slotwarden_vtrace_idprom, TP_CHASSIS_PID, "CHASSIS PID: %s\n", ch.pid);
    copy_text(ch.serial_num, rec.serial_num, SWD_SERIAL_LEN - 1);
    vtrace_line(slotwarden_vtrace_idprom, TP_CHASSIS_SN, "CHASSIS SN: %s\n", ch.serial_num);
    ch.hw_version = rec.hw_version;
    vtrace_line(slotwarden_vtrace_idprom, TP_CHASSIS_HW_VER, "CHASSIS HW VER: 0x%x\n", ch.hw_version);

    bool mac_failed = false;
    uint16_t mac_size = mac_block_size(rec);
    // A platform with this hook takes over the MAC block completely: it is called even for an
    // empty block and writes its results into ch. The plain start, end and count are derived only
    // when the hook is absent.
    if (swd_hal && swd_hal->hal_process_bp_mac_addr_blk) {
        char serial[sizeof(rec.serial_num)];
        // The hook receives a bare pointer with no length, so it is given a terminated copy and
        // not the record's own field.
        copy_text(serial, rec.serial_num, sizeof(serial) - 1);
        char mac_reason[kReasonLen] = "";
        if (swd_hal->hal_process_bp_mac_addr_blk(rec.mac_base, mac_size, serial, &ch, mac_reason, sizeof(mac_reason))) {
            mac_reason[sizeof(mac_reason) - 1] = '\0';
            // A MAC failure does not fail the read. It only suppresses the range trace below, and
            // the function still returns 0 with idprom_read set.
            mac_failed = true;
            vtrace_line(slotwarden_vtrace_idprom, TP_CHASSIS_MAC_FAIL, "Failed to process chassis MAC address block - %s\n",
                        mac_reason);
        }
    } else if (mac_size) {
        memcpy(ch.mac_base, rec.mac_base, SWD_MAC_LEN);
        swd_calculate_end_mac_addr(rec.mac_base, mac_size, ch.mac_end);
        ch.mac_count = mac_size;
    }
    // Two buffers are needed because both ends of a range are arguments of the same trace call.
    char a[18], b[18];
    if (ch.mac_count && !mac_failed)
        vtrace_line(slotwarden_vtrace_idprom, TP_CHASSIS_MAC_INFO,
                    "CHASSIS Virtual Interface MAC Info: size = %d, range = %s ~ %s\n", int(ch.mac_count),
                    mac_text(ch.mac_base, a, sizeof(a)), mac_text(ch.mac_end, b, sizeof(b)));
    // Nothing in this function fills these per-slot ranges directly. They come from the record
    // copied at the start or from the platform hooks given ch.
    for (uint32_t s = 0; s < SWD_MAX_SLOTS; s++) {
        const swd_slot_mac_range_t &r = ch.slot_mac[s];
        if (r.valid != 1) continue;
        vtrace_line(slotwarden_vtrace_idprom, TP_CHASSIS_SLOT_MAC,
                    "Chassis Assigned MAC Info for slot %d: size = %d, range = %s ~ %s\n", int(s), int(r.count),
                    mac_text(r.first, a, sizeof(a)), mac_text(r.last, b, sizeof(b)));
    }
    // Set in the private copy only. Other threads see it together with the new fields when the
    // record is published on return.
    ch.idprom_read = 1;
    return 0;
}

int swd_startup_read_local_idprom(char *reason, uint32_t size) {
    int rc = startup_read(swd_read_local_card_idprom, local_card_info.slot, TP_STARTUP_LOCAL_FAIL,
                          "[MAIN ERROR]: Unable to read the Local Card IDPROM slot-%d: %s\n", reason, size);
    // The mark goes up only after the read has filled the card. Calling swd_read_local_card_idprom
    // directly lowers it and leaves it at 0 even when that read succeeds.
    if (rc == 0) swd_atomic_store_u8(&local_card_info.idprom_read, 1);
    return rc;
}

int swd_startup_read_chassis_idprom(uint32_t slot, char *reason, uint32_t size) {
    // startup_read calls its reader with a buffer and a size only, so the lambda carries the slot.
    return startup_read([slot](char *why, uint32_t n) { return swd_read_chassis_idprom(slot, why, n); },
                        slot, TP_STARTUP_CHASSIS_FAIL, "[MAIN ERROR]: Unable to read Chassis IDPROM from slot-%d: %s\n",
                        reason, size);
}

// Gives a card a placeholder identity and encodes it as a raw image. Board type 0 and PID
// "UNKNOWN" are what swd_is_card_identity_unknown looks for, so keep them in step. Slots a hundred
// apart share a serial number: 7 and 107 both give SWDUNKNWN07. The result is the encoder's, and
// the card's fields have already changed if it fails.
int swd_create_unknown_idprom(swd_card_info_t *card, char *reason, uint32_t size) {
    if (!card) {
        say(reason, size, "no card record");
        return 22;
    }
    dc_idprom_info_t rec;
    memset(&rec, 0, sizeof(rec));
    rec.hw_version = 1;
    rec.board_type = 0;
    strcpy(rec.pid, "UNKNOWN");
    strcpy(rec.vid, "V01");
    // Nine fixed characters and the slot in two digits: eleven, the most a card record keeps.
    snprintf(rec.serial_num, sizeof(rec.serial_num), "SWDUNKNWN%02u", card->slot % 100);
    strcpy(rec.manufacturer, "N/A");
    strcpy(rec.part_num, "N/A");
    strcpy(rec.top_assy_rev, "1");
    strcpy(rec.deviation, "01");
    card->board_type = 0;
    card->hw_version = 1;
    copy_text(card->pid, rec.pid, SWD_PID_COPY_MAX);
    copy_text(card->serial_num, rec.serial_num, SWD_SERIAL_LEN - 1);
    return dc_create_card_raw_idprom(card->card_type, &rec, card->raw_idprom, SWD_IDPROM_SIZE, reason, size);
}

// Needs the board type, hardware version and PID, so the local IDPROM must have been read or
// replaced by a placeholder first. The outcome is left in inv_handle, which is null when the open
// fails. For a card type not listed, the function returns without touching the handle.
void swd_open_inventory_xml(void) {
    swd_card_info_t &card = local_card_info;
    uint32_t pi_hw_type;
    switch (card.card_type) {
    case SWD_CARD_TYPE_RP: pi_hw_type = INV_HW_TYPE_RP; break;
    case SWD_CARD_TYPE_LC: pi_hw_type = INV_HW_TYPE_LC; break;
    case SWD_CARD_TYPE_FC: pi_hw_type = INV_HW_TYPE_FC; break;
    case SWD_CARD_TYPE_SC: pi_hw_type = INV_HW_TYPE_SC; break;
    default:
        vtrace_line(slotwarden_vtrace_main, TP_INV_CARD_TYPE,
                    "[MAIN ERROR]: Don't know how to convert PI card type of %d to inventory HW type\n",
                    int(card.card_type));
        return;
    }
    inv_parser_hw_req_t req;
    // Request fields not assigned below go to the parser as zero.
    memset(&req, 0, sizeof(req));
    req.pi_hw_type = pi_hw_type;
    req.pd_hw_type = card.board_type;
    // The version packs major and minor in its upper and lower 16 bits: 0x00020003 is version 2.3.
    req.ver_major = card.hw_version >> 16;
    req.ver_minor = card.hw_version & 0xFFFFu;
    copy_text(req.pid, card.pid, SWD_PID_COPY_MAX);
    card.inv_handle = inv_parser_open_xml_file_v2(1, &req);
    if (!card.inv_handle)
        vtrace_line(slotwarden_vtrace_main, TP_INV_OPEN_FAIL,
                    "[MAIN ERROR]: inv_parser_open_xml_file_v2 failed, with pi_hw_type %d, pd_hw_type %d, pid %s, "
                    "ver %d.%d\n",
                    int(req.pi_hw_type), int(req.pd_hw_type), req.pid, int(req.ver_major), int(req.ver_minor));
}

const char *swd_get_slot_location_str(uint32_t slot) {
    // One buffer per thread: callers on several threads each keep their own text.
    static thread_local char fallback[32];
    const swd_card_info_t *card = swd_get_card_info(slot);
    // This points at the live field of the card record, not at a copy, so the text can change when
    // the card is renamed. The fallback below lasts until the same thread next asks for a slot
    // without a record, so two such results cannot share one print call.
    if (card) return card->location_name;
    snprintf(fallback, sizeof(fallback), "SLOT%d", int(slot));
    return fallback;
}

// Turns the card's backplane slot into a slot number, combines it with the rack into a node id and
// stores that id's external text as the name. Each failure returns 22 with the existing name
// untouched.
int swd_build_slot_location_name(uint32_t rack_type, uint32_t rack_num, swd_card_info_t *card) {
    if (!card) return 22;
    uint32_t slot = 0;
    if (interpret_backplane_slotid(card->slot, rack_type, &slot, nullptr, nullptr) != 0) return 22;
    nodeid_rack_t rack;
    if (int rc = nodeid_rack_create(rack_type, rack_num, &rack)) {
        vtrace_line(slotwarden_vtrace_main, TP_LOCATION_RACK_FAIL, "[MAIN ERROR]: nodeid_rack_create() failed, error code: %d\n",
                    rc);
        return 22;
    }
    nodeid_t id;
    if (int rc = nodeid_create(rack, slot, 0, &id)) {
        vtrace_line(slotwarden_vtrace_main, TP_LOCATION_NODEID_FAIL, "[MAIN ERROR]: nodeid_create() failed, error code: %d\n",
                    rc);
        return 22;
    }
    // Converted aside so that a failed conversion leaves the card's name whole.
    char text[SWD_LOCATION_LEN];
    int rc = nodeid_to_str_external(id, text, sizeof(text));
    // The id is released before the result is tested, so a failed conversion releases it too.
    nodeid_destroy(&id);
    if (rc != 0) return 22;
    swd_set_location_name(card, text);
    return 0;
}

void swd_set_location_name(swd_card_info_t *card, const char *text) {
    if (!card || !text) return;
    // Built aside, compared, then written in one pass: the node-id callback rebuilds every name on
    // the main thread while other threads print them, usually to the text already there. The
    // field sits at no word boundary of the record: bytes are its unit.
    char next[SWD_LOCATION_LEN] = {};
    // next starts all zero and at most SWD_LOCATION_LEN - 1 bytes are copied, so a longer name is
    // cut and its last byte stays zero.
    memcpy(next, text, strnlen(text, SWD_LOCATION_LEN - 1));
    char *dst = card->location_name;
    bool same = true;
    // The whole field is compared, including the zeros after the text, and the loop stops at the
    // first difference. An unchanged name therefore causes no store.
    for (size_t i = 0; i < SWD_LOCATION_LEN && same; i++) same = __atomic_load_n(&dst[i], __ATOMIC_RELAXED) == next[i];
    if (same) return;
    // Each byte is stored whole, but the name as a unit is not: a thread printing during a real
    // change can see old and new characters mixed. The last byte written is zero, which keeps the
    // field terminated.
    for (size_t i = 0; i < SWD_LOCATION_LEN; i++) __atomic_store_n(&dst[i], next[i], __ATOMIC_RELAXED);
}

const char *swd_get_role_name_str(uint32_t role) {
    switch (role) {
    case SWD_HW_ARB_ROLE_NONE: return "None";
    case SWD_HW_ARB_ROLE_MASTER: return "Master";
    case SWD_HW_ARB_ROLE_SLAVE: return "Slave";
    default: return "Unknown";
    }
}

const char *swd_get_fault_injection_type_str(uint32_t type) {
    // The position in the table is the injection type, so the order must follow the type numbers.
    static const char *const names[] = {
        "none",
        "slice power up failure",
        "slice out of reset failure",
        "slice pci scan failure",
        "fabric device power up failure",
        "fabric device out of reset failure",
        "fabric device pci scan failure",
    };
    // The limit comes from the table itself: with seven names, types 0 to 6 are looked up and 7 or
    // more gives the unknown text.
    return type < sizeof(names) / sizeof(names[0]) ? names[type] : "unknown bootup failure injection type";
}

bool swd_is_rp_master(void) {
    // The role is loaded atomically on each call, so the answer holds for that moment only and
    // should not be kept.
    return local_card_info.card_type == SWD_CARD_TYPE_RP &&
           swd_atomic_load_u32(&local_card_info.hw_arb_role) == SWD_HW_ARB_ROLE_MASTER;
}

bool swd_is_sc_master(void) {
    return local_card_info.card_type == SWD_CARD_TYPE_SC &&
           swd_atomic_load_u32(&local_card_info.hw_arb_role) == SWD_HW_ARB_ROLE_MASTER;
}

bool swd_is_card_identity_unknown(const swd_card_info_t *card) {
    if (!card) return true;
    // Either sign is enough. Only the first seven characters of the PID are compared, so a longer
    // PID beginning with UNKNOWN matches as well.
    return card->board_type == 0 || strncmp(card->pid, "UNKNOWN", 7) == 0;
}

// An entry counts only when it is valid, present and has a card record. Without a rack database
// the result is 0, the same as for an empty rack.
uint32_t swd_count_present_cards_of_type(uint32_t card_type) {
    if (!rack_db) return 0;
    uint32_t n = 0;
    for (const swd_rack_slot_t &e : rack_db->slot)
        if (e.valid == 1 && e.present == 1 && e.card && e.card->card_type == card_type) n++;
    return n;
}

// Repeats itself through the timer: while no SC is present it restarts the timer on its way out,
// and once one is found it returns without doing so, which ends the cycle.
void swd_check_sc_presence(bool reset_if_none) {
    vtrace_line(slotwarden_vtrace_main, TP_SC_CHECK, "[MAIN]: Checking for SC presence ...\n");
    uint32_t n = swd_count_present_cards_of_type(SWD_CARD_TYPE_SC);
    if (n) {
        vtrace_line(slotwarden_vtrace_main, TP_SC_FOUND, "[MAIN]: Already discovered %d SC(s) in the system\n", int(n));
        return;
    }
    if (!reset_if_none) {
        vtrace_line(slotwarden_vtrace_main, TP_SC_WAIT, "[MAIN]: Waiting for SC to boot and/or report its card info ...\n");
    } else {
        vtrace_line(slotwarden_vtrace_main, TP_SC_NONE,
                    "[MAIN]: Have not seen any SC in the system, try to reset both SCs to see if somehow they got "
                    "stuck during booting and need to be reset to recover\n");
        // The database is tested in the loop condition because the count above is also 0 when
        // there is none. In that case no card is reset and the timer still restarts.
        for (uint32_t slot = 0; rack_db && slot < SWD_MAX_SLOTS; slot++) {
            const swd_rack_slot_t &e = rack_db->slot[slot];
            // Unlike the count, this does not ask for present: the targets are slots whose record
            // says SC although the card has not shown up.
            if (e.valid != 1 || !e.card || e.card->card_type != SWD_CARD_TYPE_SC) continue;
            const char *loc = e.card->location_name;
            vtrace_line(slotwarden_vtrace_main, TP_SC_RESET, "[MAIN]: Resetting %s to see if it got stuck during booting ...\n",
                        loc);
            char why[kReasonLen] = "";
            // A failed reset is traced and the loop goes on, so one SC cannot keep the other from
            // being reset.
            if (iofpga_remote_warm_reset(slot, why, sizeof(why)) != 0) {
                why[sizeof(why) - 1] = '\0';
                vtrace_line(slotwarden_vtrace_main, TP_SC_RESET_FAIL, "[MAIN ERROR]: Failed to warm reset %s: %s\n", loc, why);
            }
        }
    }
    swd_timer_start(kTimerCheckScPresence);
}

bool swd_is_local_pwrdm_on(uint32_t index) {
    // The bound is checked before the table is indexed, and a domain outside it is reported as
    // off.
    if (index >= SWD_PWRDM_MAX) return false;
    // With the acquire load, a caller that sees ON also sees what the writer stored before setting
    // that state with a release store.
    return __atomic_load_n(&local_card_info.pwrdm.entry[index].state, __ATOMIC_ACQUIRE) == SWD_PWRDM_ON;
}

} // extern "C"
