/*
 * A minimal relay that the kernel is measured against. It echoes user log-ins (with a fresh socket
 * id) and heartbeats on the same connection, and routes server data frames to the connection
 * logged in with the receiver's uid. Each accepted connection becomes a Peer that stays owned
 * until the process ends and is bound round-robin to one epoll loop; the first loop also watches
 * the listening socket. Reads cut whole frames using the ptl checks. Writes go straight to the
 * socket until it fills, then queue per peer until EPOLLOUT.
 */
#include "forwarder.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "frames.h"
#include "protocol/ptl_protocol.h"

namespace kb {

namespace {

// input holds an unfinished frame between reads and is used only by the peer's own loop; output
// and output_offset are guarded by out_mutex, since any loop may send to any peer.
struct Peer {
    int fd = -1;
    int epoll_fd = -1;
    Bytes input;
    std::mutex out_mutex;
    std::deque<Bytes> output;
    size_t output_offset = 0;
    // Set once under out_mutex; after that, sends to the peer are dropped.
    bool closed = false;
};

class Forwarder {
  public:
    // The listening socket is registered with a null data pointer, which loop takes as the sign to
    // accept; it is level-triggered, so a backlog left behind is reported again.
    Forwarder(int listen_fd, int threads) : listen_fd_(listen_fd) {
        for (int i = 0; i < threads; ++i) epoll_fds_.push_back(::epoll_create1(EPOLL_CLOEXEC));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        ::epoll_ctl(epoll_fds_[0], EPOLL_CTL_ADD, listen_fd_, &ev);
    }

    // The loop threads are never joined; the calling thread sleeps in pause forever.
    [[noreturn]] void run() {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < epoll_fds_.size(); ++i)
            threads.emplace_back([this, i] { loop(epoll_fds_[i]); });
        for (;;) ::pause();
    }

  private:
    void loop(int epoll_fd) {
        // One 256 KiB read buffer per loop thread, reused for every peer it serves.
        std::vector<uint8_t> buffer(256 * 1024);
        epoll_event events[128];
        for (;;) {
            const int n = ::epoll_wait(epoll_fd, events, 128, -1);
            for (int i = 0; i < n; ++i) {
                auto* peer = static_cast<Peer*>(events[i].data.ptr);
                if (peer == nullptr) {
                    accept_all();
                    continue;
                }
                // EPOLLOUT is handled before input; hangups and errors go to read_all, where the
                // failing read closes the peer.
                if (events[i].events & EPOLLOUT) flush(*peer);
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_all(*peer, buffer);
            }
        }
    }

