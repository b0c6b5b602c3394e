// What clients that pipeline requests to the forwarded paths make ztlogin hold: its resident memory
// before, at its peak and once the load is gone, for two loads. Late answers: connections each pipeline
// large POSTs while the push service answers every one late. Large answers, never read: connections
// each pipeline small POSTs whose answers are large, and read none of them. Needs the private database
// settings in the environment (scripts/bench-forward). --smoke: a second or two of a small load, no
// figures asserted.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "child_process.h"
#include "http_client.h"
#include "installation.h"
#include "net.h"
#include "wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using zt::bench::envInt;

struct Shape {
    // Late answers.
    int lateConnections = 16;
    int latePipeline = 64;
    int bodyKiB = 2048;
    int delayMs = 5000;
    int lateWindowS = 12;
    // Large answers, never read.
    int bigConnections = 4;
    int bigPipeline = 64;
    int answerKiB = 8192;
    int bigWindowS = 15;
};

double mib(std::size_t kib) {
    return static_cast<double>(kib) / 1024.0;
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string post(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/octet-stream\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Counts whole answers (Content-Length bodies) as they arrive on fd, until `want` came, the peer
// closed or `stop` is set.
int readAnswers(int fd, int want, const std::atomic<bool>& stop) {
    std::string buffer;
    int answers = 0;
    std::size_t need = 0;  // bytes of the answer in progress, once its head is in
    char chunk[65536];
    while (answers < want && !stop.load()) {
        if (need == 0) {
            const auto end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                for (std::size_t at = 0; at < end;) {
                    const auto eol = buffer.find("\r\n", at);
                    if (strncasecmp(buffer.c_str() + at, "content-length:", 15) == 0)
                        length = std::strtoul(buffer.c_str() + at + 15, nullptr, 10);
                    at = eol + 2;
                }
                need = end + 4 + length;
            }
        }
        if (need > 0 && buffer.size() >= need) {
            buffer.erase(0, need);
            need = 0;
            ++answers;
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return answers;
}

// Sends `request` `times` times, blocking while the server holds its reading; ends early when the
// socket is shut down.
void sendRepeatedly(int fd, const std::string& request, int times) {
    for (int i = 0; i < times; ++i) {
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
}

// Once the clients are gone: waits until ztlogin has nothing more to forward or answer, then gives it a
// moment to hand back what it freed.
std::size_t residentAfterTheLoad(zt::test::Installation& in, pid_t pid) {
    zt::test::waitUntil(
        [&] {
            const std::size_t seen = in.push().requestCount();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return in.push().unanswered() == 0 && in.push().requestCount() == seen;
        },
        120, std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return zt::test::residentKiB(pid);
}

void lateAnswers(zt::test::Installation& in, const Shape& s) {
    const pid_t pid = in.loginProcess().pid();
    in.push().setDelay(std::chrono::milliseconds(s.delayMs));
    in.push().setReply(200, "{\"code\":200}");
    const std::string request = post("/api/v12/bench/late", std::string(s.bodyKiB * std::size_t(1024), 'b'));
    const std::size_t before = zt::test::residentKiB(pid);
    const std::size_t forwardedBefore = in.push().requestCount();

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<int> fds;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    zt::test::PeakResident peak(pid);
    for (int c = 0; c < s.lateConnections; ++c) {
        const int fd = zt::test::connectLoopback(in.httpPort());
        if (fd < 0) {
            std::fprintf(stderr, "cannot connect to ztlogin\n");
            std::exit(1);
        }
        fds.push_back(fd);
        threads.emplace_back([fd, &request, n = s.latePipeline] { sendRepeatedly(fd, request, n); });
        threads.emplace_back(
            [fd, &stop, &answered, n = s.latePipeline] { answered += readAnswers(fd, n, stop); });
    }
    const int total = s.lateConnections * s.latePipeline;
    zt::test::waitUntil([&] { return answered.load() >= total; }, s.lateWindowS,
                        std::chrono::milliseconds(50));
    const double took = secondsSince(start);
    stop = true;
    for (const int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads) t.join();
    for (const int fd : fds) ::close(fd);
    const std::size_t peakKiB = peak.peakKiB();
    const std::size_t after = residentAfterTheLoad(in, pid);
    std::printf(
        "late answers: %d connections x %d POSTs of %d KiB, answered after %d ms: %d answered in %.1f s, "
        "%zu forwarded\n",
        s.lateConnections, s.latePipeline, s.bodyKiB, s.delayMs, answered.load(), took,
        in.push().requestCount() - forwardedBefore);
    std::printf("  ztlogin resident: %.1f MiB before, %.1f MiB at the peak, %.1f MiB after the load\n",
                mib(before), mib(peakKiB), mib(after));
    in.push().setDelay(std::chrono::milliseconds(0));
}

void largeAnswersNeverRead(zt::test::Installation& in, const Shape& s) {
    const pid_t pid = in.loginProcess().pid();
    in.push().setReply(200, std::string(s.answerKiB * std::size_t(1024), 'a'));
    const std::string request = post("/api/v12/bench/large", "{}");
    const std::size_t before = zt::test::residentKiB(pid);
    const std::size_t forwardedBefore = in.push().requestCount();

    std::vector<int> fds;
    std::vector<std::thread> threads;
    zt::test::PeakResident peak(pid);
    for (int c = 0; c < s.bigConnections; ++c) {
        // A small window, so that the answers wait in ztlogin rather than in the socket.
        const int fd = zt::test::connectLoopback(in.httpPort(), 16 * 1024);
        if (fd < 0) {
            std::fprintf(stderr, "cannot connect to ztlogin\n");
            std::exit(1);
        }
        fds.push_back(fd);
        threads.emplace_back([fd, &request, n = s.bigPipeline] { sendRepeatedly(fd, request, n); });
    }
    std::this_thread::sleep_for(std::chrono::seconds(s.bigWindowS));
    const std::size_t forwarded = in.push().requestCount() - forwardedBefore;
    for (const int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads) t.join();
    for (const int fd : fds) ::close(fd);
    const std::size_t peakKiB = peak.peakKiB();
    const std::size_t after = residentAfterTheLoad(in, pid);
    std::printf(
        "large answers, never read: %d connections x %d POSTs answered with %d KiB each, for %d s: "
        "%zu forwarded\n",
        s.bigConnections, s.bigPipeline, s.answerKiB, s.bigWindowS, forwarded);
    std::printf("  ztlogin resident: %.1f MiB before, %.1f MiB at the peak, %.1f MiB after the load\n",
                mib(before), mib(peakKiB), mib(after));
    in.push().setReply(200, "{\"code\":200}");
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    Shape s;
    if (smoke) {
        s = Shape{2, 4, 256, 200, 5, 1, 8, 512, 2};
    }
    s.lateConnections = envInt("FORWARD_CONNECTIONS", s.lateConnections);
    s.latePipeline = envInt("FORWARD_PIPELINE", s.latePipeline);
    s.bodyKiB = envInt("FORWARD_BODY_KIB", s.bodyKiB);
    s.delayMs = envInt("FORWARD_DELAY_MS", s.delayMs);
    s.lateWindowS = envInt("FORWARD_WINDOW_S", s.lateWindowS);
    s.bigConnections = envInt("FORWARD_LARGE_CONNECTIONS", s.bigConnections);
    s.bigPipeline = envInt("FORWARD_LARGE_PIPELINE", s.bigPipeline);
    s.answerKiB = envInt("FORWARD_ANSWER_KIB", s.answerKiB);
    s.bigWindowS = envInt("FORWARD_LARGE_WINDOW_S", s.bigWindowS);

    zt::test::Installation in;
    if (!in.ready()) {
        std::fprintf(stderr, "installation not ready: %s\n%s\n", in.problem().c_str(), in.logs().c_str());
        return 1;
    }
    in.push().setKeepBodies(false);
    // Warm: the first forward sets up what every later one shares.
    if (!zt::test::httpPost(in.httpPort(), "/api/v12/bench/warm", "{}")) {
        std::fprintf(stderr, "ztlogin does not forward\n");
        return 1;
    }
    lateAnswers(in, s);
    largeAnswersNeverRead(in, s);
    return 0;
}
