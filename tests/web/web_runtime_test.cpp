// Event loops, timers, coroutines, the HTTP client, configuration loading and the stop signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "child_process.h"
#include "net.h"
#include "push_double.h"
#include "test_env.h"
#include "web/app.h"
#include "web/http_client.h"
#include "web/orm/db_client.h"
#include "web_fixture.h"

using namespace web;
using namespace std::chrono_literals;

namespace {

// Awaiter that resumes its coroutine from a new detached thread, storing that thread's id through
// completer first, so a caller can compare it with the id seen after resumption.
struct CompleteOn {
    std::thread::id* completer;
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        std::thread([this, h] {
            *completer = std::this_thread::get_id();
            h.resume();
        }).detach();
    }
    void await_resume() {}
};

// Returns 20 after suspending on CompleteOn; resumedOn is taken right after the await, on
// whichever thread resumed the coroutine.
Task<int> leaf(std::thread::id* completer, std::thread::id* resumedOn) {
    co_await CompleteOn{completer};
    *resumedOn = std::this_thread::get_id();
    co_return 20;
}

// Awaits two leaves in sequence, each completed by its own new thread, and returns 20 + 20 + 2 =
// 42.
Task<int> middle(std::thread::id* c1, std::thread::id* r1, std::thread::id* c2, std::thread::id* r2) {
    const int a = co_await leaf(c1, r1);
    const int b = co_await leaf(c2, r2);
    co_return a + b + 2;
}

// Completes without suspending, so syncWait and co_await are also checked on a task that is
// already done.
Task<std::string> immediate() {
    co_return "now";
}

using zt::test::RefusingPort;

std::string tempFile(const std::string& content) {
    char name[] = "/tmp/zt-web-config.XXXXXX";
    const int fd = mkstemp(name);
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
    close(fd);
    return name;
}

}  // namespace

TEST(WebTask, NestedTasksResumeOnTheCompletingThread) {
    std::thread::id c1, r1, c2, r2;
    EXPECT_EQ(syncWait(middle(&c1, &r1, &c2, &r2)), 42);
    // Each leaf must resume on the thread that completed it, not be posted back to another thread.
    EXPECT_EQ(c1, r1);
    EXPECT_EQ(c2, r2);
    // Not the test thread: syncWait blocks here while the chain runs on the detached threads.
    EXPECT_NE(r1, std::this_thread::get_id());
    EXPECT_EQ(syncWait(immediate()), "now");
}

TEST(WebTask, ExceptionsPropagateThroughAwaits) {
    auto failing = []() -> Task<int> {
        co_await immediate();
        throw std::logic_error("deep");
    };
    // outer adds 1 only if failing returned; the logic_error thrown after an already finished
    // await must pass through both frames to syncWait.
    auto outer = [&]() -> Task<int> { co_return co_await failing() + 1; };
    EXPECT_THROW(syncWait(outer()), std::logic_error);
}

TEST(WebLoop, QueueAndTimersFromOtherThreads) {
    // Calling serverPort first ensures app()'s loops are running, so queued functors are executed.
    webtest::serverPort();  // the server's loops are running
    EventLoop* loop = app().getLoop();
    std::atomic<int> count{0};
    std::atomic<int> offLoop{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // 4 threads × 500 calls = 2000 functors, each counting itself and noting whether
                // it ran off the loop's thread.
                loop->queueInLoop([&] {
                    if (!loop->isInLoopThread()) ++offLoop;
                    ++count;
                });
            }
        });
    }
    for (auto& t : threads) t.join();

    std::promise<std::chrono::steady_clock::time_point> fired;
    const auto start = std::chrono::steady_clock::now();
    // runAfter is called from a thread other than the loop's, and that thread is joined before the
    // wait, so the loop alone must keep and fire the timer.
    std::thread([&] {
        loop->runAfter(0.2, [&] { fired.set_value(std::chrono::steady_clock::now()); });
    }).join();
    auto f = fired.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    // 0.2 s, less 10 ms of tolerance for clock granularity.
    EXPECT_GE(f.get() - start, 190ms);
    // These counts are checked only after the timer has fired on the same loop.
    EXPECT_EQ(count.load(), 2000);
    EXPECT_EQ(offLoop.load(), 0);

    // runInLoop on the loop runs at once; an invalidated timer never fires; runEvery repeats.
    std::promise<bool> inline_;
    // Inside a queued functor the caller is the loop's own thread, so runInLoop must run its
    // function before returning, and ran is already true.
    loop->queueInLoop([&] {
        bool ran = false;
        loop->runInLoop([&] { ran = true; });
        inline_.set_value(ran);
    });
    EXPECT_TRUE(inline_.get_future().get());
    std::atomic<bool> cancelledFired{false};
    const auto id = loop->runAfter(0.1, [&] { cancelledFired = true; });
    loop->invalidateTimer(id);
    std::atomic<int> ticks{0};
    // Every 20 ms over a 300 ms sleep is about 15 ticks; requiring at least 3 leaves room for a
    // slow machine.
    const auto every = loop->runEvery(0.02, [&] { ++ticks; });
    std::this_thread::sleep_for(300ms);
    loop->invalidateTimer(every);
    EXPECT_FALSE(cancelledFired.load());
    EXPECT_GE(ticks.load(), 3);
}

