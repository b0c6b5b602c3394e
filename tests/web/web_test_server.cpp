// A server on the framework layer that prints its port and runs until a stop signal. With an argument,
// it first lowers its descriptor limit (soft and hard) to that number. ZT_WEB_STOP_TIMEOUT sets the
// bound of its stop and ZT_WEB_IDLE_TIMEOUT its idle time-out; the routes below let a test hold requests
// across a stop or ask for large answers, and /echo echoes WebSocket messages. Its working directory is
// its document root.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/app.h"
#include "web/websocket.h"

namespace {

std::atomic<int> g_taken{0};
std::mutex g_heldMutex;
// Callbacks of requests that are never answered; never destroyed, as a stuck handler's would not be.
auto* const g_held = new std::vector<web::ResponseCallback>();

// A request answered only while the process exits, after the stop gave up on it, from a thread of its
// own, as a database thread may still answer one then. Never destroyed: it is used during the exit.
struct LateAnswer {
    std::mutex mutex;
    std::condition_variable exiting;
    bool exited = false;
    std::thread answerer;
};
auto* const g_late = new LateAnswer();

// Registered before anything the layer makes on first use, so that it runs after all of that is gone.
void answerLateRequestAtExit() {
    {
        const std::lock_guard lock(g_late->mutex);
        g_late->exited = true;
    }
    g_late->exiting.notify_all();
    if (g_late->answerer.joinable()) g_late->answerer.join();
}

double secondsOf(const web::HttpRequestPtr& req) {
    return std::atof(req->getParameter("ms").c_str()) / 1000;
}

web::HttpResponsePtr text(const std::string& body) {
    auto r = web::HttpResponse::newHttpResponse();
    r->setBody(body);
    return r;
}

void println(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Every message back as it came.
class Echo : public web::WebSocketController<Echo, false> {
  public:
    void handleNewConnection(const web::HttpRequestPtr&, const web::WebSocketConnectionPtr&) override {}
    void handleNewMessage(const web::WebSocketConnectionPtr& conn, std::string&& message,
                          const web::WebSocketMessageType& type) override {
        conn->send(message, type);
    }
    void handleConnectionClosed(const web::WebSocketConnectionPtr&) override {}
};

void registerStopRoutes(web::App& app) {
    app.registerHandler("/taken", [](const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
        cb(text(std::to_string(g_taken.load())));
    });
    // Answered from the main loop after ?ms=, as the deferred handlers of a real server are.
    app.registerHandler("/deferred", [](const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
        ++g_taken;
        web::app().getLoop()->runAfter(secondsOf(req), [cb = std::move(cb)] { cb(text("deferred")); });
    });
    // Answered at once; what it set off ends ?ms= later.
    app.registerHandler("/later", [](const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
        ++g_taken;
        cb(text("later"));
        web::app().getLoop()->runAfter(secondsOf(req), [] { println("later done"); });
    });
    // ?kb= KiB after a first line of ?id=, so that a test can tell answers apart and check their order.
    app.registerHandler("/big", [](const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
        const auto kb = static_cast<std::size_t>(std::atoi(req->getParameter("kb").c_str()));
        auto r = web::HttpResponse::newHttpResponse(web::k200OK, web::CT_APPLICATION_OCTET_STREAM);
        r->setBody(req->getParameter("id") + "\n" + std::string(kb * 1024, 'x'));
        cb(r);
    });
    app.registerHandler("/never", [](const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
        ++g_taken;
        const std::lock_guard lock(g_heldMutex);
        g_held->push_back(std::move(cb));
    });
    // Never answered, and the main loop is held for good.
    app.registerHandler("/block", [](const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
        {
            const std::lock_guard lock(g_heldMutex);
            g_held->push_back(std::move(cb));
        }
        web::app().getLoop()->queueInLoop([] {
            ++g_taken;
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        });
    });
    // One per process.
    app.registerHandler("/late", [](const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
        ++g_taken;
        g_late->answerer = std::thread([cb = std::move(cb)] {
            std::unique_lock lock(g_late->mutex);
            g_late->exiting.wait(lock, [] { return g_late->exited; });
            auto r = web::HttpResponse::newHttpResponse(web::k200OK, web::CT_APPLICATION_OCTET_STREAM);
            r->setBody("late");
            cb(r);
            println("late answered");
        });
    });
    app.addStopStep([](std::chrono::steady_clock::time_point) { println("stop step"); });
}

}  // namespace

int main(int argc, char** argv) {
    std::atexit(answerLateRequestAtExit);
    if (argc > 1) {
        const rlim_t files = std::strtoul(argv[1], nullptr, 10);
        const rlimit limit{files, files};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::perror("setrlimit");
            return 2;
        }
    }
    auto& app = web::app();
    app.addListener("127.0.0.1", 0).setThreadNum(2).setIdleConnectionTimeout(60).enableGzip(true);
    if (const char* bound = std::getenv("ZT_WEB_STOP_TIMEOUT")) app.setStopTimeout(std::atof(bound));
    if (const char* idle = std::getenv("ZT_WEB_IDLE_TIMEOUT")) app.setIdleConnectionTimeout(std::atof(idle));
    app.registerHandler("/", [](const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
        cb(web::HttpResponse::newHttpResponse());
    });
    registerStopRoutes(app);
    app.registerWebSocketController("/echo", std::make_shared<Echo>());
    app.getLoop()->queueInLoop([] {
        std::printf("%u\n", static_cast<unsigned>(web::app().listeningPorts().at(0)));
        std::fflush(stdout);
    });
    app.run();
    println("stopped");
    return 0;
}
