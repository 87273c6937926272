// swd_fpd_image: writes an FPGA image file as an FPD package carries it, laid out as the card's
// flash map places it (the object at the region's start, its metadata record and signature at their
// offsets, the rest erased), for upgrades on a simulated chassis.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "flash_metadata.h"

namespace {

// Parses key=value settings into numbers, checks that body, record and signature fit the file
// without touching each other, builds the whole image in memory and writes it in one go. The
// checks come before any allocation or file access, so a bad command line ends with status 2 and
// leaves nothing behind. Body and signature bytes are filled in first because the metadata record
// is computed from them. Failures to create or write the file end with status 1.
constexpr const char *kUsage =
    "usage: swd_fpd_image FILE object=ID version=MAJOR.MINOR start=ADDR size=N metadata=ADDR\n"
    "       [signature=ADDR] [body=N]\n"
    "Writes a new image file of start + size bytes: a body of N bytes (default 0x10000, a pattern that\n"
    "follows the version) at start, its 117-byte metadata record (object ID, version, CRCs) at metadata\n"
    "and, for a signed board's map, a 256-byte signature at signature; every other byte 0xFF.\n"
    "Numbers in C notation.\n";

// kNone marks an absent signature; as an address it would lie far beyond the largest file allowed.
constexpr uint32_t kSigSize = 256, kMaxFile = 256u << 20, kNone = 0xFFFFFFFFu;

int usage(const std::string &why) {
    std::fprintf(stderr, "swd_fpd_image: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Signs are refused because strtoull would wrap a negative value into a large positive one. Base 0
// means 0x10 reads as 16 and 010 as 8. *out is written only on success.
bool number(const std::string &text, uint32_t *out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || v > 0xFFFFFFFFull) return false;
    *out = uint32_t(v);
    return true;
}

// [at, at + n) lies inside the first `limit` bytes.
bool inside(uint32_t at, uint32_t n, uint32_t limit) { return uint64_t(at) + n <= limit; }

// Half-open ranges that merely touch count as apart: 0 to 0x100 and 0x100 to 0x200 pass. The sums
// are made in 64 bits so that they cannot wrap.
bool apart(uint32_t a, uint32_t an, uint32_t b, uint32_t bn) { return uint64_t(a) + an <= b || uint64_t(b) + bn <= a; }

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2 || argv[1][0] == '-') return usage("FILE first, then key=value settings");
    const std::string file = argv[1];
    std::map<std::string, std::string> kv;
    for (int i = 2; i < argc; ++i) {
        const char *eq = std::strchr(argv[i], '=');
        if (!eq) return usage(std::string("not key=value: '") + argv[i] + "'");
        // emplace does not replace an existing key, so a false second means a repeat. The split is
        // at the first '='; later ones belong to the value.
        if (!kv.emplace(std::string(argv[i], size_t(eq - argv[i])), eq + 1).second) return usage(std::string("given twice: ") + argv[i]);
    }
    // An unsigned board's map has no signature area: its images carry none.
    std::map<std::string, uint32_t> n = {{"body", 0x10000}, {"signature", kNone}};
    for (const char *key : {"object", "start", "size", "metadata", "signature", "body"}) {
        auto it = kv.find(key);
        if (it == kv.end()) {
            // Keys already in n have a default and may be left out; the others are required.
            if (!n.count(key)) return usage(std::string("missing ") + key + "=");
            continue;
        }
        if (!number(it->second, &n[key])) return usage(std::string("not a number: ") + key + "=" + it->second);
        // Each setting is removed once used, so whatever remains in kv after the version is an
        // unknown key.
        kv.erase(it);
    }
    uint32_t major = 0, minor = 0;
    auto ver = kv.find("version");
    if (ver == kv.end()) return usage("missing version=");
    const size_t dot = ver->second.find('.');
    // "1." fails on the empty minor, "1.2.3" on the second dot, and 1.70000 on the 16-bit limit of
    // the record's version fields.
    if (dot == std::string::npos || !number(ver->second.substr(0, dot), &major) ||
        !number(ver->second.substr(dot + 1), &minor) || major > 0xFFFF || minor > 0xFFFF)
        return usage("version is not MAJOR.MINOR (each 0..65535): " + ver->second);
    kv.erase(ver);
    if (!kv.empty()) return usage("unknown setting " + kv.begin()->first + "=");

