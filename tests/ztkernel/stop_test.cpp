// The kernel's stop on SIGTERM, SIGINT and SIGUSR2 (the supervisor's): output queued for a slow
// reader goes out before the close, and a reader that never reads does not hold the stop past its
// limit.
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>

#include "kernel_fixture.h"

namespace kt {
namespace {

bool exited_with_zero(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

class KernelStop : public KernelTest {
  protected:
    // Relays `count` large messages to a user that reads nothing meanwhile, and makes sure the
    // kernel has handled every one of them (most wait in its output queue) before it returns.
    std::vector<Bytes> queueForSlowReader(uint32_t uid, int count) {
        // About 12 MB: what the two socket buffers do not take waits in the kernel's queue.
        auto server = ztlogin();
        std::vector<Bytes> expected;
        for (int i = 0; i < count; ++i) {
            const Message m{.client_mid = static_cast<uint32_t>(i),
                            .send_uid = uid + 1,
                            .recv_uid = uid,
                            .content = std::string(8000, static_cast<char>('a' + i % 26))};
            server->send(data_server(m));
            expected.push_back(data_client(m));
        }
        // Frames of one connection are handled in order: the echo follows every relay. A loaded
        // machine's sanitizer build takes seconds over these 12 MB.
        EXPECT_TRUE(server->sync(0, 60s));
        servers_.push_back(std::move(server));
        return expected;
    }
    std::vector<std::unique_ptr<WireClient>> servers_;
};

TEST_F(KernelStop, EachStopSignalWritesTheQueuedOutputBeforeTheClose) {
    for (const int signo : {SIGUSR2, SIGTERM, SIGINT}) {
        start(0, {{"ZTKERNEL_MAX_OUTPUT_BYTES", "268435456"}, {"ZTKERNEL_STOP_LIMIT_MS", "30000"}});
        auto reader = user(2601);
        const auto expected = queueForSlowReader(2601, 1500);
        kernel_->signal(signo);
        std::vector<Bytes> got;
        while (auto f = reader->read_command(cmd::data, 10s)) got.push_back(std::move(*f));
        EXPECT_EQ(got.size(), expected.size()) << signo;
        for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
            ASSERT_EQ(got[i], expected[i]) << signo << " frame " << i;
        }
        EXPECT_TRUE(reader->closed_within(5s)) << signo;
        EXPECT_TRUE(exited_with_zero(kernel_->wait_exit(10s))) << signo << kernel_->err();
        servers_.clear();
    }
}

TEST_F(KernelStop, AReaderThatNeverReadsDoesNotHoldTheStopPastItsLimit) {
    start(0, {{"ZTKERNEL_MAX_OUTPUT_BYTES", "268435456"}, {"ZTKERNEL_STOP_LIMIT_MS", "500"}});
    auto reader = user(2701);
    queueForSlowReader(2701, 1500);
    kernel_->signal(SIGUSR2);
    EXPECT_TRUE(exited_with_zero(kernel_->wait_exit(15s))) << kernel_->err();
}

}  // namespace
}  // namespace kt
