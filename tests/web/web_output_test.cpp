// What a connection owes its client, against web_test_server as a process of its own so that its
// memory and descriptors can be watched: a client that pipelines and never reads is held at a bound and
// later closed while others are served, whether its answers are in memory or files; held answers go out
// in order once it reads; large files reach slow readers whole while the server's memory stays flat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "net.h"
#include "wait.h"
#include "web_fixture.h"
#include "web_server_process.h"

namespace {

using namespace std::chrono_literals;
using zt::test::HttpAnswer;
using zt::test::HttpConnection;
using zt::test::PeakResident;
using zt::test::WebServerProcess;
using Clock = std::chrono::steady_clock;

// Growth of the server's memory that no bounded connection comes near; unbounded ones pass it at once.
constexpr std::size_t kGrowthLimitKiB = 96 * 1024;

std::string getText(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n";
}

// What a client that pipelines `batch` over and over took the server: until the server took nothing
// more for a second, 30 s passed or `enough` says the server took too much.
struct Taken {
    std::size_t bytes = 0;
    bool stopped = false;  // the server stopped taking them
    int error = 0;
};
template <typename Enough>
Taken sendWhileTaken(int fd, const std::string& batch, Enough&& enough) {
    Taken t;
    const auto start = Clock::now();
    auto lastTaken = start;
    while (Clock::now() - lastTaken < 1s && Clock::now() - start < 30s && !enough()) {
        const ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            t.bytes += static_cast<std::size_t>(n);
            lastTaken = Clock::now();
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            t.error = errno;
            return t;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    t.stopped = Clock::now() - lastTaken >= 1s;
    return t;
}

// True once the server has dropped the connection: a one-byte send on a full connection would
// block while it is open, and fails once it is reset.
bool resetByPeer(int fd) {
    const char c = 'x';
    return ::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

TEST(WebOutput, AClientThatNeverReadsIsHeldAtABoundThenClosedWhileOthersAreServed) {
    WebServerProcess server(WebServerProcess::Env{{"ZT_WEB_IDLE_TIMEOUT", "6"}});
    ASSERT_NE(server.port(), 0) << server.err();
    const pid_t pid = server.process().pid();
    ASSERT_EQ(zt::test::httpRequest(server.port(), "GET", "/big?kb=1&id=warm")->status, 200);
    const std::size_t before = zt::test::residentKiB(pid);

    const int fd = zt::test::connectLoopback(server.port(), 16 * 1024);
    ASSERT_GE(fd, 0);
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += getText("/big?kb=64");
    // Requests go out for as long as the server takes them; 64 KiB answered for each 30 bytes asked.
    PeakResident peak(pid);
    const Taken taken = sendWhileTaken(fd, batch, [&] { return peak.peakKiB() >= before + kGrowthLimitKiB; });
    ASSERT_EQ(taken.error, 0);
    const std::size_t grown = peak.peakKiB() - before;
    std::printf("server memory grew by %zu KiB; it took %zu bytes of requests\n", grown, taken.bytes);
    EXPECT_LT(grown, kGrowthLimitKiB) << "the server took " << taken.bytes << " bytes of requests";
    EXPECT_TRUE(taken.stopped) << "the server never stopped reading";

    // Held, the connection costs nothing more, and other clients are served meanwhile.
    for (int i = 0; i < 5; ++i) {
        const auto other =
            zt::test::httpRequest(server.port(), "GET", "/big?kb=1&id=other" + std::to_string(i));
        ASSERT_TRUE(other) << i;
        EXPECT_EQ(other->status, 200);
        EXPECT_EQ(other->body.substr(0, 7), "other" + std::to_string(i) + "\n");
    }
    EXPECT_FALSE(resetByPeer(fd)) << "closed before its time";
    EXPECT_LT(zt::test::residentKiB(pid) - before, kGrowthLimitKiB);

    // It takes nothing for the idle time-out (6 s here): closed.
    EXPECT_TRUE(zt::test::waitUntil([&] { return resetByPeer(fd); }, 20, 100ms));
    ::close(fd);
    EXPECT_EQ(zt::test::httpRequest(server.port(), "GET", "/big?kb=1&id=after")->status, 200);
}

// The same with answers that are files: their bytes count against the bound though they stay in the
// file, so the server stops taking GETs of a large file from a client that reads nothing, and holds few
// descriptors and little memory for it, each answer keeping its file open until it is sent.
TEST(WebOutput, AClientThatNeverReadsFileAnswersIsHeldWithFewDescriptorsThenClosed) {
    WebServerProcess server(WebServerProcess::Env{{"ZT_WEB_IDLE_TIMEOUT", "6"}});
    ASSERT_NE(server.port(), 0) << server.err();
    const pid_t pid = server.process().pid();
    constexpr std::size_t kSize = 2 * 1024 * 1024;
    std::ofstream(server.dir() + "/large.png", std::ios::binary) << std::string(kSize, 'p');
    ASSERT_EQ(zt::test::httpRequest(server.port(), "GET", "/large.png")->status, 200);
    const std::size_t before = zt::test::residentKiB(pid);
    const std::size_t descriptors = zt::test::openDescriptors(pid);
    ASSERT_GT(descriptors, 0u);

    const int fd = zt::test::connectLoopback(server.port(), 16 * 1024);
    ASSERT_GE(fd, 0);
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += getText("/large.png");
    PeakResident peak(pid);
    std::size_t mostDescriptors = descriptors;
    const Taken taken = sendWhileTaken(fd, batch, [&] {
        mostDescriptors = std::max(mostDescriptors, zt::test::openDescriptors(pid));
        return mostDescriptors > descriptors + 64 || peak.peakKiB() >= before + kGrowthLimitKiB;
    });
    ASSERT_EQ(taken.error, 0);
    mostDescriptors = std::max(mostDescriptors, zt::test::openDescriptors(pid));
    std::printf(
        "the server took %zu bytes of requests; descriptors %zu, at most %zu; memory grew by %zu KiB\n",
        taken.bytes, descriptors, mostDescriptors, peak.peakKiB() - before);
    EXPECT_TRUE(taken.stopped) << "the server never stopped reading";
    // The connection and the file of the answer being sent, and a little room.
    EXPECT_LE(mostDescriptors, descriptors + 4) << "the server took " << taken.bytes << " bytes of requests";
    EXPECT_LT(peak.peakKiB() - before, kGrowthLimitKiB);

    const auto other = zt::test::httpRequest(server.port(), "GET", "/big?kb=1&id=other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body.substr(0, 6), "other\n");
    EXPECT_FALSE(resetByPeer(fd)) << "closed before its time";
    EXPECT_TRUE(zt::test::waitUntil([&] { return resetByPeer(fd); }, 20, 100ms));
    ::close(fd);
    // Its file goes with it.
    EXPECT_TRUE(zt::test::waitUntil([&] { return zt::test::openDescriptors(pid) <= descriptors; }, 10, 50ms))
        << zt::test::openDescriptors(pid) << " descriptors open, " << descriptors << " before";
}

// Held above the bound, a pipelined connection answers everything once its client reads: in order,
// the answers made on the I/O loop and those handed over from the main loop alike, and it stays open.
TEST(WebOutput, HeldAnswersGoOutInOrderOnceTheClientReads) {
    WebServerProcess server;
    ASSERT_NE(server.port(), 0) << server.err();
    HttpConnection c(server.port());
    ASSERT_TRUE(c.connected());
    constexpr int kRequests = 300;
    std::string pipeline;
    for (int i = 0; i < kRequests; ++i) {
        pipeline += i % 7 == 3 ? getText("/deferred?ms=0") : getText("/big?kb=16&id=" + std::to_string(i));
    }
    c.send(pipeline);
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < kRequests; ++i) {
        HttpAnswer a;
        ASSERT_TRUE(c.read(a)) << i;
        ASSERT_EQ(a.status, 200) << i;
        if (i % 7 == 3) {
            EXPECT_EQ(a.body, "deferred") << i;
        } else {
            EXPECT_EQ(a.body.size(), std::to_string(i).size() + 1 + 16 * 1024) << i;
            EXPECT_EQ(a.body.substr(0, a.body.find('\n')), std::to_string(i)) << i;
        }
    }
    const auto last = c.request("GET", "/big?kb=0&id=last");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "last\n");
}

std::string patterned(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& ch : s) ch = static_cast<char>(gen());
    return s;
}

// Slow readers of large files get every byte as it is on disk, while the server's memory does not
// grow with the files; a large compressible file goes out as it stands, a small one still zipped; the
// connection carries on after each.
TEST(WebOutput, LargeFilesReachSlowReadersWholeWhileMemoryStaysFlat) {
    WebServerProcess server;
    ASSERT_NE(server.port(), 0) << server.err();
    const pid_t pid = server.process().pid();
    constexpr std::size_t kSize = 24 * 1024 * 1024;
    const std::string binary = patterned(kSize, 7);
    std::string text;
    while (text.size() < kSize) text += "line " + std::to_string(text.size()) + " of a large text file\n";
    text.resize(kSize);
    std::string small;
    std::mt19937 gen(3);
    while (small.size() < 200 * 1024) small += std::to_string(gen()) + "\n";
    std::ofstream(server.dir() + "/large.png", std::ios::binary) << binary;
    std::ofstream(server.dir() + "/large.txt", std::ios::binary) << text;
    std::ofstream(server.dir() + "/small.txt", std::ios::binary) << small;
    ASSERT_EQ(zt::test::httpRequest(server.port(), "GET", "/small.txt")->status, 200);
    const std::size_t before = zt::test::residentKiB(pid);

    struct Reader {
        std::string target;
        const std::string* expected;
        HttpAnswer answer;
        HttpAnswer next;
        bool ok = false;
    };
    std::vector<Reader> readers;
    for (int i = 0; i < 4; ++i) readers.push_back({"/large.png", &binary, {}, {}, false});
    for (int i = 0; i < 2; ++i) readers.push_back({"/large.txt", &text, {}, {}, false});
    PeakResident peak(pid);
    std::vector<std::thread> threads;
    for (Reader& r : readers) {
        threads.emplace_back([&r, port = server.port()] {
            HttpConnection c(port, 32 * 1024, 32 * 1024, 3ms);
            c.send(getText(r.target, "Accept-Encoding: gzip\r\n"));
            if (!c.read(r.answer, 120s)) return;
            c.send(getText("/small.txt", "Accept-Encoding: gzip\r\n"));
            r.ok = c.read(r.next, 30s);
        });
    }
    for (auto& t : threads) t.join();
    for (const Reader& r : readers) {
        ASSERT_TRUE(r.ok) << r.target;
        EXPECT_EQ(r.answer.status, 200) << r.target;
        EXPECT_EQ(r.answer.header("content-length"), std::to_string(kSize)) << r.target;
        EXPECT_EQ(r.answer.header("content-encoding"), "") << r.target;
        EXPECT_TRUE(r.answer.body == *r.expected) << r.target << ": " << r.answer.body.size() << " bytes";
        EXPECT_EQ(r.next.header("content-encoding"), "gzip") << r.target;
        EXPECT_TRUE(webtest::gunzip(r.next.body) == small) << r.target;
    }
    std::printf("server memory grew by %zu KiB with %zu readers\n", peak.peakKiB() - before, readers.size());
    EXPECT_LT(peak.peakKiB() - before, kGrowthLimitKiB)
        << readers.size() << " readers of " << kSize / (1024 * 1024) << " MiB";

    HttpConnection c(server.port());
    c.send("HEAD /large.png HTTP/1.1\r\nHost: t\r\n\r\n" + getText("/small.txt"));
    HttpAnswer head;
    ASSERT_TRUE(c.read(head, 10s, true));
    EXPECT_EQ(head.header("content-length"), std::to_string(kSize));
    HttpAnswer after;
    ASSERT_TRUE(c.read(after));
    EXPECT_TRUE(after.body == small);
}

}  // namespace
