/*
 * Supplies the per-connection I/O shared by the agent's threads: parsing a "name:number" block,
 * reading and writing with time limits on non-blocking sockets, the loop of an unpaired connection
 * and the relay of a pair. do_repeater_wait polls the socket and the node's wake eventfd, keeps
 * what the peer sends in node->buffer, sends keepalives to a quiet server, and ends when
 * Check_wait reports paired or ended. do_repeater first waits in Wait_handoff until the partner's
 * waiting thread has let go, replays that thread's buffered bytes, then copies both directions
 * through two 1024-byte buffers until one side ends and what is left has drained.
 */
#include "ztrepeater/rpt_parent.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ztrepeater/rpt_timing.h"
#include "ztrepeater/ztrepeater.h"

namespace {

// Sent to a waiting server after keepalive_ms without data; kKeepAliveSize is its 12 characters.
constexpr char kKeepAlive[] = "REP 000.000\n";
constexpr size_t kKeepAliveSize = 12;
// A peer that takes no bytes for this long is given up.
constexpr int kWriteTimeoutMs = 30000;
// After one side ended, what is still buffered for the other side gets this long to go out.
constexpr int kDrainTimeoutMs = 5000;

int elapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
            .count());
}

// The eventfd is non-blocking, so this reads until it is empty and the next poll does not return
// at once for an old wake.
void drainWake(int fd) {
    uint64_t value = 0;
    while (read(fd, &value, sizeof(value)) > 0) {
    }
}

// One direction of the relay: bytes received from one side, not yet sent to the other.
struct Direction {
    char data[tag_vnc_node::kBufferSize];
    int count = 0;

    // A full buffer is no longer read into, so the relay loop stops asking for input on that side.
    bool full() const { return count >= static_cast<int>(sizeof(data)); }
    // Moves the unsent rest to the front, e.g. count 1000 and sent 300 leave 700 bytes at the
    // start.
    void consume(int sent) {
        std::memmove(data, data + sent, static_cast<size_t>(count - sent));
        count -= sent;
    }
};

// Sends what it can without blocking: bytes sent, 0 when the socket is full, -1 on failure.
ssize_t sendSome(int sock, const char* data, size_t length) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; EINTR is reported like a full socket
    // and the caller polls again.
    const ssize_t sent = send(sock, data, length, MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return sent;
}

}  // namespace

// No colon gives an empty name and number 0 and still returns true, so callers decide. The name is
// cut to 255 characters, and strtol stops at the first non-digit: "ID:12\n" gives 12 and "ID:abc"
// gives 0.
bool Trpt_parent::ParseDisplay(const char* block, std::string& name, int32_t& number) {
    const char* colon = std::strchr(block, ':');
    if (colon == nullptr) {
        name.clear();
        number = 0;
        return true;
    }
    name.assign(block, std::min<size_t>(static_cast<size_t>(colon - block), 255));
    errno = 0;
    const long value = std::strtol(colon + 1, nullptr, 10);
    // Cut to 32 bits, ID:4294967297 would name the desktop server waiting as ID:1.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        number = 0;
        return false;
    }
    number = static_cast<int32_t>(value);
    return true;
}

// delay_ms is one deadline for the whole block, recomputed each pass: with 100 ms and 60 ms used,
// poll waits 40. Returns 1 for a full block, 0 when the peer closed before any byte, -1 on
// timeout, error or a close mid-block.
int Trpt_parent::ReadExact(int sock, char* buffer, size_t n, unsigned delay_ms) {
    const auto start = std::chrono::steady_clock::now();
    size_t got = 0;
    while (got < n) {
        const int left = static_cast<int>(delay_ms) - elapsedMs(start);
        if (left <= 0) return -1;
        pollfd pfd{sock, POLLIN, 0};
        const int ready = poll(&pfd, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        const ssize_t r = recv(sock, buffer + got, n - got, 0);
        if (r == 0) return got == 0 ? 0 : -1;
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return -1;
        }
        got += static_cast<size_t>(r);
    }
    return 1;
}

// Each stall may last up to kWriteTimeoutMs before the write is given up; returns 1 once every
// byte is sent, else -1.
int Trpt_parent::WriteExact(int sock, const char* data, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        const ssize_t r = sendSome(sock, data + sent, length - sent);
        if (r < 0) return -1;
        if (r == 0) {
            pollfd pfd{sock, POLLOUT, 0};
            const int ready = poll(&pfd, 1, kWriteTimeoutMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return -1;
            continue;
        }
        sent += static_cast<size_t>(r);
    }
    return 1;
}

