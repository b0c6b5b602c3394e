// Test entry that moves the run into private pid and network namespaces when it can (as root): the
// programs it starts may then listen on the fixed ports their files name, and nothing they leave
// behind outlives the run. privateNetwork() tells a test whether it got them.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "namespaces.h"
#include "netns.h"

namespace {

constexpr const char* kMarker = "ZT_TEST_NETNS";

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

}  // namespace

namespace zt::test {

bool privateNetwork() {
    return g_private;
}

}  // namespace zt::test

int main(int argc, char** argv) {
    if (std::getenv(kMarker) != nullptr)
        g_private = getpid() == 1 && loopbackUp();
    else
        zt::test::reenterInNamespaces(argc, argv, kMarker, true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
