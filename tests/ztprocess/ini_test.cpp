// The monitor's INI reader, path helpers, run markers and log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_dir.h"
#include "ztprocess/program_list.h"
#include "ztprocess/sys_ini.h"
#include "ztprocess/sys_log.h"
#include "ztprocess/sys_path.h"

namespace fs = std::filesystem;

namespace {

using zt::test::TempDir;

// Runs the body with the working directory set to dir.
template <typename F>
void inDir(const std::string& dir, F body) {
    // The old working directory is saved first and set back after the body, because Tsys_path and
    // set_notify_flag in the tests below build their paths from the current directory.
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    body();
    fs::current_path(before);
}

// "YYYY-MM-DD hh:mm:ss" with a month from 1 to 12.
bool isTimeText(const std::string& t) {
    // Each 'd' in the shape stands for any one digit and every other character must match exactly,
    // so only the 19-character layout passes.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    if (t.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i])
            return false;
    }
    // Characters 5 and 6 are the month; they were already checked to be digits, so stoi gets a
    // two-digit number and cannot throw here.
    const int month = std::stoi(t.substr(5, 2));
    return month >= 1 && month <= 12;
}

// The stream is opened in binary mode so CR bytes reach the caller unchanged; the log test below
// compares text that holds "\r\n".
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One INI reading case: the file text, the section and key to look up, and the value GetString
// must give back, with what used as the failure message.
struct IniCase {
    const char* what;
    const char* text;
    const char* section;
    const char* key;
    const char* expected;  // nullptr: the key must be missing
};

class IniLines : public ::testing::TestWithParam<IniCase> {};

// HasKey is checked first so a missing key fails with its own message instead of a value mismatch;
// the buffer size of 512 is far larger than any expected value, so no value is cut.
TEST_P(IniLines, ReadsValueAsTheFileRulesSay) {
    const IniCase& c = GetParam();
    TempDir dir;
    const Tsys_ini ini(dir.write("server.ini", c.text));
    if (c.expected == nullptr) {
        EXPECT_FALSE(ini.HasKey(c.section, c.key)) << c.what;
    } else {
        ASSERT_TRUE(ini.HasKey(c.section, c.key)) << c.what;
        // The sentinel shows that GetString really wrote the value and did not leave the string as
        // it was.
        std::string value = "unchanged";
        ini.GetString(c.section, c.key, value, 512);
        EXPECT_EQ(value, c.expected) << c.what;
    }
}

// The cases set out the reader's rules: blanks around key and value are trimmed, yet a blank
// before a CR line end stays; only the first '=' splits, and an empty key or empty value makes no
// entry; lines starting with ; # % / or @ are skipped; section names are case-sensitive; a byte
// order mark is skipped at the start of the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniLines,
    ::testing::Values(
        IniCase{"blanks around the equals sign", "[svr]\nprotect = 1\n", "svr", "protect", "1"},
        IniCase{"a blank after the 1 survives a CR line end", "[svr]\nprotect=1 \r\n", "svr", "protect",
                "1 "},
        IniCase{"CRLF line ends", "[svr]\r\nstate=run\r\n", "svr", "state", "run"},
        IniCase{"indented exepath with blanks", "[svr]\n   exepath =  /opt/zt/ztlogin  \n", "svr", "exepath",
                "/opt/zt/ztlogin"},
        IniCase{"one-character section name is ignored", "[ab]\n[x]\nk=v\n", "ab", "k", "v"},
        IniCase{"two-character section name counts", "[ab]\n[xy]\nk=v\n", "xy", "k", "v"},
        IniCase{"leading equals sign", "[svr]\n=value\n", "svr", "", nullptr},
        IniCase{"only equals sign at the end", "[svr]\nkey=\n", "svr", "key", nullptr},
        IniCase{"second equals sign belongs to the value", "[svr]\nkey==1\n", "svr", "key", "=1"},
        IniCase{"semicolon comment, indented", "[svr]\n  ;key=1\n", "svr", ";key", nullptr},
        IniCase{"hash comment", "[svr]\n#key=1\n", "svr", "#key", nullptr},
        IniCase{"other comment marks", "[svr]\n%a=1\n/b=1\n@c=1\n", "svr", "%a", nullptr},
        IniCase{"keys before any section", "top=1\n[svr]\n", "", "top", "1"},
        IniCase{"later line replaces the value", "[svr]\nk=1\nk=2\n", "svr", "k", "2"},
        IniCase{"a line without equals sign", "[svr]\njustwords\n", "svr", "justwords", nullptr},
        IniCase{"section names are exact", "[Svr]\nk=1\n", "svr", "k", nullptr},
        IniCase{"byte order mark before the first section", "\xEF\xBB\xBF[ztprocess]\nlinux=1\n", "ztprocess",
                "linux", "1"},
        IniCase{"byte order mark before a first key", "\xEF\xBB\xBFtop=1\n", "", "top", "1"}));