// count is the number of bytes kept in node->buffer and is published as node->buffered for a later
// relay. Keepalives go only to servers, and continue only while the last read from the server
// returned exactly 12 bytes. step_ms is 1 s, or keepalive_ms when that is shorter.
void Trpt_parent::do_repeater_wait(const rpt_node_ptr& node) {
    const int s = node->sock;
    const bool srv = node->is_server;
    const uint32_t keepalive_ms = rpt_timing().keepalive_ms;
    const int step_ms = static_cast<int>(std::min<uint32_t>(1000, keepalive_ms));
    int count = 0;
    bool keepalive = srv;
    uint32_t silent_ms = 0;

    for (;;) {
        const auto state = list_.Check_wait(node, IsActive());
        // Once paired the socket belongs to the relay, so this thread returns without closing it.
        if (state == Trpt_node_list::Wait_state::paired) return;
        if (state == Trpt_node_list::Wait_state::ended) break;

        pollfd fds[2] = {{s, POLLIN, 0}, {node->wake_fd, POLLIN, 0}};
        const auto before = std::chrono::steady_clock::now();
        const int ready = poll(fds, node->wake_fd >= 0 ? 2 : 1, step_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A quiet poll checks for a pending socket error, which ends the wait; a failing
        // getsockopt is only logged.
        if (ready == 0) {
            int error = 0;
            socklen_t len = sizeof(error);
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
                std::printf("222");
            } else if (error != 0) {
                std::printf("getsockopt error: %d \n", error);
                break;
            }
            // silent_ms sums only the polls that timed out and is reset only by a keepalive; with
            // keepalive_ms 3000 and 1 s steps, a keepalive follows three quiet polls.
            if (srv && keepalive) {
                silent_ms += static_cast<uint32_t>(elapsedMs(before));
                if (silent_ms >= keepalive_ms) {
                    if (WriteExact(s, kKeepAlive, kKeepAliveSize) < 0) break;
                    // count drops by 12, never below 0, so the next recv writes over the last 12
                    // buffered bytes.
                    count = std::max(0, count - static_cast<int>(kKeepAliveSize));
                    silent_ms = 0;
                }
            }
            continue;
        }
        // The wake is only drained here; the pairing or claim it signals is read by Check_wait at
        // the top of the loop.
        if (fds[1].revents != 0) drainWake(node->wake_fd);
        if (fds[0].revents == 0) continue;

        // With the buffer full room is 0, r is 0, and the wait ends as for a closed peer.
        const int room = tag_vnc_node::kBufferSize - count;
        const ssize_t r = room > 0 ? recv(s, node->buffer.data() + count, static_cast<size_t>(room), 0) : 0;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        std::printf("recv %d \n", static_cast<int>(r));
        if (r == 0) {
            std::printf("connection closed by peer\n");
            break;
        }
        if (r < 0) {
            if (errno == ECONNRESET) {
                std::printf("Server ECONNRESET detected\n");
            } else {
                std::printf("recv() faield, %d\n", errno);
            }
            break;
        }
        count += static_cast<int>(r);
        if (srv) {
            keepalive = r == static_cast<ssize_t>(kKeepAliveSize);
            // Only a server's data refreshes tick, so a waiting viewer ages from its registration.
            node->tick = SteadyTickCount();
        }
        node->buffered = count;
    }

    // When Finish_wait removed the node, this thread owns the socket, including one Sweep already
    // shut down.
    if (!list_.Finish_wait(node)) return;  // paired at the last moment: the relay owns the socket
    std::printf("Close Server Wait...: %d \n", s);
    std::printf("pCurTag->id: %d \n", static_cast<int>(node->id));
    shutdown(s, SHUT_WR);
    close(s);
}

