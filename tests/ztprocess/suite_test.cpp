// The real suite programs started, restarted and stopped through the real ztprocess.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "db_config.h"
#include "http_client.h"
#include "installation.h"
#include "kernel_user.h"
#include "net.h"
#include "posting_load.h"
#include "push_double.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace zt::test::process;

namespace {

using zt::test::accepts;
using zt::test::freePort;

// The suite's programs find their configuration beside their executables, so each runs from a copy.
void install(const Installation& inst, const std::string& program) {
    fs::copy_file(zt::test::binaryPath(program), inst.path(program));
    fs::permissions(inst.path(program),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// Only the test in its own pid namespace may start programs with their real names.
#define ZT_REQUIRE_PIDNS_OR_RETURN()                                        \
    if (std::getenv("ZT_PROCESS_TEST_PIDNS") == nullptr || getpid() != 1) { \
        GTEST_SKIP() << "needs a private pid namespace (root and unshare)"; \
    }

web::orm::DbClientPtr officeDb(const zt::test::DbSettings& settings) {
    return web::orm::DbClient::newMysqlClient(zt::test::dbConfig(settings, "suite", "zeltra_office"));
}

// A user id no other test takes: the pid, which other tests mix into theirs, is 1 in every namespace.
std::uint32_t probeUid() {
    std::random_device rd;
    return 2'110'000'000u + std::uniform_int_distribution<std::uint32_t>(0, 30'000'000)(rd);
}

// ztlogin writes a user's presence only once its own link to the kernel is logged in with the shared
// key: a user who logs in to the kernel shows up in the database.
bool loginLinkedToKernel(int kernel_port, const web::orm::DbClientPtr& db, std::uint32_t uid,
                         std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        zt::test::KernelUser user(static_cast<uint16_t>(kernel_port), uid, 3);
        const bool seen = waitUntil(
            [&] { return !db->execSqlSync("SELECT state FROM zelt_mem_state WHERE uid = ?", uid).empty(); },
            1s);
        if (seen) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// An installation of the three programs on ports of their own, ztlogin on the private database with
// `threads` database connections and I/O loops and the extra lines of its section.
struct WholeSuite {
    WholeSuite(const zt::test::DbSettings& settings, int push_port, const std::string& login_extra,
               int threads) {
        for (const char* program : {"ztkernel", "ztlogin", "ztrepeater"}) install(inst, program);
        fs::create_directories(inst.path("temp"));
        std::ofstream(inst.path("config/ztkernel.ini"))
            << "[ztkernel]\naddr=127.0.0.1\nport=" << kernel_port << "\n";
        std::ofstream(inst.path("config/ztlogin.ini"))
            << "[ztlogin]\naddr=127.0.0.1\nport=" << http_port << "\n"
            << login_extra;
        std::ofstream(inst.path("config/remote.ini")) << "[remote]\nrprport=" << repeater_port << "\n";
        std::ofstream(inst.path("config/ztpush.ini")) << "[ztpush]\nport=" << push_port << "\n";
        std::ofstream(inst.path("config/mysql.ini"))
            << "[mysql]\nhost=" << settings.host << "\nport=" << settings.port << "\nuser=" << settings.user
            << "\npswd=" << settings.password << "\nrunmode=0\nthreads=" << threads << "\n";
        inst.writeConfig(Installation::programList({{"ztkernel", ""}, {"ztlogin", ""}, {"ztrepeater", ""}},
                                                   "restart_delay_ms=1\nrestart_delay_max_ms=1\n") +
                         "\n[worker]\nztkernel=3\nztlogin=" + std::to_string(threads) +
                         "\n[security]\nserver_key=fedcba9876543210fedcba9876543210\n");
    }

    Installation inst;
    const int kernel_port = freePort();
    const int http_port = freePort();
    const int repeater_port = freePort();
};

TEST(Suite, WholeSuiteRunsThroughTheMonitorWithLoginLinkedToKernelAndStopsOnSigusr2) {
    ZT_REQUIRE_PIDNS_OR_RETURN();
    ZT_REQUIRE_DB_OR_RETURN(settings);
    // Nothing listens on the push port: no push is due here.
    WholeSuite suite(settings, freePort(), "", 2);
    Installation& inst = suite.inst;
    const int kernel_port = suite.kernel_port, http_port = suite.http_port,
              repeater_port = suite.repeater_port;

    ASSERT_EQ(inst.runMonitor(), 0);
    ASSERT_TRUE(waitUntil([&] { return inst.daemonRunning(); }));
    const pid_t daemon = inst.daemonPid();
    ASSERT_TRUE(
        waitUntil([&] { return accepts(kernel_port) && accepts(http_port) && accepts(repeater_port); }, 30s))
        << inst.output();
    for (const char* program : {"ztkernel", "ztlogin", "ztrepeater"}) {
        EXPECT_EQ(inst.livePids(program).size(), 1u) << program;
        EXPECT_EQ(readFile(inst.path(std::string("notify/") + program + ".dat")), "1") << program;
    }

    const auto db = officeDb(settings);
    const std::uint32_t uid = probeUid();
    EXPECT_TRUE(loginLinkedToKernel(kernel_port, db, uid, 30s)) << inst.output();
    db->execSqlSync("DELETE FROM zelt_mem_state WHERE uid = ?", uid);

    ASSERT_EQ(kill(daemon, SIGUSR2), 0);
    EXPECT_TRUE(waitUntil(
        [&] {
            return !processAlive(daemon) && inst.livePids("ztkernel").empty() &&
                   inst.livePids("ztlogin").empty() && inst.livePids("ztrepeater").empty();
        },
        20s))
        << inst.output();
    EXPECT_FALSE(accepts(kernel_port));
    EXPECT_FALSE(accepts(http_port));
    EXPECT_FALSE(accepts(repeater_port));
    EXPECT_FALSE(fs::exists(inst.path("run.pid")));
}

// An installation of ztkernel and ztrepeater on ports of its own.
struct KernelAndRepeater {
    KernelAndRepeater() {
        install(inst, "ztkernel");
        install(inst, "ztrepeater");
        std::ofstream(inst.path("config/ztkernel.ini")) << "[ztkernel]\nport=" << kernel_port << "\n";
        std::ofstream(inst.path("config/mysql.ini")) << "[mysql]\nrunmode=0\n";
        std::ofstream(inst.path("config/remote.ini")) << "[remote]\nrprport=" << repeater_port << "\n";
        inst.writeConfig(Installation::programList({{"ztkernel", ""}, {"ztrepeater", ""}},
                                                   "restart_delay_ms=1\nrestart_delay_max_ms=1\n") +
                         "\n[worker]\nztkernel=3\n[security]\nserver_key=0123456789abcdef0123456789abcdef\n");
    }
    bool start() {
        return inst.runMonitor() == 0 && waitUntil([&] { return inst.daemonRunning(); }) &&
               waitUntil([&] { return accepts(kernel_port) && accepts(repeater_port); }, 10s);
    }
    // The programs of this installation, by the paths they run from.
    std::vector<pid_t> programs(const std::string& name) const {
        std::vector<pid_t> mine;
        for (const pid_t pid : inst.livePids(name)) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == inst.path(name))
                mine.push_back(pid);
        }
        return mine;
    }

    Installation inst;
    const int kernel_port = freePort();
    const int repeater_port = freePort();
};

TEST(Suite, KernelAndRepeaterRunThroughTheMonitorAndStopOnSigusr2) {
    // The real programs, with their fixed names and ports: only in a pid namespace of our own, where
    // nothing they leave can meet another test's copies.
    ZT_REQUIRE_PIDNS_OR_RETURN();
    KernelAndRepeater suite;
    Installation& inst = suite.inst;
    const int kernel_port = suite.kernel_port, repeater_port = suite.repeater_port;

    ASSERT_EQ(inst.runMonitor(), 0);
    ASSERT_TRUE(waitUntil([&] { return inst.daemonRunning(); }));
    const pid_t daemon = inst.daemonPid();
    ASSERT_TRUE(waitUntil([&] { return accepts(kernel_port) && accepts(repeater_port); }, 10s))
        << inst.output();
    EXPECT_EQ(readFile(inst.path("notify/ztkernel.dat")), "1");
    EXPECT_EQ(readFile(inst.path("notify/ztrepeater.dat")), "1");

    // The kernel writes its identity file into config/ beside server.ini; that is no reload.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(inst.path("config/serverid.dat")); }));
    const auto kernels = inst.livePids("ztkernel");
    ASSERT_EQ(kernels.size(), 1u);
    kill(kernels[0], SIGKILL);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto now = inst.livePids("ztkernel");
            return now.size() == 1 && now[0] != kernels[0] && accepts(kernel_port);
        },
        10s))
        << inst.output();
    EXPECT_EQ(countOf(inst.output(), "loadServerConfig : "), 1u);

    ASSERT_EQ(kill(daemon, SIGUSR2), 0);
    EXPECT_TRUE(waitUntil(
        [&] {
            return !processAlive(daemon) && inst.livePids("ztkernel").empty() &&
                   inst.livePids("ztrepeater").empty();
        },
        10s))
        << inst.output();
    EXPECT_FALSE(accepts(kernel_port));
    EXPECT_FALSE(accepts(repeater_port));
    EXPECT_FALSE(fs::exists(inst.path("run.pid")));
}

