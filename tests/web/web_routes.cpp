/*
 * Registers the handlers of the shared test server on an App, each a small fixed behaviour that
 * the server tests drive over sockets. The behaviours cover plain and JSON answers, path and regex
 * routes, answers delivered from other threads, coroutine handlers, thrown exceptions,
 * compressible bodies and file responses. OtherThread is an awaiter that resumes its coroutine
 * from a detached thread after a delay, so coroutine handlers finish off the loop thread.
 * largeBody builds the offset-stamped bodies that /large and /delay send, and the tests rebuild
 * them to compare byte for byte.
 */
#include "web_routes.h"

#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace webtest {

using namespace web;

namespace {
// Wraps a body in a 200 text/plain response; most plain answers below go through it.
HttpResponsePtr text(const std::string& body) {
    auto r = HttpResponse::newHttpResponse(k200OK, CT_TEXT_PLAIN);
    r->setBody(body);
    return r;
}

// Completes from a thread of its own, like a database callback.
struct OtherThread {
    // Delay in milliseconds before the detached thread resumes the coroutine.
    int ms;
    std::thread::id resumedOn;
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        // Capturing this is valid: the awaiter lives in the suspended coroutine's frame until
        // h.resume() runs the coroutine on past the co_await.
        std::thread([this, h] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            h.resume();
        }).detach();
    }
    void await_resume() {}
};

// Throws only after resuming on another thread, so the exception reaches the awaiting coroutine
// through the Task's resumption, not from the initial call.
Task<int> failingInner() {
    co_await OtherThread{5, {}};
    throw std::runtime_error("inner failure");
}
}  // namespace

// Each 8 output bytes are one line: seven zero-padded hex digits of the line's own offset and a
// newline. For example kb=1 gives 128 lines from "0000000\n" to "00003f8\n", exactly 1024 bytes;
// kb=0 gives an empty string.
std::string largeBody(std::size_t kb) {
    std::string body;
    body.reserve(kb * 1024);
    char line[24];
    for (std::size_t off = 0; off < kb * 1024; off += 8) {
        // snprintf needs a ninth byte for its terminating NUL, which the 24-byte buffer holds;
        // only the first 8 bytes are appended.
        std::snprintf(line, sizeof line, "%07zx\n", off);
        body.append(line, 8);
    }
    return body;
}

