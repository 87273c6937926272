// Client notifications: the card-information record, OIR/event notices to rack-scope clients,
// hardware-arbitration notices to node-scope clients, and the notification and OIR history rings.
//
// A received card-information record is outside input: every text and byte field is bounded by
// what the record carries and by the card record's field, never by a length the peer states alone.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/time.h>

#include "iofpga_lib.h"
#include "slotwarden_fsm.h"
#include "slotwarden_node_capi_server.h"
#include "slotwarden_rack_capi_server.h"
#include "swd_core.h"
#include "swd_lifecycle.h"
#include "swd_tracepoints.h"
#include "swd_util.h"
#include "vtrace.h"

// Tells clients about cards and keeps a record of what was told. State machine code calls the
// notify functions, which fill an event record and pass it to swd_notify_oir_event; that builds
// one message, sends it to the registered rack clients that want it, stores the event as the
// card's last and adds a history entry. A client that joins later gets the stored events through
// swd_send_initial_oir_info. Messages mostly point into the card and event records, so those must
// outlive the send. idprom_read gates much of this: without it a card is left out of initial lists
// and state changes.
#define TP (SWD_TP_BASE_NOTIFY + __COUNTER__)

namespace {

// The rack OIR ring is appended on the threads that run transitions and read by the management
// views; one lock keeps a reader from seeing a half-written record.
std::mutex oir_hist_mutex;

constexpr char kUnknown[] = "UNKNOWN";

// Copies at most max characters of a text that need not be terminated, and terminates.
template <size_t N> void copy_text(char (&dst)[N], const char *src, size_t max) {
    // A null source leaves the old text in place. With a 32-byte target and max 40, at most 31
    // characters are copied, which leaves room for the terminator.
    if (!src) return;
    const size_t n = strnlen(src, max < N - 1 ? max : N - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Returns a pointer into the argument, not a copy: "/usr/bin/app" gives "app", and a path without
// a slash is returned whole.
const char *base_name(const char *path) {
    if (!path || !*path) return "unknown";
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Gives 0 while the hardware layer or its function is absent, and is capped because callers index
// arrays of SWD_IOFPGA_INST_MAX with it.
uint32_t iofpga_inst_count() {
    const uint32_t n =
        iofpga_hal && iofpga_hal->iofpga_hal_get_inst_count ? iofpga_hal->iofpga_hal_get_inst_count() : 0;
    return n < SWD_IOFPGA_INST_MAX ? n : SWD_IOFPGA_INST_MAX;
}

bool has(const uint8_t *bits, unsigned bit) { return vidl_bit_test(bits, bit); }

// Bytes the record really carries, cut to the card record's area and to the length it states.
size_t byte_field_len(const uint8_t *data, uint64_t size, uint64_t stated, size_t area) {
    if (!data) return 0;
    uint64_t n = size < stated ? size : stated;
    return n < area ? size_t(n) : area;
}

// Holds a mutex for the length of a block, so the early exits inside need no unlock. The name and
// trace handle tell apart the failure lines of different mutexes, which share one trace point.
class Locked {
public:
    Locked(pthread_mutex_t *m, vtrace_hdl_t trace, const char *name) : m_(m), trace_(trace), name_(name) {
        const int rc = pthread_mutex_lock(m_);
        if (rc) vtrace_line(trace_, TP, "Failed to lock mutext on %s: %s\n", name_, strerror(rc));
    }
    ~Locked() {
        const int rc = pthread_mutex_unlock(m_);
        if (rc) vtrace_line(trace_, TP, "Failed to unlock mutext on %s: %s\n", name_, strerror(rc));
    }
    // A copy would unlock the mutex a second time.
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    pthread_mutex_t *m_;
    vtrace_hdl_t trace_;
    const char *name_;
};

// A text is cut at its last byte only when it is not terminated there already: the builder runs
// on every service thread at once, and a request then writes nothing into the shared record.
template <size_t N> void terminate(char (&text)[N]) {
    if (text[N - 1] != '\0') text[N - 1] = '\0';
}

} // namespace

extern "C" {

uint32_t swd_get_fsm_presence_map(void) {
    uint32_t map = 0;
    if (rack_db)
        for (uint32_t s = 0; s < SWD_MAX_SLOTS; s++)
            if (rack_db->slot[s].present) map |= 1u << s;
    const uint32_t sc_map = swd_atomic_load_u32(&swd_cb.card_presence_map);
    // The SC's map is compared for the trace and does not change the result. Zero means it has not
    // arrived yet, so it is not reported as a difference.
    if (sc_map != 0 && sc_map != map)
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI]: Presence map reported by FSM is different than the one reported by SC (FSM presece map = "
                    "0x%x, SC presence map = 0x%x). This is normal if there is card being cold reset.\n",
                    map, sc_map);
    return map;
}

void swd_build_cardinfo_msg(swd_card_info_t *card, vidl_cardinfo *msg, vidl_iofpga_info iofpga[SWD_IOFPGA_INST_MAX]) {
    if (!card || !msg) return;
    // Clears the presence bits too. From here on a field counts for the receiver when its bit is
    // set, so value and bit must be written together.
    memset(msg, 0, sizeof *msg);
    uint8_t *p = msg->present;
    msg->slot = card->slot;
    vidl_bit_set(p, VIDL_CARDINFO_SLOT_BIT);
    msg->card_type = card->card_type;
    vidl_bit_set(p, VIDL_CARDINFO_CARD_TYPE_BIT);
    msg->board_type = card->board_type;
    vidl_bit_set(p, VIDL_CARDINFO_BOARD_TYPE_BIT);
    terminate(card->pid);
    // The text is not copied: the message points at the card's own field, and the card must stay
    // in place until the message is sent.
    msg->pid = card->pid[0] ? card->pid : const_cast<char *>(kUnknown);
    vidl_bit_set(p, VIDL_CARDINFO_PID_BIT);
    terminate(card->serial_num);
    msg->serial = card->serial_num;
    vidl_bit_set(p, VIDL_CARDINFO_SERIAL_BIT);
    // The upper 16 bits are the major and the lower 16 the minor version: 0x00020003 is sent as 2
    // and 3, and swd_parse_cardinfo_msg joins them again.
    msg->hw_ver_major = card->hw_version >> 16;
    vidl_bit_set(p, VIDL_CARDINFO_HW_VER_MAJOR_BIT);
    msg->hw_ver_minor = card->hw_version & 0xFFFFu;
    vidl_bit_set(p, VIDL_CARDINFO_HW_VER_MINOR_BIT);
    msg->mac_start = card->mac_start;
    msg->mac_start_size = SWD_MAC_LEN;
    vidl_bit_set(p, VIDL_CARDINFO_MAC_START_BIT);
    msg->mac_end = card->mac_end;
    msg->mac_end_size = SWD_MAC_LEN;
    vidl_bit_set(p, VIDL_CARDINFO_MAC_END_BIT);
    // Left out until an image exists. Bytes and length are sent as a pair because the parser
    // ignores one without the other.
    if (card->idprom_read == 1) {
        msg->idprom = card->raw_idprom;
        msg->idprom_size = SWD_IDPROM_SIZE;
        vidl_bit_set(p, VIDL_CARDINFO_IDPROM_BIT);
        msg->idprom_len = SWD_IDPROM_SIZE;
        vidl_bit_set(p, VIDL_CARDINFO_IDPROM_LEN_BIT);
    }
    // A version of zero means not known, and the field is left out so that the receiver keeps what
    // it has.
    if (card->bootldr.version != 0) {
        msg->bootloader_ver = card->bootldr.version;
        vidl_bit_set(p, VIDL_CARDINFO_BOOTLOADER_VER_BIT);
    }
    msg->bootloader_backup = card->bootldr.running_backup;
    vidl_bit_set(p, VIDL_CARDINFO_BOOTLOADER_BACKUP_BIT);
    msg->role = swd_atomic_load_u32(&card->hw_arb_role);
    vidl_bit_set(p, VIDL_CARDINFO_ROLE_BIT);
    msg->post_code = swd_atomic_load_u32(&card->post_code);
    vidl_bit_set(p, VIDL_CARDINFO_POST_CODE_BIT);
    // Callers may pass null to leave the FPGA list out. Otherwise the array belongs to the caller
    // and has to last as long as the message.
    if (iofpga) {
        const uint32_t n = iofpga_inst_count();
        for (uint32_t i = 0; i < n; i++) {
            swd_iofpga_info_t &inst = card->iofpga[i];
            vidl_iofpga_info &e = iofpga[i];
            memset(&e, 0, sizeof e);
            terminate(inst.name);
            e.name = inst.name[0] ? inst.name : const_cast<char *>(kUnknown);
            vidl_bit_set(e.present, VIDL_IOFPGA_INFO_NAME_BIT);
            e.version = inst.revision;
            vidl_bit_set(e.present, VIDL_IOFPGA_INFO_VERSION_BIT);
            e.backup = inst.running_backup;
            vidl_bit_set(e.present, VIDL_IOFPGA_INFO_BACKUP_BIT);
            e.reset_reason = inst.reset_reason;
            vidl_bit_set(e.present, VIDL_IOFPGA_INFO_RESET_REASON_BIT);
        }
        msg->iofpga = iofpga;
        msg->iofpga_count = n;
        // Set even when the count is 0, so the receiver sees an empty list and not a missing one.
        vidl_bit_set(p, VIDL_CARDINFO_IOFPGA_BIT);
    }
    if (card->db_idprom_read == 1) {
        msg->db_idprom = card->db_raw_idprom;
        msg->db_idprom_size = SWD_IDPROM_SIZE;
        vidl_bit_set(p, VIDL_CARDINFO_DB_IDPROM_BIT);
        msg->db_idprom_len = SWD_IDPROM_SIZE;
        vidl_bit_set(p, VIDL_CARDINFO_DB_IDPROM_LEN_BIT);
    }
}

// Merges a received record into the card: a field whose presence bit is clear leaves the card's
// value untouched, so a partial record does no harm to what is known.
void swd_parse_cardinfo_msg(swd_card_info_t *card, const vidl_cardinfo *msg) {
    if (!card || !msg) return;
    const uint8_t *p = msg->present;
    if (has(p, VIDL_CARDINFO_IOFPGA_BIT) && msg->iofpga) {
        // The peer's count is cut to the card's array before it is used as a loop limit.
        const uint32_t n = msg->iofpga_count < SWD_IOFPGA_INST_MAX ? msg->iofpga_count : SWD_IOFPGA_INST_MAX;
        for (uint32_t i = 0; i < n; i++) {
            const vidl_iofpga_info &e = msg->iofpga[i];
            // An entry without a name is skipped but still uses up its index, so later entries
            // keep their position in the card's array.
            if (!has(e.present, VIDL_IOFPGA_INFO_NAME_BIT) || !e.name) continue;
            swd_iofpga_info_t &inst = card->iofpga[i];
            copy_text(inst.name, e.name, sizeof inst.name - 1);
            if (has(e.present, VIDL_IOFPGA_INFO_VERSION_BIT)) inst.revision = e.version;
            if (has(e.present, VIDL_IOFPGA_INFO_BACKUP_BIT)) inst.running_backup = e.backup;
            if (has(e.present, VIDL_IOFPGA_INFO_RESET_REASON_BIT)) inst.reset_reason = e.reset_reason;
        }
    }
    const bool slot_present = rack_db && card->slot < SWD_MAX_SLOTS && rack_db->slot[card->slot].present;
    // Information about a card whose slot is not yet marked present shows that its hardware works.
    // The flag is kept for swd_notify_initial_card_state, which then reports the card as good and
    // clears it.
    if (card->hw_state_ok != 1 && rack_db && !slot_present) {
        card->hw_state_ok = 1;
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI]: %s - Found cardinfo present before the presence map is available, setting the flag "
                    "hw_state_ok\n",
                    card->location_name);
    }
    if (has(p, VIDL_CARDINFO_CARD_TYPE_BIT)) card->card_type = msg->card_type;
    if (has(p, VIDL_CARDINFO_SERIAL_BIT)) copy_text(card->serial_num, msg->serial, SWD_SERIAL_LEN - 1);
    if (has(p, VIDL_CARDINFO_BOARD_TYPE_BIT)) card->board_type = msg->board_type;
    // Both halves are needed, since one alone would mix old and new versions. The mask keeps an
    // oversized minor from spilling into the major.
    if (has(p, VIDL_CARDINFO_HW_VER_MAJOR_BIT) && has(p, VIDL_CARDINFO_HW_VER_MINOR_BIT))
        card->hw_version = (msg->hw_ver_major << 16) | (msg->hw_ver_minor & 0xFFFFu);
    if (has(p, VIDL_CARDINFO_PID_BIT)) copy_text(card->pid, msg->pid, SWD_PID_COPY_MAX);
    if (has(p, VIDL_CARDINFO_BOOTLOADER_VER_BIT)) card->bootldr.version = msg->bootloader_ver;
    if (has(p, VIDL_CARDINFO_BOOTLOADER_BACKUP_BIT)) card->bootldr.running_backup = msg->bootloader_backup;
    if (has(p, VIDL_CARDINFO_MAC_START_BIT) && msg->mac_start)
        memcpy(card->mac_start, msg->mac_start, byte_field_len(msg->mac_start, msg->mac_start_size, SWD_MAC_LEN, SWD_MAC_LEN));
    if (has(p, VIDL_CARDINFO_MAC_END_BIT) && msg->mac_end)
        memcpy(card->mac_end, msg->mac_end, byte_field_len(msg->mac_end, msg->mac_end_size, SWD_MAC_LEN, SWD_MAC_LEN));
    if (has(p, VIDL_CARDINFO_IDPROM_BIT) && has(p, VIDL_CARDINFO_IDPROM_LEN_BIT) && msg->idprom) {
        const size_t n = byte_field_len(msg->idprom, msg->idprom_size, msg->idprom_len, SWD_IDPROM_SIZE);
        // The whole area is cleared first, so a shorter image leaves no tail of the previous one
        // behind.
        memset(card->raw_idprom, 0, sizeof card->raw_idprom);
        memcpy(card->raw_idprom, msg->idprom, n);
        if (card->idprom_read != 1) {
            // The flag follows the bytes because the senders take it to mean that the image is
            // there.
            swd_atomic_store_u8(&card->idprom_read, 1);
            // Done on the first image alone. The atomic OR adds this slot's bit, 0x8 for slot 3,
            // without losing bits that other threads set in the same word.
            if (rack_db && card->slot < SWD_MAX_SLOTS) __atomic_fetch_or(&rack_db->presence, 1u << card->slot, __ATOMIC_ACQ_REL);
        }
    }
    if (has(p, VIDL_CARDINFO_DB_IDPROM_BIT) && has(p, VIDL_CARDINFO_DB_IDPROM_LEN_BIT) && msg->db_idprom) {
        const size_t n = byte_field_len(msg->db_idprom, msg->db_idprom_size, msg->db_idprom_len, SWD_IDPROM_SIZE);
        memset(card->db_raw_idprom, 0, sizeof card->db_raw_idprom);
        memcpy(card->db_raw_idprom, msg->db_idprom, n);
        swd_atomic_store_u8(&card->db_idprom_read, 1);
    }
    if (has(p, VIDL_CARDINFO_ROLE_BIT)) swd_atomic_store_u32(&card->hw_arb_role, msg->role);
    if (has(p, VIDL_CARDINFO_POST_CODE_BIT)) swd_atomic_store_u32(&card->post_code, msg->post_code);
}

// The entry borrows from the card, from ev and from iofpga, so the three must stay unchanged and
// in scope until it is sent.
void swd_fill_oir_info_entry(swd_card_info_t *card, uint32_t kind, const swd_card_event_t *ev,
                             vidl_oir_info_entry *entry, vidl_iofpga_info iofpga[SWD_IOFPGA_INST_MAX]) {
    if (!card || !ev || !entry) return;
    memset(entry, 0, sizeof *entry);
    uint8_t *p = entry->present;
    // Has to follow the memset above, which would otherwise wipe the card information.
    swd_build_cardinfo_msg(card, &entry->cardinfo, iofpga);
    vidl_bit_set(p, VIDL_OIR_INFO_ENTRY_CARDINFO_BIT);
    entry->event = kind;
    vidl_bit_set(p, VIDL_OIR_INFO_ENTRY_EVENT_BIT);
    entry->card_event = ev->event;
    vidl_bit_set(p, VIDL_OIR_INFO_ENTRY_CARD_EVENT_BIT);
    entry->reason = ev->reason;
    vidl_bit_set(p, VIDL_OIR_INFO_ENTRY_REASON_BIT);
    // The texts are sent from the event record itself: the callers keep it terminated.
    if (ev->text[0]) {
        entry->text = const_cast<char *>(ev->text);
        vidl_bit_set(p, VIDL_OIR_INFO_ENTRY_TEXT_BIT);
    }
    entry->time = ev->time;
    vidl_bit_set(p, VIDL_OIR_INFO_ENTRY_TIME_BIT);
    // The requester fields travel with reset notices alone; there they are sent even when empty.
    if (kind == EV_RESET_NOTIF) {
        entry->requester_location = const_cast<char *>(ev->requester);
        vidl_bit_set(p, VIDL_OIR_INFO_ENTRY_REQUESTER_LOCATION_BIT);
        entry->requester_name = const_cast<char *>(ev->requester_name);
        vidl_bit_set(p, VIDL_OIR_INFO_ENTRY_REQUESTER_NAME_BIT);
    }
}

// Builds the full list for a client that has just registered. The caller supplies the arrays, one
// entry and one FPGA row per slot, and keeps them until the message is sent.
void swd_send_initial_oir_info(vidl_oir_info *info, vidl_oir_info_entry entries[SWD_MAX_SLOTS],
                               vidl_iofpga_info iofpga[SWD_MAX_SLOTS][SWD_IOFPGA_INST_MAX]) {
    if (!info || !entries || !iofpga) return;
    memset(iofpga, 0, sizeof(vidl_iofpga_info) * SWD_MAX_SLOTS * SWD_IOFPGA_INST_MAX);
    memset(info, 0, sizeof *info);
    // Marks this as the initial list; the live notices below are sent with trigger 2.
    info->trigger = 1;
    vidl_bit_set(info->present, VIDL_OIR_INFO_TRIGGER_BIT);
    uint32_t n = 0;
    for (uint32_t s = 0; rack_db && s < SWD_MAX_SLOTS; s++) {
        const swd_rack_slot_t &e = rack_db->slot[s];
        swd_card_info_t *card = e.card;
        // A card without an IDPROM is skipped here, though its slot still shows in the presence
        // map.
        if (e.valid != 1 || !e.present || !card || card->idprom_read != 1) continue;
        // A reference, not a copy, because the entry will point at these texts. They are therefore
        // terminated in the card's own record.
        swd_card_event_t &last = card->last_card_event;
        last.text[sizeof last.text - 1] = '\0';
        last.requester[sizeof last.requester - 1] = '\0';
        last.requester_name[sizeof last.requester_name - 1] = '\0';
        // Entries are packed: with cards in slots 1 and 4, they become entries 0 and 1, with the
        // FPGA rows of the same numbers. The kind is EV_INSERTED whatever the last event was,
        // since the card is new to this client.
        swd_fill_oir_info_entry(card, EV_INSERTED, &last, &entries[n], iofpga[n]);
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: %s -  INITIAL OIR NOTIF: %s '%s'\n",
                    card->location_name, swd_get_card_event_str(last.event), last.text);
        n++;
    }
    info->presence_map = swd_get_fsm_presence_map();
    vidl_bit_set(info->present, VIDL_OIR_INFO_PRESENCE_MAP_BIT);
    info->entries = entries;
    info->entries_count = n;
    // With no cards the list is left out, but the client still gets the presence map.
    if (n) vidl_bit_set(info->present, VIDL_OIR_INFO_ENTRIES_BIT);
}

