// The HTTP server over real loopback sockets: routing, parsing, limits, ordering, static files, gzip.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "web_fixture.h"
#include "web_routes.h"

using namespace webtest;

namespace {
std::string post(const std::string& target, const std::string& contentType, const std::string& body) {
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: t\r\n";
    if (!contentType.empty()) req += "Content-Type: " + contentType + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return req;
}
}  // namespace

TEST(WebRouting, PathRoutesMethodsAndFallbacks) {
    struct Case {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {"GET /hello HTTP/1.1\r\nHost: t\r\n\r\n", 200, "hello"},
        {"POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405, ""},
        {"GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n", 404, ""},
        // The path route wins over the regex that also matches it; its path with another method is 405.
        {post("/api/v12/known", "", ""), 200, "path route"},
        {"GET /api/v12/known HTTP/1.1\r\nHost: t\r\n\r\n", 405, ""},
        {"GET /api/v12/other/x?y=1 HTTP/1.1\r\nHost: t\r\n\r\n", 200, "regex:other/x"},
        {"PUT /files/a/b HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405, ""},
        // Regex routes see the decoded path and hand over their captures.
        {"GET /files/a%20b/c%2Fd%C3%A9 HTTP/1.1\r\nHost: t\r\n\r\n", 200, "a b|c/d\xC3\xA9"},
        {"GET /files/only HTTP/1.1\r\nHost: t\r\n\r\n", 404, ""},
    };
    for (const auto& c : cases) {
        RawResponse r = request(c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.request;
        }
    }
    EXPECT_EQ(get("/api/v12/known").headers["allow"], "POST");
    EXPECT_EQ(request("PUT /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n").headers["allow"],
              "GET, HEAD");
}

// Paths as long as the head limit lets through are matched on the regex routes without a stack that
// grows with them; a pattern that needs work for every character is refused with 414 once the matcher
// gives up, and the server goes on.
TEST(WebRouting, LongPathsOnRegexRoutes) {
    for (const std::size_t n : {7000u, 30000u, 60000u}) {
        std::string rest;
        while (rest.size() < n) rest += "seg/";
        rest.resize(n);
        RawResponse forwarded = get("/api/v12/" + rest);
        EXPECT_EQ(forwarded.status, 200) << n;
        EXPECT_EQ(forwarded.body, "regex:" + rest) << n;
        RawResponse files = get("/files/x/" + rest);
        EXPECT_EQ(files.status, 200) << n;
        EXPECT_EQ(files.body, "x|" + rest) << n;
        RawResponse alt = get("/alt/" + std::string(n, 'a'));
        if (n == 7000) {
            EXPECT_EQ(alt.status, 200);
            EXPECT_EQ(alt.body, "7000");
        } else if (n == 60000) {
            EXPECT_EQ(alt.status, 414);
        }
        EXPECT_EQ(get("/hello").body, "hello") << n;
    }
}

// HEAD on any route that serves GET (path, regex, coroutine, static file) is answered with the head
// its GET gets, gzip included, and no body; where GET is not allowed it stays 405.
TEST(WebRouting, HeadAnswersWithTheHeadOfTheGet) {
    struct Case {
        std::string target;
        std::string headers;
    } cases[] = {
        {"/hello", ""},
        {"/echo?a=1", ""},  // the handler sees a GET: the echoed method has the length of "GET"
        {"/api/v12/other/x?y=1", ""},
        {"/files/a/b", ""},
        {"/coro?n=3", ""},
        {"/index.html", ""},
        {"/big", "Accept-Encoding: gzip\r\n"},
        {"/index.html", "Accept-Encoding: gzip\r\n"},
    };
    for (const auto& c : cases) {
        const RawResponse full = get(c.target, c.headers);
        ASSERT_EQ(full.status, 200) << c.target;
        // The HEAD is followed by a GET on the same connection: a body sent after the head would be
        // read as the second answer.
        RawConnection conn(serverPort());
        conn.send("HEAD " + c.target + " HTTP/1.1\r\nHost: t\r\n" + c.headers +
                  "\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
        RawResponse head;
        ASSERT_TRUE(conn.read(head, std::chrono::seconds(10), true)) << c.target;
        EXPECT_EQ(head.status, full.status) << c.target;
        for (const char* name : {"content-length", "content-type", "content-encoding", "cache-control"}) {
            EXPECT_EQ(head.header(name), full.header(name)) << c.target << " " << name;
        }
        EXPECT_EQ(head.header("content-length"), std::to_string(full.body.size())) << c.target;
        RawResponse next;
        ASSERT_TRUE(conn.read(next)) << c.target;
        EXPECT_EQ(next.body, "hello") << c.target;
    }
    const RawResponse postOnly = request("HEAD /api/v12/known HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(postOnly.status, 405);
    EXPECT_EQ(postOnly.headers.at("allow"), "POST");
}

TEST(WebRequest, ParametersHeadersAndPeer) {
    RawResponse r =
        request(post("/echo?a=1%202&x=y", "application/x-www-form-urlencoded", "b=caf%C3%A9+au+lait&c=3"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    Json::Value v;
    std::istringstream in(r.body);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr));
    EXPECT_EQ(v["method"].asString(), "POST");
    EXPECT_EQ(v["path"].asString(), "/echo");
    EXPECT_EQ(v["query"].asString(), "a=1%202&x=y");
    EXPECT_EQ(v["a"].asString(), "1 2");
    EXPECT_EQ(v["b"].asString(), "caf\xC3\xA9 au lait");
    EXPECT_EQ(v["peer"].asString(), "127.0.0.1");
    RawResponse h = get("/echo", "X-TEST: Mixed Case\r\n");
    EXPECT_NE(h.body.find("\"header\":\"Mixed Case\""), std::string::npos);
}

TEST(WebRequest, JsonAccessor) {
    struct Case {
        std::string contentType;
        std::string body;
        std::string expected;
    } cases[] = {
        {"application/json", "{\"k\":5}", "value:{\"k\":5}"},
        {"application/json; charset=utf-8", "{\"k\":[1,2]} \r\n", "value:{\"k\":[1,2]}"},
        // Only one object is a body: no other value, no comment, nothing after it.
        {"application/json", "[1,2]", "null"},
        {"application/json", "5", "null"},
        {"application/json", "\"s\"", "null"},
        {"application/json", "true", "null"},
        {"application/json", "null", "null"},
        {"application/json", "{\"k\":5}xx", "null"},
        {"application/json", "{\"k\":5}{\"k\":6}", "null"},
        {"application/json", "/*c*/{\"k\":5}", "null"},
        {"application/json", "{\"k\":5} // c", "null"},
        // A comma before a closing brace or bracket, at the top or nested, is no JSON either.
        {"application/json", "{\"k\":5,}", "null"},
        {"application/json", "{\"k\":5 , }", "null"},
        {"application/json", "{\"k\":{\"j\":1,}}", "null"},
        {"application/json", "{\"k\":[1,2,]}", "null"},
        {"application/json", "{\"k\":[{},]}", "null"},
        {"application/json", "{\"k\":[1,,2]}", "null"},
        {"application/json", "{\"k\":[]}", "value:{\"k\":[]}"},
        // Comments also where the JSON reader would take them; a slash inside a string is text.
        {"application/json", "{\"k\":5 /*c*/}", "null"},
        {"application/json", "{\"k\":5 // c\n}", "null"},
        {"application/json", "{/*c*/\"k\":5}", "null"},
        {"application/json", "{\"k\":[1 /*c*/,2]}", "null"},
        {"application/json", "{\"k\":5 /}", "null"},
        {"application/json", "{\"k\":\"/*a*/ //b\"}", "value:{\"k\":\"/*a*/ //b\"}"},
        // UTF-8 only, in values and in names, and no half of a surrogate pair, raw or escaped.
        {"application/json", "{\"k\":\"a\377b\"}", "null"},
        {"application/json", "{\"k\":\"\xC0\xAF\"}", "null"},
        {"application/json", "{\"k\":\"\xE4\xB8\"}", "null"},
        {"application/json", "{\"k\":\"\xED\xA0\x80\"}", "null"},
        {"application/json", "{\"k\":\"\xF4\x90\x80\x80\"}", "null"},
        {"application/json", "{\"\xff\":1}", "null"},
        {"application/json", "{\"k\":1}\xff", "null"},
        {"application/json", "{\"k\":\"\\udc00\"}", "null"},
        {"application/json", "{\"k\":\"\\ud800\\u0041\"}", "null"},
        {"application/json", "{\"k\":\"\\ud800\"}", "null"},
        {"application/json", "{\"k\":\"\xE4\xB8\xAD\"}", "value:{\"k\":\"\\u4e2d\"}"},
        {"application/json", "{\"k\":\"\\ud83d\\ude00\"}", "value:{\"k\":\"\\ud83d\\ude00\"}"},
        {"application/json", "{\"k\":\"\xF0\x9F\x98\x80\"}", "value:{\"k\":\"\\ud83d\\ude00\"}"},
        {"application/json", "{\"k\":\"a\\u0000b\"}", "value:{\"k\":\"a\\u0000b\"}"},
        {"application/json", "{\"k\":\"\\\\udc00\"}", "value:{\"k\":\"\\\\udc00\"}"},
        {"text/plain", "{\"k\":5}", "null"},
        {"", "{\"k\":5}", "null"},
        {"application/json", "", "null"},
        {"application/json", "{\"k\":", "null"},
        {"application/json", "not json at all", "null"},
        // Deeper than the reader goes: no JSON, not a failure of the handler.
        {"application/json", std::string(60000, '['), "null"},
    };
    for (const auto& c : cases) {
        RawResponse r = request(post("/json", c.contentType, c.body));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.expected) << c.contentType << " / " << c.body;
    }
}

TEST(WebLimits, BodyOverLimitGets413AndClose) {
    RawConnection c(serverPort());
    c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'x'));
    RawResponse r;
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(c.closedByPeer());
    // A body just at the limit passes; chunked bodies count too.
    EXPECT_EQ(request(post("/echo", "text/plain", std::string(64 * 1024, 'y'))).status, 200);
    RawConnection chunked(serverPort());
    chunked.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
                 std::string(0x10000, 'z') + "\r\n1\r\nz\r\n0\r\n\r\n");
    ASSERT_TRUE(chunked.read(r));
    EXPECT_EQ(r.status, 413);
}