    const uint32_t start = n["start"], size = n["size"], md_at = n["metadata"], body = n["body"];
    const bool sig = n["signature"] != kNone;
    // Without a signature its range is empty and sits at the record's address, so it passes the
    // range and overlap checks below without a special case.
    const uint32_t sig_at = sig ? n["signature"] : md_at, sig_size = sig ? kSigSize : 0;
    if (n["object"] == 0 || n["object"] >= SWD_FPGA_FLASH_OBJ_MAX)
        return usage("object is not an FPGA object ID (1.." + std::to_string(SWD_FPGA_FLASH_OBJ_MAX - 1) + ")");
    // Has to come before end is computed: with the sum held to 256 MiB, the 32-bit addition cannot
    // wrap.
    if (!inside(start, size, kMaxFile)) return usage("start + size is beyond 256 MiB");
    if (body == 0 || body > size) return usage("body must hold 1..size bytes");
    const uint32_t end = start + size;
    if (!inside(md_at, SWD_FPGA_FLASH_MDATA_SIZE, end) || !inside(sig_at, sig_size, end))
        return usage("metadata and signature must lie inside the file");
    if (!apart(start, body, md_at, SWD_FPGA_FLASH_MDATA_SIZE) || !apart(start, body, sig_at, sig_size) ||
        !apart(md_at, SWD_FPGA_FLASH_MDATA_SIZE, sig_at, sig_size))
        return usage("body, metadata and signature overlap");

    std::vector<uint8_t> image(end, 0xFF);
    // Version 1.7 starts with 1 * 31 + 7 = 38. The i * 13 term repeats every 256 bytes, so i >> 12
    // is added to make successive 4 KiB blocks differ: the byte at 0x1000 is 39.
    for (uint32_t i = 0; i < body; ++i) image[start + i] = uint8_t(i * 13 + (i >> 12) + major * 31 + minor);
    // A filler pattern that varies with the minor version, not a computed signature.
    for (uint32_t i = 0; i < sig_size; ++i) image[sig_at + i] = uint8_t(i ^ 0xA5 ^ minor);
    swd_fpga_flash_build_info info{};
    info.object_id = n["object"];
    info.major = uint16_t(major);
    info.minor = uint16_t(minor);
    // The build date is fixed, so the same settings give the same bytes on each run.
    info.year = 2026, info.month = 1, info.day = 1;
    swd_fpga_flash_metadata md, be;
    swd_fpga_flash_fill_metadata(&md, &info, image.data() + start, body, sig ? image.data() + sig_at : nullptr, sig_size);
    swd_fpga_flash_hton_metadata(&md, &be);
    std::memcpy(image.data() + md_at, &be, SWD_FPGA_FLASH_MDATA_SIZE);

    // A new file only: an image is never written over one a card may be reading.
    FILE *f = std::fopen(file.c_str(), "wbx");
    if (!f) {
        std::fprintf(stderr, "swd_fpd_image: %s: %s\n", file.c_str(), std::strerror(errno));
        return 1;
    }
    const bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    // fclose is called first so that it runs even after a short write; it also reports errors from
    // buffered data. The partial file is removed, or the next attempt would be refused as
    // existing.
    if (std::fclose(f) != 0 || !ok) {
        std::fprintf(stderr, "swd_fpd_image: %s: write failed: %s\n", file.c_str(), std::strerror(errno));
        std::remove(file.c_str());
        return 1;
    }
    std::printf("%s: %s %u.%u, %u bytes at 0x%x of %u\n", file.c_str(), swd_fpga_flash_get_object_name(info.object_id),
                major, minor, body, start, end);
    return 0;
}
