// The readers against Debian's srecord: srec_cat writes random well-formed images and, for
// Intel-HEX, converts them back to the binary of a load window as our loader should produce it.
// g++ 12 at -O3 sees a false overlap in std::string concatenation; the
// state is set before the includes because the warning is reported inside the library header.
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "image_files.h"
#include "psu_fw_image.h"

namespace {

const char *kSrecCat = "/usr/bin/srec_cat";

// Runs srec_cat with the given arguments (no shell); true when it exits 0.
bool srec_cat(std::vector<std::string> args) {
    args.insert(args.begin(), kSrecCat);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(kSrecCat, argv.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string num(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
    return b;
}

class SrecordOracle : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(kSrecCat, X_OK) != 0)
            GTEST_SKIP() << "srec_cat (Debian srecord) is not installed: oracle comparison skipped";
    }
    TempDir dir;
};

struct Segment {
    uint32_t at;
    std::vector<uint8_t> bytes;
};

// Up to four non-overlapping random segments below limit.
std::vector<Segment> random_segments(std::mt19937 &rng, uint32_t limit) {
    std::vector<Segment> segs;
    uint32_t cursor = std::uniform_int_distribution<uint32_t>(0, limit / 8)(rng);
    int n = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int i = 0; i < n && cursor < limit - 1; ++i) {
        uint32_t len = std::min<uint32_t>(std::uniform_int_distribution<uint32_t>(1, 5000)(rng), limit - cursor);
        Segment s{cursor, std::vector<uint8_t>(len)};
        for (auto &b : s.bytes)
            b = static_cast<uint8_t>(rng());
        segs.push_back(std::move(s));
        cursor += len + std::uniform_int_distribution<uint32_t>(1, limit / 6)(rng);
    }
    return segs;
}

TEST_F(SrecordOracle, IntelHexWindowsMatchSrecCat) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const bool segmented = seed % 2 == 0; // extended segment (type 02) or linear (type 04) addresses
        const uint32_t limit = segmented ? 0xF0000 : 0x40000;
        auto segs = random_segments(rng, limit);
        std::vector<std::string> args;
        for (size_t i = 0; i < segs.size(); ++i) {
            std::string bin = dir.path("seg" + std::to_string(i) + ".bin");
            std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char *>(segs[i].bytes.data()),
                                                       static_cast<std::streamsize>(segs[i].bytes.size()));
            args.insert(args.end(), {bin, "-binary", "-offset", num(segs[i].at)});
        }
        const std::string hex = dir.path("fw.hex");
        args.insert(args.end(), {"-o", hex, "-intel", segmented ? "-address-length=3" : "-address-length=4"});
        ASSERT_TRUE(srec_cat(args));

        // A window around one segment's edge, or over everything.
        const Segment &s = segs[rng() % segs.size()];
        uint32_t start = seed % 5 == 0 ? 0 : s.at - std::min<uint32_t>(s.at, rng() % 0x800);
        uint32_t end = seed % 5 == 0 ? limit : start + 1 + rng() % 0x4000;

        std::unique_ptr<uint8_t[]> ours(new uint8_t[end - start]);
        std::memset(ours.get(), 0xFF, end - start);
        int rc = 0;
        console_of([&] { rc = psu_load_fw_ihex(ours.get(), hex.c_str(), start, end); });
        ASSERT_EQ(rc, 0);

        const std::string ref = dir.path("ref.bin");
        ASSERT_TRUE(srec_cat({hex, "-intel", "-crop", num(start), num(end), "-offset", "-" + num(start), "-fill", "0xFF",
                              "0", num(end - start), "-o", ref, "-binary"}));
        auto want = read_file(ref);
        ASSERT_EQ(want.size(), end - start);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), ours.get())) << "window " << num(start) << ".." << num(end);
    }
}

// Our loader puts each S3 record at twice its address. srec_cat chooses where records split, so the
// expectation takes each record's address and length from the file and its bytes from the source
// binary.
TEST_F(SrecordOracle, S3RecordsLandAtTwiceTheirAddress) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        uint32_t at = rng() % 0x6000;
        std::vector<uint8_t> data(1 + rng() % 3000);
        for (auto &b : data)
            b = static_cast<uint8_t>(rng());
        const std::string bin = dir.path("in.bin"), s3 = dir.path("fw.s3");
        std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                                   static_cast<std::streamsize>(data.size()));
        ASSERT_TRUE(srec_cat({bin, "-binary", "-offset", num(at), "-o", s3, "-motorola", "-address-length=4", "-obs=16"}));

        std::vector<uint8_t> image(PSU_FW_SREC_IMAGE_SIZE, 0);
        int rc = 0;
        console_of([&] { rc = psu_load_fw_srec(image.data(), s3.c_str()); });
        ASSERT_EQ(rc, 0);
        std::vector<uint8_t> want(PSU_FW_SREC_IMAGE_SIZE, 0xFF);
        std::ifstream lines(s3);
        size_t covered = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("S3", 0) != 0)
                continue;
            const size_t len = std::stoul(line.substr(2, 2), nullptr, 16) - 5;
            const uint32_t addr = static_cast<uint32_t>(std::stoul(line.substr(4, 8), nullptr, 16));
            ASSERT_LE(addr - at + len, data.size());
            std::copy_n(data.begin() + (addr - at), len, want.begin() + 2 * addr);
            covered += len;
        }
        ASSERT_EQ(covered, data.size());
        auto diff = std::mismatch(image.begin(), image.end(), want.begin());
        EXPECT_EQ(diff.first, image.end()) << "first difference at offset " << num(diff.first - image.begin())
                                           << " of an image of " << data.size() << " bytes at " << num(at);
    }
}

} // namespace
