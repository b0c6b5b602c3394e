#include "ztkernel/epoll_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "protocol/ptl_frame.h"
#include "ztkernel/kernel_timers.h"
#include "ztkernel/steady_time.h"

namespace {

// Registration values that no connection id (a u32) can take.
constexpr uint64_t kListenerTag = UINT64_MAX;
constexpr uint64_t kWakeTag = UINT64_MAX - 1;
constexpr int kMaxEvents = 96;
constexpr int kBacklog = 4096;
constexpr int kSocketBuffer = 65536;

enum class FrameCheck { Incomplete, Valid, Invalid };

FrameCheck check_frame(const char* buf, size_t available, size_t& length) {
    switch (ptl_check_frame(buf, available)) {
        case Tptl_frame_state::valid:
            length = ptl_frame_length(buf, available);
            return FrameCheck::Valid;
        case Tptl_frame_state::incomplete:
            return FrameCheck::Incomplete;
        default:
            return FrameCheck::Invalid;
    }
}

void set_buffer_size(int fd, int option) {
    for (int size = kSocketBuffer; size >= 1; size /= 2)
        if (::setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size)) == 0) return;
}

}  // namespace

EPOLLServer::EPOLLServer(int port, int n)
    : listen_port_(port),
      worker_count_(n != 0 ? std::max(n, 3)
                           : static_cast<int>(std::max(std::thread::hardware_concurrency(), 3u))),
      ids_(std::make_shared<ConnectionIds>(kernel_timers().first_conn_id)) {}

EPOLLServer::~EPOLLServer() {
    Stop();
}

void EPOLLServer::SetMessageCallback(MessageCallback callback) {
    processor_.SetHandler([callback = std::move(callback)](const ConnectionPtr& conn, const char* data,
                                                           size_t length) { callback(conn, data, length); });
}

bool EPOLLServer::Start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(listen_port_));
    const auto fail = [this] {
        for (int* fd : {&listen_fd_, &epoll_fd_, &wake_fd_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        return false;
    };
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail();
    if (::listen(listen_fd_, kBacklog) != 0) return fail();
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return fail();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerTag;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) return fail();
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return fail();
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return fail();
    // Held back so that, out of descriptors, a waiting connection can still be taken and refused.
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    std::cout << "\x1b[32mZeltra Kernel Server\x1b[0m Thread Count \x1b[33m" << worker_count_ << "\x1b[0m"
              << std::endl;

    running_ = true;
    for (int i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { WorkerThread(); });
    sweeper_ = std::thread([this] { SweepThread(); });
    processor_.Start(worker_count_);
    return true;
}

void EPOLLServer::Stop() {
    if (!running_) return;
    processor_.Stop();
    {
        const std::lock_guard lock(sweep_mutex_);
        running_ = false;
    }
    sweep_wake_.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    if (sweeper_.joinable()) sweeper_.join();
    for (int* fd : {&listen_fd_, &epoll_fd_, &wake_fd_, &spare_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    std::vector<ConnectionPtr> closed;
    {
        const std::lock_guard lock(mutex_);
        for (auto& [id, conn] : pending_) closed.push_back(conn);
        for (const auto& conn : closed) CloseClient(conn, false, true);
        pending_.clear();
    }
}

ConnectionPtr EPOLLServer::Find(uint32_t id) {
    const std::lock_guard lock(mutex_);
    if (const auto p = pending_.find(id); p != pending_.end()) return p->second;
    if (const auto v = index_.find(id); v != index_.end()) return v->second.lock();
    return nullptr;
}

void EPOLLServer::WorkerThread() {
    epoll_event events[kMaxEvents];
    while (running_) {
        const int count = ::epoll_wait(epoll_fd_, events, kMaxEvents, -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < count && running_; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kListenerTag) {
                HandleAccept();
                continue;
            }
            if (tag == kWakeTag) continue;
            const ConnectionPtr conn = Find(static_cast<uint32_t>(tag));
            if (!conn) continue;
            const std::lock_guard io(conn->io_mutex);
            if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                CloseClient(conn, conn->verified, false);
                continue;
            }
            if (events[i].events & EPOLLIN) HandleRead(conn);
            if (events[i].events & EPOLLOUT) HandleWrite(conn);
        }
    }
}