// Common end of the rack notices: decides whether the event may go out, sends it client by client,
// then stores it as the card's last event and in its history.
void swd_notify_oir_event(swd_card_info_t *card, uint32_t trigger, uint32_t kind, const swd_card_event_t *ev_in) {
    if (!card) return;
    if (!ev_in) {
        vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - NULL async data\n", card->location_name);
        return;
    }
    // A copy: the record may be the card's own last event, which this notice replaces.
    swd_card_event_t ev = *ev_in;
    // Terminated here because swd_fill_oir_info_entry sends these buffers directly and the format
    // calls below read them as strings.
    ev.text[sizeof ev.text - 1] = '\0';
    ev.requester[sizeof ev.requester - 1] = '\0';
    ev.requester_name[sizeof ev.requester_name - 1] = '\0';

    char desc[512];
    if (kind == EV_REMOVED)
        snprintf(desc, sizeof desc, "%s", swd_get_event_name_str(kind));
    else if (kind == EV_INSERTED)
        snprintf(desc, sizeof desc, "%s event: %s", swd_get_event_name_str(kind), ev.text);
    else
        snprintf(desc, sizeof desc, "%s event:%s '%s'", swd_get_event_name_str(kind), swd_get_card_event_str(ev.event),
                 ev.text);

    // Just after a restart or a change of mastership the presence map is still 0, and a notice
    // would give clients a misleading picture. The event is stored instead, where
    // swd_send_initial_oir_info can find it. Removals are not held back.
    if (kind != EV_REMOVED && (swd_atomic_load_u8(&swd_cb.became_master) || swd_atomic_load_u8(&swd_cb.respawned)) &&
        swd_atomic_load_u32(&swd_cb.card_presence_map) == 0) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI]: %s - Ignoring event notification for \"%s\" as card presence map is not yet available\n",
                    card->location_name, desc);
        card->last_card_event = ev;
        return;
    }
    vtrace_line(slotwarden_vtrace_sm_event, TP, "[SM EVENT]: %s - OIR NOTIF: %s, reason:%s\n", card->location_name, desc,
                swd_get_event_reason_str(ev.reason));

    // Static to keep a large list off the stack, and per thread so that two notices at once do not
    // share it. Old contents remain, so just the first sent entries count.
    static thread_local swd_notif_client_t clients[SWD_NOTIF_CLIENTS_MAX];
    uint32_t sent = 0;
    {
        // Held over the whole loop so that a client cannot be removed from the table while its
        // handle is in use. The block ends before the history entry, so the FSM lock is not taken
        // inside this one.
        Locked g(&swd_cb.rack_capi_client_info_lock, slotwarden_vtrace_rack_capi, "rack_capi_client_info_lock");
        vidl_iofpga_info iofpga[SWD_IOFPGA_INST_MAX];
        vidl_oir_info_entry entry;
        // Built once, as the clients differ in handle and request id but not in content.
        swd_fill_oir_info_entry(card, kind, &ev, &entry, iofpga);
        vidl_oir_info info;
        memset(&info, 0, sizeof info);
        info.trigger = trigger;
        vidl_bit_set(info.present, VIDL_OIR_INFO_TRIGGER_BIT);
        info.entries = &entry;
        info.entries_count = 1;
        vidl_bit_set(info.present, VIDL_OIR_INFO_ENTRIES_BIT);
        info.presence_map = swd_get_fsm_presence_map();
        vidl_bit_set(info.present, VIDL_OIR_INFO_PRESENCE_MAP_BIT);
        for (uint32_t i = 0; i < SWD_RACK_CLIENTS_MAX; i++) {
            const swd_rack_client_entry_t &c = swd_cb.rack_clients[i];
            if (!c.client_hdl || c.oir_registered != 1) continue;
            auto *h = static_cast<slotwarden_rack_client_handle *>(c.client_hdl);
            const char *name = base_name(slotwarden_rack_client_get_client_argv0(h));
            const long pid = long(slotwarden_rack_client_get_pid(h));
            // The kinds are bits, and a client gets those it asked for in its mask.
            if ((c.oir_event_mask & kind) == 0) {
                vtrace_line(slotwarden_vtrace_rack_capi, TP,
                            "[RACK CAPI]: %s - OIR event %s (event = %s) skipped for client %s (slot=%d,PID=%ld,hdl=%p)\n",
                            card->location_name, swd_get_event_name_str(kind), swd_get_card_event_str(ev.event), name,
                            int(c.client_slot), pid, c.client_hdl);
                continue;
            }
            // A client that runs on the card in question has gone down with it, so sending would
            // be pointless. Slot 0 is exempt from this test.
            if (c.client_slot != 0 && c.client_slot == card->slot && (kind == EV_REMOVED || ev.event == 3)) {
                vtrace_line(slotwarden_vtrace_rack_capi, TP,
                            "[RACK CAPI]: %s - OIR event %s (event = %s) skipped for client %s (slot=%d,PID=%ld,hdl=%p) as "
                            "card is already down\n",
                            card->location_name, swd_get_event_name_str(kind), swd_get_card_event_str(ev.event), name,
                            int(c.client_slot), pid, c.client_hdl);
                continue;
            }
            slotwarden_rack_oir_info(h, &info, 0, 0, c.oir_req_id);
            // One record per client reached, so the list must be able to hold SWD_RACK_CLIENTS_MAX
            // of them.
            swd_notif_client_t &rec = clients[sent++];
            memset(&rec, 0, sizeof rec);
            rec.client_hdl = c.client_hdl;
            snprintf(rec.name, sizeof rec.name, "%s (PID=%ld)", name, pid);
            rec.client_slot = c.client_slot;
            vtrace_line(slotwarden_vtrace_rack_capi, TP,
                        "[RACK CAPI]: %s - Sending OIR/Event notification %s to client %s (slot=%d,PID=%ld,hdl=%p)\n",
                        card->location_name, desc, name, int(c.client_slot), pid, c.client_hdl);
        }
        // Replaced after the sends and under the client lock. ev_in may point at this very record,
        // which is why the function works from its copy.
        card->last_card_event = ev;
    }
    // Recorded even when no client was reached; the count is then 0.
    swd_notif_hist_add(&card->sm_data, kind, ev.event, desc, sent, clients);
}

