// FPGA flash image metadata record: build, byte-order conversion, validation and text form.
#include "flash_metadata.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "flash_conventions.h"

namespace {

// Builds, converts, checks and prints the fixed-size record that describes an FPGA image. A record
// is filled in host order and gets its own CRC last, then is byte-swapped for flash; reading swaps
// it back and checks signature and sizes. The CRC checks are a separate step on the host-order
// record together with the image and signature bytes, so a full check needs the read first and the
// object validation after it. No state is kept between calls, and refusals return 22 with a text
// reason.
constexpr const char *kObjectNames[SWD_FPGA_FLASH_OBJ_MAX] = {
    "None",           "Backup I/O FPGA",    "Primary I/O FPGA",  "Backup MI FPGA",   "Primary MI FPGA",
    "Backup DB FPGA", "Primary DB FPGA",    "Backup Ypsil FPGA", "Primary Ypsil FPGA", "Backup MPA FPGA",
    "Primary MPA FPGA", "Backup Stats FPGA", "Primary Stats FPGA"};

constexpr const char *kDefaultBuilder = "quorvan";

// CRC-32 by zlib over len bytes. With len 0 the loop is skipped and the result is 0, so data may
// be null in that case.
uint32_t crc_of(const void *data, size_t len) {
    // zlib takes uInt lengths; feed large buffers in pieces.
    uLong crc = crc32(0L, Z_NULL, 0);
    auto *p = static_cast<const Bytef *>(data);
    while (len > 0) {
        // A length of 0x60000000 goes in as 0x40000000 and then 0x20000000; passing the running
        // crc back in makes the result equal to that of a single pass.
        uInt piece = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
        crc = crc32(crc, p, piece);
        p += piece;
        len -= piece;
    }
    return static_cast<uint32_t>(crc);
}

// Works on a copy because the CRC field lies inside the bytes being summed: it counts as 0 both
// when a record is built and when it is checked. The record must be in host order, the form in
// which the CRC was first taken.
uint32_t record_crc(const swd_fpga_flash_metadata &md) {
    swd_fpga_flash_metadata copy = md;
    copy.mdata_crc = 0;
    return crc_of(&copy, sizeof copy);
}

// Copies text into a fixed field, cut to the field's width less the terminator.
template <size_t N> void set_field(char (&field)[N], const char *text) {
    // In the 16-byte version field "65535.65535.65535" has 17 characters and is stored as
    // "65535.65535.655".
    size_t n = strnlen(text, N - 1);
    std::memcpy(field, text, n);
    // Zeroing the whole tail, not just one byte, keeps the record's CRC a function of the text
    // alone.
    std::memset(field + n, 0, N - n);
}

// Stores the name of the process's real user, at most 11 characters. A failed lookup is not an
// error for the caller: it is logged and the default name is stored instead.
void login_name(char (&field)[12]) {
    long bufsize = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to report, hence the fixed fallback. The strings in
    // pw point into buf, so the name has to be copied before buf is destroyed.
    std::vector<char> buf(bufsize > 0 ? static_cast<size_t>(bufsize) : 16384u);
    struct passwd pw;
    struct passwd *found = nullptr;
    int err = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (err == 0 && found != nullptr && found->pw_name != nullptr) {
        set_field(field, found->pw_name);
        return;
    }
    // getpwuid_r returns 0 with a null result when the user has no entry; ENOENT then gives the
    // message a meaningful text.
    std::fprintf(stderr, "ERROR: failed to get user name (%s). Default to 'quorvan' user\n",
                 std::strerror(err != 0 ? err : ENOENT));
    set_field(field, kDefaultBuilder);
}

// Swaps the multi-byte integers and leaves single bytes and text as they are. A new integer field
// wider than a byte has to be added to this list, or it would reach flash in host order.
void convert(const swd_fpga_flash_metadata *src, swd_fpga_flash_metadata *dst, bool to_network) {
    if (src == nullptr || dst == nullptr)
        return;
    swd_fpga_flash_metadata m;
    // Converting in a local copy lets src and dst be the same record.
    std::memcpy(&m, src, sizeof m);
    auto c32 = [to_network](uint32_t v) { return to_network ? htonl(v) : ntohl(v); };
    m.signature = c32(m.signature);
    m.object_size = c32(m.object_size);
    m.object_version = c32(m.object_version);
    m.build_date = c32(m.build_date);
    m.mdata_crc = c32(m.mdata_crc);
    m.object_crc = c32(m.object_crc);
    m.sb_signature_size = c32(m.sb_signature_size);
    m.sb_signature_crc = c32(m.sb_signature_crc);
    m.mdata_size = to_network ? htons(m.mdata_size) : ntohs(m.mdata_size);
    std::memcpy(dst, &m, sizeof m);
}

} // namespace

