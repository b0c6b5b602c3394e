#include "ztlogin/src/api_market.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/app.h"
#include "ztlogin/src/mysql_login.h"
#include "ztlogin/src/mysql_market.h"
#include "ztlogin/src/reply_utils.h"
#include "ztlogin/src/request_fields.h"
#include "ztlogin/src/tcp_client.h"

namespace api_market {

namespace {

web::HttpResponsePtr codeReply(int code, std::uint32_t action) {
    Json::Value body(Json::objectValue);
    body["code"] = code;
    body["action"] = action;
    return web::HttpResponse::newHttpJsonResponse(body);
}

web::HttpResponsePtr errorReply(const std::string& error) {
    Json::Value body(Json::objectValue);
    body["code"] = 500;
    body["error"] = error;
    return web::HttpResponse::newHttpJsonResponse(body);
}

// One answer to a friend request, as the response route reads it.
struct FriendAnswer {
    std::uint32_t action = 0;
    std::uint32_t ruid = 0;
    std::uint32_t auid = 0;
    std::uint8_t astate = 0;
    std::string aname;
    bool allow = false;
};

// The requests from ruid to auid are answered: they go, and the requester hears the answer.
void closeRequests(std::shared_ptr<const FriendAnswer> a, std::function<void()> then) {
    g_mysql_market->delFriendEventEx(a->ruid, a->auid, [a, then = std::move(then)](bool) {
        g_tcp_client->transferMarketResponse(a->ruid, a->auid, a->astate, a->aname, a->allow);
        then();
    });
}

void acceptRequest(std::shared_ptr<const FriendAnswer> a, web::ResponseCallback callback) {
    g_mysql_market->add_friend_node(
        a->ruid, a->auid,
        [a, callback](std::uint64_t added) {
            // Nothing added means the two were friends already; the kernel's sets hold them.
            if (static_cast<std::int64_t>(added) > 0)
                g_tcp_client->updateFriendList(a->ruid, true, false, "", {a->auid});
            closeRequests(a, [a, callback] {
                g_mysql_login->incrementUserDataVersionEx({a->ruid, a->auid}, nullptr);
                g_mysql_login->getUserState(static_cast<std::int32_t>(a->ruid), [a, callback](int state) {
                    Json::Value body(Json::objectValue);
                    body["code"] = 200;
                    body["action"] = a->action;
                    body["ruid"] = a->ruid;
                    body["rstate"] = state;
                    callback(web::HttpResponse::newHttpJsonResponse(body));
                });
            });
        },
        // The friendship was not stored: telling either side it was would be false.
        [callback](const std::string& error) { callback(errorReply(error)); });
}

}  // namespace

void marketSearch(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto json = req->jsonObject();
    if (!json) return callback(newInvalidJsonResponse());
    const std::uint32_t action = fastGetUInt32(*json, "action");
    const std::uint32_t uid = fastGetUInt32(*json, "uid");
    const std::string keyword = safeGetStr(*json, "keyword", "");
    if (keyword.empty()) return callback(newBadRequestResponse("keyword is empty"));
    g_mysql_market->searchFriend(
        uid, keyword,
        [action, callback](const Json::Value& found) {
            Json::Value body(Json::objectValue);
            body["code"] = 200;
            body["action"] = action;
            body["result"] = found;
            callback(web::HttpResponse::newHttpJsonResponse(body));
        },
        [callback](const std::string& error) { callback(errorReply(error)); });
}

void marketRequest(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto json = req->jsonObject();
    if (!json) return callback(newInvalidJsonResponse());
    const std::uint32_t action = fastGetUInt32(*json, "action");
    const std::uint32_t uid = fastGetUInt32(*json, "uid");
    const std::uint32_t answer_uid = fastGetUInt32(*json, "answer_uid");
    const std::string request_name = safeGetStr(*json, "request_name", "");
    const std::string request_message = safeGetStr(*json, "request_message", "");
    if (uid == 0 || answer_uid == 0 || request_name.empty())
        return callback(newBadRequestResponse("uid, answer_uid and request_name are required"));
    g_mysql_market->addFriendEvent(
        uid, answer_uid, request_name, request_message,
        [action, uid, answer_uid, request_name, request_message, callback](std::uint32_t event_id) {
            if (event_id != Tmysql_market::kNoEvent)
                g_tcp_client->transferMarketRequest(event_id, answer_uid, uid, request_name, request_message);
            callback(codeReply(200, action));
        });
}

void marketResponse(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto json = req->jsonObject();
    if (!json) return callback(newInvalidJsonResponse());
    auto a = std::make_shared<FriendAnswer>();
    a->action = fastGetUInt32(*json, "action");
    a->ruid = fastGetUInt32(*json, "ruid");
    a->auid = fastGetUInt32(*json, "auid");
    a->astate = static_cast<std::uint8_t>(fastGetUInt32(*json, "astate") & 0xFF);
    a->aname = safeGetStr(*json, "aname", "");
    a->allow = fastGetUInt32(*json, "allow") == 1;
    if (a->ruid == 0 || a->auid == 0) return callback(newBadRequestResponse("ruid and auid are required"));
    if (a->allow) return acceptRequest(std::move(a), std::move(callback));
    closeRequests(a, [a, callback] { callback(codeReply(204, a->action)); });
}

void marketDelete(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto json = req->jsonObject();
    if (!json) return callback(newInvalidJsonResponse());
    const std::uint32_t action = fastGetUInt32(*json, "action");
    const std::uint32_t uid = fastGetUInt32(*json, "uid");
    const std::uint32_t friend_uid = fastGetUInt32(*json, "friend");
    if (uid == 0 || friend_uid == 0) return callback(newBadRequestResponse("uid and friend are required"));
    g_mysql_market->delFriendNode(uid, friend_uid, [action, uid, friend_uid, callback](bool removed) {
        if (removed) {
            g_tcp_client->updateFriendList(uid, false, false, "", {friend_uid});
            g_mysql_login->incrementUserDataVersionEx({uid, friend_uid}, nullptr);
        }
        callback(codeReply(200, action));
    });
}

void marketBlock(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto json = req->jsonObject();
    if (!json) return callback(newInvalidJsonResponse());
    callback(codeReply(200, fastGetUInt32(*json, "action")));
}

void registerRoutes() {
    auto& app = web::app();
    app.registerHandler("/api/v12/market/search", &marketSearch, {web::Post});
    app.registerHandler("/api/v12/market/request", &marketRequest, {web::Post});
    app.registerHandler("/api/v12/market/response", &marketResponse, {web::Post});
    app.registerHandler("/api/v12/market/delete", &marketDelete, {web::Post});
    app.registerHandler("/api/v12/market/block", &marketBlock, {web::Post});
}

}  // namespace api_market
