#include "ztlogin/push_client.h"

#include <array>
#include <cctype>
#include <ctime>
#include <string_view>

#include "web/app.h"
#include "web/http_client.h"
#include "web/log.h"
#include "ztlogin/server_key.h"
#include "ztlogin/src/fun_config.h"

namespace {

// The client may not choose these: the forwarding sets them itself or they belong to the connection.
constexpr std::array<std::string_view, 5> kDroppedHeaders = {"host", "content-length", "connection",
                                                             "accept-encoding", "x-forwarded-for"};

bool dropped(const std::string& name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto d : kDroppedHeaders)
        if (lower == d) return true;
    return false;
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
    forwarded->setBody(req->body());
    forwarded->addHeader("X-Forwarded-For", req->peerAddr().toIp());
    // Repeated lines (two Cookie lines, say) go on as they came, each one.
    for (const auto& [name, value] : req->headers()) {
        if (!dropped(name)) forwarded->appendHeader(name, value);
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
