#include "rpt_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test_env.h"
#include "wait.h"

namespace fs = std::filesystem;

namespace rpt_test {

namespace {

// Clamps at 0 so that poll never gets a negative timeout, which would mean wait forever, once the
// deadline has passed.
int remainingMs(std::chrono::steady_clock::time_point end) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

RepeaterProcess::RepeaterProcess(const std::string* ini, const std::map<std::string, std::string>& env) {
    // The repeater reads config/remote.ini beside its executable, so it runs from a copy.
    fs::copy_file(zt::test::binaryPath("ztrepeater"), dir_ / "ztrepeater");
    // A null ini writes no config file.
    if (ini != nullptr) dir_.write("config/remote.ini", *ini);
    zt::test::ChildSpec spec;
    spec.argv = {dir_ / "ztrepeater"};
    spec.dir = dir_.path();
    spec.env = env;
    // Both streams go to one file, so output() sees stdout and stderr together.
    spec.outFile = spec.errFile = "out.log";
    process_ = std::make_unique<zt::test::ChildProcess>(std::move(spec));
}

RepeaterProcess::~RepeaterProcess() = default;

std::string RepeaterProcess::output() const {
    return process_->out();
}

bool RepeaterProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    return zt::test::waitUntil([&] { return output().find(text) != std::string::npos; },
                               std::chrono::duration<double>(limit).count(), 10ms);
}

// Caches the port in port_, where 0 means not yet found, so calls after a failure search again.
int RepeaterProcess::port() {
    if (port_ != 0) return port_;
    const std::string line = "Repeater listening on port ";
    const auto end = std::chrono::steady_clock::now() + 10s;
    do {
        const std::string text = output();
        const auto at = text.find(line);
        // Requires the newline so that a half-written line isn't parsed as a truncated number.
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            // atoi reads the digits after the marker, so "Repeater listening on port 5901\n" gives
            // 5901.
            port_ = std::atoi(text.c_str() + at + line.size());
            return port_;
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return 0;
}

// Returns -1 if the child hasn't exited within limit.
int RepeaterProcess::exitCode(std::chrono::milliseconds limit) {
    const auto status = process_->wait(std::chrono::duration<double>(limit).count());
    return status ? zt::test::ChildProcess::exitCode(*status) : -1;
}

int RepeaterProcess::signalAndWait(int signal, std::chrono::milliseconds limit) {
    process_->kill(signal);
    const auto status = process_->wait(std::chrono::duration<double>(limit).count());
    return status ? zt::test::ChildProcess::exitCode(*status) : -1;
}

bool RepeaterProcess::alive() {
    return process_->running();
}

std::string freePortIni() {
    return "[remote]\nrprport=" + std::to_string(zt::test::freePort()) + "\n";
}

// Returns exactly 250 bytes: the text goes at the front and is cut if longer, and the rest stays
// zero.
std::vector<char> block(const std::string& text) {
    std::vector<char> bytes(250, '\0');
    std::copy_n(text.begin(), std::min<size_t>(text.size(), bytes.size()), bytes.begin());
    return bytes;
}

int connectTo(int port, const char* source) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (source != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source, &local.sin_addr);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
        const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const std::string& text) {
    return sendAll(fd, text.data(), text.size());
}

// Stops at n bytes, at the deadline, or on peer close or error, so it may return fewer bytes than
// asked.
std::string recvExact(int fd, size_t n, std::chrono::milliseconds limit) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    char chunk[65536];
    while (got.size() < n) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, remainingMs(end)) <= 0) break;
        // Never asks for more than is still missing, which leaves data past n in the socket.
        const ssize_t r = recv(fd, chunk, std::min(sizeof(chunk), n - got.size()), 0);
        if (r <= 0) break;
        got.append(chunk, static_cast<size_t>(r));
    }
    return got;
}

// Discards incoming data until recv reports close or error (true), or nothing arrives before the
// deadline (false).
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, remainingMs(end)) <= 0) return false;
        const ssize_t r = recv(fd, chunk, sizeof(chunk), 0);
        if (r <= 0) return true;
    }
}

// True only if the socket shows neither data nor closure for the whole limit; a poll error gives
// false.
bool staysSilent(int fd, std::chrono::milliseconds limit) {
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, static_cast<int>(limit.count())) == 0;
}

// A zero linger timeout makes close send a reset instead of a normal FIN.
void resetClose(int fd) {
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(fd);
}

namespace {

// Binding port 0 lets the kernel choose a port, which getsockname reads back into *port.
int boundSocket(uint32_t address, int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

HeldPort::HeldPort() {
    // Set in the body: a member initialiser of port_ would run after fd_'s and reset it to 0.
    fd_ = boundSocket(INADDR_ANY, &port_);
    listen(fd_, 1);
}
HeldPort::~HeldPort() {
    close(fd_);
}

EchoDesktop::EchoDesktop() {
    listen_ = zt::test::listenLoopback(0, 8);
    port_ = zt::test::boundPort(listen_);
    // The loop ends when accept fails, which the destructor causes by shutting down listen_.
    acceptor_ = std::thread([this] {
        while (!stop_) {
            const int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0) break;
            // The lock keeps conns_ and workers_ consistent with the destructor, which reads them.
            const std::lock_guard<std::mutex> lock(mutex_);
            conns_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

void EchoDesktop::serve(int fd) {
    if (!sendAll(fd, std::string("RFB 003.008\n"))) return;
    char chunk[65536];
    for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        // Each chunk is echoed back until the peer closes, recv fails, or a send fails.
        if (n <= 0 || !sendAll(fd, chunk, static_cast<size_t>(n))) return;
    }
}

EchoDesktop::~EchoDesktop() {
    stop_ = true;
    // Shutdown wakes the blocked accept, and the join comes before close so the acceptor never
    // touches a closed descriptor.
    shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    close(listen_);
    const std::lock_guard<std::mutex> lock(mutex_);
    // Shutdown makes each worker's recv return so the joins finish, and descriptors are closed
    // only after every worker has stopped.
    for (const int fd : conns_) shutdown(fd, SHUT_RDWR);
    for (auto& worker : workers_) worker.join();
    for (const int fd : conns_) close(fd);
}

}  // namespace rpt_test
