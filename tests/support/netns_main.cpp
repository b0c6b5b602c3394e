// Test entry that moves the run into private pid and network namespaces when it can (as root): the
// programs it starts may then listen on the fixed ports their files name, and nothing they leave
// behind outlives the run. privateNetwork() tells a test whether it got them.
#include <gtest/gtest.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netns.h"

extern char** environ;

namespace {

constexpr const char* kMarker = "ZT_TEST_NETNS";

bool runs(const std::vector<const char*>& argv) {
    pid_t child = 0;
    std::vector<char*> args;
    for (const char* a : argv) args.push_back(const_cast<char*>(a));
    args.push_back(nullptr);
    if (posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool listingOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
    }
    return false;
}

// A new network namespace has its loopback interface down.
bool loopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up && (request.ifr_flags & IFF_UP) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return up;
}

bool g_private = false;

void enterNamespaces(int argc, char** argv) {
    if (std::getenv(kMarker) != nullptr) {
        g_private = getpid() == 1 && loopbackUp();
        return;
    }
    if (geteuid() != 0 || listingOnly(argc, argv)) return;
    if (!runs({"unshare", "--pid", "--net", "--fork", "--mount-proc", "true"})) return;
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return;
    setenv(kMarker, "1", 1);
    std::vector<char*> args = {const_cast<char*>("unshare"),
                               const_cast<char*>("--pid"),
                               const_cast<char*>("--net"),
                               const_cast<char*>("--fork"),
                               const_cast<char*>("--mount-proc"),
                               const_cast<char*>("--kill-child"),
                               self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    unsetenv(kMarker);  // could not enter them; run here instead
}

}  // namespace

namespace zt::test {

bool privateNetwork() {
    return g_private;
}

}  // namespace zt::test

int main(int argc, char** argv) {
    enterNamespaces(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