void swd_notify_initial_card_state(swd_card_info_t *card, uint32_t oir_type, uint32_t card_event, const char *text) {
    if (!card) return;
    swd_card_event_t rec;
    memset(&rec, 0, sizeof rec);
    uint32_t kind;
    if (oir_type == SWD_OIR_DISCOVERED || oir_type == SWD_OIR_INSERTED) {
        kind = EV_INSERTED;
        const bool hw_ok = card->hw_state_ok != 0;
        // A card known to be working is announced with event 1, and the caller's card_event is
        // then ignored. That is how a timeout handler's pessimistic first event can turn into a
        // good one.
        rec.event = hw_ok ? 1 : card_event;
        const char *ev_text = swd_get_card_event_str(rec.event);
        if (card->idprom_read == 1) {
            if (text)
                snprintf(rec.text, sizeof rec.text, "Initial discovered state: %s - '%s'", ev_text, text);
            else
                snprintf(rec.text, sizeof rec.text, "Initial discovered state: %s", ev_text);
        } else {
            char reason[SWD_ERRBUF_LEN] = "";
            // Clients expect an IDPROM with a card, so a placeholder is made when none was read.
            // If that fails, idprom_read stays unset and swd_fsm_notify_state_change keeps
            // dropping this card's changes.
            if (swd_create_unknown_idprom(card, reason, sizeof reason) != 0) {
                reason[sizeof reason - 1] = '\0';
                vtrace_line(slotwarden_vtrace_rack_capi, TP,
                            "[RACK CAPI ERROR]: %s - Failed to create UNKNOWN IDPROM image: %s\n", card->location_name,
                            reason);
            } else {
                vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: %s - Successfully created UNKNOWN IDPROM image\n",
                            card->location_name);
                swd_atomic_store_u8(&card->idprom_read, 1);
            }
            if (text)
                snprintf(rec.text, sizeof rec.text, "Initial discovered state: %s with UNKNOWN card type - '%s'", ev_text,
                         text);
            else
                snprintf(rec.text, sizeof rec.text, "Initial discovered state: %s with UNKNOWN card type", ev_text);
        }
        if (hw_ok) {
            rec.reason = 100;
            // The flag is good for one announcement. If the card is announced again, the event the
            // caller passes is used unless a new record sets the flag.
            card->hw_state_ok = 0;
            vtrace_line(slotwarden_vtrace_rack_capi, TP,
                        "[RACK CAPI]: %s - Updating the card state to HW OK, clearing the flag hw_state_ok \n",
                        card->location_name);
        } else {
            rec.reason = 7;
        }
    } else if (oir_type == SWD_OIR_REMOVED) {
        kind = EV_REMOVED;
        rec.event = 3;
        rec.reason = 0;
    } else {
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s - Unknown OIR event type of %d\n",
                    card->location_name, int(oir_type));
        // An unknown type leaves before the history and the last event are touched.
        return;
    }
    rec.time = uint64_t(swd_get_time());
    // Written before the send and regardless of it, so the history also covers the time without a
    // rack server.
    swd_oir_hist_add(card, oir_type);
    if (swd_cb.rack_server_hdl)
        swd_notify_oir_event(card, 2, kind, &rec);
    else
        card->last_card_event = rec;
}

