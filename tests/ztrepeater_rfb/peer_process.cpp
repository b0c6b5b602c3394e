#include "peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace rfb_test {

namespace {

int remainingMs(std::chrono::steady_clock::time_point end) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// After fork only async-signal-safe calls: everything is prepared before.
[[noreturn]] void becomeChild(const std::vector<char*>& args, int log, const Redirect& redirect) {
    setpgid(0, 0);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (redirect.pass_fd >= 0) {
        if (redirect.pass_fd == 3) {
            fcntl(3, F_SETFD, 0);
        } else {
            dup2(redirect.pass_fd, 3);
        }
    }
    dup2(redirect.stdout_fd >= 0 ? redirect.stdout_fd : log, 1);
    dup2(log, 2);
    execv(args[0], args.data());
    _exit(127);
}

}  // namespace

std::optional<std::string> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ztrepeater-rfb-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const Redirect& redirect) {
    if (argv.empty()) return;
    const auto program =
        argv[0].find('/') != std::string::npos ? std::optional(argv[0]) : findProgram(argv[0]);
    if (!program) return;
    std::vector<std::string> resolved = argv;
    resolved[0] = *program;
    std::vector<char*> args;
    for (auto& arg : resolved) args.push_back(arg.data());
    args.push_back(nullptr);

    const int log = open(redirect.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) return;
    pid_ = fork();
    if (pid_ == 0) becomeChild(args, log, redirect);
    close(log);
    // Set from both sides so that the group exists before anyone signals it.
    if (pid_ > 0) setpgid(pid_, pid_);
}

PeerProcess::~PeerProcess() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    // The leader stays unreaped meanwhile, so the group id cannot pass to anyone else.
    const auto end = std::chrono::steady_clock::now() + 3s;
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::optional<int> PeerProcess::waitExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

bool runToEnd(const std::vector<std::string>& argv, const std::string& log, std::chrono::milliseconds limit) {
    PeerProcess child(argv, Redirect{log});
    return child.started() && child.waitExit(limit) == 0;
}

LineReader::LineReader() {
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) == 0) {
        read_ = fds[0];
        write_ = fds[1];
    }
}

LineReader::~LineReader() {
    forgetWriteEnd();
    if (read_ >= 0) close(read_);
}

void LineReader::forgetWriteEnd() {
    if (write_ >= 0) close(write_);
    write_ = -1;
}

std::optional<std::string> LineReader::nextLine(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto newline = text_.find('\n', consumed_);
        if (newline != std::string::npos) {
            std::string line = text_.substr(consumed_, newline - consumed_);
            consumed_ = newline + 1;
            return line;
        }
        pollfd pfd{read_, POLLIN, 0};
        if (read_ < 0 || poll(&pfd, 1, remainingMs(end)) <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = read(read_, chunk, sizeof(chunk));
        if (n <= 0) return std::nullopt;
        text_.append(chunk, static_cast<size_t>(n));
    }
}

bool LineReader::waitForLine(const std::string& line, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (const auto next = nextLine(std::chrono::milliseconds(remainingMs(end)))) {
        if (*next == line) return true;
    }
    return false;
}

std::string readLog(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitForLog(const fs::path& file, const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (readLog(file).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace rfb_test
