#include "login_install.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_env.h"

namespace fs = std::filesystem;

namespace zt::test {

namespace {

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::optional<HttpReply> rawHttp(std::uint16_t port, const std::string& request) {
    const int fd = connectTo(port);
    if (fd < 0) return std::nullopt;
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string data;
    char chunk[8192];
    HttpReply reply;
    std::size_t headerEnd = std::string::npos;
    std::optional<std::size_t> length;
    while (true) {
        if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
            std::istringstream head(data.substr(0, headerEnd));
            std::string line;
            std::getline(head, line);
            reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
            while (std::getline(head, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                reply.headers[lower(line.substr(0, colon))] = value;
            }
            if (reply.headers.count("content-length")) length = std::stoul(reply.headers["content-length"]);
            if (request.rfind("HEAD ", 0) == 0) length = 0;
        }
        if (headerEnd != std::string::npos && length && data.size() >= headerEnd + 4 + *length) break;
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (headerEnd == std::string::npos) return std::nullopt;
    reply.body = data.substr(headerEnd + 4, length.value_or(std::string::npos));
    return reply;
}

std::optional<HttpReply> httpGet(std::uint16_t port, const std::string& target,
                                 const std::string& extraHeaders) {
    return rawHttp(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                             extraHeaders + "\r\n");
}

std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

LoginInstall::LoginInstall() {
    std::string pattern = (fs::temp_directory_path() / "ztlogin-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    fs::create_directories(dir_ + "/config");
    // A copy, not a symbolic link: the program finds its base directory through its own path.
    const std::string exe = binaryPath("ztlogin");
    std::error_code ec;
    fs::create_hard_link(exe, dir_ + "/ztlogin", ec);
    if (ec) fs::copy_file(exe, dir_ + "/ztlogin");
    httpPort_ = freePort();
}

LoginInstall::~LoginInstall() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
}

void LoginInstall::writeFile(const std::string& relative, const std::string& text) const {
    const fs::path path = fs::path(dir_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string LoginInstall::readFile(const std::string& relative) const {
    std::ifstream in(fs::path(dir_) / relative, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool LoginInstall::exists(const std::string& relative) const {
    return fs::exists(fs::path(dir_) / relative);
}

void LoginInstall::writeStandardConfig(const std::string& dbHost, unsigned dbPort, const std::string& dbUser,
                                       std::uint16_t pushPort) {
    writeFile("config/ztlogin.ini", "[ztlogin]\naddr=127.0.0.1\nport=" + std::to_string(httpPort_) + "\n");
    writeFile("config/mysql.ini", "[mysql]\nhost=" + dbHost + "\nport=" + std::to_string(dbPort) + "\nuser=" +
                                      dbUser + "\npswd=\nrunmode=0\ndb=zeltra_office\nthreads=2\n");
    writeFile("config/server.ini",
              "[worker]\nztlogin=2\n[security]\nserver_key=0123456789abcdef0123456789abcdef\n");
    writeFile("config/ztpush.ini", "[ztpush]\nport=" + std::to_string(pushPort) + "\n");
}

void LoginInstall::start(const std::vector<std::string>& args) {
    const std::string exe = dir_ + "/ztlogin";
    const std::string outPath = dir_ + "/stdout.txt", errPath = dir_ + "/stderr.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
        if (::chdir(dir_.c_str()) != 0) ::_exit(126);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
}

bool LoginInstall::waitUntilListening(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            reap(status);
            return false;
        }
        const int fd = connectTo(httpPort_);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<int> LoginInstall::reap(int status) {
    pid_ = -1;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitCode_;
}

std::optional<int> LoginInstall::waitForExit(double seconds) {
    if (pid_ <= 0) return exitCode_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return reap(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

std::optional<int> LoginInstall::stop() {
    if (pid_ <= 0) return exitCode_;
    ::kill(pid_, SIGTERM);
    return waitForExit(30);
}

std::string LoginInstall::out() const {
    return readFile("stdout.txt");
}
std::string LoginInstall::err() const {
    return readFile("stderr.txt");
}

}  // namespace zt::test