TEST(WebClient, RequestsAgainstTheLocalServer) {
    auto client = HttpClient::newHttpClient("http://127.0.0.1:" + std::to_string(webtest::serverPort()));
    auto req = HttpRequest::newHttpRequest();
    req->setMethod(Post);
    req->setPath("/echo");
    // A space and an ampersand must be encoded by the client and decoded by the server to come
    // back unchanged in the echo.
    req->setParameter("a", "x y&z");
    req->addHeader("X-Test", "forwarded");
    req->setContentTypeString("text/plain");
    req->setBody("payload");
    std::promise<std::pair<ReqResult, HttpResponsePtr>> done;
    client->sendRequest(req, [&](ReqResult r, const HttpResponsePtr& resp) {
        // The response callback runs on the main loop's thread, not on the test thread.
        EXPECT_TRUE(app().getLoop()->isInLoopThread());
        done.set_value({r, resp});
    });
    auto [result, resp] = done.get_future().get();
    ASSERT_EQ(result, ReqResult::Ok);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->statusCode(), 200);
    const auto json = resp->jsonObject();
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["a"].asString(), "x y&z");
    EXPECT_EQ((*json)["body"].asString(), "payload");
    EXPECT_EQ((*json)["header"].asString(), "forwarded");
    EXPECT_EQ(resp->getHeader("content-type"), "application/json; charset=utf-8");
    // The client does not pass the service's content-length on with the response;
    // HopByHopHeadersAreTheClientsOwn checks this in full.
    EXPECT_TRUE(resp->getHeader("content-length").empty());

    // The coroutine form.
    auto get = HttpRequest::newHttpRequest();
    // The client must percent-encode the space; the regex route sees the decoded path, so the
    // captures give "a b|c".
    get->setPath("/files/a b/c");
    const auto r2 = syncWait(client->sendRequestCoro(get, 5));
    EXPECT_EQ(r2->body(), "a b|c");
}

// Interim answers before the final one (a 100 for an Expect, 102 and 103 in one write) are passed
// over: the callback gets the final answer, without the interim ones' headers.
TEST(WebClient, InterimAnswersArePassedOver) {
    webtest::serverPort();  // the client runs on the main loop, which runs with the server
    // Each inner vector is a sequence of interim writes: the second case puts a 102 and a 103 in
    // one write, then a 100 in another.
    const std::vector<std::vector<std::string>> cases = {
        {"HTTP/1.1 100 Continue\r\n\r\n"},
        {"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n",
         "HTTP/1.1 100 Continue\r\n\r\n"},
    };
    for (const auto& interim : cases) {
        zt::test::PushDouble push;
        push.setInterim(interim);
        push.setReply(201, "final");
        auto req = HttpRequest::newHttpRequest();
        req->setMethod(Post);
        req->setPath("/api/v12/x");
        // The body must still be sent, and the 201 that follows the interim answers taken as the
        // response.
        req->addHeader("Expect", "100-continue");
        req->setBody("payload");
        const auto resp =
            syncWait(HttpClient::newHttpClient("127.0.0.1", push.port())->sendRequestCoro(req, 10));
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->statusCode(), 201) << interim.front();
        EXPECT_EQ(resp->body(), "final");
        EXPECT_EQ(resp->getHeader("x-push-double"), "yes");
        // The Link header belongs to the 103 only and must not appear on the final response.
        EXPECT_EQ(resp->getHeader("link"), "");
        ASSERT_TRUE(push.waitForRequests(1, 5));
        EXPECT_EQ(push.requests().at(0).body, "payload");
    }
}

