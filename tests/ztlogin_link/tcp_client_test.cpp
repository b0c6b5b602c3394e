// The kernel client against the scripted test kernel: the log-in on every connection, the exact
// frame of every operation, and where the kernel's address comes from.
#include "ztlogin/src/tcp_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "child_process.h"
#include "config/shared_settings.h"
#include "console/ports.h"
#include "kernel_user.h"
#include "protocol/ptl_message_status.h"
#include "temp_dir.h"
#include "test_kernel.h"

namespace {

using namespace std::chrono_literals;
using zt::test::Bytes;
using zt::test::countOf;
using zt::test::frame;
using zt::test::FrameWriter;
using zt::test::TestKernel;

// Given to setServerKey; serverLogin builds the expected log-in frame from the same key.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr uint32_t kHeartbeat = zt::test::cmd::heartbeat;

// Options used by most tests: heartbeats ten minutes apart stay out of the way, and a 100 ms
// reconnect delay keeps reconnect tests short.
Ttcp_socket_options quiet() {
    Ttcp_socket_options o;
    o.heartbeat_interval = 10min;
    o.reconnect_delay = 100ms;
    return o;
}

// Keeps the log-in and every other frame, dropping only heartbeats.
std::vector<Bytes> withoutHeartbeats(const std::vector<Bytes>& frames) {
    std::vector<Bytes> out;
    for (const auto& f : frames) {
        if (zt::test::commandOf(f) != kHeartbeat) out.push_back(f);
    }
    return out;
}

class KernelClient : public ::testing::Test {
  protected:
    // Each test starts with a client connected to a fresh kernel, after its log-in frame has
    // arrived on connection 0.
    void SetUp() override {
        client = std::make_unique<Ttcp_client>(quiet());
        client->setServerKey(kKey);
        ASSERT_TRUE(client->connect("127.0.0.1", kernel.port()));
        ASSERT_TRUE(kernel.waitFrames(0, 1, 10s));
    }

    // The frames after the log-in that carry something other than heartbeats.
    std::optional<Bytes> nextFrame(std::chrono::milliseconds limit = 2s) {
        // seen counts the frames already returned, and index 0 is the log-in, so frames[seen + 1]
        // is the next one unseen. For example, with seen 0 and frames [log-in, A], the size 2 is
        // more than 1, so A is returned and seen becomes 1. Polls every 2 ms until the limit runs
        // out.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto frames = withoutHeartbeats(kernel.frames(0));
            if (frames.size() > seen + 1) return frames[++seen];
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }

    TestKernel kernel;
    std::unique_ptr<Ttcp_client> client;
    std::size_t seen = 0;
};

TEST_F(KernelClient, LogsInFirstOnConnect) {
    // The log-in carries this process's id and the key, and it comes first on the connection.
    EXPECT_EQ(kernel.frames(0).front(), zt::test::serverLogin(getCurrentProcessId(), kKey));
    EXPECT_EQ(kernel.frames(0).front().size(), 75u);
    EXPECT_TRUE(client->isConnected());
}

TEST_F(KernelClient, LogsInAgainAfterEveryReconnect) {
    for (std::size_t k = 1; k <= 3; ++k) {
        // Closing connection k-1 makes the client reconnect as connection k, and the log-in has to
        // be the first frame there as well.
        kernel.close(k - 1);
        ASSERT_TRUE(kernel.waitFrames(k, 1, 10s)) << "connection " << k;
        EXPECT_EQ(kernel.frames(k).front(), zt::test::serverLogin(getCurrentProcessId(), kKey));
    }
}

// One client call and the exact frame it must put on the wire.
struct OperationCase {
    const char* name;
    std::function<void(Ttcp_client&)> call;
    Bytes expected;
};

std::vector<OperationCase> operationCases() {
    // A small, complete frame used as the payload that dataBridge wraps.
    const Bytes enclosed = frame(20230609, FrameWriter().u16(200).u32(1));
    return {
        {"transferData",
         [](Ttcp_client& c) {
             // Arguments do not appear on the wire in call order. 11 comes first, then a zero,
             // then 12 and 13, 14 and 15, the two 64-bit values, and only then 1700000000, widened
             // to a u64.
             c.transferData(11, 12, 13, 1700000000, 14, 15, 0x7fffffffffffffffULL, 0x100000001ULL, 16, 17, 6,
                            "push", "hello");
         },
         frame(20230605, FrameWriter()
                             .u16(200)
                             .u32(11)
                             .u32(0)
                             .u32(12)
                             .u32(13)
                             .u32(14)
                             .u32(15)
                             .u64(0x7fffffffffffffffULL)
                             .u64(0x100000001ULL)
                             .u64(1700000000)
                             .u32(16)
                             .u32(17)
                             .u8(6)
                             .str("push")
                             .str("hello"))},
        {"dataBridge",
         [enclosed](Ttcp_client& c) {
             // The bridge frame carries a leading zero, the four numbers, and then the enclosed
             // frame's length as a u16 followed by its bytes unchanged.
             c.dataBridge(21, 22, 23, 24, enclosed.data(), static_cast<int>(enclosed.size()));
         },
         frame(30230603, FrameWriter()
                             .u16(200)
                             .u32(0)
                             .u32(21)
                             .u32(22)
                             .u32(23)
                             .u32(24)
                             .u16(static_cast<uint16_t>(enclosed.size()))
                             .raw(enclosed))},
        {"newUserNotify",
         [](Ttcp_client& c) { c.newUserNotify(4, 42, 7, "\xE5\xBC\xA0\xE4\xB8\x89", "hi", 9); },
         frame(20230606, FrameWriter()
                             .u16(200)
                             .u32(42)
                             .u32(0)
                             .u32(0)
                             .u8(0)
                             .u16(0)
                             .u8(4)
                             .u8(0)
                             .str("")
                             .str("")
                             .u16(9)
                             .u32(7)
                             .str("\xE5\xBC\xA0\xE4\xB8\x89")
                             .str("hi"))},
        {"newDeptNotify", [](Ttcp_client& c) { c.newDeptNotify(1, 5, 2, "Sales", 3); },
         frame(20230608, FrameWriter()
                             .u16(200)
                             .u32(0)
                             .u32(0)
                             .u32(0)
                             .u8(0)
                             .u16(0)
                             .u8(1)
                             .u8(0)
                             .str("")
                             .str("")
                             .u32(5)
                             .u32(2)
                             .str("Sales")
                             .u16(3))},
        {"updateFriendList",
         [](Ttcp_client& c) {
             // The frame carries the two flags as bytes, then the name, then the list's length as
             // a u16 and then each uid.
             c.updateFriendList(8, true, true, "Ann", {3, 4});
         },
         frame(30230607, FrameWriter().u16(200).u32(0).u32(8).u8(1).u8(1).str("Ann").u16(2).u32(3).u32(4))},
        {"initFriendList", [](Ttcp_client& c) { c.initFriendList(8, 99, {5}, true, 2); },
         frame(30230606, FrameWriter().u16(200).u32(99).u32(0).u32(8).u8(1).u8(2).u16(1).u32(5))},
        {"transferMarketRequest", [](Ttcp_client& c) { c.transferMarketRequest(31, 32, 33, "", "please"); },
         frame(20230611, FrameWriter().u16(200).u32(0).u32(31).u32(32).u32(33).str("").str("please"))},
        {"transferMarketResponse", [](Ttcp_client& c) { c.transferMarketResponse(41, 42, 7, "Bo", true); },
         frame(20230612, FrameWriter().u16(200).u32(0).u32(41).u32(42).u8(7).u8(1).str("Bo"))},
    };
}

// nextFrame returns one frame per call, so this also checks that the frames arrive in the order
// the calls were made.
TEST_F(KernelClient, EveryOperationSendsTheFrameOfItsRecord) {
    for (const auto& c : operationCases()) {
        c.call(*client);
        const auto got = nextFrame();
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.expected) << c.name;
    }
}