// One program list case: the expected names in list order, the whole-list refusal text (empty when
// usable), one message per refused delay, and the pacing that must result.
struct ListCase {
    const char* what;
    const char* text;
    std::vector<std::string> names;
    std::string list_problem;  // empty: the list is usable
    std::vector<std::string> delay_problems;
    Restart_pacing pacing;
};

// gtest calls this to print a failing parameter, so the case's name is shown instead of the
// struct's raw bytes.
void PrintTo(const ListCase& c, std::ostream* out) {
    *out << c.what;
}

class ProgramListOf : public ::testing::TestWithParam<ListCase> {};

// Every count, delay and section the monitor reads, the file and key named where one is refused; what
// a refused delay keeps is the pacing handed in (here 7 and 70 ms).
TEST_P(ProgramListOf, ReadsOrRefusesEachValue) {
    const ListCase& c = GetParam();
    TempDir dir;
    const Restart_pacing kept{std::chrono::milliseconds(7), std::chrono::milliseconds(70)};
    // "S" stands in for the file's name and starts every problem message, as noCount and noDelay
    // show.
    const Program_list list = read_program_list(Tsys_ini(dir.write("server.ini", c.text)), "S", kept);
    EXPECT_EQ(list.names, c.names);
    EXPECT_EQ(list.list_problem, c.list_problem);
    EXPECT_EQ(list.delay_problems, c.delay_problems);
    EXPECT_EQ(list.pacing.initial, c.pacing.initial);
    EXPECT_EQ(list.pacing.max, c.pacing.max);
}

// The text expected when linux is present but refused: the value appears in quotes, followed by
// the allowed range 0 to INT_MAX.
std::string noCount(const std::string& value) {
    return "S: linux \"" + value + "\" in [ztprocess] is not a number of programs from 0 to 2147483647";
}
// The same shape for a refused delay key, where the range starts at 1, so 0 is refused as well.
std::string noDelay(const std::string& key, const std::string& value) {
    return "S: " + key + " \"" + value +
           "\" in [ztprocess] is not a number of milliseconds from 1 to 2147483647";
}

using ms = std::chrono::milliseconds;
// Where [ztprocess] exists and has no delay keys, the expected pacing is Restart_pacing's
// defaults, not the 7/70 ms handed in; the handed-in pacing only survives a missing section or a
// refused delay value.
const Restart_pacing kDefaults{};
const Restart_pacing kKept{ms(7), ms(70)};