void swd_fsm_notify_state_change(swd_card_info_t *card, uint32_t card_event, uint32_t reason, const char *text) {
    if (!card) return;
    // A state change makes sense to clients after the card itself was announced, and the IDPROM
    // flag stands for that. The change is dropped, not queued, so a caller must send the first
    // notice beforehand.
    if (card->idprom_read != 1) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: %s - IDPROM not yet available to send state change event for %s\n",
                    card->location_name, swd_get_card_event_str(card_event));
        return;
    }
    swd_card_event_t rec;
    memset(&rec, 0, sizeof rec);
    rec.event = card_event;
    rec.reason = reason;
    rec.time = uint64_t(swd_get_time());
    // A null text leaves the zeroed buffer empty, and the entry then goes out without a text.
    if (text) snprintf(rec.text, sizeof rec.text, "%s", text);
    swd_notify_oir_event(card, 2, EV_STATE_CHANGE, &rec);
}

// Unlike a state change, this does not require the IDPROM, so a reset is reported even for a card
// that could not be identified. Null texts are sent as empty ones.
void swd_fsm_notify_reset_record(swd_card_info_t *card, const char *requester, const char *requester_name,
                                 const char *reason_text) {
    if (!card) return;
    swd_card_event_t rec;
    memset(&rec, 0, sizeof rec);
    rec.event = 105;
    rec.reason = 255;
    rec.time = uint64_t(swd_get_time());
    if (reason_text) snprintf(rec.text, sizeof rec.text, "%s", reason_text);
    if (requester) snprintf(rec.requester, sizeof rec.requester, "%s", requester);
    if (requester_name) snprintf(rec.requester_name, sizeof rec.requester_name, "%s", requester_name);
    swd_notify_oir_event(card, 2, EV_RESET_NOTIF, &rec);
}

