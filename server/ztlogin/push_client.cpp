#include "ztlogin/push_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <string_view>
#include <vector>

#include "web/app.h"
#include "web/http_client.h"
#include "web/log.h"
#include "ztlogin/server_key.h"
#include "ztlogin/src/fun_config.h"

namespace {

// The client may not choose these: the forwarding sets them itself or they belong to the connection.
// The last five are hop-by-hop (RFC 9110 7.6.1): they describe the client's connection to us, not the
// request, and a proxy drops them whether or not Connection names them.
constexpr std::array<std::string_view, 10> kDroppedHeaders = {
    "host", "content-length",    "connection", "accept-encoding", "x-forwarded-for",
    "te",   "transfer-encoding", "upgrade",    "keep-alive",      "proxy-connection"};

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The names of the request's headers that go no further than this hop: the fixed ones, and those that
// its Connection lines list.
std::vector<std::string> hopByHopNames(const web::HttpRequest& req) {
    std::vector<std::string> names(kDroppedHeaders.begin(), kDroppedHeaders.end());
    for (const auto& [name, value] : req.headers()) {
        if (lowerCase(name) != "connection") continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view option = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            while (!option.empty() && (option.front() == ' ' || option.front() == '\t'))
                option.remove_prefix(1);
            while (!option.empty() && (option.back() == ' ' || option.back() == '\t'))
                option.remove_suffix(1);
            if (!option.empty()) names.push_back(lowerCase(option));
        }
    }
    return names;
}

// Every forwarded path stays below this prefix, also once its dot segments are resolved.
constexpr std::string_view kForwardedPrefix = "/api/v12/";

// RFC 3986 5.2.4 on a decoded path: what the push service, or anything behind it, makes of ".." and "."
// (also when they came percent-encoded, or with encoded slashes around them).
std::string removeDotSegments(std::string_view in) {
    std::string out;
    const auto dropLastSegment = [&out] {
        const auto slash = out.rfind('/');
        out.resize(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            dropLastSegment();
        } else if (in == "/..") {
            in = "/";
            dropLastSegment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const auto next = in.find('/', 1);
            const auto segment = in.substr(0, next);
            out += segment;
            in.remove_prefix(segment.size());
        }
    }
    return out;
}

web::HttpResponsePtr forwardingFailed() {
    auto response = web::HttpResponse::newHttpResponse();
    response->setStatusCode(web::k500InternalServerError);
    response->setBody("Forwarding failed");
    return response;
}

}  // namespace

void forwardToNode(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    web::EventLoop* loop = web::app().getLoop();
    // A path that resolves outside the prefix would reach what the push service serves elsewhere.
    std::string path = removeDotSegments(req->path());
    if (!path.starts_with(kForwardedPrefix)) {
        loop->queueInLoop(
            [callback = std::move(callback)] { callback(web::HttpResponse::newNotFoundResponse()); });
        return;
    }
    const int port = g_fun_config->getPushServerPort();
    if (port < 1 || port > 65535) {
        web::logError("Push service port " + std::to_string(port) + " is out of range");
        loop->queueInLoop([callback = std::move(callback)] { callback(forwardingFailed()); });
        return;
    }
    auto client = web::HttpClient::newHttpClient("127.0.0.1", static_cast<std::uint16_t>(port), loop);

    auto forwarded = web::HttpRequest::newHttpRequest();
    forwarded->setMethod(req->method());
    forwarded->setPath(std::move(path));
    // Moved, not copied: a large body would otherwise be held twice while the push service answers.
    forwarded->setBody(req->takeBody());
    forwarded->addHeader("X-Forwarded-For", req->peerAddr().toIp());
    // Repeated lines (two Cookie lines, say) go on as they came, each one.
    const std::vector<std::string> dropped = hopByHopNames(*req);
    for (const auto& [name, value] : req->headers()) {
        if (std::find(dropped.begin(), dropped.end(), lowerCase(name)) == dropped.end())
            forwarded->appendHeader(name, value);
    }
    if (const std::string& type = req->getContentTypeString(); !type.empty())
        forwarded->setContentTypeString(type);

    client->sendRequest(
        forwarded,
        [client, callback = std::move(callback)](web::ReqResult result,
                                                 const web::HttpResponsePtr& response) {
            if (result != web::ReqResult::Ok || !response) {
                callback(forwardingFailed());
                return;
            }
            callback(response);
        },
        kPushTimeoutSeconds);
}

void sendPushViaNode(std::uint32_t sender_uid, std::uint32_t recv_uid, const std::string& push_text,
                     bool mute, std::function<void(bool)> done) {
    Json::Value body(Json::objectValue);
    body["sender_uid"] = sender_uid;
    body["recv_uid"] = recv_uid;
    body["push_text"] = push_text;
    body["mute"] = mute;
    body["timestamp"] = static_cast<Json::Int64>(std::time(nullptr));
    body["version"] = serverKey();

    auto req = web::HttpRequest::newHttpJsonRequest(body);
    req->setMethod(web::Post);
    req->setPath("/api/v12/push");
    req->addHeader("Content-Type", "application/json");
    forwardToNode(req, [done = std::move(done)](const web::HttpResponsePtr& response) {
        const int status = response->statusCode();
        if (status != web::k200OK)
            web::logError("Push via Node.js failed, status: " + std::to_string(status));
        if (done) done(status == web::k200OK);
    });
}