// The count is read like ToInt (blanks, a sign and trailing text allowed, so "+2 programs" gives
// 2) but is refused outside 0..INT_MAX. Names come from svr1 to svrN in number order, whatever the
// file order, and missing keys are skipped: with linux=2147483647 only svr1 and svr2147483647
// exist, giving {a, z}. Spellings such as svr02, svr0 or svr2x are never matched. The last
// argument names each test after what, which is why those names have no blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramListOf,
    ::testing::Values(
        ListCase{"Plain", "[ztprocess]\nlinux=2\nsvr1=a\nsvr2=b\n", {"a", "b"}, "", {}, kDefaults},
        ListCase{"ByteOrderMark",
                 "\xEF\xBB\xBF[ztprocess]\r\nlinux=2\r\nsvr1=a\r\nsvr2=b\r\n",
                 {"a", "b"},
                 "",
                 {},
                 kDefaults},
        ListCase{"CountWithBlanksAndTail",
                 "[ztprocess]\nlinux = +2 programs\nsvr1=a\nsvr2=b\n",
                 {"a", "b"},
                 "",
                 {},
                 kDefaults},
        ListCase{"ListOrderNotFileOrder",
                 "[ztprocess]\nlinux=10\nsvr10=j\nsvr2=b\nsvr1=a\n",
                 {"a", "b", "j"},
                 "",
                 {},
                 kDefaults},
        ListCase{"NamesPastTheCountAndOtherSpellings",
                 "[ztprocess]\nlinux=2\nsvr1=a\nsvr02=z\nsvr3=c\nsvr=y\nsvr2x=x\nsvr0=w\n",
                 {"a"},
                 "",
                 {},
                 kDefaults},
        ListCase{"LargestCountTakesOnlyTheKeysThere",
                 "[ztprocess]\nlinux=2147483647\nsvr2147483647=z\nsvr1=a\n",
                 {"a", "z"},
                 "",
                 {},
                 kDefaults},
        ListCase{"NoProgram", "[ztprocess]\nlinux=0\nsvr1=a\n", {}, "", {}, kDefaults},
        ListCase{"CountBeyondInt",
                 "[ztprocess]\nlinux=99999999999\nsvr1=a\n",
                 {},
                 noCount("99999999999"),
                 {},
                 kDefaults},
        ListCase{"CountNotANumber", "[ztprocess]\nlinux=abc\nsvr1=a\n", {}, noCount("abc"), {}, kDefaults},
        ListCase{"CountNegative", "[ztprocess]\nlinux=-1\nsvr1=a\n", {}, noCount("-1"), {}, kDefaults},
        ListCase{"NoCount", "[ztprocess]\nsvr1=a\n", {}, "S has no linux in [ztprocess]", {}, kDefaults},
        ListCase{"CountWithColon",
                 "[ztprocess]\nlinux: 1\nsvr1=a\n",
                 {},
                 "S has no linux in [ztprocess]",
                 {},
                 kDefaults},
        ListCase{"EmptyFile", "", {}, "S has no [ztprocess] section", {}, kKept},
        ListCase{"MisspelledSection",
                 "[ztproces]\nlinux=1\nsvr1=a\n",
                 {},
                 "S has no [ztprocess] section",
                 {},
                 kKept},
        ListCase{"ByteOrderMarkAfterALine",
                 "\n\xEF\xBB\xBF[ztprocess]\nlinux=1\nsvr1=a\n",
                 {},
                 "S has no [ztprocess] section",
                 {},
                 kKept},
        ListCase{"Delays",
                 "[ztprocess]\nlinux=0\nrestart_delay_ms=1\nrestart_delay_max_ms= 2147483647\n",
                 {},
                 "",
                 {},
                 Restart_pacing{ms(1), ms(2147483647)}},
        ListCase{"DelaysRefused",
                 "[ztprocess]\nlinux=0\nrestart_delay_ms=abc\nrestart_delay_max_ms=99999999999\n",
                 {},
                 "",
                 {noDelay("restart_delay_ms", "abc"), noDelay("restart_delay_max_ms", "99999999999")},
                 kKept},
        ListCase{"DelayZeroAndNegative",
                 "[ztprocess]\nlinux=0\nrestart_delay_ms=0\nrestart_delay_max_ms=-1\n",
                 {},
                 "",
                 {noDelay("restart_delay_ms", "0"), noDelay("restart_delay_max_ms", "-1")},
                 kKept}),
    [](const auto& info) { return std::string(info.param.what); });

// The size works like a C buffer that holds the terminator, so size 4 keeps "abc" out of
// "abcdefgh"; a missing key leaves the string exactly as it was.
TEST(Ini, GetStringCutsToTheBufferAndLeavesItAloneWhenMissing) {
    TempDir dir;
    const Tsys_ini ini(dir.write("server.ini", "[svr]\nname=abcdefgh\n"));
    std::string value = "keep";
    ini.GetString("svr", "missing", value, 128);
    EXPECT_EQ(value, "keep");
    ini.GetString("svr", "name", value, 4);
    EXPECT_EQ(value, "abc");
}

