// Start-up of the real kernel: switches, configuration files, identity file, signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "console/ports.h"
#include "kernel_harness.h"

namespace kt {
namespace {

// Reads the whole file into a string; a file that cannot be opened yields an empty string rather
// than an error, which the checks then compare against.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True only for a normal exit with the given code; an empty optional or an end by a signal counts
// as false.
bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Each spelling also carries an extra argument, which must not stop the answer; the identity file
// staying absent shows the kernel exits before it would create it.
TEST(KernelStartup, VersionWordsAnswerAndExitWithoutReadingFiles) {
    for (const char* word : {"--VERSION", "-V", "--Ver", "v", "ver"}) {
        // A fresh configuration and port for each word keeps one run's files and listener out of
        // the next.
        KernelConfig c = default_config(freePort());
        c.args = {word, "ignored"};
        KernelProcess k(c);
        EXPECT_TRUE(exited_with(k.wait_exit(), 0)) << word;
        EXPECT_NE(k.out().find("Kernel Server"), std::string::npos) << word;
        EXPECT_NE(k.out().find("12.4.4"), std::string::npos) << word;
        EXPECT_EQ(k.out().find("Started on port"), std::string::npos) << word;
        EXPECT_FALSE(std::filesystem::exists(k.dir() + "/config/serverid.dat")) << word;
    }
}

TEST(KernelStartup, WorkerSwitchPrintsTheRecommendation) {
    KernelConfig c = default_config(freePort());
    c.args = {"-WORKER"};
    KernelProcess k(c);
    EXPECT_TRUE(exited_with(k.wait_exit(), 0));
    EXPECT_NE(k.out().find("recommended worker number: "), std::string::npos);
}

TEST(KernelStartup, OtherSwitchesAreIgnoredAndTheServerStarts) {
    // These differ from the version spellings only by extra letters or by being a plain word, so a
    // run that starts shows the version words are matched whole.
    for (const char* word : {"--versions", "-vv", "start"}) {
        KernelConfig c = default_config(freePort());
        c.args = {word};
        KernelProcess k(c);
        EXPECT_TRUE(k.wait_started()) << word << "\n" << k.out();
    }
}

TEST(KernelStartup, IdentityFileIsWrittenOnceAndKeptOnTheNextStart) {
    const TempDir installDir("ztkernel-test");
    const std::string& dir = installDir.path();
    KernelConfig c = default_config(freePort());
    // With both files cleared the kernel must report each as missing on standard error and still
    // start.
    c.server_ini.clear();
    c.mysql_ini.clear();
    std::string first;
    {
        // The inner scope ends this process before the file is checked and before the second start
        // uses the same directory.
        KernelProcess k(c, installDir);
        ASSERT_TRUE(k.wait_started()) << k.out() << k.err();
        first = read_text(dir + "/config/serverid.dat");
        EXPECT_NE(k.err().find("Error: File does not exist: ./config/server.ini"), std::string::npos);
        EXPECT_NE(k.err().find("Error: File does not exist: ./config/mysql.ini"), std::string::npos);
        // Without a key no ztlogin server can log in, and the kernel says so at start.
        EXPECT_NE(k.err().find("server_key"), std::string::npos);
        k.signal(SIGTERM);
        EXPECT_TRUE(exited_with(k.wait_exit(), 0));
    }
    // Exactly three lines: the header and two identifiers of 32 lower-case hexadecimal digits.
    ASSERT_EQ(first.size(), 9 + 36 + 38) << first;
    // Offsets follow from the line lengths: 9 bytes of header plus "id=" puts the first identifier
    // at 12, its 32 digits end at 44 where "\nidex=" begins, and the second identifier starts at
    // 44 + 6 = 50.
    EXPECT_EQ(first.substr(0, 12), "[server]\nid=");
    EXPECT_EQ(first.substr(44, 6), "\nidex=");
    EXPECT_EQ(first.back(), '\n');
    const std::string id = first.substr(12, 32);
    const std::string idex = first.substr(50, 32);
    for (const std::string& digits : {id, idex})
        EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << digits;
    // Two equal identifiers would pass the format checks, so they must also differ.
    EXPECT_NE(id, idex);
    {
        KernelProcess k(c, installDir);
        ASSERT_TRUE(k.wait_started());
        // A second start in the same directory leaves the file byte for byte as the first start
        // wrote it.
        EXPECT_EQ(read_text(dir + "/config/serverid.dat"), first);
    }
    // Whatever an existing file holds, it is never rewritten.
    const std::string odd = "[server]\nid=kept\n";
    // The replacement lacks the idex line, so a kernel that completed or repaired the file would
    // change it.
    std::ofstream(dir + "/config/serverid.dat", std::ios::trunc) << odd;
    {
        KernelProcess k(c, installDir);
        ASSERT_TRUE(k.wait_started());
        EXPECT_EQ(read_text(dir + "/config/serverid.dat"), odd);
    }
}

// The line that names the chosen port, started or not (the default port may be held by a parallel test).
bool names_port(const std::string& out, int port) {
    // The port number is printed between terminal escape sequences, so the search text has to
    // contain them too.
    const std::string p = "port \x1b[33m" + std::to_string(port) + "\x1b[0m";
    return out.find(p) != std::string::npos;
}

// Polls up to 500 times at 20 ms, about 10 seconds, because the line may appear before or without
// a successful listen.
bool wait_for_port_line(KernelProcess& k, int port) {
    for (int i = 0; i < 500; ++i) {
        if (names_port(k.out(), port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(KernelStartup, UnusablePortsFallBackTo6866) {
    // 4294967376 is 80 beyond 2^32: no port, not port 80.
    for (const char* value : {"0", "70000", "text", "", "-1", "4294967376"}) {
        // Port 0 here only fills the default; the kernel file below replaces whatever it would
        // have held.
        KernelConfig c = default_config(0);
        c.kernel_ini = std::string("[ztkernel]\nport=") + value + "\n";
        KernelProcess k(c);
        EXPECT_TRUE(wait_for_port_line(k, IMSVR_KERNEL_PORT)) << "port=" << value << "\n" << k.out();
        // A value that was written and not taken is said, as ztlogin says it of the same file.
        if (*value != '\0') {
            // The empty value gets no warning, but every other value must be quoted back exactly
            // as written, including the overflowing one.
            EXPECT_NE(k.err().find(std::string("Warning: config/ztkernel.ini: [ztkernel] port=") + value +
                                   " is not a port (1 to 65535); using 6866"),
                      std::string::npos)
                << k.err();
        }
    }
    // A kernel file that is absent altogether also lands on the fallback port.
    KernelConfig missing = default_config(0);
    missing.kernel_ini.clear();
    KernelProcess k(missing);
    EXPECT_TRUE(wait_for_port_line(k, IMSVR_KERNEL_PORT)) << k.out();
}

TEST(KernelStartup, PortValueReadsUpToItsDigits) {
    const int port = freePort();
    KernelConfig c = default_config(port);
    // A byte-order mark, CR LF line ends, blanks in the header and a remark after the value.
    c.kernel_ini =
        "\xEF\xBB\xBF# kernel\r\n[ ztkernel ]\r\nport = " + std::to_string(port) + "   ; remark\r\n";
    KernelProcess k(c);
    ASSERT_TRUE(k.wait_started()) << k.out() << k.err();
    EXPECT_TRUE(names_port(k.out(), port)) << k.out();
    // Connecting proves the kernel listens on the parsed port, not merely that it printed it.
    WireClient client(port);
    EXPECT_TRUE(client.connected());
}

// The forms ztlogin reads as a port read as the same port here.
TEST(KernelStartup, PortFormsReadAsZtloginReadsThem) {
    // The forms cover a colon separator, key case, blanks with a remark, a leading zero, a
    // repeated key and a hexadecimal value.
    for (const std::string form :
         {"port: {}", "Port={}", "PORT = {} ; remark", "port=0{}", "port={}\nport={}", "port=0x{x}"}) {
        const int port = freePort();
        std::string line = form;
        // Every "{}" is replaced, so the repeated-key form repeats the same value, which is
        // accepted, unlike the differing values in the malformed-file test.
        for (std::size_t at; (at = line.find("{}")) != std::string::npos;)
            line.replace(at, 2, std::to_string(port));
        // "{x}" becomes the port in lower-case hexadecimal: port 40000 gives "port=0x9c40".
        if (const std::size_t at = line.find("{x}"); at != std::string::npos) {
            std::ostringstream hex;
            hex << std::hex << port;
            line.replace(at, 3, hex.str());
        }
        KernelConfig c = default_config(port);
        // The section header in mixed case shows the section name is matched without regard to
        // case.
        c.kernel_ini = "[ZTKernel]\n" + line + "\n";
        KernelProcess k(c);
        ASSERT_TRUE(k.wait_started()) << line << "\n" << k.out() << k.err();
        EXPECT_TRUE(names_port(k.out(), port)) << line << "\n" << k.out();
    }
}

// What the two programs would read differently, or not at all, stops the start naming the file and
// the line or the key, before anything listens or is written.
TEST(KernelStartup, MalformedSharedFilesEndWithExitCodeOneNamingFileAndLine) {
    // A pointer to member lets one loop put the bad text into any of the three configuration
    // files.
    struct Case {
        std::string KernelConfig::*file;
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {&KernelConfig::kernel_ini, "[ztkernel]\noops\nport=7866\n",
         "config/ztkernel.ini: syntax error on line 2"},
        {&KernelConfig::kernel_ini, "[ztkernel]\nport=6866\nport=7866\n",
         "config/ztkernel.ini: [ztkernel] port is given twice with different values, on lines 2 and 3"},
        {&KernelConfig::kernel_ini, "[ztkernel\nport=7866\n", "config/ztkernel.ini: syntax error on line 1"},
        {&KernelConfig::mysql_ini, "[mysql]\nrunmode=1\nrunmode=0\n",
         "./config/mysql.ini: [mysql] runmode is given twice with different values, on lines 2 and 3"},
        {&KernelConfig::mysql_ini, "[mysql]\nrunmode=99999999999999999999\n",
         "./config/mysql.ini: [mysql] runmode=99999999999999999999 is out of range"},
        {&KernelConfig::server_ini, "[worker]\nztkernel=4\nstray\n",
         "./config/server.ini: syntax error on line 3"},
    };
    for (const Case& tc : cases) {
        const int port = freePort();
        KernelConfig c = default_config(port);
        c.*tc.file = tc.text;
        KernelProcess k(c);
        // Exit code 1, no "Started on port" line and no identity file together show the files are
        // checked before the kernel listens or writes anything.
        EXPECT_TRUE(exited_with(k.wait_exit(), 1)) << tc.text << k.out() << k.err();
        EXPECT_NE(k.err().find("Error: " + tc.message), std::string::npos) << tc.text << k.err();
        EXPECT_EQ(k.out().find("Started on port"), std::string::npos) << tc.text;
        EXPECT_FALSE(std::filesystem::exists(k.dir() + "/config/serverid.dat")) << tc.text;
    }
}

// An identity file that cannot be written stops the start instead of passing for written.
TEST(KernelStartup, IdentityFileThatCannotBeWrittenEndsTheStart) {
    const TempDir installDir("ztkernel-test");
    std::filesystem::create_directories(installDir.path() + "/config");
    // Dangling: the test sees no file, and the file cannot be created, whoever runs the test.
    std::filesystem::create_symlink("/nonexistent-zt-dir/serverid.dat",
                                    installDir.path() + "/config/serverid.dat");
    // The dangling link makes writing fail with "No such file or directory" because the link's
    // target directory does not exist.
    KernelProcess k(default_config(freePort()), installDir);
    EXPECT_TRUE(exited_with(k.wait_exit(), 1)) << k.out() << k.err();
    EXPECT_NE(k.err().find("Error: cannot create ./config/serverid.dat: No such file or directory"),
              std::string::npos)
        << k.err();
    EXPECT_EQ(k.out().find("Started on port"), std::string::npos);
}

// A kernel that cannot listen says why and fails, so that its supervisor and its log tell.
TEST(KernelStartup, PortHeldByAnotherListenerFailsNamingTheCause) {
    const int port = freePort();
    KernelProcess holder(default_config(port));
    ASSERT_TRUE(holder.wait_started());
    KernelProcess second(default_config(port));
    EXPECT_TRUE(exited_with(second.wait_exit(), 1)) << second.out();
    // The reason comes from strerror(EADDRINUSE), so the expected text matches the running
    // system's C library wording.
    EXPECT_NE(second.out().find("Failed to Start Zeltra Kernel Server on port \x1b[33m" +
                                std::to_string(port) + "\x1b[0m: bind: " + std::strerror(EADDRINUSE) + "\n"),
              std::string::npos)
        << second.out();
}

int thread_count_shown(const std::string& out) {
    const std::string marker = "Thread Count \x1b[33m";
    const auto at = out.find(marker);
    // Returns -1 when the line is absent; atoi reads the digits after the marker and stops at the
    // escape byte that follows them.
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + marker.size());
}

TEST(KernelStartup, WorkerCountFollowsTheHardwareRule) {
    // The expectations encode the rule: no usable setting gives the hardware count, a number is
    // capped at hardware count plus 2, and the result is never below 3; with 8 hardware threads,
    // ztkernel=4 gives 4 and ztkernel=100 gives 10.
    const int h = static_cast<int>(std::thread::hardware_concurrency());
    struct Case {
        std::string setting;
        int expected;
    };
    const std::vector<Case> cases = {
        {"", std::max(h, 3)},
        {"ztkernel=1\n", 3},
        {"ztkernel=4\n", std::max(std::min(4, h + 2), 3)},
        {"ztkernel=100\n", std::max(h + 2, 3)},
        {"ztkernel=abc\n", std::max(h, 3)},
    };
    for (const auto& tc : cases) {
        const int port = freePort();
        KernelConfig c = default_config(port);
        c.server_ini = "[worker]\n" + tc.setting;
        KernelProcess k(c);
        ASSERT_TRUE(k.wait_started()) << tc.setting;
        EXPECT_EQ(thread_count_shown(k.out()), tc.expected) << tc.setting;
    }
}

TEST(KernelStartup, TermEndsWithCodeZeroWhileClientsAreConnected) {
    for (const int signo : {SIGTERM, SIGINT, SIGUSR2}) {
        const int port = freePort();
        KernelProcess k(default_config(port));
        ASSERT_TRUE(k.wait_started());
        WireClient client(port);
        // A reply to the test frame proves the client is served before any signal is sent.
        client.send(testFrame(102));
        ASSERT_TRUE(client.read_command(20230602));
        // Signals a server must survive.
        k.signal(SIGHUP);
        k.signal(SIGPIPE);
        // Gives the kernel time to act on SIGHUP and SIGPIPE before checking that it is still
        // running.
        std::this_thread::sleep_for(200ms);
        // A zero timeout only checks whether the process has already ended.
        EXPECT_FALSE(k.wait_exit(0ms)) << "ended by SIGHUP or SIGPIPE";
        k.signal(signo);
        EXPECT_TRUE(exited_with(k.wait_exit(), 0)) << signo;
        // The client must see its connection closed soon after the stop.
        EXPECT_TRUE(client.closed_within(2s));
    }
}

TEST(KernelStartup, CrashSignalsLeaveACrashLogAndEndByTheSignal) {
    for (const int signo : {SIGSEGV, SIGFPE, SIGABRT}) {
        KernelProcess k(default_config(freePort()));
        ASSERT_TRUE(k.wait_started());
        k.signal(signo);
        const auto status = k.wait_exit();
        ASSERT_TRUE(status);
        // The process must end by the same signal, not by an exit code.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signo) << *status;
        const std::string log = read_text(k.dir() + "/crash.log");
        // rfind with position 0 tests that the log starts with the header line.
        EXPECT_EQ(log.rfind("Signal " + std::to_string(signo) + ", core dump will follow\n", 0), 0u) << log;
        // More than two line ends means the log holds at least two lines beyond the header.
        EXPECT_GT(std::count(log.begin(), log.end(), '\n'), 2);
    }
}

}  // namespace
}  // namespace kt
