// The kernel's network layer over real sockets: framing, closing of sockets that send no valid
// frame, and the bound on queued output.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "kernel_harness.h"

namespace kt {
namespace {

class KernelNetwork : public ::testing::Test {
  protected:
    void start(std::map<std::string, std::string> env = {}) {
        port_ = freePort();
        KernelConfig c = default_config(port_);
        c.env = std::move(env);
        kernel_ = std::make_unique<KernelProcess>(c);
        ASSERT_TRUE(kernel_->wait_started()) << kernel_->out() << kernel_->err();
    }
    void SetUp() override {
        start({{"ZTKERNEL_PENDING_LIMIT_MS", "300"}, {"ZTKERNEL_PENDING_SWEEP_MS", "100"}});
    }

    int port_ = 0;
    std::unique_ptr<KernelProcess> kernel_;
};

bool is_test_answer(const std::optional<Bytes>& f) {
    return f && f->size() == 25 && commandOf(*f) == 20230602 && rd16(*f, B(0)) == 201 && (*f)[B(2)] == 1 &&
           (*f)[B(3)] == 0 && rd32(*f, B(5)) == 0;
}

TEST_F(KernelNetwork, TestFrameIsAnswered) {
    WireClient c(port_);
    c.send(testFrame(0));
    EXPECT_TRUE(is_test_answer(c.read_frame()));
    // Nothing keeps a connection whose only frame was a test frame without the peer kind.
    EXPECT_TRUE(c.closed_within(2s));
}

TEST_F(KernelNetwork, FrameSplitOverThreeWritesIsHandledOnce) {
    WireClient c(port_);
    const Bytes f = testFrame(102);
    c.send(Bytes(f.begin(), f.begin() + 3));
    std::this_thread::sleep_for(50ms);
    c.send(Bytes(f.begin() + 3, f.begin() + 12));
    std::this_thread::sleep_for(50ms);
    c.send(Bytes(f.begin() + 12, f.end()));
    EXPECT_TRUE(is_test_answer(c.read_frame()));
    EXPECT_TRUE(c.quiet_for(300ms));
}

TEST_F(KernelNetwork, SeveralFramesInOneWriteAreAllHandled) {
    WireClient c(port_);
    Bytes burst;
    for (int i = 0; i < 5; ++i) {
        const Bytes f = testFrame(102);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    // A partial sixth frame stays buffered until its rest comes.
    const Bytes last = testFrame(102);
    burst.insert(burst.end(), last.begin(), last.begin() + 7);
    c.send(burst);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(is_test_answer(c.read_frame())) << i;
    EXPECT_TRUE(c.quiet_for(200ms));
    c.send(Bytes(last.begin() + 7, last.end()));
    EXPECT_TRUE(is_test_answer(c.read_frame()));
}

TEST_F(KernelNetwork, LargestFrameIsAccepted) {
    WireClient c(port_);
    c.send(testFrame(102));
    ASSERT_TRUE(is_test_answer(c.read_frame()));
    FrameWriter body;
    body.u16(201).u8(0).u8(102).u8(0).u32(0).u16(0);
    body.bytes.resize(32767 - 14, 0xAB);
    // Also read in more than one read: the frame is far larger than one read buffer.
    c.send(frame(20230602, body));
    EXPECT_TRUE(is_test_answer(c.read_frame()));
}

TEST_F(KernelNetwork, InvalidFramesCloseTheConnection) {
    // Under the default pending limit (five seconds at least) only the framing error closes a
    // connection within two seconds.
    kernel_.reset();
    start();
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes bad_trailer = testFrame(0);
    bad_trailer.back() = 0x00;
    Bytes too_long = testFrame(0);
    too_long[0] = 0x00;
    too_long[1] = 0x80;  // 32768
    Bytes too_short = testFrame(0);
    too_short[0] = 9;
    too_short[1] = 0;
    const std::vector<Case> cases = {
        {"ten bytes of garbage", Bytes(10, 0x41)},
        {"marks wrong", Bytes{24, 0, 0x1C, 0x1D, 0x1E, 0x00, 0, 0, 0, 0}},
        {"trailer wrong", bad_trailer},
        {"length 32768", too_long},
        {"length 9", too_short},
    };
    for (const auto& tc : cases) {
        WireClient c(port_);
        c.send(tc.bytes);
        EXPECT_TRUE(c.closed_within(2s)) << tc.what;
    }
    // A framing error after valid frames closes a verified connection as well.
    WireClient c(port_);
    c.send(testFrame(102));
    ASSERT_TRUE(is_test_answer(c.read_frame()));
    c.send(Bytes(10, 0x41));
    EXPECT_TRUE(c.closed_within(2s));
}

TEST_F(KernelNetwork, TrailerIsCheckedOnlyWhenTheWholeFrameArrived) {
    WireClient c(port_);
    Bytes f = testFrame(102);
    f.back() = 0;
    c.send(Bytes(f.begin(), f.end() - 1));
    EXPECT_TRUE(c.quiet_for(150ms));
    c.send(Bytes{f.back()});
    EXPECT_TRUE(c.closed_within(1s));
}

TEST_F(KernelNetwork, ConnectionWithoutValidFrameIsClosedAfterTheLimit) {
    WireClient silent(port_);
    WireClient partial(port_);
    partial.send(Bytes(9, 0x1C));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closed_within(3s));
    EXPECT_TRUE(partial.closed_within(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    // A verified connection is not swept.
    WireClient verified(port_);
    verified.send(testFrame(102));
    ASSERT_TRUE(is_test_answer(verified.read_frame()));
    EXPECT_TRUE(verified.quiet_for(800ms));
}

TEST(KernelNetworkDefaults, SilentConnectionIsClosedFiveToFifteenSecondsAfterAccept) {
    const int port = freePort();
    KernelProcess k(default_config(port));
    ASSERT_TRUE(k.wait_started());
    WireClient c(port);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closed_within(17s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4900ms);
    EXPECT_LE(took, 15500ms);
}

TEST(KernelNetworkOutput, QueuedOutputIsBoundedForAReaderThatDoesNotRead) {
    const int port = freePort();
    KernelConfig config = default_config(port);
    config.env = {{"ZTKERNEL_MAX_OUTPUT_BYTES", "65536"}};
    KernelProcess k(config);
    ASSERT_TRUE(k.wait_started());

    const Bytes one = testFrame(102);
    const auto repeat = [&](int count) {
        Bytes burst;
        for (int i = 0; i < count; ++i) burst.insert(burst.end(), one.begin(), one.end());
        return burst;
    };
    // Output below the bound waits for a reader that comes late: every answer arrives.
    {
        WireClient late(port);
        late.send(repeat(2000));
        std::this_thread::sleep_for(500ms);
        int answers = 0;
        while (answers < 2000 && is_test_answer(late.read_frame(5s))) ++answers;
        EXPECT_EQ(answers, 2000);
    }
    const Bytes burst = repeat(40000);
    // One that never reads is closed once more than the bound piles up behind its socket.
    WireClient stalled(port);
    const int small = 4096;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    stalled.send(burst);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(stalled.closed_within(5s));
    // The kernel itself goes on serving.
    WireClient after(port);
    after.send(testFrame(0));
    EXPECT_TRUE(is_test_answer(after.read_frame()));
}

TEST(KernelNetworkLimits, OutOfDescriptorsTheServerNeitherSpinsNorStops) {
    const int port = freePort();
    KernelConfig config = default_config(port);
    config.max_files = 64;
    KernelProcess k(config);
    ASSERT_TRUE(k.wait_started()) << k.err();
    std::vector<std::unique_ptr<WireClient>> crowd;
    // Connections that have not sent a frame yet are held until the pending sweep.
    for (int i = 0; i < 120; ++i) crowd.push_back(std::make_unique<WireClient>(port));
    std::this_thread::sleep_for(300ms);
    const long before = k.cpu_ticks();
    std::this_thread::sleep_for(1s);
    // A spinning accept loop would burn a full second of CPU per worker here.
    EXPECT_LT(k.cpu_ticks() - before, 30) << "ticks used while out of descriptors";
    EXPECT_NE(k.err().find("accept4 failed: "), std::string::npos);
    crowd.clear();
    std::this_thread::sleep_for(500ms);
    WireClient after(port);
    after.send(testFrame(0));
    EXPECT_TRUE(is_test_answer(after.read_frame()));
}

}  // namespace
}  // namespace kt