// The headers of one hop are the client's own: those a caller set on the request give way to the
// client's (one connection, which it closes; its host; the length of the body it sends), and those
// of the service's answer are not handed on with the response.
TEST(WebClient, HopByHopHeadersAreTheClientsOwn) {
    webtest::serverPort();  // the client runs on the main loop, which runs with the server
    zt::test::PushDouble push;
    push.setReplyHeaders({"Connection: keep-alive", "Keep-Alive: timeout=5", "X-Kept: yes"});
    auto req = HttpRequest::newHttpRequest();
    req->setMethod(Post);
    req->setPath("/api/v12/x");
    // Each hop or framing header set here is to be replaced or dropped by the client; X-Forwarded
    // is the control that passes unchanged.
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"Connection", "keep-alive"},
                                                          {"Keep-Alive", "300"},
                                                          {"Host", "elsewhere.invalid"},
                                                          {"Content-Length", "99"},
                                                          {"Transfer-Encoding", "chunked"},
                                                          {"X-Forwarded", "yes"}})
        req->addHeader(name, value);
    req->setBody("payload");
    const auto resp = syncWait(HttpClient::newHttpClient("127.0.0.1", push.port())->sendRequestCoro(req, 10));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->statusCode(), 200);
    EXPECT_EQ(resp->body(), "{\"code\":200}");
    for (const char* dropped : {"connection", "keep-alive", "content-length", "transfer-encoding"})
        EXPECT_EQ(resp->getHeader(dropped), "") << dropped;
    EXPECT_EQ(resp->getHeader("x-kept"), "yes");

    ASSERT_TRUE(push.waitForRequests(1, 5));
    const zt::test::RecordedRequest sent = push.requests().at(0);
    // What must reach the service: connection "close" once, the real host and port, a
    // content-length of 7 for "payload", no keep-alive or transfer-encoding, and X-Forwarded kept.
    const struct {
        const char* name;
        int count;
        std::string value;
    } expected[] = {{"connection", 1, "close"},   {"host", 1, "127.0.0.1:" + std::to_string(push.port())},
                    {"content-length", 1, "7"},   {"keep-alive", 0, ""},
                    {"transfer-encoding", 0, ""}, {"x-forwarded", 1, "yes"}};
    for (const auto& e : expected) {
        // Counting catches duplicates as well as absences, e.g. the caller's Connection sent next
        // to the client's own.
        EXPECT_EQ(sent.count(e.name), e.count) << e.name;
        EXPECT_EQ(sent.header(e.name), e.value) << e.name;
    }
    EXPECT_EQ(sent.body, "payload");
}

TEST(WebClient, RefusedConnectionAndTimeout) {
    webtest::serverPort();  // the client runs on the main loop, which runs with the server
    // The callback must report a result other than Ok and no response object.
    const RefusingPort closed;
    auto refused = HttpClient::newHttpClient("127.0.0.1", closed.port());
    std::promise<ReqResult> p1;
    refused->sendRequest(HttpRequest::newHttpRequest(), [&](ReqResult r, const HttpResponsePtr& resp) {
        EXPECT_FALSE(resp);
        p1.set_value(r);
    });
    auto f1 = p1.get_future();
    ASSERT_EQ(f1.wait_for(10s), std::future_status::ready);
    EXPECT_NE(f1.get(), ReqResult::Ok);
    // The coroutine form reports the same failure by throwing HttpException instead of returning a
    // result code.
    EXPECT_THROW(syncWait(refused->sendRequestCoro(HttpRequest::newHttpRequest())), HttpException);

    // A listener that never answers.
    const int fd = zt::test::listenLoopback();
    const std::uint16_t silentPort = zt::test::boundPort(fd);
    auto silent = HttpClient::newHttpClient("127.0.0.1", silentPort);
    std::promise<ReqResult> p2;
    silent->sendRequest(
        HttpRequest::newHttpRequest(), [&](ReqResult r, const HttpResponsePtr&) { p2.set_value(r); }, 0.3);
    auto f2 = p2.get_future();
    ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f2.get(), ReqResult::Timeout);
    ::close(fd);
}

