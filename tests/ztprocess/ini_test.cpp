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
#include "ztprocess/sys_ini.h"
#include "ztprocess/sys_log.h"
#include "ztprocess/sys_path.h"

namespace fs = std::filesystem;

namespace {

using zt::test::TempDir;

// Runs the body with the working directory set to dir.
template <typename F>
void inDir(const std::string& dir, F body) {
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    body();
    fs::current_path(before);
}

// "YYYY-MM-DD hh:mm:ss" with a month from 1 to 12.
bool isTimeText(const std::string& t) {
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    if (t.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i])
            return false;
    }
    const int month = std::stoi(t.substr(5, 2));
    return month >= 1 && month <= 12;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct IniCase {
    const char* what;
    const char* text;
    const char* section;
    const char* key;
    const char* expected;  // nullptr: the key must be missing
};

class IniLines : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniLines, ReadsValueAsTheFileRulesSay) {
    const IniCase& c = GetParam();
    TempDir dir;
    const Tsys_ini ini(dir.write("server.ini", c.text));
    if (c.expected == nullptr) {
        EXPECT_FALSE(ini.HasKey(c.section, c.key)) << c.what;
    } else {
        ASSERT_TRUE(ini.HasKey(c.section, c.key)) << c.what;
        std::string value = "unchanged";
        ini.GetString(c.section, c.key, value, 512);
        EXPECT_EQ(value, c.expected) << c.what;
    }
}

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
        IniCase{"section names are exact", "[Svr]\nk=1\n", "svr", "k", nullptr}));

TEST(Ini, GetStringCutsToTheBufferAndLeavesItAloneWhenMissing) {
    TempDir dir;
    const Tsys_ini ini(dir.write("server.ini", "[svr]\nname=abcdefgh\n"));
    std::string value = "keep";
    ini.GetString("svr", "missing", value, 128);
    EXPECT_EQ(value, "keep");
    ini.GetString("svr", "name", value, 4);
    EXPECT_EQ(value, "abc");
}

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

TEST(Ini, MissingFileIsEmpty) {
    const Tsys_ini ini("/nonexistent/dir/server.ini");
    EXPECT_TRUE(ini.lines().empty());
    EXPECT_EQ(ini.GetInt("ztprocess", "linux", 0), 0);
}

TEST(Ini, KeptLinesLeaveOutCommentsAndShortLines) {
    TempDir dir;
    const Tsys_ini ini(dir.write("server.ini", "# note\n\nx\n[svr]\n  k = v  \n"));
    EXPECT_EQ(ini.lines(), (std::vector<std::string>{"[svr]", "k = v"}));
}

TEST(Ini, ReadOnlyFileIsReadAsEmpty) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
    TempDir dir;
    const std::string path = dir.write("server.ini", "[ztprocess]\nlinux=2\n");
    chmod(path.c_str(), 0444);
    EXPECT_EQ(Tsys_ini(path).GetInt("ztprocess", "linux", 0), 0);
}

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
    ASSERT_EQ(text.size(), head.size() + 19 + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(isTimeText(text.substr(head.size(), 19))) << text;
    EXPECT_EQ(text.substr(head.size() + 19), tail);
    Tsys_log again;
    ASSERT_TRUE(again.Open(file, true));
    again.Close();
    EXPECT_EQ(readAll(file), "XXXXXXXXXXX No finish for close log file. \n");
    EXPECT_FALSE(Tsys_log().Open(dir.path() + "/missing/dir/x.log", false));
}

TEST(Log, FormatTimeIsLocalTime) {
    const std::string t = Tsys_log::FormatTime();
    EXPECT_TRUE(isTimeText(t)) << t;
    EXPECT_EQ(format_text("%s-%03d", "a", 7), "a-007");
}

}  // namespace
