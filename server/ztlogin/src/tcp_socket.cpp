#include "ztlogin/src/tcp_socket.h"

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>

#include "common/mutex.h"
#include "protocol/ptl_command.h"
#include "protocol/ptl_frame.h"
#include "protocol/ptl_imp_heartbeat.h"
#include "web/log.h"
#include "ztlogin/src/ring_buffer.h"

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr std::chrono::milliseconds SOCKET_POLL_MS{5};
constexpr std::chrono::milliseconds PUMP_POLL_MS{1};
// Bad steps in a row after which the cutter gives the buffered bytes up.
constexpr int kMaxBadSteps = 100;

int64_t ticks(Clock::time_point t) {
    return t.time_since_epoch().count();
}
Clock::time_point fromTicks(int64_t n) {
    return Clock::time_point(Clock::duration(n));
}

enum class LinkState { down, connecting, up };

}  // namespace

struct Ttcp_socket::Impl {
    explicit Impl(Ttcp_socket_options o)
        : options(o), ring(std::max<std::size_t>(o.receive_size, 2 * ptl_max_length)) {}

    // ---- state shared between threads ----
    const Ttcp_socket_options options;
    std::atomic<bool> running{false};
    // The one record of the link's life: written on the I/O thread, read by any.
    std::atomic<LinkState> state{LinkState::down};
    // Set by connectToServer, cleared by disconnect: whether a lost link is to be rebuilt.
    std::atomic<bool> want_connected{false};
    std::atomic<bool> backpressure{false};
    std::atomic<bool> writing{false};
    std::atomic<bool> silence_check{false};
    std::atomic<bool> relogin_pending{false};
    std::atomic<bool> pump_posted{false};
    // Raised whenever the socket is closed; completions of an older generation are ignored.
    std::atomic<uint64_t> generation{0};
    std::atomic<int64_t> last_receive{ticks(Clock::now())};
    std::atomic<int64_t> next_heartbeat{ticks(Clock::now())};
    std::atomic<int64_t> next_check{ticks(Clock::now())};
    std::atomic<int64_t> relogin_at{ticks(Clock::now())};
    // Heartbeats written on the current connection and their echoes received; both start at 0 with
    // each connection, on the I/O thread.
    std::atomic<uint64_t> beats_written{0};
    std::atomic<uint64_t> beats_echoed{0};

    mutable zt::Mutex host_mutex;
    std::string host GUARDED_BY(host_mutex);
    uint16_t port GUARDED_BY(host_mutex) = 0;

    struct Queued {
        std::vector<uint8_t> bytes;
        Clock::time_point at;
    };
    mutable zt::Mutex send_mutex;
    zt::CondVar send_cv;
    std::deque<Queued> queue GUARDED_BY(send_mutex);
    std::size_t queued_bytes GUARDED_BY(send_mutex) = 0;
    // Frames dropped by the outage bounds since the link was last up.
    std::size_t outage_dropped GUARDED_BY(send_mutex) = 0;

    // Recursive: a callback may disconnect, and the close then runs the disconnected callback on the
    // same thread, under the lock that the first callback still holds.
    zt::RecursiveMutex callback_mutex;
    ConnectedCallback on_connected GUARDED_BY(callback_mutex);
    DisconnectedCallback on_disconnected GUARDED_BY(callback_mutex);
    DataReceivedCallback on_data GUARDED_BY(callback_mutex);
    FramesDrainedCallback on_drained GUARDED_BY(callback_mutex);
    ErrorCallback on_error GUARDED_BY(callback_mutex);
    NetworkBrokenCallback on_broken GUARDED_BY(callback_mutex);
    // Flow control is raised by any sending thread, also while the I/O thread sits in a data callback
    // that waits for that thread (a database answer that sends); so it has a lock of its own.
    // Recursive: the flow callback may send, and a send that fills the queue raises flow control
    // again on the same thread.
    zt::RecursiveMutex flow_mutex;
    FlowControlCallback on_flow GUARDED_BY(flow_mutex);