extern "C" {

// The id is the index into kObjectNames, so the table must stay in enum order; ids from 13 up give
// "(Unknown)".
const char *swd_fpga_flash_get_object_name(uint32_t object_id) {
    return object_id < SWD_FPGA_FLASH_OBJ_MAX ? kObjectNames[object_id] : "(Unknown)";
}

// Assembles the record in a local and copies it out at the end, so md is left untouched when md or
// info is null.
void swd_fpga_flash_fill_metadata(swd_fpga_flash_metadata *md, const swd_fpga_flash_build_info *info,
                                  const uint8_t *image, uint32_t image_size, const uint8_t *sb_signature,
                                  uint32_t sb_signature_size) {
    if (md == nullptr || info == nullptr)
        return;
    swd_fpga_flash_metadata m;
    std::memset(&m, 0, sizeof m);
    m.signature = SWD_FPGA_FLASH_MDATA_SIGNATURE;
    m.mdata_version = SWD_FPGA_FLASH_MDATA_VERSION;
    m.mdata_size = SWD_FPGA_FLASH_MDATA_SIZE;
    m.object_size = image_size;
    m.object_id = static_cast<uint8_t>(info->object_id);
    set_field(m.object_name, swd_fpga_flash_get_object_name(info->object_id));

    char text[64];
    m.object_ver_format = static_cast<uint8_t>(info->ver_format);
    // Tests the stored byte rather than the wider input, so the packing chosen here matches what a
    // reader of the record will decode.
    if (m.object_ver_format == 1) {
        // Third goes to bits 24-31, major to 8-15 and minor to 0-7: 3.4.5 packs to 0x05000304.
        // Each part keeps its low 8 bits only, so 300 packs as 0x2C while the text still says 300.
        m.object_version = (uint32_t{info->third} << 24) | ((uint32_t{info->major} << 8) & 0xFFFFu) |
                           (uint32_t{info->minor} & 0xFFu);
        std::snprintf(text, sizeof text, "%u.%u.%u", unsigned{info->major}, unsigned{info->minor},
                      unsigned{info->third});
    } else {
        // Two-part versions have 16 bits for each part: 1.21 packs to 0x00010015, and third is
        // ignored.
        m.object_version = (uint32_t{info->major} << 16) | info->minor;
        std::snprintf(text, sizeof text, "%u.%u", unsigned{info->major}, unsigned{info->minor});
    }
    set_field(m.object_version_str, text);

    // 2026/03/07 becomes 0x07EA0307, so plain integer comparison orders valid dates.
    m.build_date = (uint32_t{info->year} << 16) | (uint32_t{info->month} << 8) | info->day;
    std::snprintf(text, sizeof text, "%u/%02u/%02u %02u:%02u:%02u", unsigned{info->year}, unsigned{info->month},
                  unsigned{info->day}, unsigned{info->hour}, unsigned{info->minute}, unsigned{info->second});
    set_field(m.build_time_str, text);
    login_name(m.build_by);

    m.object_crc = image != nullptr ? crc_of(image, image_size) : crc_of(nullptr, 0);
    // Without a signature pointer both signature fields stay 0, whatever size was passed; size 0
    // is what tells the validator to skip the signature.
    if (sb_signature != nullptr) {
        m.sb_signature_size = sb_signature_size;
        m.sb_signature_crc = crc_of(sb_signature, sb_signature_size);
    }
    // Must come after every other field is set, since the CRC covers the whole record.
    m.mdata_crc = record_crc(m);
    std::memcpy(md, &m, sizeof m);
}

void swd_fpga_flash_hton_metadata(const swd_fpga_flash_metadata *src, swd_fpga_flash_metadata *dst) {
    convert(src, dst, true);
}

void swd_fpga_flash_ntoh_metadata(const swd_fpga_flash_metadata *src, swd_fpga_flash_metadata *dst) {
    convert(src, dst, false);
}

// Expects host order and looks only at signature and image size; no CRC is computed here.
int swd_fpga_validate_flash_metadata(const swd_fpga_flash_metadata *md, char *reason, uint32_t reason_len) {
    if (md == nullptr) {
        swd_flash_reason(reason, reason_len, "Image meta data missing (no record)");
        return 22;
    }
    const uint32_t sig = md->signature;
    if (sig == SWD_FPGA_FLASH_MDATA_SIGNATURE) {
        if (md->object_size != 0)
            return 0;
        swd_flash_reason(reason, reason_len, "Image size zero in meta data");
        return 22;
    }
    // All-zero and all-one words are reported as a missing record, apart from other wrong
    // signatures, because erased flash reads as ones.
    if (sig == 0 || sig == 0xFFFFFFFFu) {
        swd_flash_reason(reason, reason_len,
                         "Image meta data is missing, it might not be properly programmed due to previous upgrade "
                         "failure");
        return 22;
    }
    swd_flash_reason(reason, reason_len, "Image meta data invalid, expected signature = 0x%x, read = 0x%x",
                     SWD_FPGA_FLASH_MDATA_SIGNATURE, sig);
    return 22;
}

int swd_fpga_flash_read_metadata(const void *bytes, size_t len, swd_fpga_flash_metadata *md, char *reason,
                                 uint32_t reason_len) {
    if (bytes == nullptr || md == nullptr || len < sizeof(swd_fpga_flash_metadata)) {
        swd_flash_reason(reason, reason_len, "Image meta data truncated: %zu of %u bytes", bytes ? len : size_t{0},
                         SWD_FPGA_FLASH_MDATA_SIZE);
        return 22;
    }
    swd_fpga_flash_metadata m;
    // Conversion comes first because the signature and size checks compare host-order values.
    swd_fpga_flash_ntoh_metadata(static_cast<const swd_fpga_flash_metadata *>(bytes), &m);
    int rc = swd_fpga_validate_flash_metadata(&m, reason, reason_len);
    if (rc != 0)
        return rc;
    // Checked after the signature, so blank flash is reported as missing metadata and not as a
    // record of 65535 bytes.
    if (m.mdata_size != SWD_FPGA_FLASH_MDATA_SIZE) {
        swd_flash_reason(reason, reason_len, "Image meta data size %u, expected %u", unsigned{m.mdata_size},
                         SWD_FPGA_FLASH_MDATA_SIZE);
        return 22;
    }
    std::memcpy(md, &m, sizeof m);
    return 0;
}

// Takes a host-order record. Each length is compared with the bytes held before any CRC runs over
// them, and bytes beyond the recorded size are ignored.
int swd_fpga_validate_flash_object(const swd_fpga_flash_metadata *md, const uint8_t *image, uint32_t image_len,
                                   const uint8_t *sb_signature, uint32_t sb_signature_len, char *reason,
                                   uint32_t reason_len) {
    if (md == nullptr) {
        swd_flash_reason(reason, reason_len, "Image meta data missing (no record)");
        return 22;
    }
    // The record's own CRC is checked first because the sizes and CRCs used below come from that
    // record.
    const uint32_t computed = record_crc(*md);
    if (computed != md->mdata_crc) {
        swd_flash_reason(reason, reason_len, "mismatch FPGA meta-data CRC of 0x%x (expected value = 0x%x)", computed,
                         md->mdata_crc);
        return 22;
    }
    const uint32_t object_size = md->object_size;
    if (image == nullptr || object_size > image_len) {
        swd_flash_reason(reason, reason_len, "FPGA image of %u bytes shorter than %u bytes in meta data",
                         image ? image_len : 0u, object_size);
        return 22;
    }
    const uint32_t image_crc = crc_of(image, object_size);
    if (image_crc != md->object_crc) {
        swd_flash_reason(reason, reason_len, "mismatch FPGA image CRC of 0x%x (expected value = 0x%x)", image_crc,
                         md->object_crc);
        return 22;
    }
    const uint32_t sig_size = md->sb_signature_size;
    // A recorded size of 0 means no signature image, so success is returned before the pointer or
    // length is looked at.
    if (sig_size == 0)
        return 0;
    if (sb_signature == nullptr) {
        swd_flash_reason(reason, reason_len, "missing pointer for SB signature image");
        return 22;
    }
    if (sig_size > sb_signature_len) {
        swd_flash_reason(reason, reason_len, "SB signature image of %u bytes shorter than %u bytes in meta data",
                         sb_signature_len, sig_size);
        return 22;
    }
    const uint32_t sig_crc = crc_of(sb_signature, sig_size);
    if (sig_crc != md->sb_signature_crc) {
        swd_flash_reason(reason, reason_len, "mismatch FPGA SB signature CRC of 0x%x (expected value = 0x%x)",
                         sig_crc, md->sb_signature_crc);
        return 22;
    }
    return 0;
}

int swd_fpga_flash_metadata_dump(const swd_fpga_flash_metadata *md, char *buf, uint32_t buf_len) {
    if (md == nullptr)
        return swd_flash_reason(buf, buf_len, "    (no meta data)\n");
    // Records come from flash: a text field may fill its width without a terminator.
    const swd_fpga_flash_metadata &m = *md;
    // The precision given to %.*s stops reading at the field's width, even when no terminator is
    // found.
    return swd_flash_reason(
        buf, buf_len,
        "    Object Name       = %.*s\n"
        "    Object ID         = %d\n"
        "    Object Version    = %.*s\n"
        "    Build Time        = %.*s\n"
        "    Build By          = %.*s\n"
        "    Metadata Version  = %d\n"
        "    Object Ver Format = %d\n"
        "    Metadata Size     = %d bytes\n"
        "    Metadata CRC      = 0x%x\n"
        "    Object Size       = %d bytes\n"
        "    Object CRC        = 0x%x\n"
        "    SB Signature Size = %d bytes\n"
        "    SB Signature CRC  = 0x%x\n",
        static_cast<int>(sizeof m.object_name), m.object_name, m.object_id, static_cast<int>(sizeof m.object_version_str),
        m.object_version_str, static_cast<int>(sizeof m.build_time_str), m.build_time_str,
        static_cast<int>(sizeof m.build_by), m.build_by, m.mdata_version, m.object_ver_format, m.mdata_size,
        static_cast<unsigned>(m.mdata_crc), static_cast<int>(m.object_size), static_cast<unsigned>(m.object_crc),
        static_cast<int>(m.sb_signature_size), static_cast<unsigned>(m.sb_signature_crc));
}

// Undoes the packing done when the record was filled. Either output may be null, and a null md
// leaves both unchanged.
void swd_get_mdata_fpd_version(const swd_fpga_flash_metadata *md, uint32_t *major, uint32_t *minor) {
    if (md == nullptr)
        return;
    const uint32_t v = md->object_version;
    // 0x05000304 in format 1 gives 3 and 4, dropping the third part in the top byte; 0x00010015 in
    // another format gives 1 and 21.
    const bool three_part = md->object_ver_format == 1;
    if (major != nullptr)
        *major = three_part ? (v >> 8) & 0xFFu : v >> 16;
    if (minor != nullptr)
        *minor = three_part ? v & 0xFFu : v & 0xFFFFu;
}

} // extern "C"
