/*
 * Starts the ztkernel binary as a child process in a temporary directory after writing its ini
 * files, then reads its output and its /proc entries. WireClient connects over loopback, keeps
 * received bytes in a buffer and cuts them into length-prefixed frames. Reads are layered: fill,
 * then read_frame, then read_command, each bounded by one steady-clock deadline. sync and the
 * log-in helpers are built on read_command. dir_ refers either to own_dir_ or to a directory the
 * caller passed in, and that directory must outlive the KernelProcess.
 */
#include "kernel_harness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "test_env.h"
#include "wait.h"

namespace kt {

// Four workers and the test key; the runmode goes to mysql.ini, as 0 or 1 in the tests.
KernelConfig default_config(int port, int runmode) {
    KernelConfig c;
    c.kernel_ini = "[ztkernel]\nport=" + std::to_string(port) + "\n";
    c.server_ini = "[worker]\nztkernel=4\n[security]\nserver_key=" + std::string(kTestKey) + "\n";
    c.mysql_ini = "[mysql]\nrunmode=" + std::to_string(runmode) + "\n";
    return c;
}

KernelProcess::KernelProcess(const KernelConfig& config)
    : own_dir_(std::make_unique<TempDir>("ztkernel-test")), dir_(*own_dir_) {
    launch(config);
}

KernelProcess::KernelProcess(const KernelConfig& config, const TempDir& dir) : dir_(dir) {
    launch(config);
}

void KernelProcess::launch(const KernelConfig& config) {
    for (const auto& [file, text] : {std::pair{"config/ztkernel.ini", &config.kernel_ini},
                                     std::pair{"config/server.ini", &config.server_ini},
                                     std::pair{"config/mysql.ini", &config.mysql_ini}}) {
        // An empty text skips the file, so a test can start the kernel without one of them.
        if (!text->empty()) dir_.write(file, *text);
    }
    zt::test::ChildSpec spec;
    spec.argv = {zt::test::binaryPath("ztkernel")};
    spec.argv.insert(spec.argv.end(), config.args.begin(), config.args.end());
    spec.dir = dir_.path();
    spec.env = config.env;
    spec.outFile = "stdout.txt";
    spec.errFile = "stderr.txt";
    // No core files from the crash tests: the kernel may raise only the soft limit.
    spec.noCoreFiles = true;
    spec.maxFiles = config.max_files;
    child_ = std::make_unique<zt::test::ChildProcess>(std::move(spec));
}

KernelProcess::~KernelProcess() = default;

bool KernelProcess::wait_started(std::chrono::milliseconds limit) {
    // The predicate also stops early when the child has ended. The second search then tells a
    // started kernel from one that exited without printing the line.
    return zt::test::waitUntil(
               [&] { return out().find("Started on port") != std::string::npos || !child_->running(); },
               std::chrono::duration<double>(limit).count()) &&
           out().find("Started on port") != std::string::npos;
}

std::optional<int> KernelProcess::wait_exit(std::chrono::milliseconds limit) {
    return child_->wait(std::chrono::duration<double>(limit).count());
}

long KernelProcess::cpu_ticks() const {
    std::ifstream stat("/proc/" + std::to_string(pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // The first token after ") " is field 3, so counting starts there and stops once stime, field
    // 15, is read.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

long KernelProcess::status_kib(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        // rfind at position 0 is a prefix test. stol skips the leading whitespace and stops at "
        // kB", so "VmRSS:   1234 kB" gives 1234.
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

void KernelProcess::signal(int signo) {
    child_->kill(signo);
}

std::string KernelProcess::out() const {
    return child_->out();
}
std::string KernelProcess::err() const {
    return child_->err();
}

WireClient::WireClient(int port) {
    fd_ = zt::test::connectLoopback(static_cast<uint16_t>(port));
    if (fd_ < 0) return;
    // Without Nagle's delay, small frames go out at once.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

WireClient::~WireClient() {
    if (fd_ >= 0) ::close(fd_);
}

void WireClient::send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. On an
        // error the rest of the bytes is dropped silently.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

bool WireClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A time-out returns false but leaves eof_ unset, so later calls can still read.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    uint8_t buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
        // eof_ stays set once recv reports a close or an error, and every later fill fails at
        // once.
        eof_ = true;
        return false;
    }
    buffered_.insert(buffered_.end(), buf, buf + n);
    return true;
}

std::optional<Bytes> WireClient::read_frame(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (buffered_.size() >= 2) {
            // The length counts the whole frame, its own two bytes included. With len 12 and 20
            // bytes buffered, 12 are returned and 8 are kept.
            const size_t len = rd16(buffered_, 0);
            if (len >= 10 && buffered_.size() >= len) {
                Bytes f(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(len));
                buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(len));
                return f;
            }
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<Bytes> WireClient::read_command(uint32_t command, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The time left is worked out again on each pass, so skipped frames use up the one overall
        // limit instead of each getting a fresh one.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto f = read_frame(left);
        if (!f) return std::nullopt;
        if (commandOf(*f) == command) return f;
    }
}

bool WireClient::never_gets(uint32_t command, std::chrono::milliseconds span) {
    return !read_command(command, span);
}

void WireClient::login_server(uint32_t pid, std::string_view key) {
    send(serverLogin(pid, key));
    sync();
}

void WireClient::login_peer_d(uint32_t uid) {
    send(peerLogin(uid));
    sync();
}

bool WireClient::register_peer_f() {
    send(testFrame(102));
    return read_command(20230602).has_value();
}

bool WireClient::sync(uint32_t uid, std::chrono::milliseconds limit) {
    const Bytes probe = heartbeat(uid);
    send(probe);
    for (;;) {
        const auto f = read_command(20230613, limit);
        if (!f) return false;
        // Other heartbeat echoes may arrive first. Only a frame equal to this probe, byte for
        // byte, shows that everything sent earlier was handled.
        if (*f == probe) return true;
    }
}

bool WireClient::quiet_for(std::chrono::milliseconds span) {
    if (!buffered_.empty()) return false;
    const auto deadline = std::chrono::steady_clock::now() + span;
    // fill returns false both on a time-out and on a close, so a close with no data also counts as
    // quiet.
    return !fill(deadline) && buffered_.empty();
}

bool WireClient::closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!eof_) {
        if (!fill(deadline) && !eof_) return false;
        // Data received before the close is thrown away, so only eof ends the loop.
        buffered_.clear();
    }
    return true;
}

uint32_t WireClient::login_user(uint32_t uid, uint8_t state, uint32_t login_value) {
    send(userLogin(uid, state, login_value));
    const auto answer = read_command(20230603);
    // The connection id sits at B(24) of the answer; 0 stands for no answer within the default 3
    // s.
    return answer ? rd32(*answer, B(24)) : 0;
}

}  // namespace kt
