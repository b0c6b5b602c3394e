#include "web_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "web/app.h"
#include "web/log.h"
#include "web_routes.h"

namespace webtest {

namespace {

struct Server {
    std::string root;
    std::uint16_t port = 0;
    std::thread thread;

    Server() {
        char tmpl[] = "/tmp/zt-web-test.XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/sub");
        std::ofstream(root + "/index.html") << "<html>hello</html>";
        std::ofstream(root + "/sub/data.json") << "{\"a\":1}";
        std::ofstream(root + "/secret.bin") << "not a listed type";
        std::ofstream(root + "/../zt-web-outside.txt") << "outside";

        web::setLogLevel(web::LogLevel::Fatal);
        auto& app = web::app();
        app.addListener("127.0.0.1", 0)
            .setThreadNum(3)
            .setClientMaxBodySize(64 * 1024)
            .setIdleConnectionTimeout(1.5)
            .setRequestHeadTimeout(1.0)
            .setRequestBodyTimeout(1.0)
            .enableGzip(true)
            .setDocumentRoot(root)
            .setFileTypes({"html", "json", "txt", "css"})
            .setStaticFilesCacheTime(60);
        registerTestRoutes(app);
        std::promise<void> started;
        auto ready = started.get_future();
        app.getLoop()->queueInLoop([&started] { started.set_value(); });
        thread = std::thread([] { web::app().run(); });
        if (ready.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            throw std::runtime_error("test server did not start");
        }
        port = app.listeningPorts().at(0);
    }
    ~Server() {
        web::app().quit();
        if (thread.joinable()) thread.join();
        std::filesystem::remove_all(root);
        std::filesystem::remove(root + "/../zt-web-outside.txt");
    }
};

Server& server() {
    static Server s;
    return s;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::uint16_t serverPort() {
    return server().port;
}
const std::string& documentRoot() {
    return server().root;
}

RawConnection::RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot connect to test server");
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

bool RawConnection::fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool RawConnection::read(RawResponse& out, std::chrono::milliseconds timeout, bool head) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                     std::chrono::steady_clock::now());
    };
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (left().count() <= 0 || !fill(left())) return false;
    }
    out = RawResponse{};
    const std::string headText = buffer_.substr(0, headEnd);
    std::size_t pos = headText.find("\r\n");
    const std::string statusLine = headText.substr(0, pos);
    out.status = std::stoi(statusLine.substr(9, 3));
    while (pos != std::string::npos && pos < headText.size()) {
        const std::size_t next = headText.find("\r\n", pos + 2);
        const std::string line =
            headText.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            out.headers[lower(line.substr(0, colon))] = value;
        }
        pos = next;
    }
    std::size_t length = 0;
    if (out.headers.count("content-length") && !head) length = std::stoul(out.headers["content-length"]);
    while (buffer_.size() < headEnd + 4 + length) {
        if (left().count() <= 0 || !fill(left())) return false;
    }
    out.body = buffer_.substr(headEnd + 4, length);
    buffer_.erase(0, headEnd + 4 + length);
    return true;
}

bool RawConnection::closedByPeer(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
}

RawResponse request(const std::string& bytes) {
    RawConnection c(serverPort());
    c.send(bytes);
    RawResponse r;
    if (!c.read(r, std::chrono::seconds(10), bytes.rfind("HEAD ", 0) == 0))
        throw std::runtime_error("no response");
    return r;
}

RawResponse get(const std::string& target, const std::string& extraHeaders) {
    return request("GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extraHeaders + "\r\n");
}

std::string gunzip(const std::string& data) {
    z_stream zs{};
    inflateInit2(&zs, 15 + 16);
    std::string out(data.size() * 20 + 1024, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : std::string("<gunzip failed>");
}

}  // namespace webtest
