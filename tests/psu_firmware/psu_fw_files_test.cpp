// Firmware files that fail the upgrade before the supply is touched: gzip streams cut short or with
// a damaged trailer, paths that are not regular files, archives of too many members.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "psu_fw_fixture.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// gzip of text, flushed after its first keep bytes and cut there: the cut stream decompresses to
// whole lines, and only zlib can tell that it ended early.
std::string gzip_cut_after(const std::string &text, size_t keep) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(keep);
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The trailer is the CRC-32 and then the length, 4 bytes each, at the end of the stream.
std::string with_byte_flipped(std::string gz, size_t from_end) {
    gz[gz.size() - from_end] ^= 0x5A;
    return gz;
}

// Liteon image text: 0xB000 bytes in 16-byte records; the first half ends at a line end.
std::string liteon_hex() { return ihex(pattern(0xB000, 3), 0); }
std::string flex_tgz() { return gzip(ustar({{"PRI_V2.hex", ihex(pattern(0xD010, 5), 0x2000), '0', ""}})); }

TEST_F(PsuFw, CutOrDamagedGzipFilesFailBeforeTheSupplyIsTouched) {
    const std::string hex = liteon_hex();
    const std::string whole = gzip(hex), tgz = flex_tgz();
    const size_t half_lines = hex.find('\n', hex.size() / 2) + 1;
    struct Case {
        const char *what;
        int vendor;
        std::string file;
        const char *text;
    } cases[] = {
        {"cut at a line end", 7, gzip_cut_after(hex, half_lines), "decompression failed: unexpected end of file"},
        {"trailer cut off", 7, whole.substr(0, whole.size() - 8), "decompression failed: unexpected end of file"},
        {"length cut off", 7, whole.substr(0, whole.size() - 2), "decompression failed: unexpected end of file"},
        {"trailer CRC wrong", 7, with_byte_flipped(whole, 8), "decompression failed: incorrect data check"},
        {"trailer length wrong", 7, with_byte_flipped(whole, 1), "decompression failed: incorrect length check"},
        {"empty file", 7, "", "is not a gzip file"},
        {"archive without its trailer", 5, tgz.substr(0, tgz.size() - 8), "decompression failed: unexpected end of file"},
        {"archive with a wrong CRC", 5, with_byte_flipped(tgz, 6), "decompression failed: incorrect data check"},
        {"archive with a wrong length", 5, with_byte_flipped(tgz, 3), "decompression failed: incorrect length check"},
    };
    for (const auto &c : cases) {
        start(c.vendor == 5 ? "vendor=flex fw=boot" : "vendor=liteon fw=boot");
        const auto path = put(c.vendor == 5 ? "fw.tgz" : "fw.hex.gz", c.file);
        CaptureStdout();
        EXPECT_EQ(psu_upgrade_fw(0, c.vendor, 1, path.c_str(), nullptr, err_, sizeof err_), 1) << c.what;
        GetCapturedStdout();
        EXPECT_NE(std::string(err_).find(c.text), std::string::npos) << c.what << ": " << err_;
        EXPECT_TRUE(xfers().empty()) << c.what;
        EXPECT_EQ(ctl(0).blocks, 0u) << c.what;
        EXPECT_TRUE(staged().empty()) << c.what;
    }
}

TEST_F(PsuFw, ArchivesOfTooManyMembersAreRefused) {
    start("vendor=flex fw=boot");
    std::vector<TarMember> m(256, TarMember{"", "", '0', ""});
    for (size_t i = 0; i < m.size(); ++i) m[i].name = "e" + std::to_string(i);
    m.push_back({"PRI_V2.hex", ihex(pattern(0xD010, 5), 0x2000), '0', ""});
    const auto path = put("many.tgz", gzip(ustar(m)));
    EXPECT_EQ(psu_upgrade_fw(0, 5, 1, path.c_str(), nullptr, err_, sizeof err_), 1);
    EXPECT_STREQ(err_, "archive has more than 256 members");
    EXPECT_TRUE(staged().empty());
    EXPECT_TRUE(xfers().empty());
    // 256 members, the image among them, are taken.
    m.erase(m.begin());
    const auto fits = put("fits.tgz", gzip(ustar(m)));
    EXPECT_EQ(psu_upgrade_fw(0, 5, 1, fits.c_str(), nullptr, err_, sizeof err_), 0) << err_;
}

// Paths that are not regular files are refused at once. A FIFO held open() and /dev/zero fed the
// reader for ever: each call runs in a child process that an alarm ends should it hang.
TEST_F(PsuFw, FifosAndDevicesAreRefusedAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *what, *keys;
        int vendor, dev;
        const char *name;
        bool fifo; // else a link to /dev/zero
        int rc;
        const char *text;
    } cases[] = {
        {"gzip FIFO", "vendor=liteon fw=boot", 7, 1, "fw.hex.gz", true, 1, "is not a regular file"},
        {"gzip device", "vendor=liteon fw=boot", 7, 1, "zero.gz", false, 1, "is not a regular file"},
        {"micro-controller FIFO", "vendor=sony fw=mcu", 11, 2, "fw.bin", true, 22, "fail to seek fw file."},
        {"micro-controller device", "vendor=sony fw=mcu", 11, 2, "zero.bin", false, 22, "fail to seek fw file."},
    };
    for (const auto &c : cases) {
        start(c.keys);
        const std::string path = dir_ + "/" + c.name;
        ASSERT_EQ(c.fifo ? ::mkfifo(path.c_str(), 0600) : ::symlink("/dev/zero", path.c_str()), 0) << c.what;
        EXPECT_EXIT(
            {
                ::alarm(60);
                const int rc = psu_upgrade_fw(0, c.vendor, c.dev, path.c_str(), nullptr, err_, sizeof err_);
                const bool ok = rc == c.rc && std::string(err_).find(c.text) != std::string::npos && xfers().empty();
                if (!ok) std::fprintf(stderr, "rc %d: %s\n", rc, err_);
                TearDown();
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.what;
    }
}

} // namespace