// One installation stopped on a host that runs two: the other's programs keep running and serving.
TEST(Suite, TwoInstallationsOnOneHostOneStoppedTheOtherKeepsRunning) {
    ZT_REQUIRE_PIDNS_OR_RETURN();
    KernelAndRepeater one, two;
    ASSERT_TRUE(one.start()) << one.inst.output();
    ASSERT_TRUE(two.start()) << two.inst.output();
    const auto kernel = two.programs("ztkernel"), repeater = two.programs("ztrepeater");
    ASSERT_EQ(kernel.size(), 1u);
    ASSERT_EQ(repeater.size(), 1u);
    EXPECT_EQ(one.programs("ztkernel").size(), 1u) << "the second start stopped the first one's kernel";

    const pid_t daemon = one.inst.daemonPid();
    ASSERT_EQ(kill(daemon, SIGUSR2), 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(daemon); }, 20s)) << one.inst.output();
    EXPECT_TRUE(one.programs("ztkernel").empty());
    EXPECT_TRUE(one.programs("ztrepeater").empty());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(two.programs("ztkernel"), kernel);
    EXPECT_EQ(two.programs("ztrepeater"), repeater);
    EXPECT_TRUE(accepts(two.kernel_port));
    EXPECT_TRUE(accepts(two.repeater_port));
    EXPECT_TRUE(two.inst.daemonRunning());
}

