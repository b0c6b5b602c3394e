#include "ztkernel/epoll_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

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
// Used only where the platform does not autotune socket buffers.
[[maybe_unused]] constexpr int kSocketBuffer = 65536;
// What a queued frame costs beyond its bytes (its item, its allocation), so that a flood of tiny
// frames is bounded as well as one of large ones.
constexpr size_t kFrameCost = 64;

size_t input_cost(size_t length) {
    return length + kFrameCost;
}
// How much output may go straight into a socket between two looks at what it still holds.
size_t output_check_step() {
    return std::clamp<size_t>(kernel_timers().max_output_bytes / 4, 1, 256 * 1024);
}
// Input holds are lifted when half of the bound has been handled, not at every frame.
size_t input_low_water() {
    return kernel_timers().max_input_bytes / 2;
}

// The connection whose run of frames this processing thread is handling, until the run's end
// (whose held-back output is sent then); its sends may hold it. The item that owns the reference
// outlives the run.
thread_local const ConnectionPtr* t_handling = nullptr;

template <typename F>
class ScopeExit {
  public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() { f_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

  private:
    F f_;
};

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

// Linux grows socket buffers with the traffic (tcp_rmem/tcp_wmem autotuning) until SO_RCVBUF or
// SO_SNDBUF is set, which pins them: on loopback, with its 64 KiB segments, a pinned 64 KiB buffer
// stalls a busy connection on a zero window. So Linux keeps its own sizes, and only a platform whose
// buffers are smaller and fixed is raised towards kSocketBuffer.
void ensure_buffer_size([[maybe_unused]] int fd, [[maybe_unused]] int option) {
#ifndef __linux__
    int current = 0;
    socklen_t len = sizeof(current);
    if (::getsockopt(fd, SOL_SOCKET, option, &current, &len) == 0 && current >= kSocketBuffer) return;
    for (int size = kSocketBuffer; size >= 1; size /= 2)
        if (::setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size)) == 0) return;
#endif
}

// Bytes the socket holds that the peer has not taken yet. An autotuned send buffer holds
// megabytes, so the output bound counts them with the queue.
size_t unsent_in_socket([[maybe_unused]] int fd) {
#ifdef SIOCOUTQ
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) return static_cast<size_t>(unsent);
#endif
    return 0;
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
    processor_.SetHandler(
        [this, callback = std::move(callback)](const ConnectionPtr& conn, const char* data, size_t length) {
            t_handling = &conn;
            const ScopeExit done([&] { FrameHandled(conn, length); });
            callback(conn, data, length);
        });
    processor_.SetRunEnd([this] {
        if (run_end_callback_) run_end_callback_();
        t_handling = nullptr;
    });
}

