/*
 * Checks the hardware, description and FPD tables for rows that break their rules, then reads them
 * back through parser handles as a caller would. A test opens a handle for a board, lists EIDs by
 * type, class and subtype, reads their data, frees the array and closes the handle. The entry
 * tables are shared by the whole process, so tests that read entries clear them first. The switch
 * for FPD entries and the SWD_SIM_ROOT variable outlive a clear and are put back by the tests that
 * change them.
 */
#include "inv.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "swd_seams.h"

// A row is looked up by its pair of types, so the pair has to be unique; insert().second is false
// for a repeat.
TEST(Inv, TableIsWellFormed) {
    ASSERT_GT(inv_hwinfo_table_size, 0u);
    std::set<std::pair<uint32_t, uint32_t>> keys;
    for (unsigned i = 0; i < inv_hwinfo_table_size; i++) {
        const inv_hwinfo_t &r = inv_hwinfo_table[i];
        EXPECT_NE(0u, r.pi_hw_type) << i;
        EXPECT_TRUE(r.description && *r.description) << i;
        // A row may have no PID, as the power supply's has none.
        if (r.pid) {
            EXPECT_LT(strlen(r.pid), 19u) << r.pid;  // fits the request PID field
        }
        EXPECT_TRUE(keys.insert({r.pi_hw_type, r.pd_hw_type}).second) << "duplicate row " << i;
    }
}

TEST(Inv, LookupAndOpen) {
    EXPECT_EQ(uint32_t(INV_HW_TYPE_RP), platform_get_inv_hwtype_from_pd_hwtype(27024));
    EXPECT_EQ(uint32_t(INV_HW_TYPE_LC), platform_get_inv_hwtype_from_pd_hwtype(27000));
    EXPECT_EQ(0u, platform_get_inv_hwtype_from_pd_hwtype(1));
    EXPECT_NE(nullptr, platform_get_inv_hwinfo(INV_HW_TYPE_RP, 27024, "PQX7K-RP-E2"));
    EXPECT_EQ(nullptr, platform_get_inv_hwinfo(INV_HW_TYPE_RP, 27024, "OTHER"));
    EXPECT_EQ(nullptr, platform_get_inv_hwinfo(INV_HW_TYPE_LC, 27024, "PQX7K-RP-E2"));
    // A row with a PID needs that very PID, and null does not count as a wildcard. A row without
    // one, as on the next line, takes any.
    EXPECT_EQ(nullptr, platform_get_inv_hwinfo(INV_HW_TYPE_RP, 27024, nullptr));
    EXPECT_NE(nullptr, platform_get_inv_hwinfo(INV_HW_TYPE_PEM, 0x4001, "ANY"));

    inv_parser_hw_req_t req{INV_HW_TYPE_SC, 21005, 1, 2, "PQX7K-SC"};
    inv_parser_hdl_t *h = inv_parser_open_xml_file_v2(1, &req);
    ASSERT_NE(nullptr, h);
    EXPECT_STREQ("PQX7K-SC", inv_parser_get_hwinfo(h)->pid);
    EXPECT_EQ(2u, inv_parser_get_request(h)->ver_minor);
    inv_parser_close_xml_file(h);

    req.pd_hw_type = 12345;
    // Cleared so that a value left by an earlier call can't satisfy the check below.
    errno = 0;
    EXPECT_EQ(nullptr, inv_parser_open_xml_file_v2(1, &req));
    EXPECT_EQ(ENOENT, errno);
    // The known type is put back so that the PID is the only thing wrong. It is filled to its last
    // byte with no terminator, which has to give EINVAL.
    req.pd_hw_type = 21005;
    memset(req.pid, 'X', sizeof(req.pid));
    EXPECT_EQ(nullptr, inv_parser_open_xml_file_v2(1, &req));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(nullptr, inv_parser_open_xml_file_v2(1, nullptr));
}

