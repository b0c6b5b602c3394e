// The link against the real ztkernel: ztlogin logs in as a server, receives the work the kernel
// forwards, stays logged in across a kernel restart and hears who a crashed kernel left online.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kernel_harness.h"
#include "ztlogin/src/tcp_client.h"

namespace {

using namespace std::chrono_literals;

// The user log-ins the kernel forwards to this server.
class ForwardedLogins {
  public:
    void attach(Ttcp_client& client) {
        client.setFrameHandler([this](Ttcp_client&, const std::vector<uint8_t>& frame) {
            if (frame.size() < 22 || kt::commandOf(frame) != kt::cmd::login) return;
            const uint32_t uid = kt::rd32(frame, kt::B(8));
            const std::lock_guard lock(mutex_);
            uids_.push_back(uid);
            changed_.notify_all();
        });
    }
    bool waitFor(uint32_t uid, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit,
                                 [&] { return std::find(uids_.begin(), uids_.end(), uid) != uids_.end(); });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint32_t> uids_;
};

// A user logging in until the kernel has a server to forward it to.
bool userLoginArrives(int port, uint32_t uid, ForwardedLogins& seen) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        kt::WireClient user(port);
        if (user.connected() && user.login_user(uid) != 0 && seen.waitFor(uid, 500ms)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST(KernelLink, LogsInToTheKernelAndStaysLoggedInAcrossRestarts) {
    const int port = kt::freePort();
    const auto config = kt::default_config(port, 0);
    const kt::TempDir dir("ztkernel-test");
    ForwardedLogins seen;
    Ttcp_socket_options options;
    options.reconnect_delay = 200ms;
    Ttcp_client client(options);
    client.setServerKey(kt::kTestKey);
    seen.attach(client);
    {
        kt::KernelProcess kernel(config, dir);
        ASSERT_TRUE(kernel.wait_started()) << kernel.err();
        EXPECT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(port)));
        EXPECT_TRUE(userLoginArrives(port, 501, seen)) << "the kernel forwards a user log-in to this server";
        kernel.signal(SIGTERM);
        ASSERT_TRUE(kernel.wait_exit());
    }
    for (int i = 0; i < 100 && client.isConnected(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(client.isConnected());
    {
        kt::KernelProcess kernel(config, dir);
        ASSERT_TRUE(kernel.wait_started()) << kernel.err();
        EXPECT_TRUE(userLoginArrives(port, 502, seen)) << "logged in again after the restart";
        EXPECT_TRUE(client.isConnected());
        kernel.signal(SIGTERM);
        kernel.wait_exit();
    }
    client.disconnect();
}

// The presence row writes the kernel asks of this server, in arrival order, per uid: 'W' for a
// log-in copy or a presence change, 'O' for an offline notice. Each notice is confirmed as ztlogin
// confirms the ones it applied.
class PresenceHeard {
  public:
    void attach(Ttcp_client& client) {
        client.setFrameHandler([this](Ttcp_client& link, const std::vector<uint8_t>& frame) {
            if (frame.size() >= 16 && kt::commandOf(frame) == kt::cmd::presence_term) {
                term_ = kt::rd32(frame, kt::B(2));
                seq_ = 0;
            }
            if (frame.size() >= 16 && kt::commandOf(frame) == kt::cmd::offline) {
                const auto ack = kt::presenceAck(term_, ++seq_, {kt::rd32(frame, kt::B(2))});
                link.sendFrame(ack.data(), static_cast<int>(ack.size()));
            }
            char mark = 0;
            uint32_t uid = 0;
            if (frame.size() >= 22 && kt::commandOf(frame) == kt::cmd::login) {
                mark = 'W';
                uid = kt::rd32(frame, kt::B(8));
            } else if (frame.size() >= 30 && kt::commandOf(frame) == kt::cmd::sync_user &&
                       frame[kt::B(17)] == 0) {
                mark = 'W';
                uid = kt::rd32(frame, kt::B(2));
            } else if (frame.size() >= 16 && kt::commandOf(frame) == kt::cmd::offline) {
                mark = 'O';
                uid = kt::rd32(frame, kt::B(2));
            }
            if (mark == 0) return;
            const std::lock_guard lock(mutex_);
            heard_[uid] += mark;
            changed_.notify_all();
        });
    }
    bool waitFor(uint32_t uid, const std::string& marks, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return heard_[uid] == marks; });
    }
    std::string of(uint32_t uid) {
        const std::lock_guard lock(mutex_);
        return heard_[uid];
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint32_t, std::string> heard_;
    // The link's I/O thread only.
    uint32_t term_ = 0;
    uint32_t seq_ = 0;
};

// kill -9 of the kernel under a logged-in user: the next instance in the same installation tells
// the link the user went offline, whether the link kept running and reconnected or started while
// the kernel was down.
TEST(KernelLink, AfterAKernelCrashTheNextInstanceTakesItsUsersOffline) {
    const int port = kt::freePort();
    const auto config = kt::default_config(port, 0);
    const kt::TempDir dir("ztkernel-test");
    Ttcp_socket_options options;
    options.reconnect_delay = 200ms;
    PresenceHeard heard;
    auto client = std::make_unique<Ttcp_client>(options);
    client->setServerKey(kt::kTestKey);
    heard.attach(*client);
    {
        kt::KernelProcess kernel(config, dir);
        ASSERT_TRUE(kernel.wait_started()) << kernel.err();
        ASSERT_TRUE(client->connect("127.0.0.1", static_cast<uint16_t>(port)));
        kt::WireClient user(port);
        ASSERT_NE(user.login_user(601), 0u);
        ASSERT_TRUE(heard.waitFor(601, "W", 5s));
        kernel.signal(SIGKILL);
        ASSERT_TRUE(kernel.wait_exit());
    }
    {
        kt::KernelProcess kernel(config, dir);
        ASSERT_TRUE(kernel.wait_started()) << kernel.err();
        EXPECT_TRUE(heard.waitFor(601, "WO", 10s)) << "heard " << heard.of(601);
        // The kernel has taken the confirmation in.
        ASSERT_TRUE(client->socket().awaitEchoes(std::chrono::steady_clock::now() + 5s));
        kt::WireClient user(port);
        ASSERT_NE(user.login_user(602), 0u);
        ASSERT_TRUE(heard.waitFor(602, "W", 5s));
        kernel.signal(SIGKILL);
        ASSERT_TRUE(kernel.wait_exit());
    }
    client->disconnect();
    client.reset();

    PresenceHeard later;
    Ttcp_client fresh(options);
    fresh.setServerKey(kt::kTestKey);
    later.attach(fresh);
    EXPECT_FALSE(fresh.connect("127.0.0.1", static_cast<uint16_t>(port))) << "the kernel is down";
    kt::KernelProcess kernel(config, dir);
    ASSERT_TRUE(kernel.wait_started()) << kernel.err();
    EXPECT_TRUE(later.waitFor(602, "O", 10s)) << "heard " << later.of(602);
    EXPECT_EQ(later.of(601), "") << "taken offline twice";
    fresh.disconnect();
    kernel.signal(SIGTERM);
    kernel.wait_exit();
}

TEST(KernelLink, AWrongKeyIsNotAcceptedAsAServer) {
    const int port = kt::freePort();
    const kt::TempDir dir("ztkernel-test");
    kt::KernelProcess kernel(kt::default_config(port, 0), dir);
    ASSERT_TRUE(kernel.wait_started()) << kernel.err();
    ForwardedLogins seen;
    Ttcp_client client;
    client.setServerKey("ffffffffffffffffffffffffffffffff");
    seen.attach(client);
    // The kernel closes the connection right after a log-in it does not keep.
    client.connect("127.0.0.1", static_cast<uint16_t>(port));
    kt::WireClient user(port);
    ASSERT_NE(user.login_user(503), 0u) << kernel.out() << kernel.err();
    EXPECT_FALSE(seen.waitFor(503, 1s));
    client.disconnect();
    kernel.signal(SIGTERM);
    kernel.wait_exit();
}

}  // namespace