TEST(WebLimits, ChunkedBodyIsDecoded) {
    RawResponse r = request(
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n "
        "world\r\n0\r\n\r\n");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"body\":\"hello world\""), std::string::npos);
}

TEST(WebLimits, MalformedRequestGets400AndClose) {
    const std::string bad[] = {
        "NOT A REQUEST\r\n\r\n",
        "GET /hello HTTP/1.1\r\nBad Header\r\n\r\n",
        "GET /hello HTTP/1.1\r\nContent-Length: 5x\r\n\r\n",
        "GET /hello HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET hello HTTP/1.1\r\n\r\n",
        "GET /hello HTTP/1.1\r\n folded: x\r\n\r\n",
    };
    for (const auto& b : bad) {
        RawConnection c(serverPort());
        c.send(b);
        RawResponse r;
        ASSERT_TRUE(c.read(r)) << b;
        EXPECT_EQ(r.status, 400) << b;
        EXPECT_EQ(r.headers["connection"], "close");
        EXPECT_TRUE(c.closedByPeer()) << b;
    }
}

TEST(WebRequest, AbsoluteFormTargets) {
    // The authority ends at the first "/", "?" or "#": the query after it is the query, not a path.
    RawResponse r = request("GET http://t:81/echo?a=/y HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"path\":\"/echo\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"a\":\"/y\""), std::string::npos) << r.body;
    EXPECT_EQ(request("GET http://t:81?a=/hello HTTP/1.1\r\nHost: t\r\n\r\n").status, 404);
}