// Opens two system boards side by side, of which only the first has alarm contacts, and asks both
// for the same entries.
TEST(Inv, BoardEntriesAreWellFormedAndSeenOnlyThroughTheirBoard) {
    inv_eid_table_clear();
    inv_parser_hw_req_t alarm{INV_HW_TYPE_RP, 0x60020206, 0, 0, "HVN-1RU-B-RP"}, other{INV_HW_TYPE_RP, 0x60020100, 0, 0, ""};
    inv_parser_hdl_t *h = inv_parser_open_xml_file_v2(1, &alarm), *o = inv_parser_open_xml_file_v2(1, &other);
    ASSERT_TRUE(h && o);
    uint32_t n = 0;
    inv_eid_t *eids = nullptr;
    ASSERT_EQ(0, inv_parser_get_eid_by_type_subtype(h, 6, 10, 45, &n, &eids));
    ASSERT_EQ(4u, n);
    inv_eid_data_t d{};
    ASSERT_EQ(0, inv_parser_get_eid_data(h, &d, &eids[2]));
    // Ports count from 1 and the array from 0, so the third entry is port 3.
    EXPECT_EQ(3u, d.instance);
    // The board limits data reads as well as lists: an EID taken from one handle is unknown to the
    // other.
    EXPECT_EQ(ENOENT, inv_parser_get_eid_data(o, &d, &eids[2]));
    free(eids);
    // No match is a success that sets eids to null, so nothing is left to free after this call.
    ASSERT_EQ(0, inv_parser_get_eid_by_type_subtype(o, 6, 10, 45, &n, &eids));
    EXPECT_EQ(0u, n);
    inv_parser_close_xml_file(h);
    inv_parser_close_xml_file(o);
}

// The descriptions' own rows: well formed, and each shows only through a description it belongs to.
TEST(Inv, DescriptionRowsAreWellFormedAndScoped) {
    std::set<std::string> keys;
    for (unsigned i = 0; i < inv_desc_table_size; i++) {
        const inv_desc_entry_t &r = inv_desc_table[i];
        EXPECT_LE(r.pd_lo, r.pd_hi) << i;
        EXPECT_LT(strlen(r.eid.path), 32u) << r.eid.path; // converts to the short form
        EXPECT_TRUE(r.data.name[0]) << i;
        // The low end of the range is part of the key because the same slot path and index appear
        // for several chassis ranges.
        const std::string key = std::to_string(r.pi_hw_type) + "/" + std::to_string(r.pd_lo) + "/" + r.eid.path +
                                "/" + std::to_string(r.eid.index);
        EXPECT_TRUE(keys.insert(key).second) << "duplicate row " << i;
    }
    inv_eid_table_clear();
    // Opens a description, counts its entries of one class and subtype and reads the data of the
    // first. Gives -1 when the description does not open, which no expected count matches.
    auto count = [](uint32_t pi, uint32_t pd, uint32_t cls, uint32_t sub) {
        inv_parser_hw_req_t req{pi, pd, 1, 0, ""};
        inv_parser_hdl_t *h = inv_parser_open_xml_file_v2(1, &req);
        EXPECT_NE(nullptr, h) << std::hex << pd;
        if (!h) return -1;
        uint32_t n = 0;
        inv_eid_t *e = nullptr;
        EXPECT_EQ(0, inv_parser_get_eid_by_type_subtype(h, 6, cls, sub, &n, &e));
        if (n) {
            inv_eid_data_t d;
            EXPECT_EQ(0, inv_parser_get_eid_data(h, &d, &e[0]));
        }
        free(e);
        inv_parser_close_xml_file(h);
        return int(n);
    };
    // The first type lies in the four-slot range 0x60010100..0x60010102, the second starts a
    // two-slot range.
    EXPECT_EQ(4, count(INV_HW_TYPE_CHASSIS, 0x60010100, 5, 7));
    EXPECT_EQ(2, count(INV_HW_TYPE_CHASSIS, 0x60010103, 5, 7));
    // 0xab010100 lies inside the power supply rows' range, so it gets their two voltages but no
    // chassis slots; the last line checks the reverse.
    EXPECT_EQ(0, count(INV_HW_TYPE_PEM, 0xab010100, 5, 7));
    EXPECT_EQ(2, count(INV_HW_TYPE_PEM, 0xab010100, 8, 29));
    EXPECT_EQ(0, count(INV_HW_TYPE_CHASSIS, 0x60010100, 8, 29));
}