// After kill -9 of the monitor its programs keep serving; the next monitor stops them before it starts
// its own: one kernel and one repeater, no restarts on ports still held, no repeater on a stray port.
TEST(Suite, NewMonitorAfterKill9StartsNoSecondCopies) {
    ZT_REQUIRE_PIDNS_OR_RETURN();
    KernelAndRepeater one;
    ASSERT_TRUE(one.start()) << one.inst.output();
    const auto kernel = one.programs("ztkernel"), repeater = one.programs("ztrepeater");
    ASSERT_EQ(kernel.size(), 1u);
    ASSERT_EQ(repeater.size(), 1u);
    const pid_t killed = one.inst.daemonPid();
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(killed); }));

    ASSERT_EQ(one.inst.runMonitor({}, "stdout2.txt"), 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto k = one.programs("ztkernel"), r = one.programs("ztrepeater");
            return k.size() == 1 && r.size() == 1 && k != kernel && r != repeater;
        },
        20s))
        << one.inst.output("stdout2.txt");
    ASSERT_TRUE(waitUntil([&] { return accepts(one.kernel_port) && accepts(one.repeater_port); }, 10s));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(one.programs("ztkernel").size(), 1u);
    EXPECT_EQ(one.programs("ztrepeater").size(), 1u);
    EXPECT_EQ(countOf(one.inst.log(), "exited process PID: "), 0u) << one.inst.log();
    EXPECT_EQ(countOf(one.inst.log(), "launched sub process PID: "), 4u) << one.inst.log();
}