    // Only for the timer thread's wait, so that a stop wakes it.
    zt::Mutex stop_mutex;
    zt::CondVar stop_cv;

    // ---- I/O thread only ----
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    tcp::resolver resolver{io};
    asio::steady_timer connect_timer{io};
    std::shared_ptr<tcp::socket> socket;
    Clock::time_point attempt_start{};

    // Guards the ring, the frame and the cutter.
    zt::Mutex receive_mutex;
    RingBuffer ring GUARDED_BY(receive_mutex);
    // The frame handed to the data callback, reused: it only lives for the callback's run.
    std::vector<uint8_t> received_frame GUARDED_BY(receive_mutex);

    std::thread io_thread;
    std::thread pump_thread;
    std::thread timer_thread;

    bool isUp() const { return state == LinkState::up; }

    // Where only the I/O thread may go. Without a running thread the caller stands in for it.
    void assertInIo() {
        if (running && !io.get_executor().running_in_this_thread()) {
            web::logFatal("the kernel link's I/O state was touched outside its I/O thread");
            std::abort();
        }
    }

    // ---- callbacks ----
    // The slot is named by member, so that it is read under the callback lock.
    template <typename Slot, typename... Args>
    void invoke(Slot Impl::*slot, Args&&... args) {
        const zt::RecursiveMutexLock lock(callback_mutex);
        const Slot& callback = this->*slot;
        if (!callback) return;
        try {
            callback(std::forward<Args>(args)...);
        } catch (const std::exception& e) {
            std::cerr << "Kernel link callback failed: " << e.what() << std::endl;
        }
    }

    void notifyFlow(bool blocked) {
        const zt::RecursiveMutexLock lock(flow_mutex);
        if (!on_flow) return;
        try {
            on_flow(blocked);
        } catch (const std::exception& e) {
            std::cerr << "Kernel link callback failed: " << e.what() << std::endl;
        }
    }