// Wait_handoff makes sure the partner's waiting thread no longer reads its socket or buffer before
// the relay uses them. The partner's buffered bytes go to the other side: a waiting viewer's bytes
// toward the arriving server, a waiting server's bytes toward the arriving viewer.
void Trpt_parent::do_repeater(const rpt_node_ptr& node) {
    std::printf("pCurTag id: %d\n", static_cast<int>(node->id));
    const rpt_node_ptr partner = node->peer;
    if (partner) list_.Wait_handoff(partner);

    const int v = node->viewer_in;
    const int s = node->sock;
    Direction to_server;
    Direction to_viewer;
    if (partner && partner->buffered > 0) {
        Direction& first = node->is_server ? to_server : to_viewer;
        first.count = std::min(partner->buffered, tag_vnc_node::kBufferSize);
        std::memcpy(first.data, partner->buffer.data(), static_cast<size_t>(first.count));
    }

    // Once a side has ended, what is buffered for the other side still goes out, then the relay ends.
    bool v_open = true;
    bool s_open = true;
    // The zero time point means draining has not begun; it is set once, after the first side
    // closes.
    std::chrono::steady_clock::time_point drain_since{};
    for (;;) {
        // Bytes still meant for a closed side are dropped, since they cannot be delivered.
        if (!v_open) to_viewer.count = 0;
        if (!s_open) to_server.count = 0;
        if ((!v_open || !s_open) && to_viewer.count == 0 && to_server.count == 0) break;
        int timeout = -1;
        if (!v_open || !s_open) {
            // The drain limit counts from the first close, e.g. 1200 ms into the drain poll waits
            // at most 3800 ms.
            timeout = kDrainTimeoutMs - elapsedMs(drain_since);
            if (timeout <= 0) break;
        }

        pollfd fds[2] = {{v, 0, 0}, {s, 0, 0}};
        // Input is read only while both sides are open and the target buffer has room; otherwise
        // the data waits in the kernel and the sender is slowed down.
        if (v_open && s_open && !to_server.full()) fds[0].events |= POLLIN;
        if (to_viewer.count > 0) fds[0].events |= POLLOUT;
        if (v_open && s_open && !to_viewer.full()) fds[1].events |= POLLIN;
        if (to_server.count > 0) fds[1].events |= POLLOUT;
        for (pollfd& p : fds) {
            // A descriptor of -1 makes poll skip that entry.
            if (p.events == 0) p.fd = -1;
        }
        const int ready = poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::printf("select() failed, %d\n", errno);
            break;
        }
        if (ready == 0) continue;

        // A hang-up or error counts as ready, so the following recv or send reports the end or the
        // failure.
        constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
        constexpr short kWritable = POLLOUT | POLLHUP | POLLERR;
        // Server data fills to_viewer.
        if ((fds[1].events & POLLIN) && (fds[1].revents & kReadable)) {
            const ssize_t r = recv(s, to_viewer.data + to_viewer.count,
                                   sizeof(to_viewer.data) - static_cast<size_t>(to_viewer.count), 0);
            if (r > 0) {
                to_viewer.count += static_cast<int>(r);
            } else if (r == 0) {
                std::printf("connection closed by peer\n");
                s_open = false;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                if (errno == ECONNRESET) {
                    std::printf("Client ECONNRESET detected\n");
                } else {
                    std::printf("recv() faield, %d\n", errno);
                }
                s_open = false;
            }
        }
        // Viewer data fills to_server.
        if ((fds[0].events & POLLIN) && (fds[0].revents & kReadable)) {
            const ssize_t r = recv(v, to_server.data + to_server.count,
                                   sizeof(to_server.data) - static_cast<size_t>(to_server.count), 0);
            if (r > 0) {
                to_server.count += static_cast<int>(r);
            } else if (r == 0) {
                std::printf("local input is EOF\n");
                v_open = false;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                v_open = false;
            }
        }
        // Nothing is sent to a side already marked closed.
        if (s_open && to_server.count > 0 && (fds[1].revents & kWritable)) {
            const ssize_t k = sendSome(s, to_server.data, static_cast<size_t>(to_server.count));
            if (k < 0) {
                std::printf("send() failed, %d\n", errno);
                s_open = false;
            } else {
                to_server.consume(static_cast<int>(k));
            }
        }
        if (v_open && to_viewer.count > 0 && (fds[0].revents & kWritable)) {
            const ssize_t k = sendSome(v, to_viewer.data, static_cast<size_t>(to_viewer.count));
            if (k < 0) {
                std::printf("output (local) failed, errno=%d\n", errno);
                v_open = false;
            } else {
                to_viewer.consume(static_cast<int>(k));
            }
        }
        if ((!v_open || !s_open) && drain_since == std::chrono::steady_clock::time_point{}) {
            drain_since = std::chrono::steady_clock::now();
        }
    }

    // The list entries go first, then the sockets; descriptors that are 0 or less are not closed.
    list_.Finish_relay(node);
    if (v > 0) {
        shutdown(v, SHUT_WR);
        close(v);
        std::printf("Close Client local_in...: %d \n", v);
    }
    if (s > 0) {
        close(s);
        std::printf("Close Client remote...: %d \n", s);
    }
}