TEST(WebConfig, LoadsTheGeneratedLayoutAndRefusesBadFiles) {
    // Besides known keys the file carries some_future_key and unknown_member, which loading must
    // ignore rather than reject.
    const std::string path = tempFile(R"({
        "listeners": [{"address": "127.0.0.1", "port": 0, "https": false, "cert": "", "key": ""}],
        "app": {"threads_num": 5, "document_root": "./public", "upload_path": "/tmp",
                "file_types": ["gif", "png"], "static_files_cache_time": 60, "idle_connection_timeout": 120,
                "use_gzip": true, "use_sendfile": true, "client_max_body_size": "2M",
                "client_max_memory_body_size": "2M", "some_future_key": [1, 2]},
        "unknown_member": {"x": 1}
    })");
    App a;
    a.loadConfigFile(path);
    EXPECT_EQ(a.getThreadNum(), 5u);
    // "2M" is read as 2 × 1024 × 1024 = 2097152 bytes.
    EXPECT_EQ(a.getClientMaxBodySize(), 2u * 1024 * 1024);
    EXPECT_EQ(a.getIdleConnectionTimeout(), 120);
    EXPECT_TRUE(a.isGzipEnabled());
    EXPECT_EQ(a.getDocumentRoot(), "./public");
    EXPECT_EQ(a.getUploadPath(), "/tmp");
    EXPECT_EQ(a.staticFilesCacheTime(), 60);
    std::filesystem::remove(path);

    EXPECT_THROW(App().loadConfigFile("/nonexistent/zt-config.json"), std::runtime_error);
    // The error message must name the path that could not be loaded.
    try {
        App().loadConfigFile("/nonexistent/zt-config.json");
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/zt-config.json"), std::string::npos);
    }
    // Four ways a file is refused: truncated JSON, a top-level array, a size with an unknown unit
    // (2Q) and a number given as a string.
    for (const std::string bad :
         {"{\"app\": {\"threads_num\": 2,", "[1, 2]", "{\"app\": {\"client_max_body_size\": \"2Q\"}}",
          "{\"app\": {\"threads_num\": \"many\"}}"}) {
        const std::string p = tempFile(bad);
        EXPECT_THROW(App().loadConfigFile(p), std::runtime_error) << bad;
        std::filesystem::remove(p);
    }
}

TEST(WebConfig, DatabaseClientsByName) {
    ZT_REQUIRE_DB_OR_RETURN(db);
    Json::Value cfg;
    Json::Value c;
    c["name"] = "mysql_client";
    c["rdbms"] = "mysql";
    c["host"] = db.host;
    c["port"] = db.port;
    c["dbname"] = "zeltra_office";
    c["user"] = db.user;
    c["passwd"] = db.password;
    c["is_fast"] = false;
    c["connection_number"] = 2;
    c["client_encoding"] = "utf8";
    c["charset"] = "utf8mb4";
    c["timeout"] = 10;
    cfg["db_clients"].append(c);
    App a;
    // db_clients is an array of client settings; each client is then found by its name.
    a.loadConfigJson(cfg);
    const auto client = a.getDbClient("mysql_client");
    ASSERT_TRUE(client);
    // An unknown name gives an empty pointer rather than throwing.
    EXPECT_FALSE(a.getDbClient("other"));
    // A synchronous query through the configured client, expecting one row whose column one is 1.
    const auto result = client->execSqlSync("SELECT 1 AS one");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["one"].as<int>(), 1);
}

TEST(WebSignals, StopSignalsEndRunWithExitCodeZero) {
    for (const int sig : {SIGTERM, SIGINT, SIGUSR2}) {
        int fds[2];
        // O_CLOEXEC keeps these ends from leaking into other children; the child gets the write
        // end as its stdout.
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        zt::test::ChildSpec spec;
        spec.argv = {zt::test::binaryPath("web_test_server")};
        spec.stdoutFd = fds[1];
        zt::test::ChildProcess server(std::move(spec));
        // The parent closes its copy of the write end, so if the server dies before printing, read
        // returns 0 instead of blocking.
        close(fds[1]);
        char buf[64] = {};
        // The server prints its port on stdout, so the signal is only sent after startup has got
        // that far.
        ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0) << "server did not start";
        close(fds[0]);
        // atoi reads the leading digits of the buffer; a port of 0 or less fails the assertion
        // below.
        const int port = std::atoi(buf);
        ASSERT_GT(port, 0);
        server.kill(sig);
        // wait(30) yields no status if the child has not ended in time; each of SIGTERM, SIGINT
        // and SIGUSR2 must end with a normal exit of 0.
        const auto status = server.wait(30);
        ASSERT_TRUE(status) << "signal " << sig;
        EXPECT_TRUE(WIFEXITED(*status)) << "signal " << sig;
        EXPECT_EQ(WEXITSTATUS(*status), 0) << "signal " << sig;
    }
}