void swd_notify_hw_arb_change(swd_card_info_t *card) {
    if (!card) return;
    vidl_hw_arb_info rec;
    memset(&rec, 0, sizeof rec);
    rec.slot = card->slot;
    vidl_bit_set(rec.present, VIDL_HW_ARB_INFO_SLOT_BIT);
    // The role is read once, before the loop, so the clients get the same value even if it changes
    // during the sends.
    rec.role = swd_atomic_load_u32(&card->hw_arb_role);
    vidl_bit_set(rec.present, VIDL_HW_ARB_INFO_ROLE_BIT);
    // Held to the end of the function: the table and its handles must not change while the loop
    // sends.
    Locked g(&swd_cb.node_capi_client_info_lock, slotwarden_vtrace_node_capi, "node_capi_client_info_lock");
    for (uint32_t i = 0; i < SWD_HW_ARB_NOTIF_MAX; i++) {
        const swd_hw_arb_notif_entry_t &e = swd_cb.hw_arb_notif[i];
        // A null handle marks a free entry; the loop goes on because used entries may follow it.
        if (!e.client_hdl) continue;
        auto *h = static_cast<slotwarden_node_client_handle *>(e.client_hdl);
        slotwarden_node_hw_arb_info(h, &rec, 0, 0, e.req_id);
        vtrace_line(slotwarden_vtrace_node_capi, TP,
                    "[NODE CAPI]: %s - Sending HW arbitration status change notification to client %s (PID=%ld,hdl=%p)\n",
                    card->location_name, base_name(slotwarden_node_client_get_client_argv0(h)),
                    long(slotwarden_node_client_get_pid(h)), e.client_hdl);
    }
}