TEST(WebLimits, BareLineFeedsAreRefusedAtOnce) {
    // Well before the idle time-out closes the connection without a word.
    for (const std::string bytes : {"GET /hello HTTP/1.1\nHost: t\n\n", "GET /hello HTTP/1.1\r\nHost: t\n"}) {
        RawConnection c(serverPort());
        c.send(bytes);
        RawResponse r;
        ASSERT_TRUE(c.read(r, std::chrono::milliseconds(1000))) << bytes;
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(c.closedByPeer());
    }
}

TEST(WebLimits, IdleConnectionIsClosed) {
    RawConnection c(serverPort());
    c.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    RawResponse r;
    ASSERT_TRUE(c.read(r));
    // The test server closes connections idle for 1.5 s.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedByPeer(std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(WebLimits, SlowHeadAndSlowBodyAreCutWith408WhileOthersAreServed) {
    // The test server gives a head 1 s and a body 1 s for each 16 KiB; a byte every 100 ms keeps the
    // idle time-out (1.5 s) from ever firing.
    const std::string starts[] = {
        "GET /hello HTTP/1.1\r\nHost: t\r\nX-Slow: ",
        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n",
    };
    for (const auto& start : starts) {
        RawConnection slow(serverPort());
        const auto began = std::chrono::steady_clock::now();
        slow.send(start);
        RawResponse r;
        bool answered = false;
        for (int i = 0; i < 50 && !answered; ++i) {
            slow.send("x");
            answered = slow.read(r, std::chrono::milliseconds(100));
            if (i == 3) {
                EXPECT_EQ(get("/hello").body, "hello") << "others are served meanwhile";
            }
        }
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_TRUE(answered) << start;
        EXPECT_EQ(r.status, 408) << start;
        EXPECT_EQ(r.headers["connection"], "close");
        EXPECT_GE(took, std::chrono::milliseconds(950)) << start;
        EXPECT_TRUE(slow.closedByPeer()) << start;
    }
}