// GetInt returns the fallback only for a missing key; a key that is present but not numeric, like
// x2, gives 0. ToInt skips leading blanks, takes a sign, stops at the first non-digit and clamps
// overflow, so "99999999999" gives INT_MAX.
TEST(Ini, GetIntAndToInt) {
    TempDir dir;
    const Tsys_ini ini(dir.write("server.ini", "[ztprocess]\nlinux=3\nbad=x2\n"));
    EXPECT_EQ(ini.GetInt("ztprocess", "linux", 0), 3);
    EXPECT_EQ(ini.GetInt("ztprocess", "missing", 7), 7);
    EXPECT_EQ(ini.GetInt("ztprocess", "bad", 7), 0);
    const std::pair<const char*, int> cases[] = {
        {"  42abc", 42}, {"-5", -5}, {"+8", 8}, {"abc", 0}, {"", 0}, {"-", 0}, {"99999999999", INT_MAX}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(Tsys_ini::ToInt(text), expected) << text;
}

// A file that cannot be opened gives no lines, so every lookup falls back to its default.
TEST(Ini, MissingFileIsEmpty) {
    const Tsys_ini ini("/nonexistent/dir/server.ini");
    EXPECT_TRUE(ini.lines().empty());
    EXPECT_EQ(ini.GetInt("ztprocess", "linux", 0), 0);
}

// Kept lines are trimmed; the comment, the empty line and the one-character line "x" are all
// dropped.
TEST(Ini, KeptLinesLeaveOutCommentsAndShortLines) {
    TempDir dir;
    const Tsys_ini ini(dir.write("server.ini", "# note\n\nx\n[svr]\n  k = v  \n"));
    EXPECT_EQ(ini.lines(), (std::vector<std::string>{"[svr]", "k = v"}));
}

// Root is skipped because root ignores the permission bits, so the file would not behave as
// read-only; for other users the read-only file yields no keys and GetInt returns its fallback.
TEST(Ini, ReadOnlyFileIsReadAsEmpty) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
    TempDir dir;
    const std::string path = dir.write("server.ini", "[ztprocess]\nlinux=2\n");
    chmod(path.c_str(), 0444);
    EXPECT_EQ(Tsys_ini(path).GetInt("ztprocess", "linux", 0), 0);
}

// MakePath puts the current directory in front and joins with exactly one slash whether or not the
// name starts with one; a trailing slash in the name is kept.
TEST(Path, MakePathJoinsWithOneSlash) {
    TempDir dir;
    inDir(dir.path(), [&] {
        const std::string cwd = fs::current_path().string();
        const Tsys_path path;
        std::string out;
        ASSERT_TRUE(path.MakePath(out, "/notify/"));
        EXPECT_EQ(out, cwd + "/notify/");
        ASSERT_TRUE(path.MakePath(out, "ztprocess.log"));
        EXPECT_EQ(out, cwd + "/ztprocess.log");
        ASSERT_TRUE(path.MakePath(out, "/"));
        EXPECT_EQ(out, cwd + "/");
    });
}

// A path with no slash, or whose only slash is the first character, leaves out untouched; true
// keeps the trailing slash and false drops it. LastIndexOf gives the index of the last match, 3 in
// "a/b/c", and -1 when there is none.
TEST(Path, GetDirAndLastIndexOf) {
    std::string out = "untouched";
    Tsys_path::GetDir("ztlogin", out, true);
    EXPECT_EQ(out, "untouched");
    Tsys_path::GetDir("/ztlogin", out, true);
    EXPECT_EQ(out, "untouched");
    Tsys_path::GetDir("/opt/zt/ztlogin", out, true);
    EXPECT_EQ(out, "/opt/zt/");
    Tsys_path::GetDir("/opt/zt/ztlogin", out, false);
    EXPECT_EQ(out, "/opt/zt");
    EXPECT_EQ(Tsys_path::LastIndexOf("a/b/c", "/"), 3);
    EXPECT_EQ(Tsys_path::LastIndexOf("abc", "/"), -1);
}