// Only slots that the map shows and that are not yet present: a card that left keeps its bit in
// the rack's presence word until its removal is handled, and must not be brought back.
void swd_post_present_events(uint32_t map) {
    if (!rack_db) return;
    for (uint32_t s = 0; s < SWD_MAX_SLOTS; s++) {
        if (!(map & (1u << s))) continue;
        swd_rack_slot_t &e = rack_db->slot[s];
        // A slot whose card has no machine yet is passed over without being marked, so a later map
        // can still bring it in.
        if (e.present || !e.card || !e.card->sm_data.machine) continue;
        // Set before the event is scheduled, so that a repeated map does not post it twice. With
        // map 0x6 and slot 1 already present, just slot 2 gets an event.
        e.present = 1;
        slotwarden_fsm_schedule_on_ev_present(e.card->sm_data.machine);
    }
}

// Adds one history entry to the cards that clients know about; the client list is the same for
// each of them.
void swd_record_presence_change(const swd_notif_client_t *clients, uint32_t num_clients) {
    for (uint32_t s = 0; rack_db && s < SWD_MAX_SLOTS; s++) {
        const swd_rack_slot_t &e = rack_db->slot[s];
        swd_card_info_t *card = e.card;
        if (e.valid != 1 || !e.present || !card || card->idprom_read != 1) continue;
        char text[sizeof card->last_card_event.text];
        // The card's text may lack a terminator, and swd_notif_hist_add reads its argument as a
        // string, so a bounded copy is handed over.
        copy_text(text, card->last_card_event.text, sizeof text - 1);
        swd_notif_hist_add(&card->sm_data, EV_REMOVED, card->last_card_event.event, text, num_clients, clients);
    }
}

