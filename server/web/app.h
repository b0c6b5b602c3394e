// The process-wide application: configuration, routes, the main loop and the I/O loops, run() until
// a stop signal (SIGTERM, SIGINT or SIGUSR2) or quit().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "web/http.h"
#include "web/loop.h"
#include "web/task.h"

namespace Json {
class Value;
}

namespace web {

namespace orm {
class DbClient;
using DbClientPtr = std::shared_ptr<DbClient>;
}  // namespace orm

class WebSocketControllerBase;

// What every route handler becomes: the request, its callback and the regex captures (empty for path
// routes).
using RouteHandler =
    std::function<void(const HttpRequestPtr&, ResponseCallback&&, const std::vector<std::string>& captures)>;

namespace detail {
// Turns the handler forms that routes accept into a RouteHandler: plain or AsyncTask functions of
// (request, callback), Task<void> functions of (request, callback), Task<HttpResponsePtr> functions of
// (request), and for regex routes the same with the captures as a vector or as the first capture.
template <typename F>
RouteHandler makeRouteHandler(F&& f);
}  // namespace detail

class App {
  public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Reads the JSON configuration (members listeners, db_clients, app); throws std::runtime_error
    // naming the file when it cannot be read or parsed. Unknown keys are ignored.
    App& loadConfigFile(const std::string& path);
    App& loadConfigJson(const Json::Value& config);

    // Settings in code, as the configuration file would set them (before run()).
    App& addListener(const std::string& address, std::uint16_t port);
    App& setThreadNum(std::size_t threads);  // 0: one I/O loop per hardware thread
    App& setClientMaxBodySize(std::size_t bytes);
    App& setClientMaxMemoryBodySize(std::size_t bytes);
    App& setIdleConnectionTimeout(double seconds);  // 0: never
    // A request whose head does not arrive whole within `seconds` of its first byte, or whose body
    // stalls that long, is answered 408 and its connection closed. 0: no limit.
    App& setRequestHeadTimeout(double seconds);
    App& setRequestBodyTimeout(double seconds);
    App& enableGzip(bool on);
    App& setDocumentRoot(const std::string& root);
    App& setUploadPath(const std::string& path);
    App& setFileTypes(const std::vector<std::string>& types);
    App& setStaticFilesCacheTime(int seconds);
    // Requests read ahead on one connection before earlier ones are answered.
    App& setPipeliningRequestsNumber(std::size_t n);
    App& addDbClient(const std::string& name, orm::DbClientPtr client);

    std::size_t getThreadNum() const;
    std::size_t getClientMaxBodySize() const;
    double getIdleConnectionTimeout() const;
    bool isGzipEnabled() const;
    const std::string& getDocumentRoot() const;
    const std::string& getUploadPath() const;
    int staticFilesCacheTime() const;

    // Routes. `methods` empty means every method. A path route answers its exact (decoded) path; regex
    // routes are tried after the path routes in registration order, on the whole decoded path. A path
    // that matches a route but none of its methods gets 405. The handler name is not used. The request,
    // callback and captures that a handler receives by reference stay valid until its coroutine ends.
    template <typename F>
    App& registerHandler(const std::string& path, F&& handler, std::vector<HttpMethod> methods = {},
                         const std::string& handlerName = "") {
        addRoute(false, path, detail::makeRouteHandler(std::forward<F>(handler)), std::move(methods),
                 handlerName);
        return *this;
    }
    template <typename F>
    App& registerHandlerViaRegex(const std::string& regex, F&& handler, std::vector<HttpMethod> methods = {},
                                 const std::string& handlerName = "") {
        addRoute(true, regex, detail::makeRouteHandler(std::forward<F>(handler)), std::move(methods),
                 handlerName);
        return *this;
    }
    App& registerWebSocketController(const std::string& path, std::shared_ptr<WebSocketControllerBase> ctrl);

    // The main loop (runs on the thread that calls run()); usable before run().
    EventLoop* getLoop();
    // I/O loop i, valid once run() has started them.
    EventLoop* getIOLoop(std::size_t i);
    // The database client of that name; empty when there is none.
    orm::DbClientPtr getDbClient(const std::string& name = "default");