    void accept_all() {
        for (;;) {
            // Accepts until accept4 fails, for example with EAGAIN, since one readiness event may
            // cover several connections.
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            auto peer = std::make_unique<Peer>();
            peer->fd = fd;
            // next_ spreads peers round-robin: with 3 loops, the 1st, 4th and 7th accepted go to
            // loop 0.
            peer->epoll_fd = epoll_fds_[next_++ % epoll_fds_.size()];
            Peer* raw = peer.get();
            {
                const std::lock_guard lock(peers_mutex_);
                // Peers are never removed, so the raw pointer given to epoll and users_ stays
                // valid.
                peers_.push_back(std::move(peer));
            }
            epoll_event ev{};
            // Edge-triggered, so read_all must drain the socket until EAGAIN or later data would
            // raise no event.
            ev.events = EPOLLIN | EPOLLET;
            ev.data.ptr = raw;
            ::epoll_ctl(raw->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
        }
    }

    void read_all(Peer& peer, std::vector<uint8_t>& buffer) {
        for (;;) {
            const ssize_t n = ::read(peer.fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            // Zero (the peer closed) or any error other than EINTR and EAGAIN closes the peer.
            if (n <= 0) return close_peer(peer);
            peer.input.insert(peer.input.end(), buffer.begin(), buffer.begin() + n);
            size_t used = 0;
            for (;;) {
                const uint8_t* at = peer.input.data() + used;
                const size_t left = peer.input.size() - used;
                // Complete frames are taken from the front one by one; an invalid frame closes the
                // connection.
                const Tptl_frame_state state = ptl_check_frame(at, left);
                if (state == Tptl_frame_state::incomplete) break;
                if (state != Tptl_frame_state::valid) return close_peer(peer);
                const size_t length = ptl_frame_length(at, left);
                handle(peer, std::span(at, length));
                used += length;
            }
            // Only consumed bytes are dropped; a partial frame stays at the front for the next
            // read.
            peer.input.erase(peer.input.begin(), peer.input.begin() + static_cast<std::ptrdiff_t>(used));
        }
    }

    void handle(Peer& peer, std::span<const uint8_t> frame) {
        switch (command_of(frame)) {
            case ptl_cmd::login_fast: {
                if (frame.size() < at::login_socket_id + 4) return;
                // Server log-ins get no answer.
                if (frame[at::login_kind] == Tptl_imp_login_fast::kind_server) return;
                const uint32_t uid = get_u32(frame.data() + at::login_uid);
                {
                    const std::unique_lock lock(users_mutex_);
                    // A later log-in with the same uid replaces the earlier peer.
                    users_[uid] = &peer;
                }
                Bytes answer(frame.begin(), frame.end());
                // Socket ids count from 1 across all peers.
                ptl_patch_u32(answer.data(), answer.size(), at::login_socket_id, next_id_++);
                return send(peer, answer);
            }
            case ptl_cmd::heartbeat:
                // Heartbeats are echoed unchanged.
                return send(peer, frame);
            case ptl_cmd::data_server: {
                if (frame.size() < at::sent_recv_uid + 4) return;
                const uint32_t uid = get_u32(frame.data() + at::sent_recv_uid);
                Peer* target = nullptr;
                {
                    const std::shared_lock lock(users_mutex_);
                    const auto it = users_.find(uid);
                    if (it != users_.end()) target = it->second;
                }
                // Data for a uid with no logged-in peer is dropped; otherwise the frame goes out
                // unchanged.
                if (target != nullptr) send(*target, frame);
                return;
            }
            default:
                return;
        }
    }

    // A direct send is tried only when nothing is queued, so bytes keep their order. The unsent
    // rest, or the whole frame when something is queued, is copied into output and EPOLLOUT is
    // requested.
    void send(Peer& peer, std::span<const uint8_t> bytes) {
        const std::lock_guard lock(peer.out_mutex);
        if (peer.closed) return;
        size_t sent = 0;
        if (peer.output.empty()) {
            // A failed send leaves sent at 0, so the whole frame is queued.
            const ssize_t n = ::send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent = static_cast<size_t>(n);
            if (sent == bytes.size()) return;
        }
        peer.output.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(sent), bytes.end());
        watch(peer, true);
    }

    void flush(Peer& peer) {
        const std::lock_guard lock(peer.out_mutex);
        while (!peer.output.empty() && !peer.closed) {
            const Bytes& chunk = peer.output.front();
            const ssize_t n = ::send(peer.fd, chunk.data() + peer.output_offset,
                                     chunk.size() - peer.output_offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            // On a failed send, such as a full socket, it returns with EPOLLOUT still set, so it
            // retries on the next event.
            if (n < 0) return;
            peer.output_offset += static_cast<size_t>(n);
            if (peer.output_offset < chunk.size()) return;
            peer.output.pop_front();
            peer.output_offset = 0;
        }
        // Write interest is dropped once the queue is drained or the peer has closed.
        watch(peer, false);
    }

    // MOD replaces the whole event set, so EPOLLIN and EPOLLET are restated each time.
    static void watch(Peer& peer, bool want_write) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET | (want_write ? EPOLLOUT : 0u);
        ev.data.ptr = &peer;
        ::epoll_ctl(peer.epoll_fd, EPOLL_CTL_MOD, peer.fd, &ev);
    }

    void close_peer(Peer& peer) {
        {
            const std::unique_lock lock(users_mutex_);
            // Every uid bound to this peer is removed before the peer is marked closed, so no
            // later data frame is routed to it.
            std::erase_if(users_, [&](const auto& entry) { return entry.second == &peer; });
        }
        const std::lock_guard lock(peer.out_mutex);
        // A second close, from another thread's send path or a repeated error, returns here.
        if (peer.closed) return;
        peer.closed = true;
        ::epoll_ctl(peer.epoll_fd, EPOLL_CTL_DEL, peer.fd, nullptr);
        // The descriptor stays open until the process ends so that no new peer reuses it while
        // another thread still sends to this one.
        ::shutdown(peer.fd, SHUT_RDWR);
    }

    const int listen_fd_;
    std::vector<int> epoll_fds_;
    std::atomic<size_t> next_{0};
    std::atomic<uint32_t> next_id_{1};
    std::mutex peers_mutex_;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::shared_mutex users_mutex_;
    std::unordered_map<uint32_t, Peer*> users_;
};

}  // namespace

// The temporary Forwarder lives as long as run, which never returns.
void run_forwarder(int listen_fd, int threads) {
    Forwarder(listen_fd, threads).run();
}

}  // namespace kb
