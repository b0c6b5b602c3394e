/*
 * Runs a fixed set of reader threads, each with its own epoll set; add spreads connections over
 * them in turn, and each thread reads what arrives, cuts it into frames and passes each frame to
 * the sink, or reports the close. A single eventfd registered in every set with a null pointer
 * exists only to wake the threads at shutdown. Bytes of an unfinished frame stay in the
 * connection's partial buffer between reads, touched only by the thread that owns the connection.
 */
#include "reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "protocol/ptl_frame.h"

namespace kb {

Reactor::Reactor(int threads, FrameSink& sink) : sink_(sink), loops_(static_cast<size_t>(threads)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (auto& loop : loops_) {
        loop.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        ::epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, wake_fd_, &ev);
    }
    for (size_t i = 0; i < loops_.size(); ++i)
        loops_[i].thread = std::thread([this, i] { run(static_cast<int>(i)); });
}

Reactor::~Reactor() {
    stopping_ = true;
    // The eventfd is written once and never read, so it stays readable and wakes every loop; each
    // loop would also see stopping_ within its 200 ms wait timeout.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
    for (auto& loop : loops_) {
        loop.thread.join();
        ::close(loop.epoll_fd);
    }
    ::close(wake_fd_);
}

void Reactor::add(Conn& conn) {
    // Round-robin: the n-th connection added goes to loop n % threads.
    const size_t index = next_.fetch_add(1) % loops_.size();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &conn;
    ::epoll_ctl(loops_[index].epoll_fd, EPOLL_CTL_ADD, conn.fd, &ev);
}

void Reactor::run(int index) {
    // One read buffer per thread, reused for every connection of that loop.
    std::vector<uint8_t> buffer(256 * 1024);
    epoll_event events[256];
    while (!stopping_) {
        const int n = ::epoll_wait(loops_[static_cast<size_t>(index)].epoll_fd, events, 256, 200);
        for (int i = 0; i < n; ++i) {
            auto* conn = static_cast<Conn*>(events[i].data.ptr);
            if (conn == nullptr || conn->closed) continue;
            read_from(*conn, index, buffer);
        }
    }
}

void Reactor::read_from(Conn& conn, int index, std::vector<uint8_t>& buffer) {
    // One read per event; the sets are level-triggered, so bytes left in the socket are reported
    // again on the next wait.
    const ssize_t n = ::read(conn.fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    const auto close_it = [&](bool bad) {
        conn.closed = true;
        ::epoll_ctl(loops_[static_cast<size_t>(index)].epoll_fd, EPOLL_CTL_DEL, conn.fd, nullptr);
        sink_.on_closed(conn, bad);
    };
    // End of stream and any read error other than EAGAIN or EINTR close the connection without
    // marking a bad frame.
    if (n <= 0) return close_it(false);
    std::span<const uint8_t> fresh(buffer.data(), static_cast<size_t>(n));
    // When earlier bytes are waiting, the new ones are appended and parsing runs over the joined
    // buffer.
    if (!conn.partial.empty()) {
        conn.partial.insert(conn.partial.end(), fresh.begin(), fresh.end());
        fresh = conn.partial;
    }
    size_t used = 0;
    for (;;) {
        const auto rest = fresh.subspan(used);
        const Tptl_frame_state state = ptl_check_frame(rest.data(), rest.size());
        // incomplete stops the loop and leaves the tail for the next read; any state other than
        // valid closes the connection as bad.
        if (state == Tptl_frame_state::incomplete) break;
        if (state != Tptl_frame_state::valid) return close_it(true);
        const size_t length = ptl_frame_length(rest.data(), rest.size());
        sink_.on_frame(conn, rest.first(length), index);
        used += length;
    }
    // Only the unconsumed tail is kept: copied out of the read buffer, or trimmed from the front
    // of partial.
    if (conn.partial.empty()) {
        conn.partial.assign(fresh.begin() + static_cast<std::ptrdiff_t>(used), fresh.end());
    } else {
        conn.partial.erase(conn.partial.begin(), conn.partial.begin() + static_cast<std::ptrdiff_t>(used));
    }
}

}  // namespace kb