    // ---- threads ----
    void runIo() {
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception& e) {
                std::cerr << "Kernel link I/O error: " << e.what() << std::endl;
            }
        }
    }

    void runPump() {
        while (running) {
            bool pending = false;
            {
                const zt::MutexLock lock(send_mutex);
                send_cv.waitFor(send_mutex, PUMP_POLL_MS);
                pending = !queue.empty();
            }
            if (pending && isUp() && !writing && !pump_posted.exchange(true)) {
                asio::post(io, [this] {
                    pump_posted = false;
                    processSendQueue();
                });
            }
        }
    }

    void runTimer() {
        while (running) {
            const auto now = Clock::now();
            if (isUp()) {
                if (now >= fromTicks(next_heartbeat)) {
                    sendHeartbeat();
                    next_heartbeat = ticks(now + options.heartbeat_interval);
                }
                if (now >= fromTicks(next_check)) {
                    checkHeartbeatTimeout(now);
                    next_check = ticks(now + options.silence_check_interval);
                }
            } else {
                // Frames of an outage that outlive the bound go now, not only when the next one is sent.
                const zt::MutexLock lock(send_mutex);
                if (!isUp()) trimOutage(now);
            }
            if (relogin_pending && now >= fromTicks(relogin_at) && relogin_pending.exchange(false)) {
                asio::post(io, [this] { reloginServer(); });
            }
            const zt::MutexLock lock(stop_mutex);
            const auto due = Clock::now() + SOCKET_POLL_MS;
            while (running) {
                if (stop_cv.waitUntil(stop_mutex, due) == std::cv_status::timeout) break;
            }
        }
    }

    // Runs fn on the I/O thread and waits for it; inline when already there or no thread runs.
    template <typename Fn>
    void runOnIo(Fn fn) {
        if (!running || io.get_executor().running_in_this_thread()) {
            fn();
            return;
        }
        std::promise<void> done;
        auto finished = done.get_future();
        asio::post(io, [&] {
            fn();
            done.set_value();
        });
        while (finished.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
            if (io.stopped()) return;
        }
    }

    // ---- link state (I/O thread) ----
    void scheduleReconnect(Clock::time_point at) {
        assertInIo();
        if (!want_connected || relogin_pending) return;
        relogin_at = ticks(at);
        relogin_pending = true;
    }

    // Closes the current socket; every completion still pending for it becomes stale.
    void closeLink(bool report_down) {
        assertInIo();
        ++generation;
        connect_timer.cancel();
        resolver.cancel();
        if (socket) {
            asio::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        }
        writing = false;
        const bool was_up = state.exchange(LinkState::down) == LinkState::up;
        if (was_up && report_down) invoke(&Impl::on_disconnected);
    }

    // A fatal error or the end of the connection: down first, then the reconnect.
    void linkLost(const std::string& error) {
        assertInIo();
        closeLink(true);
        if (!error.empty()) invoke(&Impl::on_error, error);
        scheduleReconnect(Clock::now() + options.reconnect_delay);
    }

    void connectFailed(const std::string& error) {
        assertInIo();
        closeLink(false);
        invoke(&Impl::on_error, error);
        // Counted from the attempt's start: an attempt that timed out is followed at once.
        scheduleReconnect(std::max(Clock::now(), attempt_start + options.reconnect_delay));
    }

    void doConnect() {
        assertInIo();
        if (!want_connected) return;
        closeLink(true);
        std::string h;
        uint16_t p = 0;
        {
            const zt::MutexLock lock(host_mutex);
            h = host;
            p = port;
        }
        std::cout << "[Connecting] Host: " << h << ", Port: " << p << std::endl;
        const uint64_t gen = ++generation;
        attempt_start = Clock::now();
        state = LinkState::connecting;
        try {
            socket = std::make_shared<tcp::socket>(io);
            connect_timer.expires_after(options.connect_timeout);
            connect_timer.async_wait([this, gen](const asio::error_code& ec) {
                if (ec || gen != generation || state != LinkState::connecting) return;
                connectFailed("Failed to connect: " + asio::error_code(asio::error::timed_out).message());
            });
            resolver.async_resolve(
                h, std::to_string(p),
                [this, gen, sock = socket](const asio::error_code& ec, tcp::resolver::results_type results) {
                    if (gen != generation) return;
                    if (ec) {
                        connectFailed("Exception during connect: " + ec.message());
                        return;
                    }
                    asio::async_connect(*sock, results,
                                        [this, gen, sock](const asio::error_code& ec2, const tcp::endpoint&) {
                                            if (gen != generation) return;
                                            if (ec2) {
                                                connectFailed("Failed to connect: " + ec2.message());
                                                return;
                                            }
                                            onConnected(gen);
                                        });
                });
        } catch (const std::exception& e) {
            connectFailed(std::string("Exception during connect: ") + e.what());
        }
    }

    void reloginServer() {
        assertInIo();
        if (!want_connected || state != LinkState::down) return;
        doConnect();
    }

    void onConnected(uint64_t gen) {
        assertInIo();
        connect_timer.cancel();
        {
            // Bytes left from an older connection belong to no frame of this one.
            const zt::MutexLock lock(receive_mutex);
            ring.reset();
        }
        relogin_pending = false;
        const auto at = Clock::now();
        const auto now = ticks(at);
        next_heartbeat = now;
        next_check = now;
        last_receive = now;
        beats_written = 0;
        beats_echoed = 0;
        std::size_t dropped = 0;
        {
            // Up under the send lock, after the last trim: the connected callback's log-in frame is
            // queued on an up link and no trim can take it.
            const zt::MutexLock lock(send_mutex);
            trimOutage(at);
            dropped = std::exchange(outage_dropped, 0);
            state = LinkState::up;
        }
        reportOutageDrops(dropped);
        invoke(&Impl::on_connected);
        if (gen == generation) startReceive(gen);
        processSendQueue();
    }

    // ---- receiving (I/O thread) ----
    // Reads land in the ring's free room itself: no buffer per read, and never more than the ring
    // can take, so no received byte is dropped. Only this thread writes the ring, and only one read
    // is in flight, so the room stays free until the read completes.
    void startReceive(uint64_t gen) {
        assertInIo();
        if (!socket || !socket->is_open()) return;
        RingBuffer::Spans room;
        {
            const zt::MutexLock lock(receive_mutex);
            room = ring.writableSpans();
        }
        const std::array<asio::mutable_buffer, 2> spans{asio::buffer(room.first, room.first_size),
                                                        asio::buffer(room.second, room.second_size)};
        socket->async_read_some(spans, [this, gen, sock = socket](const asio::error_code& ec, std::size_t n) {
            onReceive(gen, ec, n);
        });
    }

    void onReceive(uint64_t gen, const asio::error_code& ec, std::size_t n) {
        assertInIo();
        if (gen != generation) return;
        if (ec) {
            if (ec == asio::error::eof || ec == asio::error::connection_reset) {
                linkLost("");
            } else {
                linkLost("Receive error: " + ec.message());
            }
            return;
        }
        last_receive = ticks(Clock::now());
        {
            const zt::MutexLock lock(receive_mutex);
            ring.commit(n);
            processIncomingData(gen);
        }
        if (gen == generation) startReceive(gen);
    }

    // Cuts whole frames off the ring; skips 1 byte for wrong marks and 6 for a bad length or
    // trailer, and gives everything up after too many bad steps in a row.
    void processIncomingData(uint64_t gen) REQUIRES(receive_mutex) {
        assertInIo();
        int bad = 0;
        bool delivered = false;
        uint8_t head[ptl_head_size];
        while (gen == generation && ring.readableSize() >= ptl_min_length && bad < kMaxBadSteps) {
            ring.peek(head, sizeof head);
            if (std::memcmp(head + 2, ptl_head_marks, 4) != 0) {
                ring.consume(1);
                ++bad;
                continue;
            }
            const std::size_t length = ptl_frame_length(head, sizeof head);
            if (length < ptl_min_length || length > ptl_max_length) {
                ring.consume(6);
                ++bad;
                continue;
            }
            if (ring.readableSize() < length) break;
            received_frame.resize(length);
            ring.peek(received_frame.data(), length);
            if (std::memcmp(received_frame.data() + length - 4, ptl_tail_marks, 4) != 0) {
                ring.consume(6);
                ++bad;
                continue;
            }
            ring.consume(length);
            bad = 0;
            const bool echo = ptl_frame_command(received_frame.data(), length) == ptl_cmd::heartbeat;
            invoke(&Impl::on_data, received_frame);
            delivered = true;
            if (echo) {
                ++beats_echoed;
                send_cv.notify_all();
            }
        }
        if (bad >= kMaxBadSteps) ring.reset();
        if (delivered) invoke(&Impl::on_drained);
    }

    // ---- sending ----
    void processSendQueue() {
        assertInIo();
        if (state != LinkState::up || !socket || !socket->is_open() || writing) return;
        auto frame = std::make_shared<std::vector<uint8_t>>();
        bool release = false;
        {
            const zt::MutexLock lock(send_mutex);
            if (queue.empty()) return;
            *frame = std::move(queue.front().bytes);
            queue.pop_front();
            queued_bytes -= frame->size();
            writing = true;
            if (ptl_frame_command(frame->data(), frame->size()) == ptl_cmd::heartbeat) ++beats_written;
            release = backpressure && queue.size() < options.queue_limit / 2;
        }
        if (release && backpressure.exchange(false)) notifyFlow(false);
        const uint64_t gen = generation;
        try {
            asio::async_write(*socket, asio::buffer(*frame),
                              [this, gen, frame, sock = socket](const asio::error_code& ec, std::size_t) {
                                  handleSend(gen, ec);
                              });
        } catch (const std::exception& e) {
            writing = false;
            linkLost(std::string("Send exception: ") + e.what());
        }
    }

    void handleSend(uint64_t gen, const asio::error_code& ec) {
        assertInIo();
        if (gen != generation) return;
        writing = false;
        send_cv.notify_all();
        if (ec) {
            // Part of the frame may have gone out: the stream cannot be continued.
            linkLost("Send error: " + ec.message());
            return;
        }
        processSendQueue();
    }

    void enqueue(const void* bytes, int length, bool first) {
        if (bytes == nullptr || length <= 0) return;
        const auto* p = static_cast<const uint8_t*>(bytes);
        const auto now = Clock::now();
        bool full = false;
        {
            const zt::MutexLock lock(send_mutex);
            if (isUp()) {
                if (first) {
                    queue.push_front({std::vector<uint8_t>(p, p + length), now});
                } else if (queue.size() < options.queue_limit) {
                    queue.push_back({std::vector<uint8_t>(p, p + length), now});
                } else {
                    full = true;
                }
                if (!full) queued_bytes += static_cast<std::size_t>(length);
            } else if (want_connected && !first) {
                // The link is coming back: the frame waits, and the oldest go past the bounds.
                queue.push_back({std::vector<uint8_t>(p, p + length), now});
                queued_bytes += static_cast<std::size_t>(length);
                trimOutage(now);
            } else {
                return;
            }
        }
        send_cv.notify_all();
        if (full && !backpressure.exchange(true)) notifyFlow(true);
    }

    // While the link is down, drops the oldest frames until the queue keeps its bounds.
    void trimOutage(Clock::time_point now) REQUIRES(send_mutex) {
        while (!queue.empty() &&
               (now - queue.front().at > options.outage_max_age || queued_bytes > options.outage_max_bytes ||
                queue.size() > options.queue_limit)) {
            queued_bytes -= queue.front().bytes.size();
            queue.pop_front();
            ++outage_dropped;
        }
    }

    // One line per outage that lost frames, when the link is back or stopped.
    void reportOutageDrops(std::size_t dropped) const {
        if (dropped == 0) return;
        web::logWarn("Kernel link: " + std::to_string(dropped) +
                     " frames queued while the link was down were dropped (older than " +
                     std::to_string(options.outage_max_age.count()) + " ms, or beyond " +
                     std::to_string(options.outage_max_bytes) + " bytes or " +
                     std::to_string(options.queue_limit) + " frames)");
    }

    // ---- timer thread ----
    void sendHeartbeat() {
        if (!isUp()) return;
        Tptl_imp_heartbeat_pack beat(ptl_cmd::heartbeat, 64);
        beat.uid = 0;
        beat.pack();
        beat.Done();
        const uint16_t length = beat.GetPosition();
        enqueue(beat.GetBuffer(), length, false);
    }

    void checkHeartbeatTimeout(Clock::time_point now) {
        if (!silence_check || now - fromTicks(last_receive) <= options.silence_limit) return;
        const uint64_t gen = generation;
        asio::post(io, [this, gen] {
            if (gen != generation || state != LinkState::up) return;
            if (Clock::now() - fromTicks(last_receive) <= options.silence_limit) return;
            linkLost("");
        });
    }
};

