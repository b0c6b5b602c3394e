// Floods against the real kernel: a user that floods the ztlogin server link is slowed down
// instead of the link being cut, and what one connection has waiting for processing is bounded.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "kernel_fixture.h"
#include "wait.h"

namespace kt {
namespace {

using zt::test::statusReport;

Bytes repeated(const Bytes& one, size_t count) {
    Bytes out;
    out.reserve(one.size() * count);
    for (size_t i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
}

// Counts the frames of each command on a socket without keeping them: floods are too large for a
// reader that copies every frame.
class FrameCounter {
  public:
    explicit FrameCounter(int fd) : fd_(fd) {}

    // Reads until `count` frames of the command came in all, the socket closed or nothing came for
    // `quiet`; the number that came.
    size_t count_until(uint32_t command, size_t count, std::chrono::milliseconds quiet) {
        while (seen_[command] < count) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
            const size_t old = buffer_.size();
            buffer_.resize(old + 65536);
            const ssize_t n = ::recv(fd_, buffer_.data() + old, 65536, 0);
            buffer_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n <= 0) break;
            cut();
        }
        return seen_[command];
    }

  private:
    void cut() {
        size_t at = 0;
        while (buffer_.size() - at >= 10) {
            const size_t len = static_cast<size_t>(buffer_[at]) | static_cast<size_t>(buffer_[at + 1]) << 8;
            if (len < 10 || buffer_.size() - at < len) break;
            const uint32_t code = static_cast<uint32_t>(buffer_[at + 6]) | buffer_[at + 7] << 8 |
                                  buffer_[at + 8] << 16 | static_cast<uint32_t>(buffer_[at + 9]) << 24;
            ++seen_[code];
            at += len;
        }
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    int fd_;
    Bytes buffer_;
    std::map<uint32_t, size_t> seen_;
};

class KernelFlow : public KernelTest {};

TEST_F(KernelFlow, AStatusReportFloodSlowsTheFlooderAndNeverClosesTheServerLink) {
    // A small bound, so that a few megabytes of reports are far beyond it.
    start(0, {{"ZTKERNEL_MAX_OUTPUT_BYTES", "262144"}});
    auto server = ztlogin();
    auto flooder = user(5001);
    auto reader = user(5002);

    // 10,000 reports of 100 pairs each, 12 MB sent at once: more than the sockets between the
    // kernel and the server take on their own.
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    for (uint64_t mid = 1; mid <= 100; ++mid) pairs.emplace_back(mid, 5003);
    constexpr size_t kReports = 10000;
    const Bytes flood = repeated(statusReport(0, 0, 5001, 4, pairs), kReports);
    std::atomic<bool> flooded{false};
    std::thread flooding([&] {
        flooder->send(flood);
        flooded = true;
    });

    // The server does not read yet; what it sends still reaches its users.
    for (uint64_t i = 1; i <= 20; ++i) {
        const Message m{.send_uid = 5003, .recv_uid = 5002, .server_mid = 7000 + i};
        server->send(data_server(m));
        EXPECT_EQ(reader->read_command(cmd::data), data_client(m)) << "message " << i;
    }
    // The flooder is not read while the server's output is full.
    EXPECT_FALSE(flooded);

    // Once the server reads, every report reaches it, over the same connection.
    FrameCounter counter(server->fd());
    const size_t reports = counter.count_until(cmd::status_report, kReports, 10s);
    EXPECT_EQ(reports, kReports);
    // A flooder the kernel never reads again would block its writer for good.
    if (reports < kReports) ::shutdown(flooder->fd(), SHUT_RDWR);
    flooding.join();
    EXPECT_TRUE(flooded);
    const Bytes probe = heartbeat(0);
    server->send(probe);
    EXPECT_EQ(counter.count_until(cmd::heartbeat, 1, 5s), 1u) << "the server link was closed";
}

TEST_F(KernelFlow, AFlooderHeldForAServerThatGoesAwayIsReadAgain) {
    start(0, {{"ZTKERNEL_MAX_OUTPUT_BYTES", "65536"}});
    auto server = ztlogin();
    auto flooder = user(5201);
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    for (uint64_t mid = 1; mid <= 100; ++mid) pairs.emplace_back(mid, 5203);
    // 12 MB: more than the sockets between the two take on their own.
    const Bytes flood = repeated(statusReport(0, 0, 5201, 4, pairs), 10000);
    std::atomic<bool> flooded{false};
    std::thread flooding([&] {
        flooder->send(flood);
        flooded = true;
    });
    // The server never reads, so the flood stops halfway, until the server is gone.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(flooded);
    server.reset();
    const bool done = zt::test::waitUntil([&] { return flooded.load(); }, 10);
    if (!done) ::shutdown(flooder->fd(), SHUT_RDWR);
    flooding.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(flooder->sync(5201));
}

// ASan keeps freed memory in quarantine; a short one lets the resident size show what is in use.
std::string asan_options_with_short_quarantine() {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = inherited != nullptr ? inherited : "";
    if (!options.empty()) options += ":";
    return options + "quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
}

TEST_F(KernelFlow, AHeartbeatFloodKeepsTheKernelsMemoryBoundedAndEveryBeatIsEchoed) {
    start(0, {{"ASAN_OPTIONS", asan_options_with_short_quarantine()}});
    auto flooder = user(5101);
    ASSERT_TRUE(flooder->sync(5101));
    const long before_kib = kernel_->status_kib("VmRSS");
    ASSERT_GT(before_kib, 0);

    // 1,000,000 heartbeats, 16 MB, written as fast as the kernel takes them.
    constexpr size_t kBeats = 1'000'000;
    const Bytes batch = repeated(heartbeat(5101), 10'000);
    std::thread flooding([&] {
        for (size_t sent = 0; sent < kBeats; sent += 10'000) flooder->send(batch);
    });
    FrameCounter counter(flooder->fd());
    // Bounds only a failure: under ThreadSanitizer on a loaded machine the flood takes a while.
    const size_t echoed = counter.count_until(cmd::heartbeat, kBeats, 180s);
    if (echoed < kBeats) ::shutdown(flooder->fd(), SHUT_RDWR);
    flooding.join();
    EXPECT_EQ(echoed, kBeats);

    const long peak_kib = kernel_->status_kib("VmHWM");
    std::cout << "kernel memory: " << before_kib / 1024 << " MiB before the flood, peak " << peak_kib / 1024
              << " MiB" << std::endl;
    // Generous: the frames waiting in the kernel once took hundreds of megabytes.
    EXPECT_LT(peak_kib - before_kib, 96 * 1024);
}

}  // namespace
}  // namespace kt
