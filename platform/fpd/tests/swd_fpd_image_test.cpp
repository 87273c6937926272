// swd_fpd_image as an upgrade reads its file: the record, the body and the signature where the
// flash map places them, CRCs that hold; a bad command line or an existing file writes nothing.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../sim/tests/chassis_run.h"
#include "flash_metadata.h"

namespace {

// Runs the image tool as a child process with its output going to a scratch directory that SetUp
// creates for each test and TearDown removes. The first test reads the written file back as raw
// bytes and hands them to the flash metadata reader and validator, so the layout is judged by the
// code that consumes it. The second test starts from one valid set of settings, breaks it one
// setting at a time, and checks the exit status, the message and that no file appeared.
class FpdImage : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/swd_fpd_image.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    // A failed cleanup is ignored on purpose and does not fail the test.
    void TearDown() override { (void)!std::system(("rm -rf '" + dir_ + "'").c_str()); }

    chassis_run::Captured run(const std::vector<std::string> &args) const {
        std::vector<std::string> argv{"swd_fpd_image"};
        argv.insert(argv.end(), args.begin(), args.end());
        return chassis_run::run_captured(SWD_FPD_IMAGE, argv, nullptr, 30000);
    }
    // A file that cannot be opened gives an empty vector, which the size and content checks then
    // catch.
    std::vector<uint8_t> bytes(const std::string &path) const {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }

    std::string dir_;
};

TEST_F(FpdImage, LaysOutAnImageWhoseRecordAndCrcsHold) {
    // Addresses count from the start of the file, not of the region: 0x4000 + 0x4000 makes a file
    // of 0x8000 bytes, with the record at 0x7e00 inside it.
    const std::string out = dir_ + "/iofpga.bin";
    const auto r = run({out, "object=2", "version=1.7", "start=0x4000", "size=0x4000", "metadata=0x7e00",
                        "signature=0x7f00", "body=0x1000"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Primary I/O FPGA 1.7")) << r.out;
    const std::vector<uint8_t> f = bytes(out);
    ASSERT_EQ(0x8000u, f.size());
    swd_fpga_flash_metadata md;
    char why[256] = "";
    ASSERT_EQ(0, swd_fpga_flash_read_metadata(f.data() + 0x7e00, SWD_FPGA_FLASH_MDATA_SIZE, &md, why, sizeof why)) << why;
    EXPECT_EQ(2u, md.object_id);
    EXPECT_EQ(0x1000u, md.object_size);
    EXPECT_EQ(256u, md.sb_signature_size);
    uint32_t major = 0, minor = 0;
    swd_get_mdata_fpd_version(&md, &major, &minor);
    EXPECT_EQ(1u, major);
    EXPECT_EQ(7u, minor);
    EXPECT_EQ(0, swd_fpga_validate_flash_object(&md, f.data() + 0x4000, 0x1000, f.data() + 0x7f00, 256, why, sizeof why))
        << why;
    // Erased around them: nothing before the region, nor between body and record.
    EXPECT_EQ(0xFF, f[0]);
    // The body fills 0x4000 to 0x4FFF, so 0x5000 is the first byte after it.
    EXPECT_EQ(0xFF, f[0x5000]);
    // An unsigned board's image: no signature, and nothing written where one would go.
    const std::string plain = dir_ + "/unsigned.bin";
    ASSERT_EQ(0, run({plain, "object=2", "version=1.7", "start=0x4000", "size=0x4000", "metadata=0x7e00",
                       "body=0x1000"}).status);
    const std::vector<uint8_t> u = bytes(plain);
    ASSERT_EQ(0, swd_fpga_flash_read_metadata(u.data() + 0x7e00, SWD_FPGA_FLASH_MDATA_SIZE, &md, why, sizeof why)) << why;
    EXPECT_EQ(0u, md.sb_signature_size);
    EXPECT_EQ(0xFF, u[0x7f00]);
}

TEST_F(FpdImage, RefusesBadSettingsAndExistingFiles) {
    const std::string out = dir_ + "/x.bin";
    // A valid base in a file of 0x2000 bytes: body 0 to 0xFF, the 117-byte record 0x1e00 to
    // 0x1e74, signature 0x1f00 to 0x1fff. Each case below breaks it in one place; metadata=0x1f90,
    // for example, would end at 0x2005.
    const std::vector<std::string> ok = {"object=2", "version=1.7", "start=0", "size=0x2000", "metadata=0x1e00",
                                         "signature=0x1f00", "body=0x100"};
    struct Case {
        const char *change;  // replaces the setting of the same key, or is added
        const char *says;
    } cases[] = {
        {"object=0", "object is not an FPGA object ID"},     {"object=99", "object is not an FPGA object ID"},
        {"version=1", "version is not MAJOR.MINOR"},           {"version=1.70000", "version is not MAJOR.MINOR"},
        {"start=-1", "not a number: start=-1"},                {"size=0x2000x", "not a number"},
        {"size=0x20000000", "beyond 256 MiB"},                 {"metadata=0x1f90", "must lie inside the file"},
        {"signature=0x1e10", "overlap"},                       {"body=0x1f00", "overlap"},
        {"body=0", "body must hold"},                          {"colour=red", "unknown setting colour="},
        {"object", "not key=value: 'object'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        std::vector<std::string> args{out};
        // The key keeps its '='. For a change without one, find gives npos, npos + 1 wraps to 0
        // and the key is empty, so the change is appended after the valid settings.
        const std::string change = c.change, key = change.substr(0, change.find('=') + 1);
        bool replaced = false;
        for (const std::string &s : ok) {
            if (!key.empty() && key.back() == '=' && s.rfind(key, 0) == 0) {
                args.push_back(change);
                replaced = true;
            } else {
                args.push_back(s);
            }
        }
        if (!replaced) args.push_back(change);
        const auto r = run(args);
        EXPECT_EQ(2, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
        struct stat st;
        EXPECT_NE(0, stat(out.c_str(), &st));
    }
    // A missing setting, and one given twice.
    std::vector<std::string> args{out};
    // Starting at begin() + 1 drops object=2.
    args.insert(args.end(), ok.begin() + 1, ok.end());
    EXPECT_NE(std::string::npos, run(args).err.find("missing object="));
    // Repeats are refused while the arguments are being split, before missing keys are looked for,
    // so this message comes first although object is still absent.
    args.push_back("body=0x10");
    args.push_back("body=0x20");
    EXPECT_NE(std::string::npos, run(args).err.find("given twice"));
    // An existing file is left as it was.
    std::ofstream(out) << "keep";
    std::vector<std::string> good{out};
    good.insert(good.end(), ok.begin(), ok.end());
    const auto r = run(good);
    // Status 1, not 2: the settings are good and it is the open that fails.
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("File exists")) << r.err;
    EXPECT_EQ(std::vector<uint8_t>({'k', 'e', 'e', 'p'}), bytes(out));
}

}  // namespace