    // A stop signal stops the server gracefully: the listeners close, idle connections close at once,
    // every request already taken runs to its answer (one read after the stop is answered 503), each
    // connection closes after its last answer, and what the answers set off (loop tasks, one-shot
    // timers, database statements, HTTP client requests) runs out. Then the stop steps run in the order
    // added, on a thread of their own, each followed by the same wait, and run() returns. The whole stop
    // is bounded by `seconds` (default 10); should a handler still hold a loop thread shortly after
    // that, the process ends there with exit code 0.
    App& setStopTimeout(double seconds);
    using StopStep = std::function<void(std::chrono::steady_clock::time_point deadline)>;
    App& addStopStep(StopStep step);
    double stopTimeout() const;

    // Opens the listeners, starts the I/O loops and runs the main loop until quit() or the end of a
    // stop. Throws std::runtime_error when a listener cannot be opened.
    void run();
    // Ends run() at once, without waiting for requests in progress.
    void quit();
    bool isRunning() const;
    // Ports actually bound (useful with port 0), in listener order; valid while running.
    std::vector<std::uint16_t> listeningPorts() const;

    void addRoute(bool regex, const std::string& pattern, RouteHandler handler,
                  std::vector<HttpMethod> methods, const std::string& handlerName);

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

App& app();

namespace detail {

template <typename F>
RouteHandler makeRouteHandler(F&& f) {
    using Fn = std::decay_t<F>;
    using Captures = const std::vector<std::string>&;
    if constexpr (std::is_invocable_v<Fn&, const HttpRequestPtr&, ResponseCallback&&, Captures>) {
        using R = std::invoke_result_t<Fn&, const HttpRequestPtr&, ResponseCallback&&, Captures>;
        if constexpr (std::is_same_v<R, Task<void>>) {
            return [fn = Fn(std::forward<F>(f))](const HttpRequestPtr& req, ResponseCallback&& cb,
                                                 Captures caps) mutable {
                [](Fn& fn, HttpRequestPtr req, ResponseCallback cb,
                   std::vector<std::string> caps) -> AsyncTask {
                    co_await fn(req, std::move(cb), caps);
                }(fn, req, std::move(cb), caps);
            };
        } else {
            return [fn = Fn(std::forward<F>(f))](const HttpRequestPtr& req, ResponseCallback&& cb,
                                                 Captures caps) mutable { fn(req, std::move(cb), caps); };
        }
    } else if constexpr (std::is_invocable_v<Fn&, const HttpRequestPtr&, ResponseCallback&&,
                                             const std::string&>) {
        using R = std::invoke_result_t<Fn&, const HttpRequestPtr&, ResponseCallback&&, const std::string&>;
        return [fn = Fn(std::forward<F>(f))](const HttpRequestPtr& req, ResponseCallback&& cb,
                                             Captures caps) mutable {
            static const std::string empty;
            const std::string& first = caps.empty() ? empty : caps.front();
            if constexpr (std::is_same_v<R, Task<void>>) {
                [](Fn& fn, HttpRequestPtr req, ResponseCallback cb, std::string cap) -> AsyncTask {
                    co_await fn(req, std::move(cb), cap);
                }(fn, req, std::move(cb), first);
            } else {
                fn(req, std::move(cb), first);
            }
        };
    } else if constexpr (std::is_invocable_v<Fn&, const HttpRequestPtr&, ResponseCallback&&>) {
        using R = std::invoke_result_t<Fn&, const HttpRequestPtr&, ResponseCallback&&>;
        return [fn = Fn(std::forward<F>(f))](const HttpRequestPtr& req, ResponseCallback&& cb,
                                             Captures) mutable {
            if constexpr (std::is_same_v<R, Task<void>>) {
                [](Fn& fn, HttpRequestPtr req, ResponseCallback cb) -> AsyncTask {
                    co_await fn(req, std::move(cb));
                }(fn, req, std::move(cb));
            } else {
                fn(req, std::move(cb));
            }
        };
    } else {
        static_assert(std::is_invocable_r_v<Task<HttpResponsePtr>, Fn&, const HttpRequestPtr&>,
                      "unsupported route handler signature");
        return [fn = Fn(std::forward<F>(f))](const HttpRequestPtr& req, ResponseCallback&& cb,
                                             Captures) mutable {
            [](Fn& fn, HttpRequestPtr req, ResponseCallback cb) -> AsyncTask { cb(co_await fn(req)); }(
                                                                    fn, req, std::move(cb));
        };
    }
}

}  // namespace detail

}  // namespace web