TEST(Inv, FpdRowsNameKnownBoardsWithNamesThatFit) {
    for (unsigned i = 0; i < inv_fpd_table_size; i++) {
        const inv_fpd_row_t &r = inv_fpd_table[i];
        EXPECT_NE(0u, platform_get_inv_hwtype_from_pd_hwtype(r.pd_hw_type)) << r.pd_hw_type;
        // The description stops at the first null name, so a row with none in front would list
        // nothing.
        ASSERT_NE(nullptr, r.names[0]) << r.pd_hw_type;
        for (const char *n : r.names) {
            // Skips a null instead of stopping, so that a name after a gap has its length checked
            // too.
            if (!n) continue;
            EXPECT_LT(strlen(n), 25u) << n;  // an FPD record's name, and the short EID's path
        }
    }
}

TEST(Inv, DescriptionGivesItsBoardsFpdEntries) {
    inv_eid_table_clear();
    inv_parser_hw_req_t req{INV_HW_TYPE_RP, 27024, 1, 0, "PQX7K-RP-E2"};
    inv_parser_hdl_t *h = inv_parser_open_xml_file_v2(1, &req);
    ASSERT_NE(nullptr, h);
    uint32_t n = 0;
    inv_eid_t *eids = nullptr;
    // Type 6, class 9, subtype 35 are the FPD entries; this board's row names three.
    ASSERT_EQ(0, inv_parser_get_eid_by_type_subtype(h, 6, 9, 35, &n, &eids));
    ASSERT_EQ(3u, n);
    const char *want[] = {"IOFPGA", "YPSFPGA", "Bootloader"};
    for (uint32_t i = 0; i < n; i++) {
        inv_eid_data_t d{};
        ASSERT_EQ(0, inv_parser_get_eid_data(h, &d, &eids[i]));
        EXPECT_STREQ(want[i], d.name);
        // The index is the name's position in the board's row, counted from 0.
        EXPECT_EQ(i, eids[i].index);
    }
    // Per-entry failure, then the description's entries switched off.
    inv_eid_table_fail_data(&eids[1], 1);
    inv_eid_data_t d{};
    // The entry comes from the description and not from the added table, so the failure is kept in
    // the separate list and has to hold across calls that rebuild the entries.
    EXPECT_EQ(EIO, inv_parser_get_eid_data(h, &d, &eids[1]));
    inv_eid_table_fail_data(&eids[1], 0);
    EXPECT_EQ(0, inv_parser_get_eid_data(h, &d, &eids[1]));
    inv_eid_table_use_descriptions(0);
    // Copied before the array is freed, for the data read after the switch-off.
    const inv_eid_t first = eids[0];
    free(eids);
    EXPECT_EQ(0, inv_parser_get_eid_by_type_subtype(h, 6, 9, 35, &n, &eids));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(ENOENT, inv_parser_get_eid_data(h, &d, &first));
    // Clearing the tables does not undo the switch, so without this later tests in the process
    // would find no FPD entries.
    inv_eid_table_use_descriptions(1);
    inv_parser_close_xml_file(h);
}

