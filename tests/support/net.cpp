#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "wait.h"

namespace zt::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

}  // namespace

std::uint16_t boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

namespace {

// Ports are taken below the system's ephemeral range, which bind(0) and outgoing connections draw
// from, so nothing else on the machine picks one while its program starts.
constexpr std::uint16_t kFirstPort = 20000;
constexpr std::uint16_t kPortCount = 12000;

bool bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in addr = loopback(port);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A port is claimed by a lock on a file named after it, held until the process ends, so that test
// processes running side by side (and tests/support/installation.sh) never pick the same one.
bool claim(const std::filesystem::path& dir, std::uint16_t port) {
    const std::string file = (dir / std::to_string(port)).string();
    // Read-only, so that a file another user made serves as well; a lock needs no write access.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    // Without the shared folder only this process's own record keeps its ports apart.
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // fd stays open: the claim lasts
    ::close(fd);
    return false;
}

std::filesystem::path claimDirectory() {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zt-test-ports";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Shared by every user that runs tests on the machine.
    std::filesystem::permissions(dir, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ec);
    return dir;
}

}  // namespace

std::uint16_t freePort() {
    static std::mutex mutex;
    static std::set<std::uint16_t> given;
    static const std::filesystem::path dir = claimDirectory();
    static std::mt19937 random(std::random_device{}());
    const std::lock_guard<std::mutex> lock(mutex);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(kFirstPort + random() % kPortCount);
        if (given.count(port) != 0 || !claim(dir, port)) continue;
        given.insert(port);
        if (bindable(port)) return port;
    }
    return 0;
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in addr = loopback(0);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        port_ = boundPort(fd_);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

int listenLoopback(std::uint16_t port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A port given again after a close must be taken at once, not after TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in addr = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectLoopback(std::uint16_t port, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool resetByPeer(int fd) {
    const char c = 'x';
    return ::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

bool accepts(std::uint16_t port) {
    const int fd = connectLoopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool waitListening(std::uint16_t port, double seconds, const std::function<bool()>& alive) {
    bool ended = false;
    const bool up = waitUntil(
        [&] {
            if (alive && !alive()) return ended = true;
            return accepts(port);
        },
        seconds, std::chrono::milliseconds(30));
    return up && !ended;
}

}  // namespace zt::test