void EPOLLServer::HandleAccept() {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    const int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        const int err = errno;
        std::fprintf(stderr, "accept4 failed: %s (errno: %d)\n", std::strerror(err), err);
        if (err == EMFILE || err == ENFILE) AcceptOverLimit();
        return;
    }
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof(ip));
    auto conn = std::make_shared<ClientContext>(ids_, fd, ip, ntohs(addr.sin_port));
    set_buffer_size(fd, SO_RCVBUF);
    set_buffer_size(fd, SO_SNDBUF);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    // Stored before registration: an edge-triggered event that finds no connection is lost.
    {
        const std::lock_guard lock(mutex_);
        pending_[conn->id] = conn;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = conn->id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        const std::lock_guard lock(mutex_);
        pending_.erase(conn->id);
    }
}

// The listener stays readable while a connection waits; without a free descriptor it would wake
// the workers forever. The spare descriptor makes room to take the connection and close it.
void EPOLLServer::AcceptOverLimit() {
    const std::lock_guard lock(spare_mutex_);
    if (spare_fd_ >= 0) {
        ::close(spare_fd_);
        spare_fd_ = -1;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spare_fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void EPOLLServer::HandleRead(const ConnectionPtr& conn) {
    // The frames of one read go to the pool together, before anything else happens to the
    // connection, so a close still follows the frames that came before it.
    std::vector<FrameItem> frames;
    const auto close = [&](bool notify) {
        processor_.Enqueue(frames);
        CloseClient(conn, notify, false);
    };
    for (;;) {
        if (conn->fd == -1) return;
        const ssize_t n = ::read(conn->fd, conn->recv_buffer.data(), conn->recv_buffer.size());
        if (n == 0) return close(conn->verified);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR) continue;
            return close(conn->verified);
        }
        const char* fresh = conn->recv_buffer.data();
        size_t fresh_len = static_cast<size_t>(n);
        auto& pending_bytes = conn->assembly_buffer;
        const auto deliver = [&](const char* frame, size_t length) {
            if (!conn->verified && !MarkVerified(conn)) return false;
            frames.push_back(FrameItem{conn, std::vector<char>(frame, frame + length), length});
            return true;
        };
        // Whole frames at the front of a fresh read go out without passing through the buffer.
        while (pending_bytes.empty()) {
            size_t length = 0;
            const FrameCheck check = check_frame(fresh, fresh_len, length);
            if (check == FrameCheck::Invalid || (check == FrameCheck::Valid && !deliver(fresh, length)))
                return close(false);
            if (check == FrameCheck::Incomplete) break;
            fresh += length;
            fresh_len -= length;
        }
        pending_bytes.insert(pending_bytes.end(), fresh, fresh + fresh_len);
        size_t used = 0;
        for (;;) {
            size_t length = 0;
            const FrameCheck check =
                check_frame(pending_bytes.data() + used, pending_bytes.size() - used, length);
            if (check == FrameCheck::Incomplete) break;
            if (check == FrameCheck::Invalid || !deliver(pending_bytes.data() + used, length))
                return close(false);
            used += length;
        }
        pending_bytes.erase(pending_bytes.begin(), pending_bytes.begin() + static_cast<std::ptrdiff_t>(used));
        processor_.Enqueue(frames);
    }
}

bool EPOLLServer::MarkVerified(const ConnectionPtr& conn) {
    const std::lock_guard lock(mutex_);
    // A connection the sweep already condemned stays condemned.
    if (!conn->is_open()) return false;
    conn->verified = true;
    pending_.erase(conn->id);
    index_[conn->id] = conn;
    return true;
}

bool EPOLLServer::Rearm(const ClientContext& conn, bool want_write) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET | (want_write ? EPOLLOUT : 0u);
    ev.data.u64 = conn.id;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, conn.fd, &ev) == 0;
}