void registerTestRoutes(App& app) {
    // GET only; the server test expects 405 for POST and an Allow of "GET, HEAD" for PUT.
    app.registerHandler("/hello", [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(text("hello")); },
                        {Get});
    app.registerHandler("/echo",
                        [](const HttpRequestPtr& req, ResponseCallback&& cb) {
                            // Reflects what the server parsed, so tests can check decoded query
                            // and form parameters, the body, the peer address and a header looked
                            // up regardless of the case it was sent in.
                            Json::Value v;
                            v["method"] = std::string(req->methodString());
                            v["path"] = req->path();
                            v["query"] = req->query();
                            v["a"] = req->getParameter("a");
                            v["b"] = req->getParameter("b");
                            v["body"] = req->body();
                            v["peer"] = req->peerAddr().toIp();
                            v["header"] = req->getHeader("x-test");
                            cb(HttpResponse::newHttpJsonResponse(v));
                        },
                        {Get, Post});
    // A path route that the regex below would also match.
    app.registerHandler("/api/v12/known",
                        [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(text("path route")); }, {Post});
    // Catches every path under /api/v12/ for six methods, apart from the path route above on POST.
    // The string-form handler gets the first capture, so /api/v12/other/x?y=1 answers
    // "regex:other/x" in the server test.
    app.registerHandlerViaRegex(
        "/api/v12/(.*)",
        [](const HttpRequestPtr&, ResponseCallback&& cb, const std::string& rest) {
            cb(text("regex:" + rest));
        },
        {Get, Post, Put, Delete, Options, Patch}, "");
    app.registerHandlerViaRegex(
        "/files/([^/]+)/(.*)",
        [](const HttpRequestPtr&, ResponseCallback&& cb, const std::vector<std::string>& caps) {
            cb(text(caps.at(0) + "|" + caps.at(1)));
        },
        {Get});
    // A pattern whose matching keeps state for every character: past the matcher's bounds it gives up.
    app.registerHandlerViaRegex("/alt/((a|b)*)",
                                [](const HttpRequestPtr&, ResponseCallback&& cb, const std::string& rest) {
                                    // Answers with the capture's length: 7000 letters give "7000",
                                    // and the server test expects 414 at 60000.
                                    cb(text(std::to_string(rest.size())));
                                },
                                {Get});
    app.registerHandler(
        "/json",
        [](const HttpRequestPtr& req, ResponseCallback&& cb) {
            // A null result, for whatever reason the body was not taken, is answered with the
            // plain text null.
            const auto json = req->jsonObject();
            if (!json) {
                cb(text("null"));
                return;
            }
            Json::StreamWriterBuilder b;
            // Empty indentation makes writeString put the value on one line, e.g. {"k":[1,2]} for
            // a body with trailing space and CRLF.
            b["indentation"] = "";
            cb(text(std::string(json->isArray() ? "array:" : "value:") + Json::writeString(b, *json)));
        },
        {Post});
    // Answers from another thread after ?ms= milliseconds, with ?id= as the body, followed by ?kb= KiB
    // of the pattern of /large when given.
    app.registerHandler("/delay", [](const HttpRequestPtr& req, ResponseCallback&& cb) {
        // The callback is moved into a detached thread, so the answer is delivered off the loop
        // thread after the sleep. An absent ?kb= means no pattern is appended.
        const int ms = std::stoi(req->getParameter("ms"));
        const std::string& kb = req->getParameter("kb");
        std::thread([cb = std::move(cb), ms, id = req->getParameter("id"),
                     kb = kb.empty() ? 0 : std::stoul(kb)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            cb(text(id + largeBody(kb)));
        }).detach();
    });
    app.registerHandler("/throw", [](const HttpRequestPtr&, ResponseCallback&&) {
        throw std::runtime_error("handler failure");
    });
    // failingInner throws after hopping threads, so this co_await rethrows and cb is never called;
    // the server test expects 500.
    app.registerHandler("/coro-throw", [](const HttpRequestPtr&, ResponseCallback&& cb) -> Task<> {
        const int v = co_await failingInner();
        cb(text(std::to_string(v)));
    });
    app.registerHandler("/async-throw", [](const HttpRequestPtr&, ResponseCallback&& cb) -> AsyncTask {
        co_await OtherThread{5, {}};
        // The throw happens on the detached thread after resumption, once the handler has already
        // returned to the server; cb is still set, so it always throws.
        if (cb) throw std::runtime_error("late failure");
    });
    // The request-only form: the response is the coroutine's return value rather than a callback
    // argument.
    app.registerHandler("/coro", [](HttpRequestPtr req) -> Task<HttpResponsePtr> {
        OtherThread hop{5, {}};
        co_await hop;
        co_return text("coro " + req->path());
    });
    // ?kb= KiB of a pattern that shows where a byte belongs.
    app.registerHandler("/large", [](const HttpRequestPtr& req, ResponseCallback&& cb) {
        cb(text(largeBody(std::stoul(req->getParameter("kb")))));
    });
    // Drops the callback without calling it; the server test expects 500 for this as well.
    app.registerHandler("/dropped", [](const HttpRequestPtr&, ResponseCallback&&) {});
    app.registerHandler("/big", [](const HttpRequestPtr& req, ResponseCallback&& cb) {
        std::string body;
        // 400 copies of nearly the same fragment, about 14 KB, so gzip visibly shrinks it.
        for (int i = 0; i < 400; ++i)
            body += "{\"line\":" + std::to_string(i) + ",\"text\":\"compressible\"},";
        auto r = HttpResponse::newHttpResponse(k200OK, CT_APPLICATION_JSON);
        r->setBody(body);
        // With ?own=1 the handler claims br for a plain body; the server test expects it sent
        // unchanged, not gzipped again.
        if (req->getParameter("own") == "1") r->addHeader("Content-Encoding", "br");
        cb(r);
    });
    // A file response whose file is removed as soon as the response exists.
    app.registerHandler("/vanishing", [](const HttpRequestPtr&, ResponseCallback&& cb) {
        // mkstemp replaces the XXXXXX in place, so name then holds the real path passed on below.
        char name[] = "/tmp/zt-web-vanish.XXXXXX";
        const int fd = mkstemp(name);
        const std::string content(100000, 'v');
        if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
        close(fd);
        auto r = HttpResponse::newFileResponse(name, "", CT_APPLICATION_OCTET_STREAM);
        // The file is unlinked before the callback runs, yet the server test still expects all
        // 100000 'v' bytes to arrive.
        std::remove(name);
        cb(r);
    });
    app.registerHandler("/missing-file", [](const HttpRequestPtr&, ResponseCallback&& cb) {
        // The server test expects 404 for a file response whose path does not exist.
        cb(HttpResponse::newFileResponse("/nonexistent/zt-file.txt"));
    });
}

}  // namespace webtest