// The second request's head starts in the same write as the first and ends a moment later, but the
// server reads no more while the first one's large answer waits above its bound. The client takes that
// answer steadily, for longer than the head time-out (1 s): the rest of the head, sent in time, is the
// server's to read, so the request is answered, not cut as late.
TEST(WebLimits, AHeadHeldBackBehindALargeAnswerThatTheClientTakesIsNotCut) {
    RawConnection c(serverPort(), 16 * 1024, 16 * 1024, std::chrono::milliseconds(6));
    c.send(
        "GET /delay?ms=0&id=first&kb=8192 HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /hello HTTP/1.1\r\nHost: t\r\n");
    // Long enough for the first answer to be made and queued, well within the head time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    c.send("\r\n");
    const auto began = std::chrono::steady_clock::now();
    RawResponse r;
    ASSERT_TRUE(c.read(r, std::chrono::seconds(30)));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == "first" + largeBody(8192)) << "a body of " << r.body.size() << " bytes";
    ASSERT_GT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1200))
        << "the answer went out faster than the head time-out; nothing was shown";
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
}

TEST(WebLimits, ABodyThatKeepsComingIsNotCut) {
    // 62 KiB in 4 KiB steps every 80 ms: longer than the body time-out in all, but each 16 KiB in time.
    RawConnection c(serverPort());
    const std::size_t total = 62 * 1024;
    c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(total) + "\r\n\r\n");
    for (std::size_t sent = 0; sent < total; sent += 4096) {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        c.send(std::string(std::min<std::size_t>(4096, total - sent), 'p'));
    }
    RawResponse r;
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(std::string(total, 'p')), std::string::npos);
}

