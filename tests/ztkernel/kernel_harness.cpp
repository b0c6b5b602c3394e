#include "kernel_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_env.h"

namespace kt {

namespace fs = std::filesystem;

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

KernelConfig default_config(int port, int runmode) {
    KernelConfig c;
    c.kernel_ini = "[ztkernel]\nport=" + std::to_string(port) + "\n";
    c.server_ini = "[worker]\nztkernel=4\n[security]\nserver_key=" + std::string(kTestKey) + "\n";
    c.mysql_ini = "[mysql]\nrunmode=" + std::to_string(runmode) + "\n";
    return c;
}

namespace {
void write_file(const fs::path& path, const std::string& text) {
    if (text.empty()) return;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

std::string make_temp_dir() {
    char templ[] = "/tmp/ztkernel-test.XXXXXX";
    return ::mkdtemp(templ);
}

KernelProcess::KernelProcess(const KernelConfig& config) : dir_(make_temp_dir()) {
    launch(config);
}

KernelProcess::KernelProcess(const KernelConfig& config, const std::string& dir)
    : dir_(dir), owns_dir_(false) {
    launch(config);
}

void KernelProcess::launch(const KernelConfig& config) {
    write_file(fs::path(dir_) / "config/ztkernel.ini", config.kernel_ini);
    write_file(fs::path(dir_) / "config/server.ini", config.server_ini);
    write_file(fs::path(dir_) / "config/mysql.ini", config.mysql_ini);
    const std::string binary = zt::test::binaryPath("ztkernel");
    std::vector<std::string> args{binary};
    args.insert(args.end(), config.args.begin(), config.args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        if (::chdir(dir_.c_str()) != 0) ::_exit(127);
        const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // No core files from the crash tests: the kernel may raise only the soft limit.
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        if (config.max_files != 0) {
            const rlimit files{config.max_files, config.max_files};
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        for (const auto& [key, value] : config.env) ::setenv(key.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
}

KernelProcess::~KernelProcess() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    if (owns_dir_) fs::remove_all(dir_, ec);
}

bool KernelProcess::wait_started(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find("Started on port") != std::string::npos) return true;
        if (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        }
        if (status_) return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::optional<int> KernelProcess::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    return status_;
}

long KernelProcess::cpu_ticks() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

void KernelProcess::signal(int signo) {
    ::kill(pid_, signo);
}

std::string KernelProcess::out() const {
    return slurp(fs::path(dir_) / "stdout.txt");
}
std::string KernelProcess::err() const {
    return slurp(fs::path(dir_) / "stderr.txt");
}

WireClient::WireClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

WireClient::~WireClient() {
    if (fd_ >= 0) ::close(fd_);
}

void WireClient::send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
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
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    uint8_t buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto f = read_frame(left);
        if (!f) return std::nullopt;
        if (command_of(*f) == command) return f;
    }
}

bool WireClient::never_gets(uint32_t command, std::chrono::milliseconds span) {
    return !read_command(command, span);
}

void WireClient::login_server(uint32_t pid, std::string_view key) {
    send(server_login(pid, key));
    sync();
}

bool WireClient::sync(uint32_t uid) {
    const Bytes probe = heartbeat(uid);
    send(probe);
    for (;;) {
        const auto f = read_command(20230613);
        if (!f) return false;
        if (*f == probe) return true;
    }
}

bool WireClient::quiet_for(std::chrono::milliseconds span) {
    if (!buffered_.empty()) return false;
    const auto deadline = std::chrono::steady_clock::now() + span;
    return !fill(deadline) && buffered_.empty();
}

bool WireClient::closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!eof_) {
        if (!fill(deadline) && !eof_) return false;
        buffered_.clear();
    }
    return true;
}

uint32_t WireClient::login_user(uint32_t uid, uint8_t state, uint32_t login_value) {
    send(user_login(uid, state, login_value));
    const auto answer = read_command(20230603);
    return answer ? rd32(*answer, B(24)) : 0;
}

}  // namespace kt