TEST_F(KernelClient, MessageActionBuildsWithoutSendingAndTravelsInsideTheBridge) {
    // messageAction only builds a frame and hands it back.
    const auto action =
        client->messageAction(1, 2, 0x1234567890ULL, 3, 4, 5, 6, MESSAGE_STATUS_REVOKED, true, "new");
    const Bytes expected = frame(20230609, FrameWriter()
                                               .u16(200)
                                               .u32(1)
                                               .u32(2)
                                               .u64(0x1234567890ULL)
                                               .u32(3)
                                               .u32(4)
                                               .u32(5)
                                               .u32(6)
                                               .u32(0x40)
                                               .u8(1)
                                               .str("new"));
    // The built frame is the bytes from Data() up to GetPosition().
    const Bytes built(action->Data(), action->Data() + action->GetPosition());
    EXPECT_EQ(built, expected);
    // Waits 300 ms and expects no frame at all.
    EXPECT_FALSE(nextFrame(300ms)) << "messageAction alone sends nothing";

    // Passing GetBuffer() and GetPosition() wraps the built action, and the bridge frame's first
    // three fields are zero because the first two arguments are.
    client->dataBridge(0, 0, 3, 4, action->GetBuffer(), action->GetPosition());
    const auto got = nextFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, frame(30230603, FrameWriter()
                                        .u16(200)
                                        .u32(0)
                                        .u32(0)
                                        .u32(0)
                                        .u32(3)
                                        .u32(4)
                                        .u16(static_cast<uint16_t>(expected.size()))
                                        .raw(expected)));
}

TEST_F(KernelClient, TheLargestMessageActionStillTravelsWholeInsideTheBridge) {
    const auto action =
        client->messageAction(1, 2, 7, 3, 4, 5, 6, MESSAGE_STATUS_EDITED, false, std::string(9000, 'e'));
    // With 9000 characters of text the action grows past 8154 bytes, and the bridge still has to
    // carry all of it, its length written as a u16.
    const int length = action->GetPosition();
    ASSERT_GT(length, 8154) << "the action should fill its buffer";

    client->dataBridge(0, 0, 3, 4, action->GetBuffer(), length);
    const auto got = nextFrame();
    ASSERT_TRUE(got);
    const Bytes enclosed(action->Data(), action->Data() + length);
    EXPECT_EQ(*got, frame(30230603, FrameWriter()
                                        .u16(200)
                                        .u32(0)
                                        .u32(0)
                                        .u32(0)
                                        .u32(3)
                                        .u32(4)
                                        .u16(static_cast<uint16_t>(length))
                                        .raw(enclosed)));
}

TEST_F(KernelClient, LongTextsAreCutToTheirFields) {
    // The texts are cut to their fields: 3000 'p' become 2047 and 9000 'c' become 8191, and every
    // other field is unchanged.
    client->transferData(1, 0, 0, 0, 2, 3, 0, 9, 1, 1, 0, std::string(3000, 'p'), std::string(9000, 'c'));
    const auto got = nextFrame();
    ASSERT_TRUE(got);
    const Bytes expected = frame(20230605, FrameWriter()
                                               .u16(200)
                                               .u32(1)
                                               .u32(0)
                                               .u32(0)
                                               .u32(0)
                                               .u32(2)
                                               .u32(3)
                                               .u64(0)
                                               .u64(9)
                                               .u64(0)
                                               .u32(1)
                                               .u32(1)
                                               .u8(0)
                                               .str(std::string(2047, 'p'))
                                               .str(std::string(8191, 'c')));
    EXPECT_EQ(*got, expected);
}

TEST_F(KernelClient, AHundredFriendsMakeOneCompleteFrame) {
    std::vector<uint32_t> uids(100);
    FrameWriter body;
    // Builds the expected body by hand: the fields, the count 100 as a u16, then the 100 uids.
    body.u16(200).u32(0).u32(8).u8(1).u8(1).str("Nick").u16(100);
    for (uint32_t i = 0; i < 100; ++i) {
        uids[i] = 1000 + i;
        body.u32(1000 + i);
    }
    client->updateFriendList(8, true, true, "Nick", uids);
    const auto got = nextFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, frame(30230607, body));
}

TEST_F(KernelClient, AListLongerThanTheFrameIsCutSoTheFrameStaysWhole) {
    std::vector<uint32_t> uids(3000, 77);
    // 3000 uids cannot all fit in one frame.
    client->initFriendList(1, 2, uids, true, 1);
    const auto got = nextFrame();
    ASSERT_TRUE(got) << "a whole frame arrived";
    // The body starts at byte 10. In it, the u16 200, three u32s and two u8s fill offsets 0 to 15,
    // so the list's count is the little-endian u16 at body offset 16.
    const uint16_t count = static_cast<uint16_t>((*got)[10 + 16] | (*got)[10 + 17] << 8);
    // 10 header bytes plus 18 bytes of fields, 4 per uid kept, and 4 more: the frame is whole and
    // matches the count it states.
    EXPECT_EQ(got->size(), 10u + 18u + 4u * count + 4u);
    // Most of the list is kept, not just a token part.
    EXPECT_GT(count, 2000);
}

