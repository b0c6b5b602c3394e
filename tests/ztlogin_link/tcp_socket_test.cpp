// The link's transport against the scripted test kernel: framing, queue, heartbeats, silence and
// reconnects, with the link's intervals shortened.
#include "ztlogin/src/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "kernel_user.h"
#include "test_kernel.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using zt::test::Bytes;
using zt::test::frame;
using zt::test::FrameWriter;
using zt::test::TestKernel;

constexpr uint32_t kHeartbeat = zt::test::cmd::heartbeat;

Ttcp_socket_options quiet() {
    Ttcp_socket_options o;
    o.heartbeat_interval = 10min;
    o.reconnect_delay = 100ms;
    o.connect_timeout = 1s;
    return o;
}

// What the link hands up, collected for the test thread.
class Received {
  public:
    void attach(Ttcp_socket& socket) {
        socket.setDataReceivedCallback([this](const std::vector<uint8_t>& f) {
            const std::lock_guard lock(mutex_);
            frames_.push_back(f);
            changed_.notify_all();
        });
        socket.setConnectedCallback([this] {
            const std::lock_guard lock(mutex_);
            ++connects_;
            changed_.notify_all();
        });
        socket.setDisconnectedCallback([this] {
            const std::lock_guard lock(mutex_);
            ++disconnects_;
            changed_.notify_all();
        });
        socket.setErrorCallback([this](const std::string& text) {
            const std::lock_guard lock(mutex_);
            errors_.push_back(text);
            changed_.notify_all();
        });
    }
    bool waitFrames(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
    }
    bool waitConnects(int n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return connects_ >= n; });
    }
    bool waitErrors(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return errors_.size() >= n; });
    }
    std::vector<Bytes> frames() {
        const std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<std::string> errors() {
        const std::lock_guard lock(mutex_);
        return errors_;
    }
    int connects() {
        const std::lock_guard lock(mutex_);
        return connects_;
    }
    int disconnects() {
        const std::lock_guard lock(mutex_);
        return disconnects_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> frames_;
    std::vector<std::string> errors_;
    int connects_ = 0;
    int disconnects_ = 0;
};

std::vector<Bytes> withoutHeartbeats(const std::vector<Bytes>& frames) {
    std::vector<Bytes> out;
    for (const auto& f : frames) {
        if (zt::test::commandOf(f) != kHeartbeat) out.push_back(f);
    }
    return out;
}

Bytes numbered(uint32_t n, std::size_t filler = 0) {
    return frame(20230602, FrameWriter().u16(201).u32(n).raw(Bytes(filler, 0x55)));
}

class LinkSocket : public ::testing::Test {
  protected:
    void connect(Ttcp_socket_options options = quiet()) {
        socket = std::make_unique<Ttcp_socket>(options);
        received.attach(*socket);
        socket->connectToServer("127.0.0.1", kernel.port());
        ASSERT_TRUE(received.waitConnects(1, 10s));
        ASSERT_TRUE(kernel.waitConnections(1, 10s));
    }
    // Frames far beyond what the socket buffers of both sides take, handed to the link; as sent.
    std::vector<Bytes> queueMoreThanTheSocketsTake() {
        std::vector<Bytes> sent;
        for (uint32_t i = 0; i < 400; ++i) {
            sent.push_back(numbered(i, 32000));
            socket->sendData(sent.back().data(), static_cast<int>(sent.back().size()));
        }
        return sent;
    }

    TestKernel kernel;
    Received received;
    std::unique_ptr<Ttcp_socket> socket;
};

TEST_F(LinkSocket, CutsFramesFromArbitraryChunks) {
    // No echo: it would land between the chunks of the stream.
    kernel.setEcho(false);
    connect();
    const Bytes f1 = frame(20230613, FrameWriter());
    const Bytes f2 = frame(20230606, FrameWriter().u16(200).raw(Bytes(100, 0xAB)));
    Bytes f3 = frame(20230605, FrameWriter().raw(Bytes(32767 - 14, 0x11)));
    ASSERT_EQ(f3.size(), 32767u);
    const Bytes f4 = frame(30230602, FrameWriter().u16(200).u64(77));
    Bytes stream;
    auto add = [&stream](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
    add(f1);
    add({0x42});  // one stray byte
    add(f2);
    add(f3);
    add({0x00, 0x80, 0x1C, 0x1D, 0x1E, 0x1F, 0x01, 0x02, 0x03, 0x04});  // length 32768
    add(f4);
    add({0x0A, 0x00, 0x1C, 0x1D, 0x1E, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00});  // bad trailer
    add(f1);

    std::mt19937 rng(12345);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + rng() % 3000);
        kernel.send(0, Bytes(stream.begin() + at, stream.begin() + at + n));
        at += n;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(received.waitFrames(5, 10s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(received.frames(), (std::vector<Bytes>{f1, f2, f3, f4, f1}));
}

// After the frames of a read have all been handed up, the drained callback follows, so that what
// a dispatcher collected from them is finished before the link waits for more; a read that ends
// inside a frame hands nothing up and is followed by nothing.
TEST_F(LinkSocket, DrainedFollowsTheFramesOfEachRead) {
    kernel.setEcho(false);
    socket = std::make_unique<Ttcp_socket>(quiet());
    std::mutex mutex;
    std::condition_variable changed;
    std::string events;
    socket->setDataReceivedCallback([&](const std::vector<uint8_t>&) {
        const std::lock_guard lock(mutex);
        events += 'F';
        changed.notify_all();
    });
    socket->setFramesDrainedCallback([&] {
        const std::lock_guard lock(mutex);
        events += 'D';
        changed.notify_all();
    });
    const auto wait_ends_with_drained = [&](std::size_t frames) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] {
            return static_cast<std::size_t>(std::count(events.begin(), events.end(), 'F')) >= frames &&
                   events.back() == 'D';
        });
    };
    socket->connectToServer("127.0.0.1", kernel.port());
    ASSERT_TRUE(kernel.waitConnections(1, 10s));

    Bytes three;
    for (uint32_t i = 0; i < 3; ++i) {
        const Bytes f = numbered(i);
        three.insert(three.end(), f.begin(), f.end());
    }
    kernel.send(0, three);
    ASSERT_TRUE(wait_ends_with_drained(3));
    const Bytes last = numbered(9, 100);
    kernel.send(0, Bytes(last.begin(), last.begin() + 50));
    std::this_thread::sleep_for(100ms);
    {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(std::count(events.begin(), events.end(), 'F'), 3) << events;
        // Each drained call closes a read that handed frames up.
        EXPECT_EQ(events.find("DD"), std::string::npos) << events;
        EXPECT_EQ(events.front(), 'F') << events;
    }
    kernel.send(0, Bytes(last.begin() + 50, last.end()));
    ASSERT_TRUE(wait_ends_with_drained(4));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(events.find("DD"), std::string::npos) << events;
}

