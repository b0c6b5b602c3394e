// The graceful stop of the framework layer on its stop signals, against web_test_server over real
// sockets: requests already taken are answered, the last answer a kept-alive connection owes tells its
// client to close, idle connections close at once, a request read after the stop is answered 503, what
// the answers set off runs out before the stop steps, and a handler
// that never finishes does not hold the stop past its bound.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <memory>
#include <vector>

#include "http_client.h"
#include "web_server_process.h"

namespace {

using namespace std::chrono_literals;
using zt::test::HttpAnswer;
using zt::test::HttpConnection;

// web_test_server with the bound of its stop.
class StopServer : public zt::test::WebServerProcess {
  public:
    explicit StopServer(double stopTimeout)
        : WebServerProcess(Env{{"ZT_WEB_STOP_TIMEOUT", std::to_string(stopTimeout)}}) {}
};

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

bool exitedWithZero(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(WebStop, RequestsTakenAreAnsweredIdleConnectionsCloseAndLaterRequestsGet503) {
    for (const int sig : {SIGTERM, SIGUSR2, SIGINT}) {
        StopServer server(30);
        ASSERT_NE(server.port(), 0) << server.err();
        HttpConnection idle(server.port());
        HttpAnswer a;
        idle.send(get("/"));
        ASSERT_TRUE(idle.read(a));
        // Answered at once; the work it set off ends after the stop signal.
        HttpConnection later(server.port());
        later.send(get("/later?ms=300"));
        ASSERT_TRUE(later.read(a));
        EXPECT_EQ(a.body, "later");
        std::vector<std::unique_ptr<HttpConnection>> busy;
        for (int i = 0; i < 6; ++i) {
            busy.push_back(std::make_unique<HttpConnection>(server.port()));
            // One an HTTP/1.0 client that asked to keep its connection.
            busy.back()->send(i == 1 ? "GET /deferred?ms=3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                                     : get("/deferred?ms=3000"));
        }
        ASSERT_TRUE(server.waitTaken(7));

        server.process().kill(sig);
        ASSERT_TRUE(server.waitRefusing()) << "new connections are refused once the stop began";
        // Read after the stop began, behind a request still owed on a kept-alive connection.
        busy[0]->send(get("/"));
        EXPECT_TRUE(idle.closedByPeer(10s)) << sig;
        EXPECT_TRUE(later.closedByPeer(10s)) << sig;
        for (auto& c : busy) {
            HttpAnswer r;
            ASSERT_TRUE(c->read(r)) << sig;
            EXPECT_EQ(r.status, 200) << sig;
            EXPECT_EQ(r.body, "deferred") << sig;
            // Answered after the stop began, the last answer owed: a request sent on would find the
            // connection closed. busy[0] has the 503 still to come.
            EXPECT_EQ(r.header("connection"), c == busy[0] ? "" : "close") << sig;
        }
        HttpAnswer refused;
        ASSERT_TRUE(busy[0]->read(refused)) << sig;
        EXPECT_EQ(refused.status, 503) << sig;
        EXPECT_EQ(refused.header("connection"), "close") << sig;
        for (auto& c : busy) EXPECT_TRUE(c->closedByPeer(10s)) << sig;

        EXPECT_TRUE(exitedWithZero(server.process().wait(30))) << sig << server.err();
        const std::string out = server.out();
        const auto done = out.find("later done"), step = out.find("stop step"), end = out.find("stopped");
        ASSERT_NE(done, std::string::npos) << out;
        ASSERT_NE(step, std::string::npos) << out;
        ASSERT_NE(end, std::string::npos) << out;
        EXPECT_LT(done, step) << "the stop steps follow the work the answers set off";
        EXPECT_LT(step, end);
    }
}

// A handler that never answers, or one that holds the main loop for good: the stop still ends at its
// bound (shortened to 1 s here), with exit code 0, and the unanswered client sees its connection close.
TEST(WebStop, AHandlerThatNeverFinishesDoesNotHoldTheStopPastTheBound) {
    for (const std::string target : {"/never", "/block"}) {
        StopServer server(1);
        ASSERT_NE(server.port(), 0) << server.err();
        HttpConnection held(server.port());
        held.send(get(target));
        ASSERT_TRUE(server.waitTaken(1)) << target;
        const auto start = std::chrono::steady_clock::now();
        server.process().kill(SIGTERM);
        const auto status = server.process().wait(20);
        ASSERT_TRUE(status) << target << " still running long after the bound";
        EXPECT_TRUE(exitedWithZero(status)) << target << " " << *status << "\n" << server.err();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << target;
        EXPECT_TRUE(held.closedByPeer(5s)) << target;
    }
}

// A stop that gave up on a request ends the process while the request's answer may still be made on
// another thread, as a database thread makes it: what building the answer reads is still there while
// the process exits.
TEST(WebStop, AnAnswerMadeWhileTheProcessExitsFindsWhatItReads) {
    StopServer server(1);
    ASSERT_NE(server.port(), 0) << server.err();
    HttpConnection late(server.port());
    late.send(get("/late"));
    ASSERT_TRUE(server.waitTaken(1));
    server.process().kill(SIGTERM);
    EXPECT_TRUE(exitedWithZero(server.process().wait(30))) << server.err();
    EXPECT_NE(server.out().find("late answered"), std::string::npos) << server.out();
    EXPECT_EQ(server.err().find("AddressSanitizer"), std::string::npos) << server.err();
}

}  // namespace