TEST_F(KernelClient, FramesQueuedWhenTheLinkFailsFollowTheNextLogIn) {
    // Reconnect the client to a kernel that takes only a few bytes at a time, so frames back up.
    client.reset();
    // A 4096-byte receive buffer on a kernel that is not reading lets 1500 frames of about 8 KB
    // each back up in the client's queue.
    TestKernel slow(TestKernel::Options{.echo_heartbeat = false, .receive_buffer = 4096});
    slow.setReading(false);
    Ttcp_client c(quiet());
    c.setServerKey(kKey);
    ASSERT_TRUE(c.connect("127.0.0.1", slow.port()));
    constexpr uint32_t kFrames = 1500;
    for (uint32_t i = 0; i < kFrames; ++i)
        c.transferData(i, 0, 0, 0, 1, 2, 0, i, 0, 0, 0, "", std::string(8000, 'x'));
    // Wait until the writer is stuck with frames still queued.
    std::size_t before = c.socket().queuedFrames();
    // Polls every 50 ms for up to 5 s and stops once the queued count is nonzero and unchanged
    // since the last look, meaning the writer is stuck.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(50ms);
        const std::size_t now = c.socket().queuedFrames();
        if (now == before && now > 0) break;
        before = now;
    }
    ASSERT_GT(c.socket().queuedFrames(), 0u);
    // Drops connection 0 and lets the kernel read again, so the client reconnects as connection 1.
    slow.close(0, true);
    slow.setReading(true);
    ASSERT_TRUE(slow.waitConnections(2, 10s));
    const auto last = [](const std::vector<Bytes>& frames) {
        // Bytes 12 and 13 are the low two bytes of transferData's first argument, the loop index.
        // For the last frame, 1499, that is 219 and 5.
        return !frames.empty() && zt::test::commandOf(frames.back()) == 20230605 &&
               frames.back()[12] == (kFrames - 1) % 256 && frames.back()[13] == (kFrames - 1) / 256;
    };
    // Waits up to about 4 s, in 20 ms steps, for the last frame to reach connection 1.
    for (int i = 0; i < 200 && !last(withoutHeartbeats(slow.frames(1))); ++i)
        std::this_thread::sleep_for(20ms);
    const auto frames = withoutHeartbeats(slow.frames(1));
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(slow.frames(1).front(), zt::test::serverLogin(getCurrentProcessId(), kKey));
    ASSERT_TRUE(last(frames));
    // The queued frames follow in order, up to the last one.
    const uint32_t first = frames[1][12] | frames[1][13] << 8;
    ASSERT_EQ(frames.size() - 1, kFrames - first);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const uint32_t mid = frames[i][12] | frames[i][13] << 8;
        ASSERT_EQ(mid, first + i - 1);
    }
}

// The client mid of a transferData frame (body offset 2).
uint32_t clientMidOf(const Bytes& f) {
    // The body starts at byte 10 and its first u16 is skipped, so the mid is the little-endian u32
    // at bytes 12 to 15.
    return f[12] | f[13] << 8 | f[14] << 16 | static_cast<uint32_t>(f[15]) << 24;
}

// The log line that must appear exactly once per outage in which frames were dropped.
constexpr const char* kDropLine = "frames queued while the link was down were dropped";

