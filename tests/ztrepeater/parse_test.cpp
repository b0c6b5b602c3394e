// Identification blocks and the repeater's INI reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "console/ports.h"
#include "temp_dir.h"
#include "ztrepeater/rpt_parent.h"
#include "ztrepeater/ztrepeater.h"

namespace {

// ParseDisplay takes the name up to the first colon and the number from the digits after it,
// skipping leading blanks and stopping at the first non-digit. No digits gives 0, no colon gives
// an empty name, and each case here still returns true. The outputs start as "junk" and 99 to show
// that each case overwrites both.
TEST(ParseDisplay, SplitsNameAndNumber) {
    struct Case {
        const char* block;
        const char* name;
        int32_t number;
    };
    const Case cases[] = {
        {"ID:1234", "ID", 1234},
        {"10.1.2.3:5900", "10.1.2.3", 5900},
        {"host.example:  77xyz", "host.example", 77},
        {"ID:abc", "ID", 0},
        {"no colon here", "", 0},
        {"", "", 0},
        {"a:b:c", "a", 0},
        {"ID:-5", "ID", -5},
    };
    for (const Case& c : cases) {
        std::string name = "junk";
        int32_t number = 99;
        EXPECT_TRUE(Trpt_parent::ParseDisplay(c.block, name, number));
        EXPECT_EQ(name, c.name) << c.block;
        EXPECT_EQ(number, c.number) << c.block;
    }
}

// A number outside the signed 32-bit range returns false and sets the number to 0 instead of
// wrapping. For example, 4294972196 is 2^32 plus 4900 and would otherwise read as 4900. Blanks
// before and text after the digits are still accepted.
TEST(ParseDisplay, NumberOutsideSigned32BitsNamesNothing) {
    struct Case {
        const char* block;
        bool fits;
        int32_t number;
    };
    const Case cases[] = {
        {"ID:2147483647", true, INT32_MAX},
        {"ID:-2147483648", true, INT32_MIN},
        {"ID:2147483648", false, 0},
        {"ID:-2147483649", false, 0},
        {"ID:4294967297", false, 0},
        {"ID:-4294967295", false, 0},
        {"ID:99999999999999999999999", false, 0},
        {"ID:  \t2147483647tail", true, INT32_MAX},
        {"ID: 4294967297tail", false, 0},
        {"host:4294972196", false, 0},
    };
    for (const Case& c : cases) {
        std::string name;
        int32_t number = 99;
        EXPECT_EQ(Trpt_parent::ParseDisplay(c.block, name, number), c.fits) << c.block;
        EXPECT_EQ(number, c.number) << c.block;
    }
}

// A 300-character name is cut to 255 characters, and the number after the colon is still read.
TEST(ParseDisplay, NameIsCutAt255Characters) {
    const std::string block = std::string(300, 'h') + ":1";
    std::string name;
    int32_t number = 0;
    Trpt_parent::ParseDisplay(block.c_str(), name, number);
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(number, 1);
}

// Each test writes remote.ini into its own temporary directory, and write returns the file's path
// for the reader.
class IniTest : public ::testing::Test {
  protected:
    std::string write(const std::string& text) { return dir.write("remote.ini", text); }
    zt::test::TempDir dir{"ztrepeater-ini"};
};

// Section and key names match case-sensitively, the first matching key in the section wins, and a
// key before its section is ignored. Remark lines, carriage returns, blanks around key and value
// and a byte order mark at the very start are dropped. A remark after the value and a mark inside
// the file are kept. An empty value comes back empty; only a missing key gives the default port.
TEST_F(IniTest, ReadsKeyOfItsSectionOnly) {
    struct Case {
        const char* text;
        std::string value;
    };
    const std::string fallback = std::to_string(IMSVR_REPEATER_PORT);
    const Case cases[] = {
        {"[remote]\nrprport=7000\n", "7000"},
        {"rprport=7000\n[remote]\n", fallback},
        {"[other]\nrprport=1\n[remote]\nrprport=2\n", "2"},
        {"[remote]\n; rprport=1\nrprport=3   \t\n", "3"},
        {"[remote]\r\nrprport=7000\r\n", "7000"},
        {"\xEF\xBB\xBF[remote]\nrprport=7000\n", "7000"},
        {"[remote]\nrprport = 7000\n", "7000"},
        {"[remote]\n  rprport\t=\t7000 ; remark \n", "7000 ; remark"},
        {"[remote]\nrprport=1\nrprport=2\n", "1"},
        {"[remote]\n\xEF\xBB\xBFrprport=7000\n", fallback},
        {"[remote]\nrprport=\n", ""},
        {"[remote]\nrprport=a=b\n", "a=b"},
        {"[Remote]\nrprport=1\n", fallback},
        {"[remote]\nRPRPORT=1\n", fallback},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getIniValue(write(c.text), "remote", "rprport"), c.value) << c.text;
    }
}

TEST_F(IniTest, LongLinesAreReadInPieces) {
    // The 255-character reader splits this line, and its tail is a line of its own.
    const std::string text = "[remote]\n" + std::string(255, 'x') + "rprport=4242\n";
    EXPECT_EQ(getIniValue(write(text), "remote", "rprport"), "4242");
}

TEST_F(IniTest, LinesThatAreNoKeyAreListedWithTheirNumbers) {
    const IniScan scan =
        scanIni(write("; remark\n[remote]\r\n\nrprport: 7000\nrprport=7000\noops\n"), "remote", "rprport");
    EXPECT_TRUE(scan.opened);
    EXPECT_EQ(scan.value, "7000");
    EXPECT_EQ(scan.skipped, (std::vector<std::string>{"line 4: rprport: 7000", "line 6: oops"}));
    // A long line counts once, however many pieces it is read in.
    const IniScan pieces = scanIni(write(std::string(600, 'x') + "\nbad\n"), "remote", "rprport");
    // The 600-character line arrives in pieces of 255, 255 and 90 characters, each listed, yet the
    // next line is still numbered 2.
    ASSERT_EQ(pieces.skipped.size(), 4u);
    EXPECT_EQ(pieces.skipped.back(), "line 2: bad");
}

TEST_F(IniTest, MissingFileGivesDefault) {
    EXPECT_EQ(getIniValue(dir / "absent.ini", "remote", "rprport"), std::to_string(IMSVR_REPEATER_PORT));
}

// Both tick counters must advance by at least 15 over a Sleep of 20. The difference is taken as
// uint32_t, so it stays right if a counter wraps between the two reads.
TEST(TimeHelpers, TickCountsMove) {
    const uint32_t wall = GetTickCount();
    const uint32_t steady = SteadyTickCount();
    Sleep(20);
    EXPECT_GE(static_cast<uint32_t>(GetTickCount() - wall), 15u);
    EXPECT_GE(static_cast<uint32_t>(SteadyTickCount() - steady), 15u);
}

}  // namespace