Ttcp_socket::Ttcp_socket(Ttcp_socket_options options) : impl(std::make_unique<Impl>(options)) {}

Ttcp_socket::~Ttcp_socket() {
    stop();
}

void Ttcp_socket::start() {
    Impl& d = *impl;
    if (d.running.exchange(true)) return;
    d.io.restart();
    d.work.emplace(asio::make_work_guard(d.io));
    d.io_thread = std::thread([&d] { d.runIo(); });
    d.pump_thread = std::thread([&d] { d.runPump(); });
    d.timer_thread = std::thread([&d] { d.runTimer(); });
}

void Ttcp_socket::stop() {
    Impl& d = *impl;
    if (!d.running) return;
    disconnect();
    {
        const zt::MutexLock lock(d.stop_mutex);
        d.running = false;
    }
    d.stop_cv.notify_all();
    d.send_cv.notify_all();
    d.work.reset();
    d.io.stop();
    for (std::thread* t : {&d.io_thread, &d.pump_thread, &d.timer_thread}) {
        if (t->joinable()) t->join();
    }
    std::size_t dropped = 0;
    {
        const zt::MutexLock lock(d.send_mutex);
        dropped = std::exchange(d.outage_dropped, 0);
    }
    d.reportOutageDrops(dropped);
}

void Ttcp_socket::connectToServer(const std::string& host, uint16_t port) {
    Impl& d = *impl;
    {
        const zt::MutexLock lock(d.host_mutex);
        d.host = host;
        d.port = port;
    }
    start();
    d.want_connected = true;
    asio::post(d.io, [&d] { d.doConnect(); });
}