bool EPOLLServer::SendData(const ConnectionPtr& conn, const char* data, size_t length) {
    if (!conn) return false;
    const std::lock_guard lock(conn->send_mutex);
    if (conn->fd == -1 || !conn->is_open()) return false;
    size_t sent = 0;
    if (conn->send_queue.empty()) {
        const ssize_t n = ::send(conn->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (n > 0) sent = static_cast<size_t>(n);
        if (sent == length) return true;
    }
    const size_t rest = length - sent;
    if (conn->queued_bytes + rest > kernel_timers().max_output_bytes) {
        // A reader that lets this much pile up is treated as a failed connection: the shutdown
        // wakes its worker with a hang-up, which closes it and tells the dispatcher.
        conn->mark_closed();
        conn->send_queue.clear();
        conn->queued_bytes = 0;
        ::shutdown(conn->fd, SHUT_RDWR);
        return false;
    }
    conn->send_queue.push_back(OutputChunk{std::vector<char>(data + sent, data + length), 0});
    conn->queued_bytes += rest;
    return Rearm(*conn, true);
}

bool EPOLLServer::HandleWrite(const ConnectionPtr& conn) {
    const std::lock_guard lock(conn->send_mutex);
    if (conn->fd == -1) return false;
    while (!conn->send_queue.empty()) {
        OutputChunk& chunk = conn->send_queue.front();
        const ssize_t n = ::send(conn->fd, chunk.bytes.data() + chunk.offset,
                                 chunk.bytes.size() - chunk.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        chunk.offset += static_cast<size_t>(n);
        conn->queued_bytes -= static_cast<size_t>(n);
        if (chunk.offset < chunk.bytes.size()) return true;
        conn->send_queue.pop_front();
    }
    Rearm(*conn, false);
    return true;
}

void EPOLLServer::CloseClient(const ConnectionPtr& conn, bool notify, bool locked) {
    if (!conn) return;
    const uint32_t id = conn->id;
    const uint32_t uid = conn->uid;
    const uint32_t login_value = conn->login_value;
    const uint32_t server_pid = conn->server_pid;
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (!locked) lock.lock();
    bool was_open = false;
    {
        const std::lock_guard send_lock(conn->send_mutex);
        conn->mark_closed();
        if (conn->fd != -1) {
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn->fd, nullptr);
            ::close(conn->fd);
            conn->fd = -1;
            was_open = true;
        }
        conn->send_queue.clear();
        conn->queued_bytes = 0;
    }
    DisconnectCallback callback;
    // Only the close that shut the socket reports it, so a connection is reported once.
    if (notify && was_open && disconnect_callback_) callback = disconnect_callback_;
    if (conn->verified)
        index_.erase(id);
    else
        pending_.erase(id);
    if (lock.owns_lock()) lock.unlock();
    if (callback) callback(id, uid, login_value, server_pid);
}

void EPOLLServer::SweepThread() {
    std::unique_lock lock(sweep_mutex_);
    while (running_) {
        sweep_wake_.wait_for(lock, std::chrono::milliseconds(kernel_timers().pending_sweep_ms),
                             [this] { return !running_; });
        if (!running_) return;
        lock.unlock();
        SweepPending();
        lock.lock();
    }
}

void EPOLLServer::SweepPending() {
    std::vector<ConnectionPtr> expired;
    {
        const std::lock_guard lock(mutex_);
        const int64_t now = steady_now_ms();
        for (auto it = pending_.begin(); it != pending_.end();) {
            const ConnectionPtr& conn = it->second;
            if (!conn->verified && now - conn->created_at_ms >= kernel_timers().pending_limit_ms) {
                expired.push_back(conn);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        // Verified connections destroyed by their holders leave a dead entry behind.
        std::erase_if(index_, [](const auto& entry) { return entry.second.expired(); });
    }
    // A worker may be reading one of these right now, so the socket is only shut down here; the
    // descriptor is closed by that worker or by the last holder.
    for (const ConnectionPtr& conn : expired) {
        const std::lock_guard send_lock(conn->send_mutex);
        conn->mark_closed();
        if (conn->fd != -1) ::shutdown(conn->fd, SHUT_RDWR);
    }
}