// Parses one line that uses most kinds of key and checks each packed word, then goes through lines
// to be skipped and lines to be refused.
TEST(Inv, SensorEntriesFromTheirText) {
    inv_eid_t e;
    inv_eid_data_t d;
    char why[256] = "";
    ASSERT_EQ(0, inv_eid_parse_line("sensor volt 7 name=P1V0 model=118 inst=1 addr=0x34 ctrl=0x238 data=0x268 "
                                    "channel=2 dir=1 mul=3 div=2 min_low=900 ctrl2=0x2d0 mux=0x11 rov=1 rov_data=5",
                                    &e, &d, why, sizeof why)) << why;
    EXPECT_EQ(6, e.type);
    EXPECT_EQ(8, e.cls);
    EXPECT_EQ(29, e.subtype);
    EXPECT_EQ(7, e.index);
    EXPECT_STREQ("P1V0", d.name);
    EXPECT_EQ(118, d.hw_model);
    EXPECT_EQ(0x34, d.address);
    EXPECT_EQ(0x238u, d.ctrl_reg);
    // ctrl2 above the low byte, mux in it: 0x2d0 << 8 | 0x11.
    EXPECT_EQ(0x2d011u, d.ctrl2_mux);
    EXPECT_EQ(0x20001u, d.pd_data);
    // div in the upper half, mul in the lower: 2 << 16 | 3.
    EXPECT_EQ(0x20003u, d.ratio_word);
    EXPECT_EQ(900u, d.min_low);
    EXPECT_EQ(0xFFFFFFFFu, d.min_high);  // none given: never crossed
    EXPECT_EQ(uint8_t(INV_EID_DEVOBJ), d.devobj_flags);
    // The comparison is exact, so a flag set without its key fails too. inst, addr, ctrl, data and
    // min_low set none.
    const uint32_t want = INV_EID_FLAG_DEVDATA | INV_EID_FLAG_CHANNEL | INV_EID_FLAG_RATIO | INV_EID_FLAG_CTRL2 |
                          INV_EID_FLAG_ROV | INV_EID_FLAG_ROVDATA;
    EXPECT_EQ(want, d.flags);
    EXPECT_EQ(ENOENT, inv_eid_parse_line("  # a comment", &e, &d, why, sizeof why));
    EXPECT_EQ(ENOENT, inv_eid_parse_line("", &e, &d, why, sizeof why));
    // Each line breaks one rule: 70000 does not fit 16 bits, addr=0x80 is above 0x7F, skip takes 0
    // or 1, and the model=34 line has no name.
    const char *bad[] = {
        "fan 1 name=x", "sensor hot 1 name=x", "sensor temp 70000 name=x", "sensor temp 1 model=34",
        "sensor temp 1 name=x model=-1", "sensor temp 1 name=x addr=0x80", "sensor temp 1 name=x colour=red",
        "sensor temp 1 name=x model", "sensor temp 1 name=x skip=2",
    };
    for (const char *b : bad) {
        // Emptied each time so that the reason from the line before can't pass for this one's.
        why[0] = 0;
        EXPECT_EQ(EINVAL, inv_eid_parse_line(b, &e, &d, why, sizeof why)) << b;
        EXPECT_NE(0, why[0]) << b;
    }
}