// Takes the FSM lock itself, so a caller must not hold a non-recursive one. Entries beyond the
// capacity of the client list are dropped.
void swd_notif_hist_add(swd_card_sm_data_t *sm, uint32_t notif_type, uint32_t card_event, const char *text,
                        uint32_t num_clients, const swd_notif_client_t *clients) {
    if (!sm) return;
    const uint32_t n = clients ? (num_clients < SWD_NOTIF_CLIENTS_MAX ? num_clients : SWD_NOTIF_CLIENTS_MAX) : 0;
    struct timeval now;
    gettimeofday(&now, nullptr);
    swd_fsm_lock(sm);
    const uint32_t next = sm->notif_hist_next % SWD_NOTIF_HIST_SIZE;
    swd_notif_hist_rec_t &r = sm->notif_hist[next];
    // Counts what was ever added and does not stop at the ring size; swd_notif_hist_readable gives
    // the number still stored.
    sm->notif_hist_count++;
    r.notif_type = notif_type;
    r.card_event = card_event;
    r.time = {int64_t(now.tv_sec), int64_t(now.tv_usec)};
    snprintf(r.desc, sizeof r.desc, "%s", text ? text : "");
    r.num_clients = n;
    // Only the entries the caller filled: the rest of a shorter list is not read.
    if (n) memcpy(r.clients, clients, n * sizeof(swd_notif_client_t));
    // The slot may hold an older notice with more clients, whose leftovers would otherwise show up
    // behind the new ones.
    memset(r.clients + n, 0, (SWD_NOTIF_CLIENTS_MAX - n) * sizeof(swd_notif_client_t));
    sm->notif_hist_next = (next + 1) % SWD_NOTIF_HIST_SIZE;
    // One slot stays free so that equal indexes mean empty. In a ring of 4 with first 0, writing
    // slot 3 moves next to 0; first then moves to 1, the oldest entry is given up and three stay
    // readable.
    if (sm->notif_hist_next == sm->notif_hist_first)
        sm->notif_hist_first = (sm->notif_hist_first + 1) % SWD_NOTIF_HIST_SIZE;
    swd_fsm_unlock(sm);
}