void Ttcp_socket::disconnect() {
    Impl& d = *impl;
    d.want_connected = false;
    d.relogin_pending = false;
    d.runOnIo([&d] { d.closeLink(false); });
}

bool Ttcp_socket::isConnected() const {
    return impl->isUp();
}

void Ttcp_socket::sendData(const void* bytes, int length) {
    impl->enqueue(bytes, length, false);
}

void Ttcp_socket::sendDataFirst(const void* bytes, int length) {
    impl->enqueue(bytes, length, true);
}

std::size_t Ttcp_socket::queuedFrames() const {
    const zt::MutexLock lock(impl->send_mutex);
    return impl->queue.size();
}

bool Ttcp_socket::flush(Clock::time_point deadline) {
    Impl& d = *impl;
    const zt::MutexLock lock(d.send_mutex);
    // Short slices: `writing` is cleared on the I/O thread without this lock.
    for (;;) {
        if (d.queue.empty() && !d.writing) return true;
        // A kernel that is gone takes nothing more: a stop does not wait for it to come back.
        if (!d.isUp()) return false;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        d.send_cv.waitUntil(d.send_mutex, std::min(deadline, now + SOCKET_POLL_MS));
    }
}

bool Ttcp_socket::awaitEchoes(Clock::time_point deadline) {
    Impl& d = *impl;
    if (!d.isUp()) return false;
    const uint64_t gen = d.generation;
    d.sendHeartbeat();
    if (!flush(deadline) || gen != d.generation) return false;
    const uint64_t target = d.beats_written;
    const zt::MutexLock lock(d.send_mutex);
    for (;;) {
        if (gen != d.generation || !d.isUp()) return false;
        if (d.beats_echoed >= target) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        d.send_cv.waitUntil(d.send_mutex, std::min(deadline, now + SOCKET_POLL_MS));
    }
}