// The reader works in the receive ring itself: with the smallest ring, megabytes of the largest and
// the smallest frames, interleaved and cut at random, wrap it many times and all arrive whole.
TEST_F(LinkSocket, LargeAndTinyFramesInterleavedAcrossManyRingWraps) {
    kernel.setEcho(false);
    auto options = quiet();
    options.receive_size = 1;  // the ring then holds two frames of the largest size
    connect(options);
    std::vector<Bytes> sent;
    Bytes stream;
    const std::size_t fillers[] = {32767 - 14 - 6, 0, 33, 20000, 1, 32767 - 14 - 6, 32767 - 14 - 6, 0};
    for (uint32_t i = 0; i < 480; ++i) {
        sent.push_back(numbered(i, fillers[i % std::size(fillers)]));
        stream.insert(stream.end(), sent.back().begin(), sent.back().end());
    }
    std::mt19937 rng(777);
    for (std::size_t at = 0; at < stream.size();) {
        // Mostly small pieces, now and then more than the ring holds.
        const std::size_t piece = rng() % 8 == 0 ? 1 + rng() % 150000 : 1 + rng() % 64;
        const std::size_t n = std::min(stream.size() - at, piece);
        kernel.send(0, Bytes(stream.begin() + at, stream.begin() + at + n));
        at += n;
    }
    ASSERT_TRUE(received.waitFrames(sent.size(), 20s)) << received.frames().size() << " of " << sent.size();
    const auto got = received.frames();
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "frame " << i;
}

