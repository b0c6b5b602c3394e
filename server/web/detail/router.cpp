#include "web/detail/router.h"

#include <boost/regex.hpp>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "web/detail/text.h"

namespace web::detail {

// Boost's matcher keeps its backtracking state on the heap, so a path as long as the head limit admits
// cannot overflow the stack the way the standard library's per-character recursion does.
struct Router::Pattern {
    boost::regex re;
};

namespace {
constexpr std::uint32_t bit(HttpMethod m) {
    return 1u << static_cast<unsigned>(m);
}

std::uint32_t maskOf(const std::vector<HttpMethod>& methods) {
    if (methods.empty()) return ~0u;
    std::uint32_t m = 0;
    for (const auto x : methods) m |= bit(x);
    return m;
}

// A GET route answers HEAD too (with the head of its GET reply), so HEAD is allowed wherever GET is.
std::uint32_t withHead(std::uint32_t methods) {
    return (methods & bit(Get)) ? methods | bit(Head) : methods;
}

HttpResponsePtr methodNotAllowed(std::uint32_t allowed) {
    allowed = withHead(allowed);
    auto r = HttpResponse::newHttpResponse(k405MethodNotAllowed, CT_TEXT_PLAIN);
    r->setBody("Method Not Allowed");
    std::string allow;
    for (int m = Get; m < Invalid; ++m) {
        if (allowed & bit(static_cast<HttpMethod>(m))) {
            if (!allow.empty()) allow += ", ";
            allow += methodText(static_cast<HttpMethod>(m));
        }
    }
    if (!allow.empty()) r->addHeader("Allow", allow);
    return r;
}

HttpResponsePtr uriTooLong() {
    auto r = HttpResponse::newHttpResponse(k414RequestURITooLarge, CT_TEXT_PLAIN);
    r->setBody("URI Too Long");
    return r;
}

// Whether any component of the decoded path is "..": such a path could leave the document root.
bool climbs(std::string_view path) {
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const auto next = path.find('/', pos);
        const auto part =
            path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        if (part == "..") return true;
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    return false;
}
}  // namespace

void Router::add(bool regex, const std::string& pattern, RouteHandler handler,
                 const std::vector<HttpMethod>& methods) {
    if (regex) {
        regexes_.push_back(
            {std::make_shared<const Pattern>(Pattern{boost::regex(pattern, boost::regex::ECMAScript)}),
             maskOf(methods), std::move(handler)});
    } else {
        paths_[pattern].push_back({maskOf(methods), std::move(handler)});
    }
}

void Router::addWebSocket(const std::string& path, std::shared_ptr<WebSocketControllerBase> ctrl) {
    webSockets_[path] = std::move(ctrl);
}

std::shared_ptr<WebSocketControllerBase> Router::webSocketFor(const std::string& path) const {
    const auto it = webSockets_.find(path);
    return it == webSockets_.end() ? nullptr : it->second;
}

void Router::dispatch(RequestContext& ctx) const {
    const HttpRequestPtr& req = ctx.req;
    const std::uint32_t want = bit(req->method());
    const std::string& path = req->path();
    // HEAD runs the GET handler of a route that does not take HEAD itself; the handler sees a GET, and
    // the connection sends the head of its reply without the body.
    const auto take = [&](std::uint32_t methods) {
        if (methods & want) return true;
        if (req->method() != Head || !(methods & bit(Get))) return false;
        req->setMethod(Get);
        return true;
    };

    if (const auto it = paths_.find(path); it != paths_.end()) {
        std::uint32_t allowed = 0;
        for (const auto& e : it->second) {
            if (take(e.methods)) {
                e.handler(req, std::move(ctx.callback), ctx.captures);
                return;
            }
            allowed |= e.methods;
        }
        ctx.callback(methodNotAllowed(allowed));
        return;
    }

    std::uint32_t allowed = 0;
    bool matched = false;
    boost::smatch m;
    for (const auto& e : regexes_) {
        bool hit = false;
        try {
            // As in ECMAScript, '.' stops at line ends.
            hit = boost::regex_match(path, m, e.re->re, boost::match_not_dot_newline);
        } catch (const std::runtime_error&) {
            // The matcher bounds its work and memory and gives up past them; only a path far longer
            // than the route's pattern expects gets there.
            ctx.callback(uriTooLong());
            return;
        }
        if (!hit) continue;
        if (take(e.methods)) {
            ctx.captures.reserve(m.size() > 0 ? m.size() - 1 : 0);
            for (std::size_t i = 1; i < m.size(); ++i) ctx.captures.push_back(m[i].str());
            e.handler(req, std::move(ctx.callback), ctx.captures);
            return;
        }
        matched = true;
        allowed |= e.methods;
    }
    if (matched) {
        ctx.callback(methodNotAllowed(allowed));
        return;
    }
    if ((req->method() == Get || req->method() == Head) && serveStatic(ctx)) return;
    ctx.callback(HttpResponse::newNotFoundResponse());
}

bool Router::serveStatic(RequestContext& ctx) const {
    ResponseCallback& callback = ctx.callback;
    const std::string& path = ctx.req->path();
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    if (!config_.fileTypes.count(toLower(std::string_view(path).substr(dot + 1)))) return false;
    if (path.find('\0') != std::string::npos || climbs(path)) {
        callback(HttpResponse::newNotFoundResponse());
        return true;
    }
    // Links inside the root must not lead out of it either.
    char rootBuf[PATH_MAX];
    char fileBuf[PATH_MAX];
    const std::string full = config_.documentRoot + path;
    if (!::realpath(config_.documentRoot.c_str(), rootBuf) || !::realpath(full.c_str(), fileBuf)) {
        callback(HttpResponse::newNotFoundResponse());
        return true;
    }
    const std::string_view root(rootBuf);
    const std::string_view file(fileBuf);
    if (file.size() <= root.size() || file.substr(0, root.size()) != root ||
        (root != "/" && file[root.size()] != '/')) {
        callback(HttpResponse::newNotFoundResponse());
        return true;
    }
    auto resp = HttpResponse::newFileResponse(std::string(file));
    if (resp->statusCode() == k200OK && config_.staticCacheSeconds > 0) {
        resp->addHeader("Cache-Control", "public, max-age=" + std::to_string(config_.staticCacheSeconds));
    }
    callback(resp);
    return true;
}

}  // namespace web::detail