uint32_t swd_notif_hist_readable(const swd_card_sm_data_t *sm) {
    if (!sm) return 0;
    // Adding the size first keeps the unsigned subtraction from wrapping: next 0 and first 1 in a
    // ring of 4 give 3. No lock is taken here, so the caller has to keep the ring still if the
    // number must match its contents.
    return (sm->notif_hist_next + SWD_NOTIF_HIST_SIZE - sm->notif_hist_first) % SWD_NOTIF_HIST_SIZE;
}

void swd_oir_hist_add(swd_card_info_t *card, uint32_t oir_type) {
    // Shares the mutex with swd_oir_hist_read, so a reader sees a record either whole or not at
    // all.
    std::lock_guard<std::mutex> g(oir_hist_mutex);
    swd_oir_ring_append(rack_db, card, oir_type);
}

// Copies from the oldest record on and removes nothing. If max is smaller than the history, the
// newest records are the ones left out.
uint32_t swd_oir_hist_read(swd_oir_hist_rec_t *out, uint32_t max) {
    std::lock_guard<std::mutex> g(oir_hist_mutex);
    if (!rack_db || !out) return 0;
    uint32_t n = 0;
    // Stops at the head, which is the next slot to be written: with tail 6, head 1 and a ring of
    // 8, slots 6, 7 and 0 are copied. Equal indexes give an empty result.
    for (uint32_t i = rack_db->oir_tail % SWD_OIR_HIST_SIZE; i != rack_db->oir_head % SWD_OIR_HIST_SIZE && n < max;
         i = (i + 1) % SWD_OIR_HIST_SIZE)
        out[n++] = rack_db->oir_hist[i];
    return n;
}

} // extern "C"