// A description file is taken whole or not at all: a bad line, an over-long line or more entries
// than the cap leave the table as it was, with the line named in the reason.
TEST(Inv, SensorDescriptionFileLoadsWholeOrNothing) {
    // The file is read under the simulation root, as a card's is.
    char root[] = "/tmp/inv_test_root.XXXXXX";
    // mkdtemp writes the final name into its argument, so root has to be a writable array.
    ASSERT_NE(nullptr, mkdtemp(root));
    fclose(fopen((std::string(root) + "/" SWD_SIM_ROOT_MARKER).c_str(), "w"));
    const char *old_root = getenv("SWD_SIM_ROOT");
    // Copied because setenv may invalidate the string that getenv returned; old_root is used later
    // only to tell whether the variable was set.
    const std::string saved = old_root ? old_root : "";
    setenv("SWD_SIM_ROOT", root, 1);
    // The loader is given path, while the test writes the same file directly under the root as
    // file.
    const std::string path = "/sensors_test.inv", file = root + path;
    auto write = [&](const std::string &text) {
        FILE *f = fopen(file.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs(text.c_str(), f);
        fclose(f);
    };
    // Each entry has its own index and name; equal EIDs would be dropped as duplicates and spoil
    // the count at the cap.
    auto entries = [](int n) {
        std::string t;
        for (int i = 0; i < n; i++) t += "sensor temp " + std::to_string(i) + " name=T" + std::to_string(i) + "\n";
        return t;
    };
    // This board takes the card's sensor file and has no sensor rows of its own in the data table,
    // so the count is exactly what was loaded.
    auto count_sensors = [] {
        inv_parser_hw_req_t req{INV_HW_TYPE_RP, 0x60020100, 1, 0, ""};
        inv_parser_hdl_t *h = inv_parser_open_xml_file_v2(1, &req);
        uint32_t n = 0;
        inv_eid_t *e = nullptr;
        EXPECT_EQ(0, inv_parser_get_eid_by_type(h, 6, 8, &n, &e));
        free(e);
        inv_parser_close_xml_file(h);
        return n;
    };
    struct Case {
        const char *what;
        std::string text;
        int added;             // -1: refused
        const char *reason;    // in why when refused
    } cases[] = {
        {"two entries and a comment", "# base board\nsensor temp 1 name=Inlet\n\nsensor volt 2 name=P1V0 min_low=900\n", 2, ""},
        {"a bad line", "sensor temp 1 name=Inlet\nsensor hot 2 name=x\n", -1, "line 2: 'hot'"},
        {"an over-long line", "sensor temp 1 name=Inlet " + std::string(1100, 'x') + "\n", -1, "line 1: line longer than"},
        {"entries beyond the cap", entries(INV_SENSOR_ENTRIES_MAX + 1), -1, "more than 1024 sensor entries"},
        {"entries up to the cap", entries(INV_SENSOR_ENTRIES_MAX), INV_SENSOR_ENTRIES_MAX, ""},
    };
    for (const Case &c : cases) {
        // Each case starts from empty tables, so a refused file has to leave a count of 0.
        inv_eid_table_clear();
        write(c.text);
        char why[256] = "";
        // The reason must name the line where reading stopped: in the bad-line case the first line
        // is valid, yet it must not be kept.
        const int added = inv_eid_table_load(path.c_str(), why, sizeof why);
        EXPECT_EQ(c.added, added) << c.what << ": " << why;
        if (c.added < 0) {
            EXPECT_EQ(EINVAL, errno) << c.what;
            EXPECT_NE(nullptr, strstr(why, c.reason)) << c.what << ": " << why;
            EXPECT_EQ(0u, count_sensors()) << c.what;
        } else {
            EXPECT_EQ(uint32_t(c.added), count_sensors()) << c.what;
        }
    }
    // The entries are the card's: a power module's description does not take them.
    inv_eid_table_clear();
    write(cases[0].text);
    ASSERT_EQ(2, inv_eid_table_load(path.c_str(), nullptr, 0));
    inv_parser_hw_req_t pem_req{INV_HW_TYPE_PEM, 0xab010100, 1, 0, ""};
    inv_parser_hdl_t *pem = inv_parser_open_xml_file_v2(1, &pem_req);
    uint32_t n = 0;
    inv_eid_t *e = nullptr;
    // The file has a voltage entry too, so the count would be 3 if the power module took the
    // card's entries.
    ASSERT_EQ(0, inv_parser_get_eid_by_type_subtype(pem, 6, 8, 29, &n, &e));
    free(e);
    inv_parser_close_xml_file(pem);
    EXPECT_EQ(2u, n);  // its own two voltages only
    EXPECT_EQ(2u, count_sensors());
    remove(file.c_str());
    // With the file gone the open fails, and its errno has to reach the caller.
    EXPECT_EQ(-1, inv_eid_table_load(path.c_str(), nullptr, 0));
    EXPECT_EQ(ENOENT, errno);
    inv_eid_table_clear();
    remove((std::string(root) + "/" SWD_SIM_ROOT_MARKER).c_str());
    rmdir(root);
    // A variable that was not set is removed again, since an empty value is not the same as none.
    if (old_root) setenv("SWD_SIM_ROOT", saved.c_str(), 1);
    else unsetenv("SWD_SIM_ROOT");
}