bool EPOLLServer::Start() {
    start_error_.clear();
    // The step that failed and the system's reason, for the start-up line.
    const auto fail = [this](const char* step) {
        start_error_ = std::string(step) + ": " + std::strerror(errno);
        for (int* fd : {&listen_fd_, &epoll_fd_, &wake_fd_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        return false;
    };
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return fail("socket");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(listen_port_));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind");
    if (::listen(listen_fd_, kBacklog) != 0) return fail("listen");
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return fail("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerTag;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) return fail("epoll_ctl");
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return fail("eventfd");
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return fail("epoll_ctl");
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
        const zt::MutexLock lock(sweep_mutex_);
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
        const zt::MutexLock lock(mutex_);
        for (auto& [id, conn] : pending_) closed.push_back(conn);
        for (const auto& conn : closed) {
            std::vector<std::weak_ptr<ClientContext>> waiters;
            DetachClient(conn, false, waiters);
            // A release takes only the waiter's own send_mutex, so it may run under the lock.
            ReleaseWaiters(waiters);
        }
        pending_.clear();
    }
}

bool EPOLLServer::Drain(std::chrono::steady_clock::time_point deadline) {
    draining_ = true;
    if (listen_fd_ >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    const auto until = [deadline](auto done) {
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    // Frames already read may still add output.
    if (!until([this] { return processor_.Idle(); })) return false;
    return until([this] {
        std::vector<ConnectionPtr> open;
        {
            const zt::MutexLock lock(mutex_);
            for (const auto& [id, conn] : pending_) open.push_back(conn);
            for (const auto& [id, weak] : index_)
                if (ConnectionPtr conn = weak.lock()) open.push_back(std::move(conn));
        }
        for (const ConnectionPtr& conn : open) {
            const zt::MutexLock lock(conn->send_mutex);
            if (conn->fd != -1 && (!conn->send_queue.empty() || unsent_in_socket(conn->fd) != 0))
                return false;
        }
        return true;
    });
}

ConnectionPtr EPOLLServer::Find(uint32_t id) {
    const zt::MutexLock lock(mutex_);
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
            const zt::MutexLock io(conn->io_mutex);
            if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                CloseClient(conn, conn->verified);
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
    // Buffer sizes stay the system's where it tunes them itself (see ensure_buffer_size).
    ensure_buffer_size(fd, SO_RCVBUF);
    ensure_buffer_size(fd, SO_SNDBUF);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    // Stored before registration: an edge-triggered event that finds no connection is lost.
    {
        const zt::MutexLock lock(mutex_);
        pending_[conn->id] = conn;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = conn->id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        const zt::MutexLock lock(mutex_);
        pending_.erase(conn->id);
    }
}

// The listener stays readable while a connection waits; without a free descriptor it would wake
// the workers forever. The spare descriptor makes room to take the connection and close it.
void EPOLLServer::AcceptOverLimit() {
    const zt::MutexLock lock(spare_mutex_);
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
        CloseClient(conn, notify);
    };
    for (;;) {
        int fd = -1;
        {
            // A close on another thread (the sweep, a handler) writes fd under send_mutex only.
            const zt::MutexLock lock(conn->send_mutex);
            fd = conn->fd;
        }
        // A held connection is read again when its hold is lifted, which re-arms readability.
        if (fd == -1 || conn->read_holds != 0) return;
        if (draining_) {
            // Read only so that nothing unread turns the final close into a reset.
            const ssize_t n = ::read(fd, conn->recv_buffer.data(), conn->recv_buffer.size());
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            return close(false);
        }
        const ssize_t n = ::read(fd, conn->recv_buffer.data(), conn->recv_buffer.size());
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
            conn->input_cost += input_cost(length);
            frames.push_back(FrameItem{conn, std::vector<char>(frame, frame + length), length, {}});
            return true;
        };
        // A framing error reports the close like any other once a frame was taken: that frame may
        // have logged a user in, and nothing else would take the user off before the idle sweep.
        const auto refuse = [&] { return close(conn->verified); };
        // Whole frames at the front of a fresh read go out without passing through the buffer.
        while (pending_bytes.empty()) {
            size_t length = 0;
            const FrameCheck check = check_frame(fresh, fresh_len, length);
            if (check == FrameCheck::Invalid || (check == FrameCheck::Valid && !deliver(fresh, length)))
                return refuse();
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
                return refuse();
            used += length;
        }
        pending_bytes.erase(pending_bytes.begin(), pending_bytes.begin() + static_cast<std::ptrdiff_t>(used));
        processor_.Enqueue(frames);
        // The rest stays in the socket, whose window then slows the sender.
        if (conn->input_cost >= kernel_timers().max_input_bytes && HoldInput(conn)) return;
    }
}

bool EPOLLServer::MarkVerified(const ConnectionPtr& conn) {
    const zt::MutexLock lock(mutex_);
    // A connection the sweep already condemned stays condemned.
    if (!conn->is_open()) return false;
    conn->verified = true;
    pending_.erase(conn->id);
    index_[conn->id] = conn;
    return true;
}

bool EPOLLServer::Rearm(const ClientContext& conn) {
    epoll_event ev{};
    ev.events = EPOLLET | (conn.read_holds == 0 ? EPOLLIN : 0u) | (conn.send_queue.empty() ? 0u : EPOLLOUT);
    ev.data.u64 = conn.id;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, conn.fd, &ev) == 0;
}

