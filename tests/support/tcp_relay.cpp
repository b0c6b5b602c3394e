/*
 * Relays loopback TCP connections. acceptLoop accepts on the listening port, opens a matching
 * connection to the target and hands the pair to a pump thread, which copies bytes both ways. The
 * test controls set atomics or mutex_-guarded fields that the pumps read on every chunk. cut_ ends
 * every pump and refuses new clients, marker_ cuts one connection after forwarding, and
 * holdMarker_ parks a pump in holdIfMarked until passHeld. Teardown only sets flags; every loop
 * polls with a kPollMs timeout, so the threads notice within about 100 ms.
 */
#include "tcp_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string_view>

#include "net.h"

namespace zt::test {

namespace {
// How often the threads look whether the relay is being torn down.
constexpr int kPollMs = 100;

// Writes all of the bytes; false when the peer is gone.
bool writeAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        // send may write fewer bytes than asked, so the loop continues from where it stopped. A
        // return of 0 counts as the peer being gone.
        const ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}
}  // namespace

TcpRelay::TcpRelay(std::uint16_t from, std::uint16_t to)
    : listenFd_(listenLoopback(from)), from_(from), to_(to) {
    // When the port is taken, no thread starts, and the destructor skips the join.
    if (listening()) acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpRelay::~TcpRelay() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    // The acceptor has ended, so pumps_ no longer changes and needs no lock here.
    for (std::thread& t : pumps_) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

std::vector<std::uint16_t> TcpRelay::upstreamPorts() {
    const std::lock_guard lock(mutex_);
    return upstream_;
}

void TcpRelay::cut() {
    cut_ = true;
    // The pumps look at the flag at every turn of their poll.
    for (int i = 0; i < 100 && relaying_ > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs / 2));
}

void TcpRelay::cutAfterForwarding(const std::string& marker, bool refuseAfter) {
    const std::lock_guard lock(mutex_);
    marker_ = marker;
    refuseAfter_ = refuseAfter;
    fired_ = false;
}

void TcpRelay::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        const int client = ::accept(listenFd_, nullptr, nullptr);
        if (client < 0) continue;
        // During a cut, a client is closed at once, which looks like a database that went down.
        if (cut_) {
            ::close(client);
            continue;
        }
        const int server = connectLoopback(to_);
        // When the target is unreachable, the client is closed as well, so the failure shows up as
        // a lost connection.
        if (server < 0) {
            ::close(client);
            continue;
        }
        const std::lock_guard lock(mutex_);
        upstream_.push_back(boundPort(server));
        ++relaying_;
        pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
}

void TcpRelay::holdForwarding(const std::string& marker, bool cutClient, int later) {
    const std::lock_guard lock(mutex_);
    holdMarker_ = marker;
    holdCutsClient_ = cutClient;
    holdLater_ = later;
}

bool TcpRelay::holding(double seconds) {
    std::unique_lock lock(mutex_);
    return holdChanged_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [this] { return hold_ == Hold::holding; });
}

std::uint16_t TcpRelay::heldPort() {
    const std::lock_guard lock(mutex_);
    return heldPort_;
}

void TcpRelay::passHeld() {
    {
        const std::lock_guard lock(mutex_);
        if (hold_ == Hold::holding) hold_ = Hold::passing;
    }
    holdChanged_.notify_all();
}

bool TcpRelay::holdIfMarked(std::string_view bytes, int& client, int server, int& countdown) {
    std::unique_lock lock(mutex_);
    if (countdown < 0) {
        // The marker is cleared on its first match, so a hold falls on only one connection, once.
        // For example, with later=2, the marker chunk passes (countdown 2→1), the next chunk
        // passes (1→0), and the third is held.
        if (holdMarker_.empty() || bytes.find(holdMarker_) == std::string_view::npos) return true;
        holdMarker_.clear();
        countdown = holdLater_;
    }
    if (countdown > 0) {
        --countdown;
        return true;
    }
    // -1 keeps this connection from holding again.
    countdown = -1;
    hold_ = Hold::holding;
    heldPort_ = boundPort(server);
    if (holdCutsClient_) {
        ::close(client);
        // Setting -1 tells pump that the client side is already closed.
        client = -1;
    }
    holdChanged_.notify_all();
    // The destructor and cut() only set their flags: looked at on every turn.
    while (hold_ == Hold::holding && !stopping_ && !cut_)
        holdChanged_.wait_for(lock, std::chrono::milliseconds(kPollMs));
    // false when stop or cut ended the wait; pump then ends the connection without forwarding the
    // bytes.
    const bool passing = hold_ == Hold::passing;
    hold_ = Hold::none;
    return passing;
}

void TcpRelay::pump(int client, int server) {
    std::array<char, 16384> buffer{};
    std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
    bool open = true;
    int holdCountdown = -1;
    while (open && !stopping_ && !cut_) {
        if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
        for (size_t i = 0; i < fds.size() && open; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            const std::string_view bytes(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
            // Short-circuiting means a read of 0 or less closes the connection without a write.
            // Only client bytes (i == 0) can be held, and each chunk is written to the other
            // socket.
            open = n > 0 && (i != 0 || holdIfMarked(bytes, client, server, holdCountdown)) &&
                   writeAll(fds[1 - i].fd, buffer.data(), n);
            // A client side closed by the hold ends the connection once its bytes have gone on.
            open = open && client >= 0;
            if (open && i == 0) {
                // Client bytes: cut here once they have gone on, when they carry the marker.
                const std::lock_guard lock(mutex_);
                // The marker is checked after the write, so the statement reaches the target
                // before both sides are closed.
                if (!marker_.empty() && bytes.find(marker_) != std::string_view::npos) {
                    marker_.clear();
                    if (refuseAfter_) cut_ = true;
                    fired_ = true;
                    open = false;
                }
            }
        }
    }
    if (client >= 0) ::close(client);
    ::close(server);
    // The count drops only after both sockets are closed, so cut() returns once the connections
    // really are gone.
    --relaying_;
}

}  // namespace zt::test
