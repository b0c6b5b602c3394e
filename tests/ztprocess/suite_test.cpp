// The real suite programs started, restarted and stopped through the real ztprocess.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "installation.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace zt::test::process;

namespace {

int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// The suite's programs find their configuration beside their executables, so each runs from a copy.
void install(const Installation& inst, const std::string& program) {
    fs::copy_file(zt::test::binaryPath(program), inst.path(program));
    fs::permissions(inst.path(program),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

TEST(Suite, KernelAndRepeaterRunThroughTheMonitorAndStopOnSigusr2) {
    // The programs have their real names, so a stop by name would reach other tests' copies: only in a
    // pid namespace of our own.
    if (std::getenv("ZT_PROCESS_TEST_PIDNS") == nullptr || getpid() != 1) {
        GTEST_SKIP() << "needs a private pid namespace (root and unshare)";
    }
    Installation inst;
    install(inst, "ztkernel");
    install(inst, "ztrepeater");
    const int kernel_port = freePort();
    const int repeater_port = freePort();
    std::ofstream(inst.path("config/ztkernel.ini")) << "[ztkernel]\nport=" << kernel_port << "\n";
    std::ofstream(inst.path("config/mysql.ini")) << "[mysql]\nrunmode=0\n";
    std::ofstream(inst.path("config/remote.ini")) << "[remote]\nrprport=" << repeater_port << "\n";
    inst.writeConfig(
        Installation::programList({{"ztkernel", ""}, {"ztrepeater", ""}}, "restart_delay_ms=0\n") +
        "\n[worker]\nztkernel=3\n[security]\nserver_key=0123456789abcdef0123456789abcdef\n");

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

}  // namespace