// umask(umask(0)) reads the process mask by setting it and then putting it back; each new level
// must be 0700 less that mask. MakeFileDir creates the folders above a file path but not the file.
TEST(Path, MakeDirsCreatesEveryLevelOwnerOnly) {
    TempDir dir;
    const std::string deep = dir.path() + "/a/b/c/";
    EXPECT_TRUE(Tsys_path::MakeDirs(deep));
    EXPECT_TRUE(fs::is_directory(dir.path() + "/a/b/c"));
    struct stat st {};
    ASSERT_EQ(stat((dir.path() + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u & ~static_cast<unsigned>(umask(umask(0))));
    EXPECT_TRUE(Tsys_path::MakeDirs(deep));  // existing directories are fine
    Tsys_path::MakeFileDir(dir.path() + "/logs/x/ztprocess.log");
    EXPECT_TRUE(fs::is_directory(dir.path() + "/logs/x"));
}

// WriteTextFile replaces the contents rather than appending, so writing "hello" then "1" leaves
// just "1"; PathExists is true for a directory.
TEST(Path, FileHelpers) {
    TempDir dir;
    const std::string file = dir.path() + "/f.txt";
    EXPECT_FALSE(Tsys_path::FileExists(file));
    EXPECT_TRUE(Tsys_path::WriteTextFile(file, "hello"));
    EXPECT_TRUE(Tsys_path::WriteTextFile(file, "1"));
    EXPECT_EQ(readAll(file), "1");
    EXPECT_TRUE(Tsys_path::FileExists(file));
    EXPECT_TRUE(Tsys_path::PathExists(dir.path()));
    EXPECT_FALSE(Tsys_path::FileExists(dir.path() + "/missing"));
}

// set_notify_flag writes "1" to notify/<name>.dat or deletes that file, but never creates the
// notify directory itself.
TEST(Path, NotifyFlagNeedsTheNotifyDirectory) {
    TempDir dir;
    inDir(dir.path(), [&] {
        const Tsys_path path;
        set_notify_flag(path, "ztlogin", true);
        EXPECT_FALSE(fs::exists("notify"));  // not created here
        fs::create_directory("notify");
        set_notify_flag(path, "ztlogin", true);
        EXPECT_EQ(readAll("notify/ztlogin.dat"), "1");
        set_notify_flag(path, "ztlogin", false);
        EXPECT_FALSE(fs::exists("notify/ztlogin.dat"));
        set_notify_flag(path, "ztlogin", false);  // deleting twice is harmless
    });
}

// Open with false appends after the old text; Write before Open is dropped, a length of 3 writes
// only "abc", and an empty Write adds nothing. Leaving the scope writes the time stamp and the
// closing line.
TEST(Log, EventsTimeLinesAndClosingLine) {
    TempDir dir;
    const std::string file = dir.write("ztprocess.log", "old\n");
    {
        Tsys_log log;
        log.Write("nothing yet");  // not open: swallowed
        ASSERT_TRUE(log.Open(file, false));
        log.Write("abcdef", 3);
        log.Write("");
        log.Event("event\r\n");
    }
    const std::string text = readAll(file);
    const std::string head = "old\nabcevent\r\n";
    const std::string tail = "\r\nXXXXXXXXXXX No finish for close log file. \n";
    // The size is checked first so the substr calls below stay in range; the 19 characters between
    // head and tail are checked only for shape, since their value depends on the clock.
    ASSERT_EQ(text.size(), head.size() + 19 + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(isTimeText(text.substr(head.size(), 19))) << text;
    EXPECT_EQ(text.substr(head.size() + 19), tail);
    // Opening with true truncates the file, so after Close only the closing line remains; Open
    // also fails instead of creating a missing directory.
    Tsys_log again;
    ASSERT_TRUE(again.Open(file, true));
    again.Close();
    EXPECT_EQ(readAll(file), "XXXXXXXXXXX No finish for close log file. \n");
    EXPECT_FALSE(Tsys_log().Open(dir.path() + "/missing/dir/x.log", false));
}

// format_text follows printf rules, so %03d pads 7 to "007".
TEST(Log, FormatTimeIsLocalTime) {
    const std::string t = Tsys_log::FormatTime();
    EXPECT_TRUE(isTimeText(t)) << t;
    EXPECT_EQ(format_text("%s-%03d", "a", 7), "a-007");
}

}  // namespace
