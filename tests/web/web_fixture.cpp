/*
 * Starts one web server for the whole test program and sends raw HTTP requests to it. The first
 * call to serverPort, documentRoot, request or get builds a function-local static Server. That
 * Server writes a small file tree into a temporary directory, configures the global app, registers
 * the test routes and runs the app on its own thread. It reads the bound port only after the event
 * loop has run a queued task. Each request opens a fresh connection. gunzip inflates gzip bodies
 * so compressed answers can be compared. At program exit the Server quits the app and joins its
 * thread.
 */
#include "web_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "temp_dir.h"
#include "web/app.h"
#include "web/log.h"
#include "web_routes.h"

namespace webtest {

namespace {

// Member order matters: dir is declared before root, so root is initialised from the already
// created temporary directory.
struct Server {
    zt::test::TempDir dir{"zt-web-test"};
    std::string root = dir.path();
    std::uint16_t port = 0;
    std::thread thread;

    Server() {
        std::filesystem::create_directories(root + "/sub");
        std::ofstream(root + "/index.html") << "<html>hello</html>";
        std::ofstream(root + "/sub/data.json") << "{\"a\":1}";
        std::ofstream(root + "/secret.bin") << "not a listed type";
        // This file sits beside the temporary directory rather than inside it, so the destructor
        // removes it by hand.
        std::ofstream(root + "/../zt-web-outside.txt") << "outside";

        web::setLogLevel(web::LogLevel::Fatal);
        auto& app = web::app();
        // Port 0 lets the system pick a free port; the actual one is read back from listeningPorts
        // once the loop runs.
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
        // The queued task can run only once the loop is running, so the future becoming ready
        // shows that the listener is up.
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
        std::filesystem::remove(root + "/../zt-web-outside.txt");
    }
};

// Built on first call and destroyed at program exit, so every test shares one server.
Server& server() {
    static Server s;
    return s;
}

}  // namespace

std::uint16_t serverPort() {
    return server().port;
}
const std::string& documentRoot() {
    return server().root;
}

RawResponse request(const std::string& bytes) {
    RawConnection c(serverPort());
    c.send(bytes);
    RawResponse r;
    // A HEAD answer carries Content-Length but no body, so the read is told so when the bytes
    // begin with "HEAD " (rfind at 0 is a prefix test).
    if (!c.read(r, std::chrono::seconds(10), bytes.rfind("HEAD ", 0) == 0))
        throw std::runtime_error("no response");
    return r;
}

RawResponse get(const std::string& target, const std::string& extraHeaders) {
    // Each line in extraHeaders must end in CRLF; the final CRLF here ends the head, e.g.
    // get("/x", "A: b\r\n").
    return request("GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extraHeaders + "\r\n");
}

std::string gunzip(const std::string& data) {
    z_stream zs{};
    // 15 + 16 asks zlib for the largest window and accepts only the gzip wrapper.
    inflateInit2(&zs, 15 + 16);
    // One inflate call fills a buffer of 20 times the input plus 1024 bytes (100 bytes in gives
    // 3024). Anything that expands further stops short of Z_STREAM_END.
    std::string out(data.size() * 20 + 1024, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    // On failure it returns a marker string, so a comparison fails with readable output rather
    // than a truncated body.
    return rc == Z_STREAM_END ? out : std::string("<gunzip failed>");
}

}  // namespace webtest