TEST(WebConnection, KeepAliveAndConnectionClose) {
    RawConnection c(serverPort());
    RawResponse r;
    for (int i = 0; i < 3; ++i) {
        c.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(c.read(r));
        EXPECT_EQ(r.body, "hello");
        EXPECT_EQ(r.headers.count("connection"), 0u);
    }
    c.send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(c.closedByPeer());

    RawConnection old(serverPort());
    old.send("GET /hello HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(old.read(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(old.closedByPeer());
}

TEST(WebConnection, PipelinedRepliesKeepRequestOrder) {
    RawConnection c(serverPort());
    // The first answer comes last from its thread; the replies must still leave in request order.
    c.send(
        "GET /delay?ms=300&id=first HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /delay?ms=10&id=second HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /delay?ms=150&id=fourth HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string expected[] = {"first", "second", "hello", "fourth"};
    for (const auto& e : expected) {
        RawResponse r;
        ASSERT_TRUE(c.read(r));
        EXPECT_EQ(r.body, e);
    }
}

TEST(WebConnection, RepliesLargerThanTheSocketTakesArriveWholeAndInOrder) {
    RawConnection c(serverPort());
    // The client reads nothing for a while: the first reply fills the socket, the later ones wait.
    c.send(
        "GET /large?kb=8192 HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /large?kb=3000 HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string expected[] = {largeBody(8192), "hello", largeBody(3000)};
    for (const auto& e : expected) {
        RawResponse r;
        ASSERT_TRUE(c.read(r));
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == e) << "a body of " << r.body.size() << " bytes where " << e.size()
                                 << " were due";
    }
}

// Large answers go out from the responses themselves, small ones behind them in the same output: a
// client that reads late gets each whole and in order, whether it was answered on the connection's loop
// or handed over from another thread, after an earlier one or before it, and heads without bodies.
TEST(WebConnection, LargeAnswersFromAnyThreadAndSmallOnesArriveWholeAndInOrder) {
    // A small window read in small steps, so that every large answer goes out in many pieces.
    RawConnection c(serverPort(), 16 * 1024, 16 * 1024, std::chrono::milliseconds(1));
    struct Case {
        std::string request;
        std::string body;
        bool head = false;
    };
    const std::vector<Case> cases = {
        {"GET /delay?ms=200&id=first&kb=300", "first" + largeBody(300)},
        {"GET /large?kb=200", largeBody(200)},
        {"GET /hello", "hello"},
        {"HEAD /large?kb=500", "", true},
        {"GET /delay?ms=0&id=second&kb=1024", "second" + largeBody(1024)},
        {"GET /delay?ms=50&id=small", "small"},
        {"GET /large?kb=65", largeBody(65)},
        {"GET /delay?ms=100&id=last&kb=2048", "last" + largeBody(2048)},
    };
    std::string pipeline;
    for (const Case& k : cases) pipeline += k.request + " HTTP/1.1\r\nHost: t\r\n\r\n";
    c.send(pipeline);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    for (const Case& k : cases) {
        RawResponse r;
        ASSERT_TRUE(c.read(r, std::chrono::seconds(10), k.head)) << k.request;
        EXPECT_EQ(r.status, 200) << k.request;
        if (k.head) {
            EXPECT_EQ(r.header("content-length"), std::to_string(500 * 1024)) << k.request;
            EXPECT_TRUE(r.body.empty()) << k.request;
        } else {
            EXPECT_TRUE(r.body == k.body) << k.request << ": a body of " << r.body.size() << " bytes where "
                                          << k.body.size() << " were due";
        }
    }
    EXPECT_EQ(get("/hello").body, "hello");
}

TEST(WebErrors, ExceptionsBecome500AndServerGoesOn) {
    for (const char* path : {"/throw", "/coro-throw", "/async-throw", "/dropped"}) {
        RawConnection c(serverPort());
        c.send(std::string("GET ") + path +
               " HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
        RawResponse r;
        ASSERT_TRUE(c.read(r)) << path;
        EXPECT_EQ(r.status, 500) << path;
        ASSERT_TRUE(c.read(r)) << path;
        EXPECT_EQ(r.body, "hello") << path;
    }
    EXPECT_EQ(get("/coro").body, "coro /coro");
}

TEST(WebStatic, FilesFromTheDocumentRootOnly) {
    RawResponse r = get("/index.html");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<html>hello</html>");
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(r.headers["cache-control"], "public, max-age=60");
    r = get("/sub/data.json");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"a\":1}");
    // Not a listed type, a missing file, and every way out of the root.
    const std::string outside = "/../" + std::string("zt-web-outside.txt");
    for (const std::string& t :
         {std::string("/secret.bin"), std::string("/missing.html"), outside,
          std::string("/sub/..%2F..%2Fzt-web-outside.txt"), std::string("/%2e%2e/zt-web-outside.txt"),
          std::string("/sub/%2E%2E/../zt-web-outside.txt")}) {
        EXPECT_EQ(get(t).status, 404) << t;
    }
    r = request("HEAD /index.html HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], "18");
}

TEST(WebGzip, NegotiatedAndNeverOverAHandlersEncoding) {
    RawResponse plain = get("/big");
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.headers.count("content-encoding"), 0u);

    RawResponse zipped = get("/big", "Accept-Encoding: deflate, gzip\r\n");
    EXPECT_EQ(zipped.headers["content-encoding"], "gzip");
    EXPECT_LT(zipped.body.size(), plain.body.size());
    EXPECT_EQ(gunzip(zipped.body), plain.body);

    EXPECT_EQ(get("/big", "Accept-Encoding: gzip;q=0\r\n").headers.count("content-encoding"), 0u);

    RawResponse own = get("/big?own=1", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(own.headers["content-encoding"], "br");
    EXPECT_EQ(own.body, plain.body);  // sent byte for byte

    // Small bodies and files of the document root follow the same rule; a tiny body stays plain.
    EXPECT_EQ(get("/hello", "Accept-Encoding: gzip\r\n").body, "hello");
}

TEST(WebFiles, FileRemovedAfterTheResponseIsMadeIsStillSent) {
    RawResponse r = get("/vanishing");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(100000, 'v'));
    EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(get("/missing-file").status, 404);
}

TEST(WebConnection, ManyConnectionsInParallel) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            RawConnection c(serverPort());
            for (int i = 0; i < 50; ++i) {
                c.send("GET /delay?ms=0&id=x HTTP/1.1\r\nHost: t\r\n\r\n");
                RawResponse r;
                if (c.read(r) && r.body == "x") ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 400);
}