namespace {

// A reader that lets too much pile up is treated as a failed connection: the shutdown wakes its
// worker with a hang-up, which closes it and tells the dispatcher.
bool cut_off(ClientContext& c) REQUIRES(c.send_mutex) {
    c.mark_closed();
    c.send_queue.clear();
    c.queued_bytes = 0;
    ::shutdown(c.fd, SHUT_RDWR);
    return false;
}

}  // namespace

bool EPOLLServer::SendData(const ConnectionPtr& conn, const char* data, size_t length) {
    if (!conn) return false;
    const size_t bound = kernel_timers().max_output_bytes;
    bool server_full = false;
    {
        const zt::MutexLock lock(conn->send_mutex);
        if (conn->fd == -1 || !conn->is_open()) return false;
        size_t sent = 0;
        if (conn->send_queue.empty()) {
            const ssize_t n = ::send(conn->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (n > 0) sent = static_cast<size_t>(n);
            if (sent == length) {
                // An autotuned socket takes megabytes from a reader that never reads; what it holds
                // is looked at once per step of output, not at every send.
                conn->sent_unchecked += sent;
                if (conn->sent_unchecked < output_check_step()) return true;
                conn->sent_unchecked = 0;
                if (conn->server_pid != 0 || unsent_in_socket(conn->fd) <= bound) return true;
                return cut_off(*conn);
            }
        }
        const size_t rest = length - sent;
        const bool full = conn->queued_bytes + rest + unsent_in_socket(conn->fd) > bound;
        if (full && conn->server_pid == 0) return cut_off(*conn);
        // A ztlogin server is never cut for what users send it: it takes everything, and the
        // connection that fills it is held below until it drains.
        const bool was_empty = conn->send_queue.empty();
        conn->send_queue.push_back(OutputChunk{std::vector<char>(data + sent, data + length), 0});
        conn->queued_bytes += rest;
        if (was_empty && !Rearm(*conn)) return false;
        server_full = full;
    }
    if (server_full) HoldFeeder(conn);
    return true;
}

bool EPOLLServer::HandleWrite(const ConnectionPtr& conn) {
    std::vector<std::weak_ptr<ClientContext>> waiters;
    {
        const zt::MutexLock lock(conn->send_mutex);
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
        Rearm(*conn);
        waiters.swap(conn->output_waiters);
    }
    ReleaseWaiters(waiters);
    return true;
}

bool EPOLLServer::HoldInput(const ConnectionPtr& conn) {
    const zt::MutexLock lock(conn->send_mutex);
    if (conn->fd == -1) return true;
    conn->read_holds |= kHoldInput;
    // The processing thread lifts the hold only when it sees it; one that finished in between
    // did not, so the hold is not set at all.
    if (conn->input_cost <= input_low_water()) {
        conn->read_holds &= ~kHoldInput;
        return false;
    }
    Rearm(*conn);
    return true;
}

void EPOLLServer::HoldFeeder(const ConnectionPtr& server) {
    if (t_handling == nullptr || *t_handling == nullptr || *t_handling == server) return;
    const ConnectionPtr& feeder = *t_handling;
    {
        const zt::MutexLock lock(feeder->send_mutex);
        if (feeder->fd == -1) return;
        if ((feeder->read_holds & kHoldOutput) && feeder->held_for.lock() == server) return;
        feeder->read_holds |= kHoldOutput;
        feeder->held_for = server;
        Rearm(*feeder);
    }
    // The server may have drained before the hold was set; then nobody else lifts it.
    bool waiting = false;
    {
        const zt::MutexLock lock(server->send_mutex);
        waiting = server->fd != -1 && !server->send_queue.empty();
        if (waiting) server->output_waiters.push_back(feeder);
    }
    if (!waiting) Release(feeder, kHoldOutput);
}

void EPOLLServer::Release(const ConnectionPtr& conn, ReadHold hold) {
    const zt::MutexLock lock(conn->send_mutex);
    if ((conn->read_holds & hold) == 0) return;
    conn->read_holds &= ~hold;
    if (hold == kHoldOutput) conn->held_for.reset();
    if (conn->fd != -1 && conn->read_holds == 0) Rearm(*conn);
}

void EPOLLServer::ReleaseWaiters(std::vector<std::weak_ptr<ClientContext>>& waiters) {
    for (const auto& waiter : waiters)
        if (const ConnectionPtr conn = waiter.lock()) Release(conn, kHoldOutput);
    waiters.clear();
}

void EPOLLServer::ReleaseStaleHolds(const std::vector<ConnectionPtr>& held) {
    for (const ConnectionPtr& conn : held) {
        ConnectionPtr server;
        {
            const zt::MutexLock lock(conn->send_mutex);
            server = conn->held_for.lock();
        }
        bool stale = !server || !server->is_open();
        if (!stale) {
            const zt::MutexLock lock(server->send_mutex);
            stale = server->fd == -1 || server->send_queue.empty();
        }
        if (stale) Release(conn, kHoldOutput);
    }
}

void EPOLLServer::FrameHandled(const ConnectionPtr& conn, size_t length) {
    const size_t cost = input_cost(length);
    const size_t left = conn->input_cost.fetch_sub(cost) - cost;
    if (left <= input_low_water() && (conn->read_holds & kHoldInput) != 0) Release(conn, kHoldInput);
}

void EPOLLServer::CloseClient(const ConnectionPtr& conn, bool notify) {
    if (!conn) return;
    const uint32_t id = conn->id;
    const uint32_t uid = conn->uid;
    const uint32_t login_value = conn->login_value;
    const uint32_t server_pid = conn->server_pid;
    std::vector<std::weak_ptr<ClientContext>> waiters;
    DisconnectCallback callback;
    {
        const zt::MutexLock lock(mutex_);
        callback = DetachClient(conn, notify, waiters);
    }
    // Connections held for a server that is gone are read again.
    ReleaseWaiters(waiters);
    if (!callback) return;
    // The report waits behind the connection's frames: a log-in being handled now is complete,
    // its copy to ztlogin sent, before the close takes the user off again.
    processor_.Enqueue(
        FrameItem{conn, {}, 0, [callback = std::move(callback), id, uid, login_value, server_pid] {
                      t_handling = nullptr;  // a close holds no one back
                      callback(id, uid, login_value, server_pid);
                  }});
}

EPOLLServer::DisconnectCallback EPOLLServer::DetachClient(
    const ConnectionPtr& conn, bool notify, std::vector<std::weak_ptr<ClientContext>>& waiters) {
    bool was_open = false;
    {
        const zt::MutexLock send_lock(conn->send_mutex);
        waiters.swap(conn->output_waiters);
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
    if (conn->verified)
        index_.erase(conn->id);
    else
        pending_.erase(conn->id);
    // Only the close that shut the socket reports it, so a connection is reported once.
    if (notify && was_open && disconnect_callback_) return disconnect_callback_;
    return nullptr;
}

void EPOLLServer::SweepThread() {
    zt::MutexLock lock(sweep_mutex_);
    while (running_) {
        const auto due =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kernel_timers().pending_sweep_ms);
        while (running_) {
            if (sweep_wake_.waitUntil(sweep_mutex_, due) == std::cv_status::timeout) break;
        }
        if (!running_) return;
        lock.unlock();
        SweepPending();
        lock.lock();
    }
}

void EPOLLServer::SweepPending() {
    std::vector<ConnectionPtr> expired;
    std::vector<ConnectionPtr> held;
    {
        const zt::MutexLock lock(mutex_);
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
        std::erase_if(index_, [&held](const auto& entry) {
            const ConnectionPtr conn = entry.second.lock();
            if (conn && (conn->read_holds & kHoldOutput) != 0) held.push_back(conn);
            return !conn;
        });
    }
    ReleaseStaleHolds(held);
    // A worker may be reading one of these right now, so the socket is only shut down here; the
    // descriptor is closed by that worker or by the last holder.
    for (const ConnectionPtr& conn : expired) {
        const zt::MutexLock send_lock(conn->send_mutex);
        conn->mark_closed();
        if (conn->fd != -1) ::shutdown(conn->fd, SHUT_RDWR);
    }
}