void Ttcp_socket::setConnectedCallback(ConnectedCallback callback) {
    const zt::RecursiveMutexLock lock(impl->callback_mutex);
    impl->on_connected = std::move(callback);
}

void Ttcp_socket::setDisconnectedCallback(DisconnectedCallback callback) {
    const zt::RecursiveMutexLock lock(impl->callback_mutex);
    impl->on_disconnected = std::move(callback);
}

void Ttcp_socket::setDataReceivedCallback(DataReceivedCallback callback) {
    const zt::RecursiveMutexLock lock(impl->callback_mutex);
    impl->on_data = std::move(callback);
}

void Ttcp_socket::setFramesDrainedCallback(FramesDrainedCallback callback) {
    const zt::RecursiveMutexLock lock(impl->callback_mutex);
    impl->on_drained = std::move(callback);
}

void Ttcp_socket::setErrorCallback(ErrorCallback callback) {
    const zt::RecursiveMutexLock lock(impl->callback_mutex);
    impl->on_error = std::move(callback);
}

void Ttcp_socket::setNetworkBrokenCallback(NetworkBrokenCallback callback) {
    const zt::RecursiveMutexLock lock(impl->callback_mutex);
    impl->on_broken = std::move(callback);
}

void Ttcp_socket::setFlowControlCallback(FlowControlCallback callback) {
    const zt::RecursiveMutexLock lock(impl->flow_mutex);
    impl->on_flow = std::move(callback);
}

void Ttcp_socket::setHasHeartbeatBack(bool enabled) {
    impl->silence_check = enabled;
}

std::string Ttcp_socket::getConnectedHost() const {
    const zt::MutexLock lock(impl->host_mutex);
    return impl->host;
}

uint16_t Ttcp_socket::getConnectedPort() const {
    const zt::MutexLock lock(impl->host_mutex);
    return impl->port;
}
