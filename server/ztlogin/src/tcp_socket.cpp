#include "ztlogin/src/tcp_socket.h"

#include <array>
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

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
    std::atomic<bool> connected{false};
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

    mutable std::mutex host_mutex;
    std::string host;
    uint16_t port = 0;

    struct Queued {
        std::vector<uint8_t> bytes;
        Clock::time_point at;
    };
    mutable std::mutex send_mutex;
    std::condition_variable send_cv;
    std::deque<Queued> queue;      // guarded by send_mutex
    std::size_t queued_bytes = 0;  // guarded by send_mutex
    // Frames dropped by the outage bounds since the link was last up; guarded by send_mutex.
    std::size_t outage_dropped = 0;

    std::recursive_mutex callback_mutex;
    ConnectedCallback on_connected;
    DisconnectedCallback on_disconnected;
    DataReceivedCallback on_data;
    ErrorCallback on_error;
    NetworkBrokenCallback on_broken;
    // Flow control is raised by any sending thread, also while the I/O thread sits in a data callback
    // that waits for that thread (a database answer that sends); so it has a lock of its own.
    std::recursive_mutex flow_mutex;
    FlowControlCallback on_flow;

    std::mutex stop_mutex;
    std::condition_variable stop_cv;

    // ---- I/O thread only ----
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    tcp::resolver resolver{io};
    asio::steady_timer connect_timer{io};
    std::shared_ptr<tcp::socket> socket;
    Clock::time_point attempt_start{};

    std::mutex receive_mutex;  // guards the ring, the frame and the cutter
    RingBuffer ring;
    // The frame handed to the data callback, reused: it only lives for the callback's run.
    std::vector<uint8_t> received_frame;

    std::thread io_thread;
    std::thread pump_thread;
    std::thread timer_thread;

    // ---- callbacks ----
    template <typename Slot, typename... Args>
    void invoke(Slot& slot, Args&&... args) {
        const std::lock_guard lock(callback_mutex);
        if (!slot) return;
        try {
            slot(std::forward<Args>(args)...);
        } catch (const std::exception& e) {
            std::cerr << "Kernel link callback failed: " << e.what() << std::endl;
        }
    }

    void notifyFlow(bool blocked) {
        const std::lock_guard lock(flow_mutex);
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
                std::unique_lock lock(send_mutex);
                send_cv.wait_for(lock, PUMP_POLL_MS);
                pending = !queue.empty();
            }
            if (pending && connected && !writing && !pump_posted.exchange(true)) {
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
            if (connected) {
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
                const std::lock_guard lock(send_mutex);
                if (!connected) trimOutage(now);
            }
            if (relogin_pending && now >= fromTicks(relogin_at) && relogin_pending.exchange(false)) {
                asio::post(io, [this] { reloginServer(); });
            }
            std::unique_lock lock(stop_mutex);
            stop_cv.wait_for(lock, SOCKET_POLL_MS, [this] { return !running; });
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
        if (!want_connected || relogin_pending) return;
        relogin_at = ticks(at);
        relogin_pending = true;
    }

    // Closes the current socket; every completion still pending for it becomes stale.
    void closeLink(bool report_down) {
        ++generation;
        connect_timer.cancel();
        resolver.cancel();
        if (socket) {
            asio::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        }
        writing = false;
        connected = false;
        const bool was_up = state.exchange(LinkState::down) == LinkState::up;
        if (was_up && report_down) invoke(on_disconnected);
    }

    // A fatal error or the end of the connection: down first, then the reconnect.
    void linkLost(const std::string& error) {
        closeLink(true);
        if (!error.empty()) invoke(on_error, error);
        scheduleReconnect(Clock::now() + options.reconnect_delay);
    }

    void connectFailed(const std::string& error) {
        closeLink(false);
        invoke(on_error, error);
        // Counted from the attempt's start: an attempt that timed out is followed at once.
        scheduleReconnect(std::max(Clock::now(), attempt_start + options.reconnect_delay));
    }

    void doConnect() {
        if (!want_connected) return;
        closeLink(true);
        std::string h;
        uint16_t p = 0;
        {
            const std::lock_guard lock(host_mutex);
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
        if (!want_connected || state != LinkState::down) return;
        doConnect();
    }

    void onConnected(uint64_t gen) {
        connect_timer.cancel();
        {
            // Bytes left from an older connection belong to no frame of this one.
            const std::lock_guard lock(receive_mutex);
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
            const std::lock_guard lock(send_mutex);
            trimOutage(at);
            dropped = std::exchange(outage_dropped, 0);
            state = LinkState::up;
            connected = true;
        }
        reportOutageDrops(dropped);
        invoke(on_connected);
        if (gen == generation) startReceive(gen);
        processSendQueue();
    }

    // ---- receiving (I/O thread) ----
    // Reads land in the ring's free room itself: no buffer per read, and never more than the ring
    // can take, so no received byte is dropped. Only this thread writes the ring, and only one read
    // is in flight, so the room stays free until the read completes.
    void startReceive(uint64_t gen) {
        if (!socket || !socket->is_open()) return;
        RingBuffer::Spans room;
        {
            const std::lock_guard lock(receive_mutex);
            room = ring.writableSpans();
        }
        const std::array<asio::mutable_buffer, 2> spans{asio::buffer(room.first, room.first_size),
                                                        asio::buffer(room.second, room.second_size)};
        socket->async_read_some(spans, [this, gen, sock = socket](const asio::error_code& ec, std::size_t n) {
            onReceive(gen, ec, n);
        });
    }

    void onReceive(uint64_t gen, const asio::error_code& ec, std::size_t n) {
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
            const std::lock_guard lock(receive_mutex);
            ring.commit(n);
            processIncomingData(gen);
        }
        if (gen == generation) startReceive(gen);
    }

    // Cuts whole frames off the ring; skips 1 byte for wrong marks and 6 for a bad length or
    // trailer, and gives everything up after too many bad steps in a row.
    void processIncomingData(uint64_t gen) {
        int bad = 0;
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
            invoke(on_data, received_frame);
            if (echo) {
                ++beats_echoed;
                send_cv.notify_all();
            }
        }
        if (bad >= kMaxBadSteps) ring.reset();
    }

    // ---- sending ----
    void processSendQueue() {
        if (state != LinkState::up || !socket || !socket->is_open() || writing) return;
        auto frame = std::make_shared<std::vector<uint8_t>>();
        bool release = false;
        {
            const std::lock_guard lock(send_mutex);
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
            const std::lock_guard lock(send_mutex);
            if (connected) {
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

    // While the link is down, drops the oldest frames until the queue keeps its bounds. Under send_mutex.
    void trimOutage(Clock::time_point now) {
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
        if (!connected) return;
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
        const std::lock_guard lock(d.stop_mutex);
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
        const std::lock_guard lock(d.send_mutex);
        dropped = std::exchange(d.outage_dropped, 0);
    }
    d.reportOutageDrops(dropped);
}

void Ttcp_socket::connectToServer(const std::string& host, uint16_t port) {
    Impl& d = *impl;
    {
        const std::lock_guard lock(d.host_mutex);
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
    return impl->connected;
}

void Ttcp_socket::sendData(const void* bytes, int length) {
    impl->enqueue(bytes, length, false);
}

void Ttcp_socket::sendDataFirst(const void* bytes, int length) {
    impl->enqueue(bytes, length, true);
}

std::size_t Ttcp_socket::queuedFrames() const {
    const std::lock_guard lock(impl->send_mutex);
    return impl->queue.size();
}

bool Ttcp_socket::flush(Clock::time_point deadline) {
    Impl& d = *impl;
    std::unique_lock lock(d.send_mutex);
    // Short slices: `writing` is cleared on the I/O thread without this lock.
    for (;;) {
        if (!d.want_connected) return d.queue.empty() && !d.writing;
        if (d.queue.empty() && !d.writing) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        d.send_cv.wait_until(lock, std::min(deadline, now + SOCKET_POLL_MS));
    }
}

bool Ttcp_socket::awaitEchoes(Clock::time_point deadline) {
    Impl& d = *impl;
    if (!d.connected) return false;
    const uint64_t gen = d.generation;
    d.sendHeartbeat();
    if (!flush(deadline) || gen != d.generation) return false;
    const uint64_t target = d.beats_written;
    std::unique_lock lock(d.send_mutex);
    for (;;) {
        if (gen != d.generation || !d.connected) return false;
        if (d.beats_echoed >= target) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        d.send_cv.wait_until(lock, std::min(deadline, now + SOCKET_POLL_MS));
    }
}

void Ttcp_socket::setConnectedCallback(ConnectedCallback callback) {
    const std::lock_guard lock(impl->callback_mutex);
    impl->on_connected = std::move(callback);
}

void Ttcp_socket::setDisconnectedCallback(DisconnectedCallback callback) {
    const std::lock_guard lock(impl->callback_mutex);
    impl->on_disconnected = std::move(callback);
}

void Ttcp_socket::setDataReceivedCallback(DataReceivedCallback callback) {
    const std::lock_guard lock(impl->callback_mutex);
    impl->on_data = std::move(callback);
}

void Ttcp_socket::setErrorCallback(ErrorCallback callback) {
    const std::lock_guard lock(impl->callback_mutex);
    impl->on_error = std::move(callback);
}

void Ttcp_socket::setNetworkBrokenCallback(NetworkBrokenCallback callback) {
    const std::lock_guard lock(impl->callback_mutex);
    impl->on_broken = std::move(callback);
}

void Ttcp_socket::setFlowControlCallback(FlowControlCallback callback) {
    const std::lock_guard lock(impl->flow_mutex);
    impl->on_flow = std::move(callback);
}

void Ttcp_socket::setHasHeartbeatBack(bool enabled) {
    impl->silence_check = enabled;
}

std::string Ttcp_socket::getConnectedHost() const {
    const std::lock_guard lock(impl->host_mutex);
    return impl->host;
}

uint16_t Ttcp_socket::getConnectedPort() const {
    const std::lock_guard lock(impl->host_mutex);
    return impl->port;
}
