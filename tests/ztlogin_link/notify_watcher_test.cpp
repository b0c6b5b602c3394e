// The notify directory: new .ini files become kernel notifications and disappear; everything else
// is left alone. Notifications travel through a real client to the scripted test kernel.
#include "ztlogin/src/notify_watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kernel_user.h"
#include "temp_dir.h"
#include "test_kernel.h"
#include "ztlogin/src/tcp_client.h"

namespace {

using namespace std::chrono_literals;
using zt::test::Bytes;
using zt::test::frame;
using zt::test::FrameWriter;
using zt::test::TestKernel;
namespace fs = std::filesystem;

// The log-in and heartbeat commands, which notices() drops so that only what the watcher sends is
// compared.
constexpr uint32_t kHeartbeat = zt::test::cmd::heartbeat;
constexpr uint32_t kLogin = zt::test::cmd::login;

// Each test gets a fresh "notify" directory under its own temporary base, a client logged in to
// the scripted kernel, and a watcher on that directory. The members are declared so that kernel
// outlives client and tmp is set before base is read from it.
class NotifyWatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = base / "notify";
        fs::create_directories(dir);
        Ttcp_socket_options options;
        // A ten-minute interval keeps heartbeats out of a test's run; notices() filters them
        // anyway.
        options.heartbeat_interval = std::chrono::minutes(10);
        client = std::make_unique<Ttcp_client>(options);
        client->setServerKey("0123456789abcdef0123456789abcdef");
        ASSERT_TRUE(client->connect("127.0.0.1", kernel.port()));
        // Waits for the first frame on connection 0, the log-in, so that it is recorded before any
        // notice.
        ASSERT_TRUE(kernel.waitFrames(0, 1, 10s));
        // Made last, after the link is up, because it sends through *client; the directory is
        // still empty here, so nothing is sent at construction.
        watcher = std::make_unique<Tnotify_watcher>(dir.string(), *client);
    }
    void TearDown() override {
        // The watcher holds a reference to *client, so it goes first.
        watcher.reset();
        client.reset();
    }

    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete and closed when this returns.
    void writeFile(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }

    // Notifications the kernel got (no log-in, no heartbeats).
    std::vector<Bytes> notices() {
        std::vector<Bytes> out;
        // Only connection 0 is looked at; the fixture's client never reconnects here.
        for (const auto& f : kernel.frames(0)) {
            const uint32_t c = zt::test::commandOf(f);
            if (c != kHeartbeat && c != kLogin) out.push_back(f);
        }
        return out;
    }
    // The notifications once at least n arrived, or what there is after a while.
    std::vector<Bytes> waitNotices(std::size_t n) {
        // Polls for up to about 3 s (300 tries of 10 ms) and then returns whatever arrived, so a
        // short list still shows up in the comparison.
        for (int i = 0; i < 300 && notices().size() < n; ++i) std::this_thread::sleep_for(10ms);
        return notices();
    }
    bool waitGone(const std::string& name) {
        // Gives up after about 2 s (200 tries of 10 ms).
        for (int i = 0; i < 200; ++i) {
            if (!fs::exists(dir / name)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // A marker file that is handled after everything written before it.
    void settle() {
        // Empty, so it sends nothing and adds no notice of its own (see
        // EmptyFileSendsNothingAndIsRemoved).
        writeFile("zz-marker.ini", "");
        ASSERT_TRUE(waitGone("zz-marker.ini"));
        // Leaves time for frames sent for earlier files to reach the test kernel before notices()
        // is read.
        std::this_thread::sleep_for(50ms);
    }

    TestKernel kernel;
    std::unique_ptr<Ttcp_client> client;
    std::unique_ptr<Tnotify_watcher> watcher;
    const zt::test::TempDir tmp{"zt-notify"};
    const fs::path base = tmp.path();
    fs::path dir;
};

// The frame expected for a [user] file: uid comes right after the leading 200, operate sits among
// the zero fields, and order, did, name and show come last in that order.
Bytes userNotice(uint8_t operate, uint32_t uid, uint32_t did, const std::string& name,
                 const std::string& show, uint16_t order) {
    return frame(20230606, FrameWriter()
                               .u16(200)
                               .u32(uid)
                               .u32(0)
                               .u32(0)
                               .u8(0)
                               .u16(0)
                               .u8(operate)
                               .u8(0)
                               .str("")
                               .str("")
                               .u16(order)
                               .u32(did)
                               .str(name)
                               .str(show));
}

// The frame expected for a [dept] file: did, pid and name come after the zero fields, with order
// last as a u16.
Bytes deptNotice(uint8_t operate, uint32_t did, uint32_t pid, const std::string& name, uint16_t order) {
    return frame(20230608, FrameWriter()
                               .u16(200)
                               .u32(0)
                               .u32(0)
                               .u32(0)
                               .u8(0)
                               .u16(0)
                               .u8(operate)
                               .u8(0)
                               .str("")
                               .str("")
                               .u32(did)
                               .u32(pid)
                               .str(name)
                               .u16(order));
}

TEST_F(NotifyWatcher, NewUserFileBecomesOneNoticeAndIsRemoved) {
    // Each [user] key maps to the userNotice argument of the same name.
    writeFile("a.ini", "[user]\noperate = 1\nuid = 42\ndid = 3\nname = Ann\nshow = hello\norder = 5\n");
    ASSERT_TRUE(waitGone("a.ini"));
    settle();
    EXPECT_EQ(waitNotices(1), (std::vector<Bytes>{userNotice(1, 42, 3, "Ann", "hello", 5)}));
}

TEST_F(NotifyWatcher, DepartmentOrderKeepsItsLowSixteenBits) {
    // 70000 does not fit a u16: 70000 - 65536 = 4464 is what the frame carries.
    writeFile("d.ini", "[dept]\noperate = 2\ndid = 9\npid = 1\nname = Sales\norder = 70000\n");
    ASSERT_TRUE(waitGone("d.ini"));
    settle();
    EXPECT_EQ(waitNotices(1), (std::vector<Bytes>{deptNotice(2, 9, 1, "Sales", 4464)}));
}

TEST_F(NotifyWatcher, BothSectionsSendOnlyTheUserNotice) {
    // Keys missing from the [user] section come out as 0 or as empty strings, and the [dept]
    // section is not sent at all.
    writeFile("both.ini", "[dept]\ndid = 9\n[user]\nuid = 7\n");
    ASSERT_TRUE(waitGone("both.ini"));
    settle();
    EXPECT_EQ(waitNotices(1), (std::vector<Bytes>{userNotice(0, 7, 0, "", "", 0)}));
}

TEST_F(NotifyWatcher, OtherNamesAreLeftAlone) {
    // The suffix test is case-sensitive: "B.INI" is not handled, and neither is a .txt or .dat
    // file.
    writeFile("b.txt", "[user]\nuid = 1\n");
    writeFile("B.INI", "[user]\nuid = 2\n");
    writeFile("run.dat", "1");
    settle();
    EXPECT_TRUE(fs::exists(dir / "b.txt"));
    EXPECT_TRUE(fs::exists(dir / "B.INI"));
    EXPECT_TRUE(fs::exists(dir / "run.dat"));
    EXPECT_TRUE(notices().empty());
}

TEST_F(NotifyWatcher, ChangesRenamesAndMovedInFilesDoNothingUntilTheNextStart) {
    // Written in base, outside the watched directory, so creating it raises nothing there.
    std::ofstream(base / "outside.ini") << "[user]\nuid = 3\n";
    fs::rename(base / "outside.ini", dir / "moved.ini");
    // The appended line falls under the file's [user] section, which is why the later notice
    // carries name "x".
    std::ofstream(dir / "moved.ini", std::ios::app) << "name = x\n";
    fs::rename(dir / "moved.ini", dir / "renamed.ini");
    settle();
    EXPECT_TRUE(fs::exists(dir / "renamed.ini"));
    EXPECT_TRUE(notices().empty());

    // The next start reads what lies there.
    watcher.reset();
    // The new watcher reads renamed.ini while it is being constructed, so the file is already gone
    // when the next line runs.
    watcher = std::make_unique<Tnotify_watcher>(dir.string(), *client);
    EXPECT_FALSE(fs::exists(dir / "renamed.ini"));
    EXPECT_EQ(waitNotices(1), (std::vector<Bytes>{userNotice(0, 3, 0, "x", "", 0)}));
}

// Files dropped while nothing watched (ztlogin stopped or restarting) are read once the watch is up,
// in name order, and only .ini files.
TEST_F(NotifyWatcher, FilesPresentAtTheStartAreReadInNameOrder) {
    watcher.reset();
    // b.ini is written before a.ini, but a.ini's notice is expected first: files found at start
    // are handled by name.
    writeFile("b.ini", "[dept]\ndid = 9\npid = 1\nname = Sales\n");
    writeFile("a.ini", "[user]\nuid = 42\n");
    writeFile("c.txt", "[user]\nuid = 2\n");
    // A directory with an .ini name is left as it is.
    fs::create_directory(dir / "d.ini");
    watcher = std::make_unique<Tnotify_watcher>(dir.string(), *client);
    EXPECT_FALSE(fs::exists(dir / "a.ini"));
    EXPECT_FALSE(fs::exists(dir / "b.ini"));
    EXPECT_TRUE(fs::exists(dir / "c.txt"));
    EXPECT_TRUE(fs::is_directory(dir / "d.ini"));
    settle();
    EXPECT_EQ(waitNotices(2),
              (std::vector<Bytes>{userNotice(0, 42, 0, "", "", 0), deptNotice(0, 9, 1, "Sales", 0)}));
}

// One bad-file case: its display name, the file's text, the uids expected as user notices, and the
// text expected in the log.
struct BadFileCase {
    const char* what;
    const char* text;
    std::vector<uint32_t> uids;  // the user notices sent
    std::string logged;          // after "Notify file <path>"
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const BadFileCase& c, std::ostream* out) {
    *out << c.what;
}

class NotifyBadFile : public NotifyWatcher, public ::testing::WithParamInterface<BadFileCase> {};

// A file that sends nothing, or that has a line left out, is removed with a line that says so.
TEST_P(NotifyBadFile, IsLoggedWithTheLineAndRemoved) {
    const BadFileCase& c = GetParam();
    // Capture starts before the file exists, so the watcher's log line for it cannot be missed.
    testing::internal::CaptureStderr();
    writeFile("bad.ini", c.text);
    // The result is kept and asserted only after GetCapturedStderr, so a failing wait does not
    // return while stderr is still captured.
    const bool gone = waitGone("bad.ini");
    settle();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(gone);
    // The log must hold "Notify file ", then the file's full path, then the case's own text.
    EXPECT_NE(err.find("Notify file " + (dir / "bad.ini").string() + c.logged), std::string::npos) << err;
    std::vector<Bytes> expected;
    // A file that sends anything sends bare user notices, with every other field left at its
    // default.
    for (const uint32_t uid : c.uids) expected.push_back(userNotice(0, uid, 0, "", "", 0));
    EXPECT_EQ(waitNotices(expected.size()), expected);
}

// In BadLineAfterTheKeys the file uses CRLF line ends, yet the logged line shows no carriage
// return, and uid 5 is still sent. A section named [users] and an empty file are both reported the
// same way as having no section.
INSTANTIATE_TEST_SUITE_P(
    Files, NotifyBadFile,
    ::testing::Values(
        BadFileCase{"Garbage",
                    "\x7f\x01garbage\n",
                    {},
                    ": line 1 is no key=value line and is skipped: \x7f\x01garbage"},
        BadFileCase{"GarbageSendsNothing",
                    "garbage\n",
                    {},
                    " has neither a [user] nor a [dept] section: removed, nothing sent"},
        BadFileCase{"BadLineAfterTheKeys",
                    "[user]\r\nuid = 5\r\noops\r\n",
                    {5},
                    ": line 3 is no key=value line and is skipped: oops"},
        BadFileCase{"OtherSection", "[users]\nuid = 5\n", {}, " has neither a [user] nor a [dept] section"},
        BadFileCase{"Empty", "", {}, " has neither a [user] nor a [dept] section"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(NotifyWatcher, EmptyFileSendsNothingAndIsRemoved) {
    writeFile("empty.ini", "");
    ASSERT_TRUE(waitGone("empty.ini"));
    settle();
    EXPECT_TRUE(notices().empty());
}

// The writer keeps the file open for 200 ms after writing only "[user]". A read before the close
// would give uid 0, not 77.
TEST_F(NotifyWatcher, FileIsReadOnceItsWriterHasClosedIt) {
    {
        std::ofstream out(dir / "slow.ini");
        out << "[user]\n" << std::flush;
        std::this_thread::sleep_for(200ms);
        out << "uid = 77\n";
    }
    ASSERT_TRUE(waitGone("slow.ini"));
    settle();
    EXPECT_EQ(waitNotices(1), (std::vector<Bytes>{userNotice(0, 77, 0, "", "", 0)}));
}

// Calls the file handler directly, with no watcher, on a path that cannot be opened.
TEST(NotifyFile, UnreadableFileIsReportedAndNothingSent) {
    TestKernel kernel;
    Ttcp_client client;
    ASSERT_TRUE(client.connect("127.0.0.1", kernel.port()));
    ASSERT_TRUE(kernel.waitFrames(0, 1, 10s));
    testing::internal::CaptureStderr();
    handleNewIniFile("/nonexistent-zt-dir/x.ini", client);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to parse ini file: /nonexistent-zt-dir/x.ini"), std::string::npos) << err;
    // Gives any wrongly sent frame time to arrive before the frames are checked.
    std::this_thread::sleep_for(100ms);
    for (const auto& f : kernel.frames(0)) {
        const uint32_t c = zt::test::commandOf(f);
        EXPECT_TRUE(c == kHeartbeat || c == kLogin) << c;
    }
}

}  // namespace
