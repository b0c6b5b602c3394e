/*
 * Plays a kernel on loopback: an acceptor thread publishes each accepted socket as a Connection
 * with its own reader thread, and readers cut received bytes into frames under mutex_ and wake
 * changed_, on which every wait method blocks. Heartbeats are echoed under the connection's
 * write_mutex, which send and closeConnection also take. down stops the acceptor, then closes
 * every connection; up listens again on the port kept in port_.
 */
#include "test_kernel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zt::test {

namespace {

constexpr uint8_t kHead[4] = {0x1C, 0x1D, 0x1E, 0x1F};
constexpr uint8_t kTail[4] = {0x1F, 0x1E, 0x1D, 0x1C};

}  // namespace

// Shared by reader and callers through shared_ptr; pending, frames and peer_closed are guarded by
// the kernel's mutex_.
struct TestKernel::Connection {
    // Closed only once the reader has been joined, so that no thread reads a closed or reused fd.
    int fd = -1;
    std::mutex write_mutex;
    // Bytes not yet cut into a whole frame, kept across recv calls so a frame split over reads is
    // joined.
    std::vector<uint8_t> pending;
    std::vector<Frame> frames;
    bool peer_closed = false;
    // Checked by the reader about every 20 ms, so a join soon follows setting it.
    std::atomic<bool> stop{false};
    // Set before the connection is published; one closer at a time joins it.
    std::thread reader;
    std::mutex close_mutex;
};

TestKernel::TestKernel(Options options) : options_(options), echo_(options.echo_heartbeat) {
    listen();
}

TestKernel::~TestKernel() {
    down();
}

void TestKernel::listen() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (options_.receive_buffer > 0) {
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer,
                     sizeof options_.receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On the first listen port_ is 0 and the system picks a port; up after down binds that same
    // port again.
    addr.sin_port = htons(port_);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error(std::string("test kernel cannot listen: ") + std::strerror(errno));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listening_ = true;
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void TestKernel::up() {
    if (!listening_) listen();
}

void TestKernel::down() {
    if (listening_) {
        listening_ = false;
        // The acceptor notices within its 20 ms poll; the socket closes only after the join so
        // accept never sees a closed fd.
        acceptor_.join();
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    std::vector<std::shared_ptr<Connection>> all;
    {
        const std::lock_guard lock(mutex_);
        // Copied so the readers are joined without holding mutex_, which a reader may be waiting
        // to take.
        all = conns_;
    }
    // Closed connections stay in conns_, so index k names the same connection across down and up.
    for (auto& c : all) closeConnection(*c, false);
}

void TestKernel::acceptLoop() {
    while (listening_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto conn = std::make_shared<Connection>();
        conn->fd = fd;
        // Started before publishing, so any closer that finds the connection sees a joinable
        // reader.
        conn->reader = std::thread([this, conn] { readLoop(conn); });
        {
            const std::lock_guard lock(mutex_);
            conns_.push_back(conn);
        }
        changed_.notify_all();
    }
}

void TestKernel::readLoop(const std::shared_ptr<Connection>& conn) {
    uint8_t buf[65536];
    while (!conn->stop) {
        if (!reading_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd p{conn->fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
        // 0 is the peer's orderly close, negative an error; both end this reader.
        if (n <= 0) {
            const std::lock_guard lock(mutex_);
            conn->peer_closed = true;
            changed_.notify_all();
            return;
        }
        std::vector<Frame> echoes;
        {
            const std::lock_guard lock(mutex_);
            auto& in = conn->pending;
            in.insert(in.end(), buf, buf + n);
            std::size_t at = 0;
            // Frame: two little-endian bytes of total length, then kHead, ending with kTail; bytes
            // 0x0C 0x00 give len 12, the whole frame.
            while (in.size() - at >= 10) {
                const uint8_t* p0 = in.data() + at;
                const std::size_t len = p0[0] | p0[1] << 8;
                // A wrong head or a length outside 10..32767 skips one byte and searches again.
                if (std::memcmp(p0 + 2, kHead, 4) != 0 || len < 10 || len > 32767) {
                    ++at;
                    continue;
                }
                if (in.size() - at < len) break;
                if (std::memcmp(p0 + len - 4, kTail, 4) != 0) {
                    ++at;
                    continue;
                }
                Frame f(p0, p0 + len);
                if (echo_ && commandOf(f) == cmd::heartbeat) echoes.push_back(f);
                conn->frames.push_back(std::move(f));
                at += len;
            }
            // Drops the consumed bytes, frames and skipped garbage alike.
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
        }
        changed_.notify_all();
        // Sent after mutex_ is released so a blocking send never stalls the wait methods.
        for (const auto& e : echoes) {
            const std::lock_guard lock(conn->write_mutex);
            [[maybe_unused]] const ssize_t w = ::send(conn->fd, e.data(), e.size(), MSG_NOSIGNAL);
        }
    }
}

void TestKernel::closeConnection(Connection& conn, bool reset) {
    // stop is set before close_mutex so the reader winds down while a second closer waits; that
    // closer finds the reader joined and fd -1.
    conn.stop = true;
    const std::lock_guard closing(conn.close_mutex);
    if (conn.reader.joinable()) conn.reader.join();
    const std::lock_guard lock(conn.write_mutex);
    if (conn.fd < 0) return;
    if (reset) {
        // Zero-time linger makes close send a reset instead of a normal close.
        const linger l{1, 0};
        ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(conn.fd);
    conn.fd = -1;
}

std::size_t TestKernel::connections() const {
    const std::lock_guard lock(mutex_);
    return conns_.size();
}

bool TestKernel::waitConnections(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // conns_ keeps closed connections, so this counts all ever accepted.
    return changed_.wait_for(lock, limit, [&] { return conns_.size() >= n; });
}

std::optional<std::vector<Frame>> TestKernel::waitFrames(std::size_t k, std::size_t n,
                                                         std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return conns_.size() > k && conns_[k]->frames.size() >= n; })) {
        return std::nullopt;
    }
    return conns_[k]->frames;
}

std::optional<Frame> TestKernel::waitCommand(std::size_t k, uint32_t command,
                                             std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<Frame> found;
    // Each wake rescans from the first frame; found stays empty on time-out.
    changed_.wait_for(lock, limit, [&] {
        if (conns_.size() <= k) return false;
        for (const auto& f : conns_[k]->frames) {
            if (commandOf(f) == command) {
                found = f;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<Frame> TestKernel::frames(std::size_t k) const {
    const std::lock_guard lock(mutex_);
    return k < conns_.size() ? conns_[k]->frames : std::vector<Frame>{};
}

bool TestKernel::waitPeerClosed(std::size_t k, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return conns_.size() > k && conns_[k]->peer_closed; });
}

void TestKernel::send(std::size_t k, const std::vector<uint8_t>& bytes) {
    std::shared_ptr<Connection> conn;
    {
        const std::lock_guard lock(mutex_);
        if (k >= conns_.size()) return;
        conn = conns_[k];
    }
    const std::lock_guard lock(conn->write_mutex);
    if (conn->fd >= 0) {
        [[maybe_unused]] const ssize_t w = ::send(conn->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
}

void TestKernel::close(std::size_t k, bool reset) {
    std::shared_ptr<Connection> conn;
    {
        const std::lock_guard lock(mutex_);
        if (k >= conns_.size()) return;
        conn = conns_[k];
    }
    closeConnection(*conn, reset);
}

}  // namespace zt::test
