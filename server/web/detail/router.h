// Route tables and the dispatch of one request: path routes, regex routes, static files, 404/405.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "web/app.h"
#include "web/detail/reply_guard.h"
#include "web/websocket.h"

namespace web::detail {

struct ServerConfig {
    std::size_t maxBodyBytes = 1024 * 1024;
    std::size_t maxMemoryBodyBytes = 1024 * 1024;
    double idleTimeout = 60;  // seconds; 0: never
    double headTimeout = 60;  // seconds for a whole request head; 0: no limit
    double bodyTimeout = 60;  // seconds for each step of body progress; 0: no limit
    bool gzip = false;
    std::size_t pipelining = 64;
    std::string documentRoot = "./";
    std::string uploadPath;
    std::unordered_set<std::string> fileTypes{"html", "js",  "css",   "xml",  "xsl", "txt", "svg",
                                              "ttf",  "otf", "woff2", "woff", "eot", "png", "jpg",
                                              "jpeg", "gif", "bmp",   "ico",  "icns"};
    int staticCacheSeconds = 0;
};

// What a handler's reference parameters point at. It lives as long as the handler's coroutine, which
// holds it as its reply guard, so that handlers may take the request, callback and captures by reference.
struct RequestContext final : ReplyGuard {
    HttpRequestPtr req;
    ResponseCallback callback;
    std::vector<std::string> captures;
    std::shared_ptr<ReplyGuard> responder;
    void failWithInternalError() override {
        if (responder) responder->failWithInternalError();
    }
};

class Router {
  public:
    explicit Router(const ServerConfig& config) : config_(config) {}

    void add(bool regex, const std::string& pattern, RouteHandler handler,
             const std::vector<HttpMethod>& methods);
    void addWebSocket(const std::string& path, std::shared_ptr<WebSocketControllerBase> ctrl);
    std::shared_ptr<WebSocketControllerBase> webSocketFor(const std::string& path) const;

    // Answers through `ctx.callback` exactly once, possibly later and from another thread.
    void dispatch(RequestContext& ctx) const;

  private:
    struct Entry {
        std::uint32_t methods;  // bit per HttpMethod
        RouteHandler handler;
    };
    struct Pattern;  // the compiled expression, kept to router.cpp
    struct RegexEntry {
        std::shared_ptr<const Pattern> re;
        std::uint32_t methods;
        RouteHandler handler;
    };
    bool serveStatic(RequestContext& ctx) const;

    const ServerConfig& config_;
    std::unordered_map<std::string, std::vector<Entry>> paths_;
    std::vector<RegexEntry> regexes_;
    std::unordered_map<std::string, std::shared_ptr<WebSocketControllerBase>> webSockets_;
};

}  // namespace web::detail