// A whole-suite stop under posting load: ztlogin drains into a kernel that still runs, so every message
// it answered reaches the kernel (relayed to the online recipient, pushed for the offline one), and the
// stop waits for no bound.
TEST(Suite, WholeSuiteStopUnderPostingLoadRelaysOrPushesEveryAnsweredMessage) {
    ZT_REQUIRE_PIDNS_OR_RETURN();
    ZT_REQUIRE_DB_OR_RETURN(settings);
    constexpr int kStopTimeoutSeconds = 60;
    zt::test::PushDouble push;
    WholeSuite suite(settings, push.port(), "stop_timeout=" + std::to_string(kStopTimeoutSeconds) + "\n", 4);
    Installation& inst = suite.inst;
    const int kernel_port = suite.kernel_port, http_port = suite.http_port,
              repeater_port = suite.repeater_port;
    ASSERT_EQ(inst.runMonitor(), 0);
    ASSERT_TRUE(waitUntil([&] { return inst.daemonRunning(); }));
    const pid_t daemon = inst.daemonPid();
    ASSERT_TRUE(
        waitUntil([&] { return accepts(kernel_port) && accepts(http_port) && accepts(repeater_port); }, 30s))
        << inst.output();
    const auto db = officeDb(settings);
    ASSERT_TRUE(loginLinkedToKernel(kernel_port, db, probeUid(), 30s)) << inst.output();

    const std::uint32_t online = probeUid(), offline = probeUid();
    zt::test::KernelUser recipient(static_cast<uint16_t>(kernel_port), online);
    ASSERT_NE(recipient.socketId(), 0u);
    constexpr int kPosters = 8;
    std::vector<std::uint32_t> senders;
    for (int i = 0; i < kPosters; ++i) senders.push_back(probeUid());
    zt::test::PostingLoad load(static_cast<std::uint16_t>(http_port), senders, online, offline);
    EXPECT_TRUE(waitUntil([&] { return load.answeredCount() >= 20 * kPosters; }, 60s));

    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(daemon, SIGUSR2), 0);
    const bool ended = waitUntil(
        [&] {
            return !processAlive(daemon) && inst.livePids("ztkernel").empty() &&
                   inst.livePids("ztlogin").empty() && inst.livePids("ztrepeater").empty();
        },
        60s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    load.join();
    ASSERT_TRUE(ended) << inst.output();
    const auto toOnline = load.toOnline();
    const auto pushes = load.toOffline();
    std::cout << "whole-suite stop under load: " << took << " s, " << toOnline.size() + pushes.size()
              << " messages answered\n";
    EXPECT_LT(took, kStopTimeoutSeconds / 2.0) << "the stop waited out ztlogin's bound\n" << inst.log();

    const auto relayed = zt::test::relayedMids(recipient, toOnline.size(), 2s);
    std::size_t not_relayed = 0;
    for (const std::uint64_t mid : toOnline) not_relayed += relayed.count(mid) == 0 ? 1 : 0;
    const auto pushed = zt::test::pushedTexts(push);
    std::size_t not_pushed = 0;
    for (const auto& entry : pushes) not_pushed += pushed.count(entry.first) == 0 ? 1 : 0;
    EXPECT_EQ(not_relayed, 0u) << "of " << toOnline.size() << " answered to the online recipient";
    EXPECT_EQ(not_pushed, 0u) << "of " << pushes.size() << " answered to the offline recipient";
}

}  // namespace