TEST_F(LinkSocket, HundredBadStepsInARowDropWhatIsBuffered) {
    kernel.setEcho(false);
    connect();
    // `count` zero bytes, each a bad step, then the frame. Made whole rather than by an insert at the
    // end, which GCC 12 takes for a read past the end of the zeroes.
    const auto afterZeroes = [](std::size_t count, const Bytes& frame) {
        Bytes bytes(count + frame.size(), 0x00);
        std::copy(frame.begin(), frame.end(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
        return bytes;
    };
    const Bytes good = numbered(1);
    kernel.send(0, afterZeroes(99, good));
    ASSERT_TRUE(received.waitFrames(1, 10s)) << "99 bad steps still deliver the frame";

    const Bytes lost = numbered(2);
    kernel.send(0, afterZeroes(100, lost));
    std::this_thread::sleep_for(100ms);
    const Bytes after = numbered(3);
    kernel.send(0, after);
    ASSERT_TRUE(received.waitFrames(2, 10s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(withoutHeartbeats(received.frames()), (std::vector<Bytes>{good, after}));
}

TEST_F(LinkSocket, PartialFrameOfALostConnectionIsNotCarriedOver) {
    kernel.setEcho(false);
    connect();
    const Bytes big = numbered(1, 200);
    kernel.send(0, Bytes(big.begin(), big.begin() + 60));
    std::this_thread::sleep_for(50ms);
    kernel.close(0);
    ASSERT_TRUE(kernel.waitConnections(2, 10s));
    ASSERT_TRUE(received.waitConnects(2, 10s));
    const Bytes fresh = numbered(2);
    kernel.send(1, fresh);
    ASSERT_TRUE(received.waitFrames(1, 10s));
    EXPECT_EQ(received.frames(), (std::vector<Bytes>{fresh}));
    EXPECT_EQ(received.disconnects(), 1);
}

// A link nobody asked for (before the first connect, after a disconnect) has nowhere to send to.
TEST_F(LinkSocket, FrameSentBeforeAnyConnectOrAfterADisconnectIsDropped) {
    socket = std::make_unique<Ttcp_socket>(quiet());
    received.attach(*socket);
    socket->start();
    const Bytes early = numbered(1);
    socket->sendData(early.data(), static_cast<int>(early.size()));
    EXPECT_EQ(socket->queuedFrames(), 0u);
    socket->connectToServer("127.0.0.1", kernel.port());
    ASSERT_TRUE(received.waitConnects(1, 10s));
    const Bytes later = numbered(2);
    socket->sendData(later.data(), static_cast<int>(later.size()));
    ASSERT_TRUE(kernel.waitFrames(0, 1, 10s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(withoutHeartbeats(kernel.frames(0)), (std::vector<Bytes>{later}));

    socket->disconnect();
    const Bytes after = numbered(3);
    socket->sendData(after.data(), static_cast<int>(after.size()));
    EXPECT_EQ(socket->queuedFrames(), 0u);
}

TEST_F(LinkSocket, QueueLimitDropsAndSignalsFlowControl) {
    socket = std::make_unique<Ttcp_socket>(quiet());
    received.attach(*socket);
    std::mutex flow_mutex;
    std::vector<bool> flow;
    socket->setFlowControlCallback([&](bool blocked) {
        const std::lock_guard lock(flow_mutex);
        flow.push_back(blocked);
    });
    // No write can start while the connected callback runs, so the queue fills up here.
    socket->setConnectedCallback([&] {
        for (uint32_t i = 0; i < 10002; ++i) {
            const Bytes f = numbered(i);
            socket->sendData(f.data(), static_cast<int>(f.size()));
        }
        const std::lock_guard lock(flow_mutex);
        EXPECT_EQ(flow, std::vector<bool>{true}) << "called once for two dropped frames";
    });
    socket->connectToServer("127.0.0.1", kernel.port());
    ASSERT_TRUE(kernel.waitFrames(0, 10000, 10s));
    std::this_thread::sleep_for(100ms);
    // The connect's first heartbeat may have taken one of the places.
    EXPECT_EQ(kernel.frames(0).size(), 10000u);
    const auto got = withoutHeartbeats(kernel.frames(0));
    ASSERT_GE(got.size(), 9999u);
    for (uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], numbered(i));
    const std::lock_guard lock(flow_mutex);
    EXPECT_EQ(flow, (std::vector<bool>{true, false}));
}

// A thread that fills the queue while the I/O thread sits in a data callback (the dispatcher waiting
// for the database) must not wait for that callback: the callback may be waiting for that thread.
TEST_F(LinkSocket, AFullQueueDoesNotWaitForARunningDataCallback) {
    auto options = quiet();
    options.queue_limit = 2;
    connect(options);
    // Owned with the callback: the kernel's echoes of the sender's frames may reach it after this
    // test has returned, until the fixture drops the socket.
    struct Shared {
        std::atomic<int> calls{0};
        std::atomic<bool> finished_in_callback{false};
        std::promise<void> handled;
        std::promise<void> sent;
        std::thread sender;
        // Only when the test gave up waiting: the sender may still run then.
        ~Shared() {
            if (sender.joinable()) sender.detach();
        }
    };
    const auto shared = std::make_shared<Shared>();
    Ttcp_socket* const link = socket.get();
    socket->setDataReceivedCallback([shared, link](const std::vector<uint8_t>&) {
        // Only the first frame starts the sender; the echoes of its frames come back here too.
        if (shared->calls++ != 0) return;
        shared->sender = std::thread([shared, link] {
            for (uint32_t i = 0; i < 4; ++i) {
                const Bytes f = numbered(i);
                link->sendData(f.data(), static_cast<int>(f.size()));
            }
            shared->sent.set_value();
        });
        shared->finished_in_callback = shared->sent.get_future().wait_for(5s) == std::future_status::ready;
        shared->handled.set_value();
    });
    kernel.send(0, numbered(99));
    ASSERT_EQ(shared->handled.get_future().wait_for(20s), std::future_status::ready);
    // Joined only here: a sender stuck on the callback is free once the callback has returned.
    shared->sender.join();
    EXPECT_TRUE(shared->finished_in_callback);
}

// A heartbeat can only be late, never early: whenever the kernel has n of them, at least n - 1
// intervals have passed since before the connect. And they keep coming.
TEST_F(LinkSocket, HeartbeatsGoOutAtTheInterval) {
    auto options = quiet();
    options.heartbeat_interval = 100ms;
    const auto start = std::chrono::steady_clock::now();
    connect(options);
    for (std::size_t n = 1; n <= 8; ++n) {
        const auto frames = kernel.waitFrames(0, n, 10s);
        ASSERT_TRUE(frames) << "heartbeat " << n << " did not come";
        const auto intervals = (std::chrono::steady_clock::now() - start) / options.heartbeat_interval;
        EXPECT_LE(frames->size(), static_cast<std::size_t>(intervals) + 1)
            << "heartbeat " << n << " came early";
        for (const auto& f : *frames) EXPECT_EQ(f, zt::test::heartbeat(0));
    }
}

// The first heartbeat goes out on the connect, not one interval later.
TEST_F(LinkSocket, TheFirstHeartbeatFollowsTheConnect) {
    connect(quiet());
    const auto frames = kernel.waitFrames(0, 1, 10s);
    ASSERT_TRUE(frames) << "no heartbeat although the interval is minutes long";
    EXPECT_EQ(frames->front(), zt::test::heartbeat(0));
}

TEST_F(LinkSocket, SilenceTakesTheLinkDownAndItComesBack) {
    kernel.setEcho(false);
    auto options = quiet();
    options.heartbeat_interval = 100ms;
    options.silence_limit = 300ms;
    options.silence_check_interval = 50ms;
    connect(options);
    socket->setHasHeartbeatBack(true);
    ASSERT_TRUE(kernel.waitConnections(2, 10s)) << "reconnected after the silence";
    EXPECT_TRUE(kernel.waitPeerClosed(0, 10s));
    EXPECT_GE(received.disconnects(), 1);
    EXPECT_TRUE(received.waitConnects(2, 10s));
}

TEST_F(LinkSocket, EchoedHeartbeatsKeepTheSilenceCheckQuiet) {
    auto options = quiet();
    options.heartbeat_interval = 100ms;
    // Ten heartbeats to the limit, so that a loaded machine's pause is not taken for silence.
    options.silence_limit = 1000ms;
    options.silence_check_interval = 50ms;
    connect(options);
    socket->setHasHeartbeatBack(true);
    std::this_thread::sleep_for(3000ms);
    EXPECT_EQ(kernel.connections(), 1u);
    EXPECT_EQ(received.disconnects(), 0);
}

TEST_F(LinkSocket, RetriesAtTheDelayWhileTheKernelIsDownAndComesUpWithIt) {
    kernel.down();
    auto options = quiet();
    options.reconnect_delay = 200ms;
    socket = std::make_unique<Ttcp_socket>(options);
    received.attach(*socket);
    const auto start = std::chrono::steady_clock::now();
    socket->connectToServer("127.0.0.1", kernel.port());
    ASSERT_TRUE(received.waitErrors(4, 10s)) << "it keeps trying";
    // Each retry waits the delay after the failure before it: never more often, however fast the
    // machine; a loaded one only makes them later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * 200ms);
    for (const auto& e : received.errors()) EXPECT_EQ(e.rfind("Failed to connect: ", 0), 0u) << e;
    EXPECT_FALSE(socket->isConnected());

    kernel.up();
    EXPECT_TRUE(received.waitConnects(1, 10s));
    EXPECT_TRUE(socket->isConnected());
}

// A listener whose accept queue is full drops new SYNs, so a connect to it stays unanswered.
class UnansweredListener {
  public:
    UnansweredListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        for (int i = 0; i < 3; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(c);
        }
        std::this_thread::sleep_for(100ms);
    }
    ~UnansweredListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

TEST(LinkSocketConnect, UnansweredConnectTimesOutAndIsRetried) {
    UnansweredListener listener;
    Ttcp_socket_options options = quiet();
    options.connect_timeout = 300ms;
    options.reconnect_delay = 300ms;
    Ttcp_socket socket(options);
    Received received;
    received.attach(socket);
    socket.connectToServer("127.0.0.1", listener.port());
    std::this_thread::sleep_for(1400ms);
    const auto errors = received.errors();
    EXPECT_GE(errors.size(), 3u);
    EXPECT_LE(errors.size(), 6u);
    for (const auto& e : errors) EXPECT_EQ(e.rfind("Failed to connect: ", 0), 0u) << e;
    EXPECT_EQ(received.connects(), 0);
}

TEST_F(LinkSocket, DisconnectStaysDown) {
    connect();
    socket->disconnect();
    EXPECT_FALSE(socket->isConnected());
    EXPECT_TRUE(kernel.waitPeerClosed(0, 10s));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(kernel.connections(), 1u);
    EXPECT_EQ(received.disconnects(), 0) << "an intended disconnect reports nothing";
}

// A stop sends what the link holds: flush returns only once every queued frame was written, and
// says so when the deadline comes first.
TEST_F(LinkSocket, FlushWaitsUntilEveryQueuedFrameIsWritten) {
    connect();
    kernel.setReading(false);
    const std::vector<Bytes> sent = queueMoreThanTheSocketsTake();
    EXPECT_FALSE(socket->flush(std::chrono::steady_clock::now() + 300ms));
    EXPECT_GT(socket->queuedFrames(), 0u);
    kernel.setReading(true);
    EXPECT_TRUE(socket->flush(std::chrono::steady_clock::now() + 20s));
    EXPECT_EQ(socket->queuedFrames(), 0u);
    ASSERT_TRUE(
        zt::test::waitUntil([&] { return withoutHeartbeats(kernel.frames(0)).size() >= sent.size(); }, 10));
    EXPECT_EQ(withoutHeartbeats(kernel.frames(0)), sent);
}

// A stop does not wait out its bound for a kernel that is gone: with the link down, or going down while
// frames are still queued, flush gives up at once.
TEST_F(LinkSocket, FlushEndsAtOnceWhenTheLinkIsOrGoesDown) {
    connect();
    kernel.setReading(false);
    queueMoreThanTheSocketsTake();
    auto began = std::chrono::steady_clock::now();
    auto flushed =
        std::async(std::launch::async, [&] { return socket->flush(std::chrono::steady_clock::now() + 30s); });
    ASSERT_EQ(flushed.wait_for(300ms), std::future_status::timeout) << "nothing could be written yet";
    kernel.down();
    ASSERT_EQ(flushed.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(flushed.get());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);

    // Down, with frames waiting for the next connection.
    ASSERT_TRUE(zt::test::waitUntil([&] { return !socket->isConnected(); }, 10));
    const Bytes waiting = numbered(1);
    socket->sendData(waiting.data(), static_cast<int>(waiting.size()));
    ASSERT_GT(socket->queuedFrames(), 0u);
    began = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket->flush(began + 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_GT(socket->queuedFrames(), 0u) << "what waits for the kernel stays queued";
}

// The kernel answers a connection's frames in order, so the echo of the last heartbeat follows
// whatever it sent before: once awaitEchoes returns, that has been handed up.
TEST_F(LinkSocket, AwaitEchoesReturnsAfterWhatTheKernelSentBeforeTheEcho) {
    connect();
    const auto soon = [] { return std::chrono::steady_clock::now() + 5s; };
    ASSERT_TRUE(socket->awaitEchoes(soon()));
    const Bytes answer = numbered(7);
    kernel.send(0, answer);
    ASSERT_TRUE(socket->awaitEchoes(soon()));
    const auto got = withoutHeartbeats(received.frames());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), answer);

    kernel.setEcho(false);
    EXPECT_FALSE(socket->awaitEchoes(std::chrono::steady_clock::now() + 300ms));
    socket->disconnect();
    EXPECT_FALSE(socket->awaitEchoes(soon())) << "a link that is down has nothing to wait for";
}

}  // namespace