// Frames sent while the kernel is down wait for it within the outage bounds, and follow the log-in
// of the next connection in the order sent; what the bounds drop is logged once per outage.
TEST(KernelClientOutage, FramesOfAnOutageFollowTheNextLogInWithinTheBounds) {
    // The same 1000-byte content in every frame makes the byte bound easy to work out.
    const std::string content(1000, 'm');
    struct Sent {
        // The mid to send, and how long to wait after sending it.
        uint32_t mid;
        std::chrono::milliseconds pause;
    };
    struct Case {
        const char* name;
        std::function<void(Ttcp_socket_options&)> bound;
        std::vector<Sent> sent;
        // The mids expected after the log-in, in order, and how many frames the bounds drop.
        std::vector<uint32_t> arrive;
        std::size_t dropped;
    };
    // In "age bound", frames 1 and 2 are more than 300 ms old when 3 and 4 go out, so only 3 and 4
    // arrive and 2 are dropped. In "frame limit", six frames meet a limit of three, so the oldest
    // three are dropped.
    const Case cases[] = {
        {"short outage",
         [](Ttcp_socket_options&) {},
         {{1, 0ms}, {2, 0ms}, {3, 150ms}, {4, 0ms}, {5, 0ms}},
         {1, 2, 3, 4, 5},
         0},
        {"age bound",
         [](Ttcp_socket_options& o) { o.outage_max_age = 300ms; },
         {{1, 0ms}, {2, 600ms}, {3, 0ms}, {4, 0ms}},
         {3, 4},
         2},
        {"age bound with nothing sent later",
         [](Ttcp_socket_options& o) { o.outage_max_age = 200ms; },
         {{1, 0ms}, {2, 500ms}},
         {},
         2},
        // Each frame carries 1000 bytes of content and some 70 of fields: three fit, four do not.
        {"byte bound",
         [](Ttcp_socket_options& o) { o.outage_max_bytes = 3500; },
         {{1, 0ms}, {2, 0ms}, {3, 0ms}, {4, 0ms}, {5, 0ms}},
         {3, 4, 5},
         2},
        {"frame limit",
         [](Ttcp_socket_options& o) { o.queue_limit = 3; },
         {{1, 0ms}, {2, 0ms}, {3, 0ms}, {4, 0ms}, {5, 0ms}, {6, 0ms}},
         {4, 5, 6},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestKernel kernel;
        auto options = quiet();
        c.bound(options);
        Ttcp_client client(options);
        client.setServerKey(kKey);
        ASSERT_TRUE(client.connect("127.0.0.1", kernel.port()));
        ASSERT_TRUE(kernel.waitFrames(0, 1, 10s));
        // Takes the kernel down, then waits up to 1 s for the client to notice, so every frame
        // below is sent during the outage.
        kernel.down();
        for (int i = 0; i < 100 && client.isConnected(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(client.isConnected());

        for (const auto& f : c.sent) {
            client.transferData(f.mid, 0, 0, 0, 1, 2, 0, f.mid, 0, 0, 0, "", content);
            std::this_thread::sleep_for(f.pause);
        }
        // Capture starts before the kernel comes back, so the drop line, whenever it is written,
        // is caught.
        testing::internal::CaptureStderr();
        kernel.up();
        const auto arrived = [&] {
            const auto frames = withoutHeartbeats(kernel.frames(1));
            return frames.size() >= 1 + c.arrive.size();
        };
        // Waits up to 3 s for the log-in and the expected frames, then 100 ms more so any extra
        // frame would show up in mids.
        for (int i = 0; i < 150 && !arrived(); ++i) std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(100ms);
        const std::string log = testing::internal::GetCapturedStderr();

        const auto frames = withoutHeartbeats(kernel.frames(1));
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(kernel.frames(1).front(), zt::test::serverLogin(getCurrentProcessId(), kKey))
            << "the log-in comes first on the new connection";
        std::vector<uint32_t> mids;
        for (std::size_t i = 1; i < frames.size(); ++i) mids.push_back(clientMidOf(frames[i]));
        EXPECT_EQ(mids, c.arrive);
        // The drop line appears once if anything was dropped, and not at all otherwise.
        EXPECT_EQ(countOf(log, kDropLine), c.dropped > 0 ? 1u : 0u) << log;
        if (c.dropped > 0) {
            // The log must also give the exact number of frames dropped.
            EXPECT_NE(log.find("Kernel link: " + std::to_string(c.dropped) + " frames"), std::string::npos)
                << log;
        }
    }
}

TEST(KernelLinkSettings, OutageBoundsFollowTheIniFileAndKeepDefaultsForWhatIsMissing) {
    const zt::test::TempDir tmp{"zt-link-settings"};
    struct Case {
        const char* text;
        std::chrono::milliseconds age;
        std::size_t bytes;
    };
    const Ttcp_socket_options defaults;
    // Pins the defaults, so the cases that expect them mean 30 s and 4 MiB.
    ASSERT_EQ(defaults.outage_max_age, 30s);
    ASSERT_EQ(defaults.outage_max_bytes, 4u * 1024 * 1024);
    // "2.5" gives 2500 ms, so fractions of a second are kept. A key left out keeps its default. 0,
    // -5 and "soon" are all refused in favour of the defaults, and keys under any section other
    // than [ztlogin] are ignored.
    const Case cases[] = {
        {"[ztlogin]\nkernel_outage_max_age = 2.5\nkernel_outage_max_bytes = 65536\n", 2500ms, 65536},
        {"[ztlogin]\nkernel_outage_max_age = 1\n", 1s, defaults.outage_max_bytes},
        {"[ztlogin]\nkernel_outage_max_age = 0\nkernel_outage_max_bytes = -5\n", 30s,
         defaults.outage_max_bytes},
        {"[ztlogin]\nkernel_outage_max_age = soon\n", 30s, defaults.outage_max_bytes},
        {"[other]\nkernel_outage_max_age = 1\n", 30s, defaults.outage_max_bytes},
    };
    for (const auto& c : cases) {
        const auto o = readKernelLinkOptions(tmp.write("ztlogin.ini", c.text));
        EXPECT_EQ(o.outage_max_age, c.age) << c.text;
        EXPECT_EQ(o.outage_max_bytes, c.bytes) << c.text;
    }
    // A missing file gives the defaults, with no error.
    EXPECT_EQ(readKernelLinkOptions(tmp.path() + "/absent.ini").outage_max_age, 30s);
}

class KernelAddress : public ::testing::Test {
  protected:
    // Writes the text to ztkernel.ini in the temporary directory and returns that file's path.
    std::string write(const std::string& text) { return tmp.write("ztkernel.ini", text); }
    const zt::test::TempDir tmp{"zt-link-addr"};
    const std::filesystem::path dir = tmp.path();
};

TEST_F(KernelAddress, FollowsTheIniFileAndKeepsDefaultsForWhatIsMissing) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
    };
    // An empty addr gives 127.0.0.1. A port of 0, 70000 (past 65535) or "abc" falls back to
    // IMSVR_KERNEL_PORT. "Port: 7002" is accepted despite its capital letter and colon. "07003"
    // reads as 7003.
    const Case cases[] = {
        {"[ztkernel]\naddr = 10.0.0.5\nport = 7000\n", "10.0.0.5", 7000},
        {"[ztkernel]\naddr =\nport = 7001\n", "127.0.0.1", 7001},
        {"[ztkernel]\nport = 0\n", "127.0.0.1", IMSVR_KERNEL_PORT},
        {"[ztkernel]\nport = 70000\n", "127.0.0.1", IMSVR_KERNEL_PORT},
        {"[ztkernel]\nport = abc\n", "127.0.0.1", IMSVR_KERNEL_PORT},
        {"[other]\naddr = 10.0.0.5\n", "127.0.0.1", IMSVR_KERNEL_PORT},
        {"[ztkernel]\nPort: 7002\naddr=10.0.0.6\n", "10.0.0.6", 7002},
        {"[ztkernel]\nport=07003\n", "127.0.0.1", 7003},
    };
    for (const auto& c : cases) {
        const auto a = readKernelAddress(write(c.text));
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }
    // A line the kernel would read otherwise, or not at all, stops the start instead of being passed over.
    for (const char* text :
         {"[ztkernel]\naddr = 10.0.0.5\nthis line is broken\n", "[ztkernel]\nport=6866\nport=7866\n"})
        EXPECT_THROW(readKernelAddress(write(text)), zt::ConfigError) << text;
    // A missing file gives the defaults instead of throwing.
    const auto missing = readKernelAddress((dir / "absent.ini").string());
    EXPECT_EQ(missing.host, "127.0.0.1");
    EXPECT_EQ(missing.port, IMSVR_KERNEL_PORT);
}

TEST(KernelClientConnect, ReturnsFalseAfterAboutASecondWhenTheKernelIsDown) {
    TestKernel kernel;
    const uint16_t port = kernel.port();
    kernel.down();
    Ttcp_client client(quiet());
    client.setServerKey(kKey);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect("127.0.0.1", port));
    const auto took = std::chrono::steady_clock::now() - start;
    // At least about a second is spent trying before connect gives up.
    EXPECT_GE(took, 900ms);
    // A second's wait, not the system's connect timeout of minutes; loose, as a loaded machine is slow.
    EXPECT_LT(took, 5s);
    kernel.up();
    // Once the kernel is up the client reconnects by itself, and the kernel sees that as its first
    // connection, number 0, starting with the log-in.
    ASSERT_TRUE(kernel.waitFrames(0, 1, 10s)) << "the link comes up by itself";
    EXPECT_EQ(kernel.frames(0).front(), zt::test::serverLogin(getCurrentProcessId(), kKey));
}

}  // namespace
