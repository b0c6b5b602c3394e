/*
 * Wraps a loopback TCP socket that the Conn owns and closes on destruction; send writes a whole
 * span under the connection's lock, and connect_loopback opens the socket a Conn is built on.
 */
#include "wire_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kb {

Conn::Conn(int fd_, Role role_, Target target_, uint32_t uid_)
    : fd(fd_), role(role_), target(target_), uid(uid_) {}

Conn::~Conn() {
    if (fd >= 0) ::close(fd);
}

bool Conn::send(std::span<const uint8_t> bytes) {
    const std::lock_guard lock(send_mutex_);
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a signal.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The socket is non-blocking, so a full buffer waits up to 5 s for room; a timeout or poll
        // error gives false, as does a send that returns 0.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The connect runs while the socket still blocks; non-blocking mode and TCP_NODELAY are set
    // only after it succeeds.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

}  // namespace kb
